#!/usr/bin/env bash
# The Windows program under Wine, driven as a person drives it: the sign-in window of a first
# start, an account made in it against the reference account service, the main window, a second
# start that finds the first one running, and a profile started and stopped from the command line
# (as its shortcut does) with a stand-in browser that reports how the shell sees its window. Runs
# inside an X display (xvfb-run); screenshots land in <build>/screenshots.
#   program_test.sh <folder of Bexlor.exe> <account service binary> <screenshot folder> <folder of the stand-in chrome.exe>
set -euo pipefail
program_dir=$1 service=$2 shots=$3 stand_in_dir=$4
source "$(dirname "$0")/window_support.sh"

start_account_service "$service" wine-user wine-password-1

# The account's one profile, kept from an earlier start.
mkdir -p "$work/data/account_data/$account_id"
echo '[{"id": "p1", "name": "Фокус", "folder_id": "", "selected": false, "proxy_id": ""}]' \
  >"$work/data/account_data/$account_id/profiles.json"
BEXLOR_DATA_DIR=$(windows_path "$work/data")
export BEXLOR_DATA_DIR
# The program looks for Chrome on PATH after its usual install folders.
WINEPATH=$(windows_path "$stand_in_dir")
export WINEPATH

"$wine_run" "$program_dir/Bexlor.exe" >"$work/first.log" 2>&1 &
pids+=($!)
sign_in=$(wait_for_window "Авторизация" 90) || fail "no sign-in window within 90 s: $(cat "$work/first.log")"
screenshot "$sign_in" "$shots/windows-sign-in.png"

echo "PASS: sign-in window"

# An account made at the service, signed in through the window's fields, as a person types.
enter_credentials "$sign_in" wine-user wine-password-1
main=$(wait_for_window '^Tovane Browser [0-9.]+$' 60) ||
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
gone() { ! kill -0 "$1" 2>/dev/null; }
poll_for 30 gone "$second" || fail "the second start did not exit after its message"
wait "$second" || fail "the second start exited with status $?"
xdotool search --onlyvisible --name '^Tovane Browser [0-9.]+$' >/dev/null || fail "the first window is gone"
echo "PASS: second start"

# The profile started by a second start, handed over to the running window. Its browser window
# gets the profile's title and becomes an owned tool window of the profile's taskbar window, which
# carries the profile's name and the button (WS_EX_APPWINDOW).
"$wine_run" "$program_dir/Bexlor.exe" --start-profile p1 >"$work/start.log" 2>&1 ||
  fail "--start-profile exited with status $?: $(cat "$work/start.log")"
expected_view=$'title=Фокус — Chrome\nowner_title=Фокус\ntool_window=1\nowner_app_window=1'
shell_view() { find "$work/data" -name shell_view.txt -exec cat {} + 2>/dev/null; }
shell_view_is_expected() { [ "$(shell_view)" = "$expected_view" ]; }
poll_for 30 shell_view_is_expected || {
  view=$(shell_view)
  fail "the browser window as the shell sees it: ${view:-nothing}; the program's log: $(program_logs "$work/data")"
}
browser=$(xdotool search --name '^Фокус — Chrome$' | head -n1)
[ -n "$browser" ] || fail "no browser window with the profile's title"
xdotool search --name '^Фокус$' >/dev/null || fail "no taskbar window named after the profile"
sleep 1  # the row settles its buttons a moment after the start
screenshot "$main" "$shots/windows-profile-running.png"
echo "PASS: profile started, its browser window owned by the profile's taskbar window"

# Stopped the same way: the browser closes and the taskbar window goes with it.
"$wine_run" "$program_dir/Bexlor.exe" --stop-profile p1 >"$work/stop.log" 2>&1 ||
  fail "--stop-profile exited with status $?: $(cat "$work/stop.log")"
no_profile_windows() { ! xdotool search --name '^Фокус( — Chrome)?$' >/dev/null 2>&1; }
poll_for 20 no_profile_windows || true
xdotool search --name '^Фокус — Chrome$' >/dev/null 2>&1 && fail "the browser window outlived the stop"
xdotool search --name '^Фокус$' >/dev/null 2>&1 && fail "the taskbar window outlived the stop"
echo "PASS: profile stopped, its taskbar window gone"
