#!/usr/bin/env bash
# Proxy benchmark: the agent against a direct connection through the same upstream (the
# client authenticating itself) and against tinyproxy chained to that upstream, for a SOCKS5
# upstream (microsocks) and an HTTP upstream (tinyproxy with Basic authentication).
# Everything runs on loopback. Repetitions are interleaved; medians are reported as ratios.
#
#   bench/proxy/run.sh            (REPS=3 BYTES=1073741824 TUNNELS=1000 FRESH=500 by default)
#   OLD_AGENT=/path/to/bexlor-proxy-agent bench/proxy/run.sh
#                                 also runs that build of the agent ("old"), interleaved with
#                                 the others, and prints the new agent's figures against it
#
# Besides bulk transfers and first-byte times it runs bursts: TUNNELS simultaneous short tunnels
# (one echo each) and TUNNELS simultaneous short plain GETs, each with the proxy's CPU time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BEXLOR_BUILD_DIR:-$root/build}
REPS=${REPS:-3}
BYTES=${BYTES:-1073741824}
TUNNELS=${TUNNELS:-1000}
FRESH=${FRESH:-500}
USER_NAME=bench
PASSWORD=bench-pw
OLD_AGENT=${OLD_AGENT:-}

for program in microsocks tinyproxy; do
  command -v "$program" >/dev/null || { echo "$program is required (apt-get install $program)" >&2; exit 1; }
done
cmake --build "$build" --target bexlor-proxy-agent proxy_load >/dev/null
load="$build/bin/proxy_load"
agent="$build/bin/bexlor-proxy-agent"
ulimit -n "$(ulimit -Hn)"

source "$root/bench/proxy/peers.sh"

start_agent() {  # name scheme port [binary]; leaves the port in $work/<name>.port
  local name=$1
  printf '{"scheme": "%s", "host": "127.0.0.1", "port": %s, "username": "%s", "password": "%s"}' \
    "$2" "$3" "$USER_NAME" "$PASSWORD" >"$work/$name.json"
  "${4:-$agent}" --config "$work/$name.json" --ready-file "$work/$name.ready" --log-file "$work/$name.log" \
    >/dev/null 2>&1 &
  pids+=($!)
  echo $! >"$work/$name.pid"
  for _ in $(seq 200); do [ -s "$work/$name.ready" ] && break; sleep 0.05; done
  sed -n 's/.*"listen_port": \([0-9]*\).*/\1/p' "$work/$name.ready" >"$work/$name.port"
}

start_target_and_upstreams
peer_socks_port=$("$load" freeport)
tinyproxy_conf "$work/peer-socks.conf" "$peer_socks_port" "Upstream socks5 $USER_NAME:$PASSWORD@127.0.0.1:$socks_port"
tinyproxy -d -c "$work/peer-socks.conf" >/dev/null 2>&1 & pids+=($!); echo $! >"$work/peer-socks.pid"
peer_http_port=$("$load" freeport)
tinyproxy_conf "$work/peer-http.conf" "$peer_http_port" "Upstream http $USER_NAME:$PASSWORD@127.0.0.1:$http_port"
tinyproxy -d -c "$work/peer-http.conf" >/dev/null 2>&1 & pids+=($!); echo $! >"$work/peer-http.pid"
for port in "$peer_socks_port" "$peer_http_port"; do wait_port "$port"; done
start_agent agent-socks socks5 "$socks_port"
start_agent agent-http http "$http_port"
agent_socks_port=$(cat "$work/agent-socks.port")
agent_http_port=$(cat "$work/agent-http.port")
routes="direct agent peer"
if [ -n "$OLD_AGENT" ]; then
  start_agent old-socks socks5 "$socks_port" "$OLD_AGENT"
  start_agent old-http http "$http_port" "$OLD_AGENT"
  routes="direct agent old peer"
fi

cpu_seconds() {  # pid
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($14 + $15) / hz }' "/proc/$1/stat"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

