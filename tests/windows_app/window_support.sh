# Sourced by the Windows program tests: Wine, a private work folder, child processes and every
# Wine process of the prefix stopped at exit, and windows found and photographed in the X display.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
wine_run=$root/scripts/wine-run
work=$(mktemp -d)
pids=()
at_exit=()
cleanup() {
  local pid step
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for step in "${at_exit[@]}"; do eval "$step" || true; done
  stop_wine
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Ends every process of the prefix and waits until its wineserver has gone (a program that a
# failed test left running would otherwise keep it, and the next test would share it).
stop_wine() { "$wine_run" --server -k >/dev/null 2>&1 || true; "$wine_run" --server -w >/dev/null 2>&1 || true; }

# The ends of the program's logs under the data roots given, for failure messages.
program_logs() { find "$@" -name '*.log' -path '*/logs/*' -exec tail -c 3000 {} + 2>/dev/null; }

# A Windows path (Z:\...) for a folder of this machine.
windows_path() { "$wine_run" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# Runs the command after $1 every quarter second until it succeeds, for at most $1 seconds.
poll_for() {  # seconds command...
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 4))); do
    "$@" && return 0
    sleep 0.25
  done
  return 1
}

# Waits up to $2 seconds for a visible window whose name matches the regular expression $1;
# prints its id.
visible_window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | awk 'NR == 1 { print } END { exit NR == 0 }'; }
wait_for_window() { poll_for "$2" visible_window "$1"; }

# A screenshot of one window once it is more than a blank rectangle (a window is mapped before
# it has painted).
screenshot() {
  local id=$1 file=$2 colours=0
  mkdir -p "$(dirname "$file")"
  for _ in $(seq 1 40); do
    xwd -silent -id "$id" | convert xwd:- "$file"
    colours=$(convert "$file" -format '%k' info:)
    [ "$colours" -ge 16 ] && break
    sleep 0.25
  done
  [ "$colours" -ge 16 ] || fail "$file shows only $colours colours: the window did not draw"
  echo "screenshot: $file ($colours colours)"
}

# Starts the reference account service $1 on loopback with an account $2 / $3 made at it, and
# exports BEXLOR_API_URL for the program; account_id is the new account's.
start_account_service() {  # service login password
  "$1" --host 127.0.0.1 --port 0 --port-file "$work/port" --db "$work/accounts.db" >"$work/service.log" 2>&1 &
  pids+=($!)
  poll_for 10 test -s "$work/port" || fail "the account service did not start: $(cat "$work/service.log")"
  export BEXLOR_API_URL="http://127.0.0.1:$(cat "$work/port")"
  local reply
  reply=$(curl -sf -X POST -H 'Content-Type: application/json' -d "{\"login\":\"$2\",\"password\":\"$3\"}" \
    "$BEXLOR_API_URL/api/v1/auth/register") || fail "the account service refused the new account"
  account_id=$(grep -o '"account":{"id":"[0-9a-f]*"' <<<"$reply" | cut -d'"' -f6)
  [ -n "$account_id" ] || fail "no account id in the service's reply"
}

# Types a login and a password into the sign-in window $1, as a person does, and sends them.
enter_credentials() {  # window login password
  xdotool windowfocus --sync "$1"
  xdotool type --delay 40 "$2"
  xdotool key Tab
  xdotool type --delay 40 "$3"
  xdotool key Return
}

# Uninstalls as the Apps list does (in place, _?=), so the program is gone when it returns and a
# later test's older installer does not meet a newer version.
uninstall_silently() {
  [ -n "${folder:-}" ] && [ -x "$folder/Uninstall.exe" ] &&
    "$wine_run" "$folder/Uninstall.exe" /S "_?=$local_app_data\\Programs\\Bexlor" >/dev/null 2>&1
}

# Runs the installer $1 with the switches the update helper passes; sets local_app_data and the
# install folder (Unix path) in folder.
install_silently() {  # installer
  "$wine_run" "$1" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /SP- ||
    fail "the silent installer exited with status $?"
  local_app_data=$("$wine_run" cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
  folder=$("$wine_run" winepath -u "$local_app_data\\Programs\\Bexlor" 2>/dev/null | tr -d '\r')
}
