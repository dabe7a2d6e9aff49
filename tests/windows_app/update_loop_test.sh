#!/usr/bin/env bash
# The update loop of the installed Windows program, end to end under Wine: the installed older
# Bexlor.exe finds a newer version on the update site by itself, downloads and verifies it, starts
# the update helper and exits; the helper runs the installer silently and starts the new program.
# A manifest with a wrong SHA-256 never gets its installer run.
#
# The update site is served on 127.0.0.1:443 with a certificate of a CA made for the run. The update
# host resolves to it only inside private mount and network namespaces that this script enters
# (a hosts file and a CA bundle bind-mounted there), so neither the program nor the machine changes.
# Needs root or unprivileged user namespaces; says SKIP (exit 77) without them.
#   update_loop_test.sh <payload folder> <account service binary> <screenshot folder> <installer script> <icon>
#                       <update host> <production API URL>   (as the program was built with them)
set -euo pipefail
if [ -z "${BEXLOR_IN_UPDATE_NAMESPACE:-}" ]; then
  unshare_options=(--mount --net --fork)
  [ "$(id -u)" -eq 0 ] || unshare_options+=(--map-root-user)
  if ! unshare "${unshare_options[@]}" true 2>/dev/null; then
    echo "SKIP: the update loop test needs private mount and network namespaces (root or user namespaces)"
    exit 77
  fi
  exec env BEXLOR_IN_UPDATE_NAMESPACE=1 unshare "${unshare_options[@]}" bash "$0" "$@"
fi
payload=$1 service=$2 shots=$3 nsis_script=$4 icon=$5 update_host=$6 api_url=$7
source "$(dirname "$0")/window_support.sh"
old_version=$(tr -d '\r\n' <"$payload/VERSION.txt")
new_version=9.9.9

# Wine opens its programs' sockets in the wineserver: one still running from outside these
# namespaces would connect them to the machine's loopback, where neither server listens.
stop_wine
ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$update_host" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Update test CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$update_host" -keyout "$work/site.key" -out "$work/site.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$update_host" >"$work/site.ext"
openssl x509 -req -in "$work/site.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/site.ext" -out "$work/site.pem" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" >"$work/bundle.pem"
mount --bind "$work/bundle.pem" /etc/ssl/certs/ca-certificates.crt

# The newer installer: the same program files with another VERSION.txt (the version is read at
# run time).
mkdir -p "$work/site/download" "$work/new"
cp -r "$payload" "$work/new/payload"
echo "$new_version" >"$work/new/payload/VERSION.txt"
new_installer=$work/new/TovaneSetup-$new_version.exe
makensis -V1 -DVERSION=$new_version -DPAYLOAD="$work/new/payload" -DOUTFILE="$new_installer" -DICON="$icon" \
  "$nsis_script" >/dev/null || fail "makensis could not make the newer installer"
old_installer=$work/TovaneSetup-$old_version.exe
makensis -V1 -DVERSION="$old_version" -DPAYLOAD="$payload" -DOUTFILE="$old_installer" -DICON="$icon" \
  "$nsis_script" >/dev/null || fail "makensis could not make the installed version's installer"
# openssl's server sends each file as it stands (-HTTP), so each holds its whole answer: with a
# length, the client knows where it ends.
serve() {  # file-on-site content-file
  { printf 'HTTP/1.1 200 OK\r\nContent-Length: %s\r\nConnection: close\r\n\r\n' "$(stat -c %s "$2")"
    cat "$2"; } >"$work/site/download/$1"
}
write_manifest() {  # sha256
  printf '{"version": "%s", "filename": "TovaneSetup-%s.exe", "download_url": "https://%s/download/TovaneSetup-%s.exe", "sha256": "%s", "size": %s, "api_url": "%s", "built_at": "2026-12-18T00:00:00Z", "release_notes": ["Проверка обновления"]}\n' \
    "$new_version" "$new_version" "$update_host" "$new_version" "$1" "$(stat -c %s "$new_installer")" "$api_url" \
    >"$work/latest.json"
  serve latest.json "$work/latest.json"
}
serve "TovaneSetup-$new_version.exe" "$new_installer"
(cd "$work/site" && exec openssl s_server -quiet -accept 127.0.0.1:443 -cert "$work/site.pem" -key "$work/site.key" -HTTP) \
  >"$work/site.log" 2>&1 &
