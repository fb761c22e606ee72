#!/bin/bash
# Runs the progress window on a private Xvfb display and checks what appears there.
# usage: window_test.sh DEMO PROBE SCREENSHOT UPDATER UPK SANITIZED
#   DEMO        ui_window_demo; it and UPDATER are linked into temporary directories next to
#               strings files and icons, since the window finds them through the program path
#   PROBE       ui_x_probe, which reports every window mapped and sends close requests
#   SCREENSHOT  where to save a picture of the window
#   UPDATER     the updater program, run on real updates made with UPK (the upk tool)
#   SANITIZED   1 when the programs are built with the sanitizers: only then does the long
#               update below last long enough for a window; elsewhere the updater is about a
#               hundred times faster, and the checks that need the window are left out
# Exits 77 (skipped) only when Xvfb is not installed.
set -u

demo=$1
probe=$2
shot=$3
updater=$4
upk=$5
sanitized=$6
here=$(cd "$(dirname "$0")" && pwd)

for tool in Xvfb xdotool xprop xwininfo import convert compare xz perl; do
  if ! command -v "$tool" >/dev/null; then
    if [ "$tool" = Xvfb ]; then echo "Xvfb is not installed: skipped"; exit 77; fi
    echo "FAIL: $tool is not installed"; exit 1
  fi
done

work=$(mktemp -d)
source "$here/x_session.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

start_display 640x480x24 || exit 1
display=$DISPLAY
echo "display $DISPLAY"

title="Updating Demo $$"
info="Please wait while the update is applied."
strings="[Strings]
Title=$title
Info=$info
"
name=$(basename "$demo")
icon=xc:steelblue
make_app "$demo" "$work/app" "$strings" "$icon"
make_app "$demo" "$work/noicon" "$strings" no
make_app "$demo" "$work/nostrings" "" "$icon"
make_app "$demo" "$work/partial" "[Strings]
Title=$title
" "$icon"

"$probe" watch > "$work/watch.log" &
pids+=($!)
for _ in $(seq 50); do grep -q '^ready' "$work/watch.log" && break; sleep 0.1; done
grep -q '^ready' "$work/watch.log" || { echo "FAIL: probe did not start"; exit 1; }

# import grabs the server and waits forever for a window that has gone.
shoot() { timeout 20 import -window "$1" "$2"; }
find_window() { find_window_named "$title"; }
wait_window() { wait_window_named "$title" "$1"; }  # wait_window SECONDS
has_icon() { ! xprop -id "$1" _NET_WM_ICON | head -c 200 | grep -q 'not found'; }
windows_mapped_since() {  # windows_mapped_since LINE [NAME]: windows named NAME, or any
  tail -n +"$(( $1 + 1 ))" "$work/watch.log" | grep -c "^map 0x[0-9a-f]* ${2:-.*}\$"
}
expect_no_window_since() {  # expect_no_window_since CASE LINE
  sleep 0.3  # let the probe report the last events
  [ "$(windows_mapped_since "$2")" = 0 ] || fail "$1: a window appeared"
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
  check_done "$label" "$rc" "$work/$label.out"
  if [ "$expect" = shown ]; then
    sleep 0.3  # let the probe report the last events
    [ "$(windows_mapped_since "$before" "$title")" != 0 ] || fail "$label: no window appeared"
  else
    expect_no_window_since "$label" "$before"
  fi
  echo "$label: mapped $(windows_mapped_since "$before")"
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
  # Motif hints: flags, functions, decorations. When the functions hold "all" (1), the others
  # listed are the ones taken away; without the close function (32) a window manager offers no
  # close button.
  read -r flags funcs decor < <(xprop -id "$wid" _MOTIF_WM_HINTS |
    sed -n 's/.* = \(0x[0-9a-f]*\), \(0x[0-9a-f]*\), \(0x[0-9a-f]*\).*/\1 \2 \3/p')
  if [ -z "${flags:-}" ] || (( !(flags & 1) || !(funcs & 1) != !(funcs & 32) )); then
    fail "main: the window manager may close it (Motif hints '${flags:-} ${funcs:-}')"
  fi
  (( (flags & 2) && !decor )) && fail "main: not decorated"
  geometry=$(xwininfo -id "$wid")
  x=$(sed -n 's/.*Absolute upper-left X: *//p' <<< "$geometry")
  y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<< "$geometry")
  w=$(sed -n 's/.*Width: *//p' <<< "$geometry")
  h=$(sed -n 's/.*Height: *//p' <<< "$geometry")
  (( ${x:-0} + ${w:-0} / 2 - 320 <= 1 && 320 - ${x:-0} - ${w:-0} / 2 <= 1 &&
     ${y:-0} + ${h:-0} / 2 - 240 <= 1 && 240 - ${y:-0} - ${h:-0} / 2 <= 1 )) ||
    fail "main: not centred (${w:-?}x${h:-?} at ${x:-?},${y:-?} on 640x480)"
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

