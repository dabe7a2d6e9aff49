# Sourced by the proxy benchmarks: a work folder with every started process ended on exit, and the
# load tool's target with the two upstreams (microsocks for SOCKS5, tinyproxy with Basic
# authentication for HTTP). Needs $load, $USER_NAME and $PASSWORD.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {  # port
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2; exit 1
}

tinyproxy_conf() {  # file port [extra lines]
  local file=$1 port=$2; shift 2
  { echo "Port $port"; echo "Listen 127.0.0.1"; echo "Timeout 600"; echo "MaxClients 4000"
    echo "LogLevel Critical"; echo "LogFile \"$work/tinyproxy-$port.log\""; echo "DisableViaHeader Yes"
    printf '%s\n' "$@"; } >"$file"
}

# Sets target, socks_port and http_port once all three listen.
start_target_and_upstreams() {
  "$load" target "$work/target.port" & pids+=($!)
  for _ in $(seq 100); do [ -s "$work/target.port" ] && break; sleep 0.05; done
  target=$(cat "$work/target.port")
  socks_port=$("$load" freeport)
  microsocks -i 127.0.0.1 -p "$socks_port" -u "$USER_NAME" -P "$PASSWORD" >/dev/null 2>&1 & pids+=($!)
  http_port=$("$load" freeport)
  tinyproxy_conf "$work/upstream.conf" "$http_port" "BasicAuth $USER_NAME $PASSWORD"
  tinyproxy -d -c "$work/upstream.conf" >/dev/null 2>&1 & pids+=($!)
  wait_port "$socks_port"
  wait_port "$http_port"
}