pids+=($!)

start_account_service "$service" update-user update-password-1

# The updated program runs on as the helper's child, outside our process list: Wine's processes of
# this prefix are ended before the uninstall.
at_exit+=('stop_wine')
at_exit+=('uninstall_silently')
install_silently "$old_installer"
installed_version() { tr -d '\r\n' <"$folder/VERSION.txt"; }
default_root=$("$wine_run" winepath -u "$local_app_data\\Bexlor" 2>/dev/null | tr -d '\r')
rm -rf "$default_root"
at_exit+=('rm -rf "$default_root"')
[ "$(installed_version)" = "$old_version" ] || fail "the installed version is not $old_version"

program_log() { program_logs "$work" "$default_root"; tail -c 1000 "$work/site.log"; }

# Starts the installed program with the data root $1, signs in through the sign-in window and
# waits for the update offer: its window in $offer, the program's process in $program. The update
# helper takes installers only from the default data root, so the update itself runs there.
start_and_wait_for_offer() {  # data root
  mkdir -p "$1"
  if [ "$1" = "$default_root" ]; then
    (unset BEXLOR_DATA_DIR; exec "$wine_run" "$folder/Bexlor.exe") >"$work/program.log" 2>&1 &
  else
    BEXLOR_DATA_DIR=$(windows_path "$1") "$wine_run" "$folder/Bexlor.exe" >"$work/program.log" 2>&1 &
  fi
  program=$!
  pids+=($program)
  local sign_in
  sign_in=$(wait_for_window "Авторизация" 90) || fail "no sign-in window: $(tail -c 4000 "$work/program.log")"
  enter_credentials "$sign_in" update-user update-password-1
  wait_for_window "^Tovane Browser $old_version\$" 60 >/dev/null || fail "no main window: $(program_log)"
  offer=$(wait_for_window "^Обновление Tovane $new_version" 60) ||
    fail "the installed program offered no update: $(program_log)"
}
# Waits up to $2 seconds for a line of the program's log under the data root $3 that holds $1.
wait_for_log() { poll_for "$2" grep -rqs "$1" --include='*.log' "$3"; }

# Clicks the offer's main button, the last one at the bottom right (its text changes).
press_action() {  # window
  local WIDTH HEIGHT X Y SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove --window "$1" $((WIDTH - 60)) $((HEIGHT - 30)) click 1
}

# A wrong SHA-256: the download is refused, the installer never runs, the old version stays.
write_manifest 0000000000000000000000000000000000000000000000000000000000000000
start_and_wait_for_offer "$work/wrong-digest"
screenshot "$offer" "$shots/windows-update-offer.png"
press_action "$offer"
wait_for_log "update_download_failed code=UPDATE_HASH_MISMATCH" 60 "$work/wrong-digest" || fail "the wrong SHA-256 was not refused: $(program_log)"
sleep 2
[ "$(installed_version)" = "$old_version" ] || fail "an installer with the wrong SHA-256 was run"
pgrep -f TovaneUpdater.exe >/dev/null && fail "the update helper started for a wrong SHA-256"
screenshot "$offer" "$shots/windows-update-refused.png"
kill "$program"
wait "$program" 2>/dev/null || true
echo "PASS: a wrong SHA-256 is refused"

# The right one: downloaded, verified, installed by the helper, and the new version started.
write_manifest "$(sha256sum "$new_installer" | cut -d' ' -f1)"
start_and_wait_for_offer "$default_root"
press_action "$offer"
# The button reads "Установить" once the file is checked.
wait_for_log "update_download_ready" 60 "$default_root" || fail "the update was not downloaded: $(program_log)"
sleep 1
screenshot "$offer" "$shots/windows-update-ready.png"
press_action "$offer"
new_main=$(wait_for_window "^Tovane Browser $new_version\$" 180) ||
  fail "the new version did not start: installed $(installed_version); $(pgrep -af 'Bexlor|Tovane'); $(program_log)"
[ "$(installed_version)" = "$new_version" ] || fail "the installed version is $(installed_version), not $new_version"
screenshot "$new_main" "$shots/windows-updated-main-window.png"
echo "PASS: updated from $old_version to $new_version and restarted"
