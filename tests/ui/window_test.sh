#!/bin/bash
# Runs the progress window on a private Xvfb display and checks what appears there.
# usage: window_test.sh DEMO PROBE SCREENSHOT
#   DEMO        ui_window_demo; it is linked into temporary directories next to strings files
#               and icons, since the window finds them through the program path
#   PROBE       ui_x_probe, which reports every window mapped and sends close requests
#   SCREENSHOT  where to save a picture of the window
# Exits 77 (skipped) only when Xvfb is not installed.
set -u

demo=$1
probe=$2
shot=$3

for tool in Xvfb xdotool xprop import convert compare; do
  if ! command -v "$tool" >/dev/null; then
    if [ "$tool" = Xvfb ]; then echo "Xvfb is not installed: skipped"; exit 77; fi
    echo "FAIL: $tool is not installed"; exit 1
  fi
done

work=$(mktemp -d)
pids=()
cleanup() {  # newest first, so the display goes last
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Xvfb picks a free display number itself and reports it once it accepts connections.
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ ! -s "$work/display" ]; then cat "$work/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; fi
display=":$(head -n1 "$work/display")"
export DISPLAY=$display GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
echo "display $DISPLAY"

title="Updating Demo $$"
info="Please wait while the update is applied."
strings="[Strings]
Title=$title
Info=$info
"
name=$(basename "$demo")
make_app() {  # make_app DIR STRINGS-TEXT ICON(yes/no)
  mkdir -p "$1"
  ln -s "$demo" "$1/$name"
  [ -z "$2" ] || printf '%s' "$2" > "$1/$name.ini"
  [ "$3" = no ] || convert -size 48x48 xc:steelblue "$1/$name.png"
}
make_app "$work/app" "$strings" yes
make_app "$work/noicon" "$strings" no
make_app "$work/nostrings" "" yes
make_app "$work/partial" "[Strings]
Title=$title
" yes

"$probe" watch > "$work/watch.log" &
pids+=($!)
for _ in $(seq 50); do grep -q '^ready' "$work/watch.log" && break; sleep 0.1; done
grep -q '^ready' "$work/watch.log" || { echo "FAIL: probe did not start"; exit 1; }

# import grabs the server and waits forever for a window that has gone.
shoot() { timeout 20 import -window "$1" "$2"; }
# Visible window with our title, or nothing.
find_window() { xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1; }
wait_window() {  # wait_window SECONDS
  local wid
  for _ in $(seq $(( $1 * 20 ))); do
    wid=$(find_window)
    [ -n "$wid" ] && { echo "$wid"; return; }
    sleep 0.05
  done
}
has_icon() { ! xprop -id "$1" _NET_WM_ICON | head -c 200 | grep -q 'not found'; }
windows_mapped_since() {  # windows_mapped_since LINE
  tail -n +"$(( $1 + 1 ))" "$work/watch.log" | grep -c "^map 0x[0-9a-f]* $title\$"
}
finish() {  # finish PID SECONDS: its exit status, once ended; killed when it takes longer
  for _ in $(seq $(( $2 * 10 ))); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill "$1" 2>/dev/null
  wait "$1"
}
check_done() {  # check_done CASE RC OUTPUT
  [ "$2" = 0 ] || fail "$1: exit status $2"
  grep -q '^done$' "$3" || fail "$1: no \"done\""
}

# Runs that decide about the window without being watched closely: does any window with the
# title appear on the display while they run?
#   case       expect  dir        display    arguments
cases=(
  "quick       none    app        env        200 0 100"
  "past-70     none    app        env        2000 75 100"
  "at-70.5     none    app        env        1500 70.5 70.5"
  "at-70       shown   app        env        1500 70 70"
  "no-strings  none    nostrings  env        1500 0 100"
  "no-info     none    partial    env        1500 0 100"
  "no-display  none    app        unset      1500 0 100"
)
for row in "${cases[@]}"; do
  read -r label expect dir how args <<< "$row"
  before=$(wc -l < "$work/watch.log")
  if [ "$how" = unset ]; then
    timeout 30 env -u DISPLAY "$work/$dir/$name" $args > "$work/$label.out" 2> "$work/$label.err"
  else
    timeout 30 "$work/$dir/$name" $args > "$work/$label.out" 2> "$work/$label.err"
  fi
  rc=$?
  sleep 0.3  # let the probe report the last events
  check_done "$label" "$rc" "$work/$label.out"
  mapped=$(windows_mapped_since "$before")
  if [ "$expect" = shown ] && [ "$mapped" = 0 ]; then fail "$label: no window appeared"; fi
  if [ "$expect" = none ] && [ "$mapped" != 0 ]; then fail "$label: a window appeared"; fi
  echo "$label: mapped $mapped"
