#!/usr/bin/env bash
# Cold start of the Windows program under Wine against the native program: the time from starting
# the process to its sign-in window being visible, both in the same X display, runs interleaved.
# Wine itself is kept running (one start first, not counted), so the figure is the program's start
# under Wine rather than Wine's own.
#
#   bench/desktop/windows_cold_start.sh [runs=5]
#   (needs build/bin/Bexlor from scripts/test and build-win-app/bin/Bexlor.exe from
#   scripts/test-windows-app; starts Xvfb when no DISPLAY is set)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-5}
native=${BEXLOR_BUILD_DIR:-$root/build}/bin/Bexlor
windows=${BEXLOR_WINDOWS_APP_BUILD_DIR:-$root/build-win-app}/bin/Bexlor.exe
for program in "$native" "$windows"; do
  [ -x "$program" ] || [ -f "$program" ] || { echo "missing: $program" >&2; exit 1; }
done
command -v xdotool >/dev/null || { echo "xdotool is required (scripts/packages-windows.txt)" >&2; exit 1; }
export WINEPREFIX=${BEXLOR_WINEPREFIX:-${BEXLOR_WINDOWS_APP_BUILD_DIR:-$root/build-win-app}/wineprefix}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do [ -e "/tmp/.X11-unix/X$n" ] || break; done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 1 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done
fi
# No account service is reached before the sign-in window; an address nobody answers will do.
export BEXLOR_API_URL=http://127.0.0.1:9

# Milliseconds from the start to a visible sign-in window (polled every 20 ms, 120 s at most);
# the program is stopped afterwards.
start_ms() {  # data-folder command...
  local data=$1; shift
  mkdir -p "$data"
  local begin id="" elapsed
  begin=$(date +%s%N)
  "$@" >"$data.log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 6000); do
    id=$(xdotool search --onlyvisible --name "Авторизация" 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && break
    sleep 0.02
  done
  elapsed=$(( ($(date +%s%N) - begin) / 1000000 ))
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The window may outlive the process that Wine's loader started.
  while xdotool search --onlyvisible --name "Авторизация" >/dev/null 2>&1; do
    xdotool search --onlyvisible --name "Авторизация" windowkill 2>/dev/null || true
    sleep 0.1
  done
  [ -n "$id" ] || { echo "no sign-in window: $(tail -c 2000 "$data.log")" >&2; exit 1; }
  echo "$elapsed"
}
native_start() {
  BEXLOR_DATA_DIR=$work/$1 XDG_CONFIG_HOME=$work/$1-config start_ms "$work/$1" "$native"
}
windows_start() {
  BEXLOR_DATA_DIR=$("$root/scripts/wine-run" winepath -w "$work/$1" 2>/dev/null | tr -d '\r') \
    start_ms "$work/$1" "$root/scripts/wine-run" "$windows"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

mkdir -p "$work/warm-up"
windows_start warm-up >/dev/null
for run in $(seq "$runs"); do
  native_start "native-$run" >>"$work/native"
  windows_start "windows-$run" >>"$work/windows"
done
n=$(median <"$work/native")
w=$(median <"$work/windows")
printf 'cold start to the sign-in window, %s runs (ms, medians; all: native %s, Wine %s)\n' "$runs" \
  "$(tr '\n' ' ' <"$work/native" | sed 's/ $//')" "$(tr '\n' ' ' <"$work/windows" | sed 's/ $//')"
printf '  native Bexlor                 %6s\n' "$n"
printf '  Bexlor.exe under Wine         %6s  (%.2fx native)\n' "$w" "$(awk -v a="$w" -v b="$n" 'BEGIN { print a / b }')"
