#!/usr/bin/env bash
# System calls the agent makes per connection: the agent runs under `strace -c -f` while FRESH
# fresh CONNECT tunnels (one echo each), or FRESH simultaneous plain GETs, pass through it,
# with a SOCKS5 upstream (microsocks) and with an HTTP upstream (tinyproxy). Unlike times, the
# counts do not depend on the machine's load.
#
#   bench/proxy/syscalls.sh       (FRESH=200 by default; AGENT=/path/to/bexlor-proxy-agent counts that build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BEXLOR_BUILD_DIR:-$root/build}
FRESH=${FRESH:-200}
USER_NAME=bench
PASSWORD=bench-pw

for program in microsocks tinyproxy strace; do
  command -v "$program" >/dev/null || { echo "$program is required (apt-get install $program)" >&2; exit 1; }
done
cmake --build "$build" --target bexlor-proxy-agent proxy_load >/dev/null
load="$build/bin/proxy_load"
agent=${AGENT:-$build/bin/bexlor-proxy-agent}

source "$root/bench/proxy/peers.sh"
start_target_and_upstreams

count() {  # scheme port ttfb|getburst
  local name=agent-$1-$3
  printf '{"scheme": "%s", "host": "127.0.0.1", "port": %s, "username": "%s", "password": "%s"}' \
    "$1" "$2" "$USER_NAME" "$PASSWORD" >"$work/$name.json"
  strace -c -f -o "$work/$name.strace" "$agent" --config "$work/$name.json" --ready-file "$work/$name.ready" \
    --log-file "$work/$name.log" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 200); do [ -s "$work/$name.ready" ] && break; sleep 0.05; done
  local port
  port=$(sed -n 's/.*"listen_port": \([0-9]*\).*/\1/p' "$work/$name.ready")
  if [ "$3" = ttfb ]; then
    "$load" ttfb "proxy:$port" "$target" "$FRESH" >/dev/null
  else
    "$load" burst "proxy:$port" "$target" "$FRESH" get >/dev/null
  fi
  # strace ends with its summary once the agent has ended.
  kill "$(sed -n 's/.*"pid": \([0-9]*\).*/\1/p' "$work/$name.ready")"; wait "$pid" 2>/dev/null || true
  echo "== upstream $1, $3: calls (failed calls) per connection over $FRESH, start-up included, calls under 0.5 left out"
  awk -v n="$FRESH" '$1 ~ /^[0-9.]+$/ && NF >= 5 { errors = NF == 6 ? $5 : 0
      if ($4 / n >= 0.5) printf "%-16s %8.2f %8.2f\n", $NF, $4 / n, errors / n }' "$work/$name.strace" | sort -k2 -gr
}
for scheme in socks5 http; do
  port=$socks_port; [ "$scheme" = http ] && port=$http_port
  for mode in ttfb getburst; do count "$scheme" "$port" "$mode"; done
done
