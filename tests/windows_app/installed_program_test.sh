#!/usr/bin/env bash
# TovaneSetup with the whole program, as the update helper runs it (silent switches), then the
# installed Bexlor.exe started from its install folder as a user starts it: it finds its version,
# Qt's Russian texts and its assets there, not in the build tree. Uninstalled again at the end.
#   installed_program_test.sh <installer> <version> <screenshot folder>
set -euo pipefail
installer=$1 version=$2 shots=$3
source "$(dirname "$0")/window_support.sh"
at_exit+=('uninstall_silently')

install_silently "$installer"
for file in Bexlor.exe TovaneUpdater.exe VERSION.txt assets/bexlor.ico translations/qtbase_ru.qm Uninstall.exe; do
  [ -f "$folder/$file" ] || fail "the installer did not put $file into $folder"
done
# The installed program is its own proxy agent.
[ ! -e "$folder/bexlor-proxy-agent.exe" ] || fail "the installer put the unused bexlor-proxy-agent.exe into $folder"
[ "$(tr -d '\r\n' <"$folder/VERSION.txt")" = "$version" ] || fail "the installed VERSION.txt is not $version"
echo "PASS: silent install into $folder"

mkdir -p "$work/data"
BEXLOR_DATA_DIR=$(windows_path "$work/data")
export BEXLOR_DATA_DIR BEXLOR_API_URL=http://127.0.0.1:9
"$wine_run" "$folder/Bexlor.exe" >"$work/program.log" 2>&1 &
pids+=($!)
# The title as the dialog sets it, with nothing appended.
window=$(wait_for_window "^Tovane Browser $version — Авторизация\$" 90) ||
  fail "the installed program showed no sign-in window within 90 s: $(tail -c 4000 "$work/program.log")"
screenshot "$window" "$shots/windows-installed-sign-in.png"
echo "PASS: the installed program starts"
