#!/bin/bash
# Takes docs/progress-window.png: the progress window of the updater, with the title bar a
# window manager puts on it, while the updater applies a real update on a private display.
# usage: docs/make-screenshot.sh [BUILD_DIR]
#   BUILD_DIR  where the updater is (default: build/test, as `make test` leaves it); the
#              sample update is made by build/test/tests/ui_make_update
# Needs Xvfb, openbox, xdotool and imagemagick (`make deps` installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build/test}" && pwd)
out=$PWD/docs/progress-window.png
maker=$PWD/build/test/tests/ui_make_update
for program in "$bin/updater" "$maker"; do
  [ -x "$program" ] || { echo "make-screenshot: $program is missing" >&2; exit 1; }
done
for tool in Xvfb openbox xdotool xprop import convert; do
  command -v "$tool" > /dev/null || { echo "make-screenshot: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
source tests/ui/x_session.sh
start_display 800x600x24

openbox --sm-disable > "$work/openbox.log" 2>&1 &
pids+=($!)
# The window manager announces itself on the root window once it manages windows.
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_until 60 wm_ready || { echo "make-screenshot: the window manager did not start" >&2; exit 1; }

title="Sample App Update"
app=$work/app
make_app "$bin/updater" "$app" "[Strings]
Title=$title
Info=Please wait while the update is applied.
" radial-gradient:'#7fb2e5-#1f4e79'

# Enough files to keep the window up well past the picture; the update is ended unfinished.
"$maker" "$work/update" 50000
mkdir -p "$work/patch" "$work/install"
cp "$work/update/update.upk" "$work/patch/"
"$app/updater" "$work/patch" "$work/install" "$work/apply" > "$work/updater.log" 2>&1 &
pids+=($!)

wid=$(wait_window_named "$title" 60)
[ -n "$wid" ] || { echo "make-screenshot: the window did not appear" >&2; exit 1; }
sleep 1  # a bar part-way along
# -frame takes the window manager's frame, title bar included, along with the window.
timeout 20 import -frame -window "$wid" "$out"
echo "make-screenshot: wrote $out"
