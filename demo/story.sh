#!/usr/bin/env bash
# One release of the sample application: version 1 is installed, version 2 is built, mkupdate
# turns the two trees into a partial update, upk tests it and checks it against the installation,
# the updater applies it, and version 2 runs.
# Uses the programs of `make build` (build/mkupdate, build/upk, build/updater).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=${BUILD_DIR:-$root/build}
for program in mkupdate upk updater; do
  [ -x "$bin/$program" ] || { echo "story: $bin/$program is missing; run make build" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@" 2>&1; }

step "Two releases of the sample application, compiled from demo/app/v1 and demo/app/v2"
for v in v1 v2; do
  mkdir -p "$work/$v/bin"
  cc -O2 -Wall -I demo/app/common -o "$work/$v/bin/sample" demo/app/$v/main.c \
     demo/app/common/data.c
  cp -R demo/app/$v/share "$work/$v/share"
  echo "$v: $(cd "$work/$v" && find . -type f | sort | tr '\n' ' ')"
done

step "Version 1 is installed"
cp -R "$work/v1" "$work/install"
show "$work/install/bin/sample"

step "mkupdate makes a partial update from the two trees"
mkdir "$work/patch"
show "$bin/mkupdate" --from "$work/v1" --to "$work/v2" -o "$work/patch/update.upk" \
     -p sample --product-version 2.0

step "Before shipping it: upk tests every entry, then checks it would apply to version 1"
show "$bin/upk" test -v "$work/patch/update.upk"
show "$bin/upk" check "$work/patch/update.upk" "$work/install"

step "The updater applies it to the installation"
show "$bin/updater" "$work/patch" "$work/install" "$work/install"
echo "update.status: $(cat "$work/patch/update.status")"
grep '^EXECUTE' "$work/patch/update.log" | sed 's/^/  log: /'

step "Version 2 runs"
show "$work/install/bin/sample"

# The installed record is the installation's own: it names the product and version it holds.
echo "installed record: $(tr "\n" " " < "$work/install/.kiv-installed")"
if diff -r -x .kiv-installed "$work/install" "$work/v2" >/dev/null; then
  echo
  echo "story: the installation now equals version 2, file for file, and records it"
else
  echo "story: the installation differs from version 2" >&2
  diff -r -x .kiv-installed "$work/install" "$work/v2" >&2 || true
  exit 1
fi
