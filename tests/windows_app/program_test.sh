#!/usr/bin/env bash
# The Windows program under Wine, driven as a person drives it: the sign-in window of a first
# start, an account made in it against the reference account service, the main window, and a second
# start that finds the first one running. Runs inside an X display (xvfb-run); screenshots land in
# <build>/screenshots.
#   program_test.sh <folder of Bexlor.exe> <account service binary> <screenshot folder>
set -euo pipefail
program_dir=$1 service=$2 shots=$3
source "$(dirname "$0")/window_support.sh"

start_account_service "$service" wine-user wine-password-1

mkdir -p "$work/data"
BEXLOR_DATA_DIR=$(windows_path "$work/data")
export BEXLOR_DATA_DIR

"$wine_run" "$program_dir/Bexlor.exe" >"$work/first.log" 2>&1 &
pids+=($!)
sign_in=$(wait_for_window "Авторизация" 90) || fail "no sign-in window within 90 s: $(cat "$work/first.log")"
screenshot "$sign_in" "$shots/windows-sign-in.png"

echo "PASS: sign-in window"

# An account made at the service, signed in through the window's fields, as a person types.
enter_credentials "$sign_in" wine-user wine-password-1
main=$(wait_for_window '^Tovane Browser [0-9.]+( - Tovane Browser)?$' 60) ||
  fail "no main window within 60 s after signing in: $(tail -c 6000 "$work/first.log")"
screenshot "$main" "$shots/windows-main-window.png"
echo "PASS: signed in, main window"

# A second plain start says the program runs already and leaves the first one alone.
"$wine_run" "$program_dir/Bexlor.exe" >"$work/second.log" 2>&1 &
second=$!
pids+=($second)
box=$(wait_for_window '^Tovane Browser$' 60) || fail "the second start showed no message within 60 s"
screenshot "$box" "$shots/windows-already-running.png"
xdotool windowfocus --sync "$box"
xdotool key Return
for _ in $(seq 1 120); do kill -0 "$second" 2>/dev/null || break; sleep 0.25; done
kill -0 "$second" 2>/dev/null && fail "the second start did not exit after its message"
wait "$second" || fail "the second start exited with status $?"
xdotool search --onlyvisible --name '^Tovane Browser [0-9.]+( - Tovane Browser)?$' >/dev/null || fail "the first window is gone"
echo "PASS: second start"
