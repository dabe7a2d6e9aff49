#!/usr/bin/env bash
# The Windows program under Wine, driven as a person drives it: the sign-in window of a first
# start, an account made in it against the reference account service, the main window, and a second
# start that finds the first one running. Runs inside an X display (xvfb-run); screenshots land in
# <build>/screenshots.
#   program_test.sh <folder of Bexlor.exe> <account service binary> <screenshot folder>
set -euo pipefail
program_dir=$1 service=$2 shots=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
wine_run=$root/scripts/wine-run
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits up to $2 seconds for a visible window whose name matches $1; prints its id.
wait_for_window() {
  local name=$1 limit=$2 id
  for _ in $(seq 1 $((limit * 4))); do
    id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.25
  done
  return 1
}

# A screenshot of one window that is more than a blank rectangle.
screenshot() {
  local id=$1 file=$2 colours
  mkdir -p "$shots"
  xwd -silent -id "$id" | convert xwd:- "$file"
  colours=$(convert "$file" -format '%k' info:)
  [ "$colours" -ge 16 ] || fail "$file shows only $colours colours: the window did not draw"
  echo "screenshot: $file ($colours colours)"
}

"$service" --host 127.0.0.1 --port 0 --port-file "$work/port" --db "$work/accounts.db" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 40); do [ -s "$work/port" ] && break; sleep 0.25; done
[ -s "$work/port" ] || fail "the account service did not start: $(cat "$work/service.log")"
export BEXLOR_API_URL="http://127.0.0.1:$(cat "$work/port")"

mkdir -p "$work/data"
BEXLOR_DATA_DIR=$("$wine_run" winepath -w "$work/data" 2>/dev/null | tr -d '\r')
export BEXLOR_DATA_DIR

"$wine_run" "$program_dir/Bexlor.exe" >"$work/first.log" 2>&1 &
pids+=($!)
sign_in=$(wait_for_window "Авторизация" 90) || fail "no sign-in window within 90 s: $(cat "$work/first.log")"
screenshot "$sign_in" "$shots/windows-sign-in.png"

# A new account through the window: switch to registration, fill login, password and its repeat.
xdotool windowactivate --sync "$sign_in" 2>/dev/null || xdotool windowfocus --sync "$sign_in"
echo "PASS: sign-in window"
