#!/usr/bin/env bash
# bexlor-proxy-agent.exe under Wine carries a Windows client's CONNECT tunnel through microsocks
# (with a user and password) to a local web server. Every hop is a real program, on loopback only.
#   agent_under_wine.sh AGENT PROBE          the agent started from here: it serves the Windows
#                                            client and refuses curl, a Linux program being no
#                                            process of the agent's Windows user
#   agent_under_wine.sh AGENT PROBE PARENT   the agent started by a Windows parent with UTF-16
#                                            paths under a Cyrillic folder: it reads them and
#                                            serves, and ends when the parent is killed
set -euo pipefail
agent=$1
probe=$2
parent=${3:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
for program in microsocks curl python3; do
  command -v "$program" >/dev/null || { echo "SKIP: $program is not installed"; exit 0; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  for _ in $(seq 1 50); do
    local port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}
wait_port() {
  for _ in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "port $1 never opened"; return 1
}
winpath() { echo "Z:${1//\//\\}"; }

socks_port=$(free_port)
microsocks -i 127.0.0.1 -p "$socks_port" -u tunnel-user -P 'p@ss:word' >/dev/null 2>&1 &
pids+=($!)
mkdir "$work/site"
echo "page through the tunnel" >"$work/site/page.txt"
web_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$web_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$socks_port"
wait_port "$web_port"

page_through_agent() {  # port
  local body
  body=$("$root/scripts/wine-run" "$probe" "$1" "127.0.0.1:$web_port" /page.txt 2>/dev/null || true)
  grep -q 'page through the tunnel' <<<"$body" && return 0
  echo "FAIL: no page through the tunnel"; echo "$body" | head -5; return 1
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

if [ -n "$parent" ]; then
  "$root/scripts/wine-run" "$parent" "$agent" "$(winpath "$work")" "$socks_port" tunnel-user 'p@ss:word' \
    >"$work/parent.out" 2>/dev/null &
  parent_pid=$!
  pids+=("$parent_pid")
  for _ in $(seq 1 600); do grep -q '^port ' "$work/parent.out" && break; sleep 0.1; done
  agent_port=$(sed -n 's/^port \([0-9]*\).*/\1/p' "$work/parent.out")
  [ -n "$agent_port" ] || { echo "FAIL: the agent did not get ready"; cat "$work/parent.out"; cat "$work"/*/Bexlor/agent.log 2>/dev/null; exit 1; }
  page_through_agent "$agent_port" || { cat "$work"/*/Bexlor/agent.log; exit 1; }
  grep -q agent_ready "$work"/*/Bexlor/agent.log || { echo "FAIL: no agent_ready in the log under the Cyrillic folder"; exit 1; }
  if grep -q 'p@ss:word' "$work"/*/Bexlor/agent.log; then echo "FAIL: the password reached the log"; exit 1; fi

  # SIGKILL: the parent gets no chance to stop its agent itself; only the job object can.
  kill -KILL "$parent_pid"
  wait "$parent_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do port_open "$agent_port" || break; sleep 0.1; done
  if port_open "$agent_port"; then
    echo "FAIL: the agent still serves 10 s after its parent was killed"
    "$root/scripts/wine-run" taskkill /F /PID "$(sed -n 's/^port [0-9]* pid \([0-9]*\).*/\1/p' "$work/parent.out")" \
      >/dev/null 2>&1 || true
    exit 1
  fi
  echo "PASS: the agent read its configuration from a Cyrillic path given as UTF-16, served, and ended with its killed parent"
  exit 0
fi

cat >"$work/config.json" <<JSON
{"scheme": "socks5", "host": "127.0.0.1", "port": $socks_port, "username": "tunnel-user", "password": "p@ss:word"}
JSON
"$root/scripts/wine-run" "$agent" --config "$(winpath "$work/config.json")" \
  --ready-file "$(winpath "$work/ready.json")" --log-file "$(winpath "$work/agent.log")" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do [ -s "$work/ready.json" ] && break; sleep 0.1; done
[ -s "$work/ready.json" ] || { echo "FAIL: the agent wrote no ready file"; cat "$work/agent.log" 2>/dev/null; exit 1; }
agent_port=$(sed -n 's/.*"listen_port": *\([0-9]*\).*/\1/p' "$work/ready.json")
[ -n "$agent_port" ] || { echo "FAIL: no port in the ready file"; cat "$work/ready.json"; exit 1; }
[ ! -e "$work/config.json" ] || { echo "FAIL: the agent left its configuration file"; exit 1; }

page_through_agent "$agent_port" || { cat "$work/agent.log"; exit 1; }
if curl -sS --max-time 30 -x "http://127.0.0.1:$agent_port" "http://127.0.0.1:$web_port/page.txt" >"$work/curl.out" 2>&1 &&
   grep -q 'page through the tunnel' "$work/curl.out"; then
  echo "FAIL: a client outside the agent's Windows user was served"; exit 1
fi
if grep -q 'p@ss:word' "$work/agent.log"; then echo "FAIL: the password reached the log"; exit 1; fi
echo "PASS: CONNECT tunnel for a Windows client through the agent under Wine and microsocks; a Linux client refused"
