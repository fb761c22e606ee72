#!/usr/bin/env bash
# The updater on a small sample installation: an update archive with "add", "remove", "rmdir"
# and "add-if" lines is built with upk and applied in place; then what changed, the status and
# the log are shown. Uses the programs of `make build` (build/upk, build/updater).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BUILD_DIR:-$PWD/build}
for program in upk updater; do
  [ -x "$bin/$program" ] || { echo "basic: $bin/$program is missing; run make build" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
install=$work/install
patch=$work/patch
step() { printf '\n== %s\n' "$*"; }
listing() { (cd "$1" && find . -mindepth 1 | sort | while read -r p; do
  if [ -d "$p" ]; then echo "  $p/"; else
    printf '  %s  (%s, md5 %.8s)\n' "$p" "$(stat -c %A "$p")" "$(md5sum < "$p")"; fi
done); }

step "A sample installation"
mkdir -p "$install/bin" "$install/share/doc" "$install/plugins/legacy" "$install/cache"
printf '#!/bin/sh\necho "sample 1.0"\n' > "$install/bin/sample"
chmod 755 "$install/bin/sample"
echo "Welcome to sample 1.0" > "$install/share/welcome.txt"
echo "sample manual, first edition" > "$install/share/doc/manual.txt"
echo "scratch data" > "$install/cache/old.dat"
listing "$install"
echo "  running bin/sample: $("$install/bin/sample")"

step "An update for it: new files, one file and one directory to remove, one conditional add"
staging=$work/staging
mkdir -p "$staging/bin" "$staging/share/doc" "$staging/share/fonts"
printf '#!/bin/sh\necho "sample 2.0"\n' > "$staging/bin/sample"
chmod 755 "$staging/bin/sample"
echo "Welcome to sample 2.0" > "$staging/share/welcome.txt"
echo "sample manual, second edition" > "$staging/share/doc/manual.txt"
echo "a font" > "$staging/share/fonts/sans.txt"
cat > "$staging/updatev3.manifest" <<'MANIFEST'
type "partial"
add "bin/sample"
add "share/welcome.txt"
add "share/fonts/sans.txt"
add-if "share/doc/manual.txt" "share/doc/manual.txt"
remove "cache/old.dat"
rmdir "cache/"
rmdir "plugins/legacy/"
MANIFEST
sed 's/^/  /' "$staging/updatev3.manifest"
mkdir -p "$patch"
(cd "$staging" && find . -type f | sed 's|^\./||' | sort) > "$work/names"
xargs -a "$work/names" "$bin/upk" create --xz -p sample -v 2.0 -C "$staging" \
  "$patch/update.upk"
"$bin/upk" list "$patch/update.upk" | sed 's/^/  /'

step "Applying it: updater $patch $install $work/scratch"
before=$(listing "$install")
status=0
"$bin/updater" "$patch" "$install" "$work/scratch" || status=$?
echo "  exit status $status"

step "What changed"
diff <(echo "$before") <(listing "$install") | grep '^[<>]' | sed 's/^</  before:/; s/^>/  after: /' || true
echo "  running bin/sample: $("$install/bin/sample")"

step "update.status ($(stat -c %s "$patch/update.status") bytes)"
od -An -c "$patch/update.status"

step "update.log"
sed 's/^/  /' "$patch/update.log"
[ "$status" -eq 0 ]