declare -A route
route[socks-direct]="socks5:$socks_port:$USER_NAME:$PASSWORD"
route[socks-agent]="proxy:$agent_socks_port"
route[socks-peer]="proxy:$peer_socks_port"
route[http-direct]="http:$http_port:$USER_NAME:$PASSWORD"
route[http-agent]="proxy:$agent_http_port"
route[http-peer]="proxy:$peer_http_port"
declare -A pidof_route
pidof_route[socks-agent]=$(cat "$work/agent-socks.pid")
pidof_route[socks-peer]=$(cat "$work/peer-socks.pid")
pidof_route[http-agent]=$(cat "$work/agent-http.pid")
pidof_route[http-peer]=$(cat "$work/peer-http.pid")
if [ -n "$OLD_AGENT" ]; then
  route[socks-old]="proxy:$(cat "$work/old-socks.port")"
  route[http-old]="proxy:$(cat "$work/old-http.port")"
  pidof_route[socks-old]=$(cat "$work/old-socks.pid")
  pidof_route[http-old]=$(cat "$work/old-http.pid")
fi

results="$work/results"
mkdir -p "$results"
# Idle memory first, on fresh processes: memory left over from earlier bursts (cached thread
# stacks, malloc arenas) would otherwise hide the cost of a new tunnel.
for kind in socks http; do
  for who in $routes; do
    [ "$who" = direct ] && continue
    r="$kind-$who"
    "$load" idle "${route[$r]}" "$target" "$TUNNELS" "${pidof_route[$r]}" >>"$results/$r-idle" || echo "idle incomplete: $r" >&2
  done
done
sleep 2
for kind in socks http; do
  for rep in $(seq "$REPS"); do
    for who in $routes; do
      r="$kind-$who"
      for mode in connect get; do
        pid=${pidof_route[$r]:-}
        [ -n "$pid" ] && before=$(cpu_seconds "$pid")
        "$load" bulk "${route[$r]}" "$target" "$BYTES" "$mode" >>"$results/$r-$mode"
        [ -n "$pid" ] && awk -v a="$before" -v b="$(cpu_seconds "$pid")" 'BEGIN { print b - a }' >>"$results/$r-cpu"
      done
      "$load" ttfb "${route[$r]}" "$target" "$FRESH" >>"$results/$r-ttfb"
      # Bursts of simultaneous short tunnels (one echo each) and of short plain GETs.
      for burst in burst getburst; do
        [ -n "$pid" ] && before=$(cpu_seconds "$pid")
        "$load" burst "${route[$r]}" "$target" "$TUNNELS" "${burst%burst}" >>"$results/$r-$burst" ||
          echo "$burst incomplete: $r" >&2
        [ -n "$pid" ] && awk -v a="$before" -v b="$(cpu_seconds "$pid")" -v n="$TUNNELS" \
          'BEGIN { print (b - a) * 1000 / n }' >>"$results/$r-$burst-cpu"
      done
    done
  done
done

gib=$(awk -v b="$BYTES" 'BEGIN { print b / 1073741824 }')
printf '\n%-7s %-6s %9s %9s %10s %10s %10s %10s %12s %9s %12s %9s %9s %11s\n' upstream route "tunnel/d" "get/d" \
  "cpu s/GiB" "ttfb p50" "ttfb p99" "+p50 vs d" "burst" "cpu ms/t" "get burst" "cpu ms/r" overflow "idle KiB/t"
