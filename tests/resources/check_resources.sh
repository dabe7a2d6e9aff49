#!/usr/bin/env bash
# Reads a Windows executable's resources with icoutils (wrestool, icotool), as Explorer would
# show them: the icon group holds the application icon's images; with a version, the version
# information says that version (fixed and text) and the manifest asks for per-monitor DPI
# awareness, common controls 6 and no elevation.
#   check_resources.sh <exe> <bexlor.ico> [<VERSION.txt>]
set -euo pipefail
if ! command -v wrestool >/dev/null || ! command -v icotool >/dev/null; then
  echo "SKIP: icoutils is not installed"
  exit 77
fi
exe=$1 icon=$2 version_file=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $(basename "$exe"): $*" >&2; exit 1; }

listing=$(wrestool -l "$exe") || fail "wrestool cannot read it"
grep -q -- '--type=14 ' <<<"$listing" || fail "no icon group"$'\n'"$listing"
# The shell shows the first icon group: its images must be the application icon's.
first_group=$(grep -- '--type=14 ' <<<"$listing" | head -1 | sed -E 's/.*--name=([^ ]+).*/\1/')
mkdir "$work/built" "$work/asset"
wrestool -x --type=14 --name="$first_group" "$exe" >"$work/built/icon.ico"
cp "$icon" "$work/asset/icon.ico"
icotool -x -o "$work/built" "$work/built/icon.ico"
icotool -x -o "$work/asset" "$work/asset/icon.ico"
rm "$work/built/icon.ico" "$work/asset/icon.ico"
diff -r "$work/built" "$work/asset" >/dev/null || fail "the icon group is not $(basename "$icon")"

[ -n "$version_file" ] || { echo "ok $(basename "$exe"): icon"; exit 0; }
version=$(tr -d '[:space:]' <"$version_file")
grep -q -- '--type=16 ' <<<"$listing" || fail "no version information"
wrestool -x --raw --type=16 "$exe" >"$work/version.bin"
# VS_FIXEDFILEINFO: after its signature, the structure version, then the file version's
# most and least significant double words.
read -r ms ls < <(od -An -v -tx4 "$work/version.bin" | tr -s ' ' '\n' | sed '/^$/d' |
                  awk 'found == 1 { n++; if (n == 2) ms = $0; if (n == 3) { print ms, $0; exit } }
                       $0 == "feef04bd" { found = 1 }')
fixed="$((16#${ms:0:4})).$((16#${ms:4:4})).$((16#${ls:0:4}))"
[ "$fixed" = "$version" ] || fail "fixed file version $fixed, VERSION.txt says $version"
strings -el "$work/version.bin" >"$work/version.txt"
for key in FileVersion ProductVersion; do
  value=$(grep -A1 -x "$key" "$work/version.txt" | tail -1)
  [ "$value" = "$version" ] || fail "$key is '$value', VERSION.txt says $version"
done
grep -qx 'Tovane Browser' "$work/version.txt" || fail "the product name is not Tovane Browser"

grep -q -- '--type=24 --name=1 ' <<<"$listing" || fail "no manifest"
wrestool -x --raw --type=24 --name=1 "$exe" >"$work/manifest.xml"
for wanted in '<dpiAwareness[^>]*>PerMonitorV2' 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
              'requestedExecutionLevel level="asInvoker"' 'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"'; do
  tr '\n' ' ' <"$work/manifest.xml" | grep -qE -- "$wanted" || fail "the manifest lacks $wanted"
done
echo "ok $(basename "$exe"): icon, version $version, manifest"