done

# The full life of a window, by absolute program path: waits half a second, carries the
# strings file's title and the icon, is a fixed-size dialog, follows the progress, survives a
# close request and is hidden within a timer period of the quit request, before the process
# ends.
start=$(now_ms)
# Long enough to finish the checks even on a busy machine.
"$work/app/$name" 12000 0 100 3000 > "$work/main.out" 2> "$work/main.err" &
main_pid=$!
pids+=($main_pid)
wid=$(wait_window 10)
if [ -z "$wid" ]; then
  fail "main: no window with the title appeared"
else
  appeared=$(( $(now_ms) - start ))
  echo "main: window $wid after $appeared ms"
  [ "$appeared" -ge 450 ] || fail "main: window appeared after $appeared ms, before the wait"
  xprop -id "$wid" _NET_WM_WINDOW_TYPE | grep -q _NET_WM_WINDOW_TYPE_DIALOG ||
    fail "main: not a dialog window"
  hints=$(xprop -id "$wid" WM_NORMAL_HINTS)
  min=$(sed -n 's/.*program specified minimum size: //p' <<< "$hints")
  max=$(sed -n 's/.*program specified maximum size: //p' <<< "$hints")
  [ -n "$min" ] && [ "$min" = "$max" ] || fail "main: resizable (min '$min', max '$max')"
  has_icon "$wid" || fail "main: no icon"

  sleep 0.3
  shoot "$wid" "$work/early.png" || fail "main: no screenshot"
  "$probe" delete "$wid" || fail "main: close request not sent"
  sleep 1.5
  if [ "$(find_window)" != "$wid" ]; then
    fail "main: the close request closed the window"
  else
    shoot "$wid" "$shot" || fail "main: no screenshot"
    diff=$(compare -metric AE "$work/early.png" "$shot" null: 2>&1)
    [ "${diff%% *}" != 0 ] || fail "main: the progress bar did not move"
  fi

  for _ in $(seq 160); do grep -q '^returned' "$work/main.out" && break; sleep 0.05; done
  # The demo lingers for three seconds after this, with its window hidden but not destroyed.
  [ -z "$(find_window)" ] || fail "main: window still visible after the quit request"
  kill -0 "$main_pid" 2>/dev/null || fail "main: ended before the window was checked"
  returned=$(sed -n 's/^returned: //p' "$work/main.out")
  echo "main: returned $returned ms after the quit request"
  [ -n "$returned" ] && [ "$returned" -ge 0 ] && [ "$returned" -le 500 ] ||
    fail "main: RunProgressWindow returned $returned ms after the quit request"
fi
finish "$main_pid" 20
check_done main $? "$work/main.out"

# A relative program path finds ./NAME.ini; without ./NAME.png the window has no icon; GTK's
# --display option reaches GTK and is gone before the demo reads its own arguments.
(cd "$work/noicon" && exec env -u DISPLAY "./$name" --display "$display" 6000 70 70 \
   > "$work/relative.out" 2> "$work/relative.err") &
rel_pid=$!
pids+=($rel_pid)
wid=$(wait_window 10)
if [ -z "$wid" ]; then
  fail "relative: no window appeared"
else
  has_icon "$wid" && fail "relative: the window has an icon"
fi
finish "$rel_pid" 20
check_done relative $? "$work/relative.out"

if [ "$failures" != 0 ]; then
  for f in "$work"/*.err; do [ -s "$f" ] && { echo "== $f"; head -n 20 "$f"; }; done
  echo "$failures failure(s)"
  exit 1
fi
echo "all window checks passed; screenshot at $shot"