for kind in socks http; do
  d_connect=$(median <"$results/$kind-direct-connect")
  d_get=$(median <"$results/$kind-direct-get")
  d_p50=$(awk '{ print $1 }' "$results/$kind-direct-ttfb" | median)
  for who in $routes; do
    r="$kind-$who"
    connect=$(median <"$results/$r-connect")
    get=$(median <"$results/$r-get")
    cpu="-"; idle="-"
    [ -s "$results/$r-cpu" ] && cpu=$(awk -v g="$gib" '{ print $1 / g }' "$results/$r-cpu" | median)
    [ -s "$results/$r-idle" ] && idle=$(awk '{ printf "%.1f", $1 }' "$results/$r-idle")
    p50=$(awk '{ print $1 }' "$results/$r-ttfb" | median)
    p99=$(awk '{ print $2 }' "$results/$r-ttfb" | median)
    bursts=()
    for burst in burst getburst; do
      seconds=$(awk '{ print $1 }' "$results/$r-$burst" | median)
      served=$(awk '{ print $2 }' "$results/$r-$burst" | sort -n | head -1)
      burst_cpu="-"
      [ -s "$results/$r-$burst-cpu" ] && burst_cpu=$(awk '{ printf "%.3f\n", $1 }' "$results/$r-$burst-cpu" | median)
      bursts+=("${seconds}s/$served" "$burst_cpu")
    done
    overflow=$(cat "$results/$r-burst" "$results/$r-getburst" | awk '{ s += $3 } END { print s }')
    printf '%-7s %-6s %9s %9s %10s %10s %10s %10s %12s %9s %12s %9s %9s %11s\n' "$kind" "$who" \
      "$(ratio "$d_connect" "$connect")" "$(ratio "$d_get" "$get")" "$cpu" "$p50" "$p99" \
      "$(awk -v a="$p50" -v b="$d_p50" 'BEGIN { printf "%.4f", a - b }')" "${bursts[@]}" "$overflow" "$idle"
  done
done
if [ -n "$OLD_AGENT" ]; then
  printf '\nnew agent against the old build (ratios new/old; throughput >1 is faster, cpu and ttfb <1 are better)\n'
  printf '%-7s %9s %9s %10s %10s %10s %9s %9s %9s %9s\n' upstream tunnel get "cpu/GiB" "ttfb p50" "+p50" \
    burst "cpu/t" "get b." "cpu/r"
  for kind in socks http; do
    cpu_of() { awk -v g="$gib" '{ print $1 / g }' "$results/$kind-$1-cpu" | median; }
    p50_of() { awk '{ print $1 }' "$results/$kind-$1-ttfb" | median; }
    burst_of() { awk '{ print $1 }' "$results/$kind-$1-$2" | median; }
    burst_ratios=()
    for burst in burst getburst; do
      burst_ratios+=("$(ratio "$(burst_of agent "$burst")" "$(burst_of old "$burst")")"
                     "$(ratio "$(median <"$results/$kind-agent-$burst-cpu")" "$(median <"$results/$kind-old-$burst-cpu")")")
    done
    d_p50=$(p50_of direct)
    printf '%-7s %9s %9s %10s %10s %10s %9s %9s %9s %9s\n' "$kind" \
      "$(ratio "$(median <"$results/$kind-old-connect")" "$(median <"$results/$kind-agent-connect")")" \
      "$(ratio "$(median <"$results/$kind-old-get")" "$(median <"$results/$kind-agent-get")")" \
      "$(ratio "$(cpu_of agent)" "$(cpu_of old)")" "$(ratio "$(p50_of agent)" "$(p50_of old)")" \
      "$(awk -v a="$(p50_of agent)" -v b="$(p50_of old)" -v d="$d_p50" 'BEGIN { printf "%.3f", (a - d) / (b - d) }')" \
      "${burst_ratios[@]}"
  done
fi
echo
echo "tunnel/d, get/d: throughput as a share of direct (median of $REPS, $BYTES bytes each);"
echo "cpu: CPU seconds of the agent or tinyproxy per GiB moved (median over transfers); ttfb in ms over $FRESH fresh tunnels;"
echo "burst: seconds until $TUNNELS simultaneous tunnels echoed / how many were served; get burst: the same for"
echo "$TUNNELS simultaneous plain GETs of 16 bytes (through SOCKS5 each opens a tunnel); cpu ms/t, ms/r: CPU of the"
echo "agent or tinyproxy per tunnel or request (median of $REPS);"
echo "overflow: listen-queue overflows counted by the kernel during the bursts (whole machine)."