# The updater itself on real updates: the long one keeps it busy for a few seconds on an idle
# machine, so the window has time to show; the short one is over before the half second.
upd_name=$(basename "$updater")
make_app "$updater" "$work/upd" "$strings" "$icon"
make_app "$updater" "$work/upd-nostrings" "" "$icon"
bash "$here/long_update.sh" "$upk" "$work/long" 500 || { echo "FAIL: cannot make the long update"; exit 1; }
mkdir -p "$work/short/files/docs"
printf 'type "partial"\nadd "docs/a.txt"\nadd "docs/b.txt"\n' > "$work/short/files/updatev3.manifest"
echo "first" > "$work/short/files/docs/a.txt"
echo "second" > "$work/short/files/docs/b.txt"
"$upk" create --xz -C "$work/short/files" "$work/short/update.upk" \
  updatev3.manifest docs/a.txt docs/b.txt > /dev/null || { echo "FAIL: cannot make the short update"; exit 1; }

start_update() {  # start_update CASE APP UPDATE MODE DISPLAY: in the background, pid in upd_pid
  local run=$work/run-$1 extra=() env_cmd=(env)
  mkdir -p "$run/patch" "$run/install"
  cp "$work/$3/update.upk" "$run/patch/update.upk"
  [ "$4" = ordinary ] || extra=(-1)
  [ "$5" = env ] || env_cmd=(env -u DISPLAY)
  upd_start=$(now_ms)
  "${env_cmd[@]}" "$work/$2/$upd_name" "$run/patch" "$run/install" "$run/apply" "${extra[@]}" \
    > "$work/$1.out" 2> "$work/$1.err" &
  upd_pid=$!
  pids+=($upd_pid)
}
check_update() {  # check_update CASE UPDATE MODE: waits for the run, checks its status and result
  local run=$work/run-$1 rc result=install status=succeeded
  finish "$upd_pid" 120
  rc=$?
  upd_ms=$(( $(now_ms) - upd_start ))
  echo "$1: ended after $upd_ms ms"
  [ "$rc" = 0 ] || fail "$1: exit status $rc"
  if [ "$3" = staged ]; then
    # The copy made in the working directory is updated; the installation stays as it was.
    result=apply
    status=applied
    [ -z "$(ls -A "$run/install")" ] || fail "$1: the installation was changed"
  fi
  printf '%s\n' "$status" | cmp -s - "$run/patch/update.status" ||
    fail "$1: status '$(od -An -c "$run/patch/update.status" 2>&1)', not '$status\n'"
  diff -r -x updatev3.manifest "$work/$2/files" "$run/$result" > "$work/$1.diff" ||
    fail "$1: installed files differ: $(head -n 3 "$work/$1.diff")"
}

# Runs that must show no window at all; the long ones must also last long enough that a
# window would have had its chance.
#   case            app            update  mode      display
upd_cases=(
  "upd-staged      upd            long    staged    env"
  "upd-no-strings  upd-nostrings  long    ordinary  env"
  "upd-no-display  upd            long    ordinary  unset"
  "upd-short       upd            short   ordinary  env"
)
for row in "${upd_cases[@]}"; do
  read -r label app update mode how <<< "$row"
  before=$(wc -l < "$work/watch.log")
  start_update "$label" "$app" "$update" "$mode" "$how"
  check_update "$label" "$update" "$mode"
  expect_no_window_since "$label" "$before"
  if [ "$update" = long ] && [ "$upd_ms" -lt 1000 ] && [ "$sanitized" = 1 ]; then
    fail "$label: over in $upd_ms ms, too soon to show that no window comes; make the long update longer"
  fi
done

# An ordinary update long enough for the window: titled from the strings file, following the
# update's progress, deaf to a close request, and gone once the update is over.
before=$(wc -l < "$work/watch.log")
start_update upd-window upd long ordinary env
wid=
[ "$sanitized" = 1 ] && wid=$(wait_window 30)
if [ "$sanitized" != 1 ]; then
  echo "upd-window: window checks left out: the updater is too fast without the sanitizers"
elif [ -z "$wid" ]; then
  fail "upd-window: no window with the title appeared"
else
  appeared=$(( $(now_ms) - upd_start ))
  echo "upd-window: window $wid after $appeared ms"
  [ "$appeared" -ge 450 ] || fail "upd-window: window appeared after $appeared ms, before the wait"
  shoot "$wid" "$work/upd-early.png" || fail "upd-window: no screenshot"
  "$probe" delete "$wid" || fail "upd-window: close request not sent"
  sleep 1
  if ! kill -0 "$upd_pid" 2>/dev/null; then
    fail "upd-window: the update ended before the close request was checked; make the long update longer"
  elif [ "$(find_window)" != "$wid" ]; then
    fail "upd-window: the close request closed the window"
  else
    shoot "$wid" "$work/upd-late.png" || fail "upd-window: no screenshot"
    diff=$(compare -metric AE "$work/upd-early.png" "$work/upd-late.png" null: 2>&1)
    [ "${diff%% *}" != 0 ] || fail "upd-window: the progress bar did not move"
  fi
fi
check_update upd-window long ordinary
[ -z "$(find_window)" ] || fail "upd-window: window still visible after the update ended"
mapped=$(windows_mapped_since "$before")
[ "$mapped" = 1 ] || [ "$sanitized" != 1 ] || fail "upd-window: $mapped windows appeared, not one"

if [ "$failures" != 0 ]; then
  for f in "$work"/*.err; do [ -s "$f" ] && { echo "== $f"; head -n 20 "$f"; }; done
  echo "$failures failure(s)"
  exit 1
fi
echo "all window checks passed; screenshot at $shot"
