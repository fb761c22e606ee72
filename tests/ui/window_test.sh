#!/bin/bash
# Runs the progress window on a private Xvfb display and checks what appears there.
# usage: window_test.sh PROBE MAKE_UPDATE UPDATER [DEMO SCREENSHOT]
#   PROBE        ui_x_probe: reports every window mapped, marks the report, sends close requests
#   MAKE_UPDATE  ui_make_update: makes updates of a chosen number of files
#   UPDATER      the updater program, run on real updates
#   DEMO         ui_window_demo, the window driven by the test through its standard input
#   SCREENSHOT   where to save a picture of the demo's window
# The programs are linked into temporary directories next to strings files and icons, since
# the window finds them through the program path.
#
# Nothing here depends on how fast the machine is. The demo's window stays until the test
# asks it to go. The updater's long update is made long on the machine at hand: it is grown
# until a run without a display takes several seconds, and grown again when a run turns out
# too short for what it has to show. Everything else is waited for as an event (a line
# printed, a window mapped, a mark reported by the probe, an answer to a ping) with deadlines
# far beyond what any machine needs. A check that cannot be made fails and says why.
set -u

probe=$1
maker=$2
updater=$3
demo=${4:-}
shot=${5:-}
here=$(cd "$(dirname "$0")" && pwd)

[ -x "$updater" ] || { echo "FAIL: no updater at $updater (make test builds it)"; exit 1; }
for tool in Xvfb xdotool xprop xwininfo convert compare; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (make deps)"; exit 1; }
done

work=$(mktemp -d)
source "$here/x_session.sh"

failures=0
deferring=0
deferred=()
fail() {  # while deferring, failures are held until the run they belong to proves valid
  if [ "$deferring" = 1 ]; then deferred+=("$*"); return; fi
  echo "FAIL: $*"
  failures=$((failures + 1))
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
hex() { printf '0x%x' "$1"; }

start_display 640x480x24 || exit 1
display=$DISPLAY
echo "display $DISPLAY"

title="Updating Demo $$"
info="Please wait while the update is applied."
strings="[Strings]
Title=$title
Info=$info
"
icon=xc:steelblue

"$probe" watch > "$work/watch.log" &
pids+=($!)
wait_until 60 grep -q '^ready' "$work/watch.log" || { echo "FAIL: probe did not start"; exit 1; }

shoot() { "$probe" shot "$1" "$2" 2>/dev/null; }  # shoot WINDOW FILE: a PPM picture
find_window() { find_window_named "$title"; }
wait_window() { wait_window_named "$title" "$1"; }  # wait_window SECONDS
has_icon() { ! xprop -id "$1" _NET_WM_ICON | head -c 200 | grep -q 'not found'; }
windows_mapped_since() {  # windows_mapped_since LINE [NAME]: windows named NAME, or any
  tail -n +"$(( $1 + 1 ))" "$work/watch.log" | grep -c "^map 0x[0-9a-f]* ${2:-.*}\$"
}
unmapped_since() {  # unmapped_since LINE WINDOW
  tail -n +"$(( $1 + 1 ))" "$work/watch.log" | grep -qx "unmap $(hex "$2")"
}
marks=0
sync_probe() {  # once this returns, the probe has reported every event that came before
  marks=$((marks + 1))
  "$probe" mark "m$marks" && wait_until 60 grep -qx "mark m$marks" "$work/watch.log" ||
    { echo "FAIL: the probe did not report its mark"; exit 1; }
}
expect_no_window_since() {  # expect_no_window_since CASE LINE
  sync_probe
  [ "$(windows_mapped_since "$2")" = 0 ] || fail "$1: a window appeared"
}
not_running() { ! kill -0 "$1" 2>/dev/null; }
finish() {  # finish PID SECONDS: its exit status, once ended; killed when it takes longer
  wait_until "$2" not_running "$1" || { echo "$1 still runs after $2 s: killed"; kill "$1"; }
  wait "$1"
}
# Pictures: a window not drawn yet is one colour; a drawn one has text in it.
drawn() { [ "$(convert "$1" -format %k info: 2>/dev/null || echo 0)" -ge 4 ]; }
differs() {  # differs REFERENCE FILE
  local diff
  diff=$(compare -metric AE "$1" "$2" null: 2>&1)
  [ "${diff%% *}" != 0 ]
}
# wait_picture WINDOW FILE TEST ARGS...: takes pictures of WINDOW into FILE until TEST ARGS...
# passes; fails when the window has gone or after a minute.
wait_picture() {
  local wid=$1 file=$2 deadline=$(( $(date +%s%N) + 60000000000 ))
  shift 2
  while [ "$(find_window)" = "$wid" ]; do
    shoot "$wid" "$file" && "$@" && return 0
    (( $(date +%s%N) < deadline )) || return 1
    sleep 0.05
  done
  return 1
}

# What a shown window must be: titled from the strings file (find_window looks for the
# title), a fixed-size dialog, decorated and centred, with the icon, and no close function
# offered to a window manager.
check_window() {  # check_window CASE WINDOW
  local label=$1 wid=$2 props min= max= flags= funcs= decor= geometry x= y= w= h=
  # One query for all the properties; parsed in the shell, to be quick about it while the
  # updater's window is up.
  props=$(xprop -id "$wid" _NET_WM_WINDOW_TYPE WM_NORMAL_HINTS _MOTIF_WM_HINTS _NET_WM_ICON |
          head -c 4000)
  [[ "$props" = *_NET_WM_WINDOW_TYPE_DIALOG* ]] || fail "$label: not a dialog window"
  [[ "$props" =~ program\ specified\ minimum\ size:\ ([0-9]+\ by\ [0-9]+) ]] &&
    min=${BASH_REMATCH[1]}
  [[ "$props" =~ program\ specified\ maximum\ size:\ ([0-9]+\ by\ [0-9]+) ]] &&
    max=${BASH_REMATCH[1]}
  [ -n "$min" ] && [ "$min" = "$max" ] || fail "$label: resizable (min '$min', max '$max')"
  # Motif hints: flags, functions, decorations. When the functions hold "all" (1), the others
  # listed are the ones taken away; without the close function (32) a window manager offers no
  # close button.
  [[ "$props" =~ _MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\)\ =\ (0x[0-9a-f]+),\ (0x[0-9a-f]+),\ (0x[0-9a-f]+) ]] &&
    flags=${BASH_REMATCH[1]} funcs=${BASH_REMATCH[2]} decor=${BASH_REMATCH[3]}
  if [ -z "$flags" ] || (( !(flags & 1) || !(funcs & 1) != !(funcs & 32) )); then
    fail "$label: the window manager may close it (Motif hints '$flags $funcs')"
  elif (( (flags & 2) && !decor )); then
    fail "$label: not decorated"
  fi
  [[ "$props" =~ _NET_WM_ICON\(CARDINAL\)\ = ]] || fail "$label: no icon"
  geometry=$(xwininfo -id "$wid")
  [[ "$geometry" =~ Absolute\ upper-left\ X:\ +(-?[0-9]+) ]] && x=${BASH_REMATCH[1]}
  [[ "$geometry" =~ Absolute\ upper-left\ Y:\ +(-?[0-9]+) ]] && y=${BASH_REMATCH[1]}
  [[ "$geometry" =~ Width:\ +([0-9]+) ]] && w=${BASH_REMATCH[1]}
  [[ "$geometry" =~ Height:\ +([0-9]+) ]] && h=${BASH_REMATCH[1]}
  (( ${x:-0} + ${w:-0} / 2 - 320 <= 1 && 320 - ${x:-0} - ${w:-0} / 2 <= 1 &&
     ${y:-0} + ${h:-0} / 2 - 240 <= 1 && 240 - ${y:-0} - ${h:-0} / 2 <= 1 )) ||
    fail "$label: not centred (${w:-?}x${h:-?} at ${x:-?},${y:-?} on 640x480)"
}

# A close request, as a window manager sends it, leaves the window where it is. The probe
# returns once the window's program has handled it.
check_close_request() {  # check_close_request CASE WINDOW LINE
  "$probe" delete "$2" || { fail "$1: the close request was not handled"; return; }
  sync_probe
  if unmapped_since "$3" "$2" || [ "$(find_window)" != "$2" ]; then
    fail "$1: the close request closed the window"
  fi
}

if [ -n "$demo" ]; then
  name=$(basename "$demo")
  make_app "$demo" "$work/app" "$strings" "$icon"
  make_app "$demo" "$work/noicon" "$strings" no
  make_app "$demo" "$work/nostrings" "" "$icon"
  make_app "$demo" "$work/partial" "[Strings]
Title=$title
" "$icon"

  # start_demo CASE COMMAND...: runs the demo in the background reading the test's commands
  # from a pipe (file descriptor $demo_in), its pid in demo_pid.
  start_demo() {
    local label=$1
    shift
    mkfifo "$work/$label.in"
    "$@" < "$work/$label.in" > "$work/$label.out" 2> "$work/$label.err" &
    demo_pid=$!
    pids+=($demo_pid)
    exec {demo_in}> "$work/$label.in"
  }
  # A demo that has ended must not take the test with it (SIGPIPE).
  tell() { (trap '' PIPE; echo "$1" >&"$demo_in") 2>/dev/null; }
  end_demo() {  # end_demo CASE: closes the pipe, which ends the demo, and checks its end
    local rc
    exec {demo_in}>&-
    finish "$demo_pid" 60
    rc=$?
    [ "$rc" = 0 ] || fail "$1: exit status $rc"
    grep -q '^done$' "$work/$1.out" || fail "$1: no \"done\""
  }
  in_dir() { cd "$1" && shift && exec "$@"; }
  returned() { sed -n 's/^returned: //p' "$work/$1.out"; }

  # Whether a window comes, decided half a second after RunProgressWindow starts, from the
  # progress and the quit request set before it starts, the strings file and the display.
  # Where none comes, RunProgressWindow returns without being asked to quit.
  #   case        expect  dir        display  arguments
  cases=(
    "quick       none    app        env      0 quit"
    "past-70     none    app        env      75"
    "at-70.5     none    app        env      70.5"
    "at-70       shown   app        env      70"
    "no-strings  none    nostrings  env      0"
    "no-info     none    partial    env      0"
    "no-display  none    app        unset    0"
  )
  for row in "${cases[@]}"; do
    read -r label expect dir how args <<< "$row"
    before=$(wc -l < "$work/watch.log")
    if [ "$how" = unset ]; then
      start_demo "$label" env -u DISPLAY "$work/$dir/$name" $args
    else
      start_demo "$label" "$work/$dir/$name" $args
    fi
    if [ "$expect" = shown ]; then
      [ -n "$(wait_window 60)" ] || fail "$label: no window appeared"
      tell quit
    fi
    wait_until 60 grep -q '^returned: ' "$work/$label.out" ||
      fail "$label: RunProgressWindow did not return"
    if [ "$expect" = none ]; then
      expect_no_window_since "$label" "$before"
      [[ "$args" = *quit ]] || [ "$(returned "$label")" = "before the quit" ] ||
        fail "$label: RunProgressWindow returned only after the quit request"
    fi
    end_demo "$label"
    echo "$label: mapped $(windows_mapped_since "$before")"
  done

  # The full life of a window, by absolute program path: waits half a second, carries the
  # strings file's title and the icon, is a fixed-size dialog, survives a close request,
  # follows the progress, and is hidden within 500 ms of the quit request, before the
  # process ends.
  before=$(wc -l < "$work/watch.log")
  start=$(now_ms)
  start_demo main "$work/app/$name" 0
  wid=$(wait_window 60)
  if [ -z "$wid" ]; then
    fail "main: no window with the title appeared"
  else
    appeared=$(( $(now_ms) - start ))
    echo "main: window $wid after $appeared ms"
    [ "$appeared" -ge 450 ] || fail "main: window appeared after $appeared ms, before the wait"
    check_window main "$wid"
    # The progress stays where the test put it, so the picture settles once drawn.
    wait_picture "$wid" "$work/early.ppm" drawn "$work/early.ppm" ||
      fail "main: no picture of the window"
    check_close_request main "$wid" "$before"
    tell "progress 60"
    if wait_picture "$wid" "$work/late.ppm" differs "$work/early.ppm" "$work/late.ppm"; then
      convert "$work/late.ppm" "$shot" || fail "main: cannot write $shot"
    else
      fail "main: the progress bar did not move"
    fi

    tell quit
    if ! wait_until 60 grep -q '^returned: ' "$work/main.out"; then
      fail "main: RunProgressWindow did not return after the quit request"
    else
      returned=$(returned main)
      echo "main: returned $returned ms after the quit request"
      [[ "$returned" =~ ^[0-9]+$ ]] && [ "$returned" -le 500 ] ||
        fail "main: RunProgressWindow returned $returned ms after the quit request"
      # Hidden, not destroyed: the window goes from the screen while the demo still runs.
      wait_until 60 unmapped_since "$before" "$wid" && [ -z "$(find_window)" ] ||
        fail "main: window still visible after the quit request"
      kill -0 "$demo_pid" 2>/dev/null || fail "main: ended before the window was checked"
    fi
  fi
  end_demo main

  # A relative program path finds ./NAME.ini; without ./NAME.png the window has no icon.
  start_demo relative in_dir "$work/noicon" env DISPLAY="$display" "./$name" 70
  wid=$(wait_window 60)
  if [ -z "$wid" ]; then
    fail "relative: no window appeared"
  else
    has_icon "$wid" && fail "relative: the window has an icon"
  fi
  end_demo relative
fi

# The updater itself on real updates.
upd_name=$(basename "$updater")
make_app "$updater" "$work/upd" "$strings" "$icon"
make_app "$updater" "$work/upd-nostrings" "" "$icon"
"$maker" "$work/short" 2 || { echo "FAIL: cannot make the short update"; exit 1; }
long_count=2000
make_long() {  # make_long COUNT: the long update, COUNT files
  long_count=$1
  rm -rf "$work/long"
  "$maker" "$work/long" "$long_count" || { echo "FAIL: cannot make the long update"; exit 1; }
}
make_long "$long_count"
# A long run lasts at least min_ms, so that the half second ends early in it, far below the
# 70 per cent; the long update is grown until a run takes target_ms, and doubled when a run
# falls short of what it has to show.
min_ms=1500
target_ms=3000
max_count=400000
grow() {  # grow CASE WHY [FACTOR]: the long update FACTOR (2) times as long, if it can grow
  local count=$(( long_count * ${3:-2} ))
  if (( count > max_count )); then
    fail "$1: $2, and the long update cannot grow past $long_count files"
    return 1
  fi
  echo "$1: $2: trying again with $count files"
  make_long "$count"
}

start_update() {  # start_update CASE APP UPDATE MODE DISPLAY: in the background, pid in upd_pid
  local run=$work/run-$1 extra=() env_cmd=(env)
  rm -rf "$run"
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
  local run=$work/run-$1 rc result=install status=succeeded size
  finish "$upd_pid" 600
  rc=$?
  upd_ms=$(( $(now_ms) - upd_start ))
  echo "$1: $(wc -l < "$work/$2/names") files, ended after $upd_ms ms"
  [ "$rc" = 0 ] || fail "$1: exit status $rc"
  if [ "$3" = staged ]; then
    # The copy made in the working directory is updated; the installation stays as it was.
    result=apply
    status=applied
    [ -z "$(ls -A "$run/install")" ] || fail "$1: the installation was changed"
  fi
  printf '%s\n' "$status" | cmp -s - "$run/patch/update.status" ||
    fail "$1: status '$(od -An -c "$run/patch/update.status" 2>&1)', not '$status\n'"
  # Every file holds the same text: the names and sizes show the whole tree, one file its text.
  # A staged copy also carries the applier's mark that it was finished, and every updated tree
  # the applier's record of the product and version installed.
  size=$(wc -c < "$work/$2/content")
  find "$run/$result" -type f ! -path "$run/$result/.kiv-staged-complete" ! -path "$run/$result/.kiv-installed" -printf '%s %P\n' | sort | cmp -s - <(sed "s/^/$size /" "$work/$2/names") ||
    fail "$1: the installed files are not the update's"
  printf 'product test-product\nversion 1.0\n' | cmp -s - <(head -n2 "$run/$result/.kiv-installed") ||
    fail "$1: the installed record is not the update's"
  cmp -s "$work/$2/content" "$run/$result/$(head -n1 "$work/$2/names")" ||
    fail "$1: an installed file's text differs from the update's"
  # Removed at the end: the time goes to the tests, not to cleaning up between them.
  mv "$run" "$work/done-$1-$upd_start"
}
window_or_end() {  # window_or_end PID FILE: the window's id into FILE, or PID has ended
  window_named_into "$title" "$2" || not_running "$1"
}
run_update() {  # run_update CASE APP UPDATE MODE DISPLAY: one run that must show no window
  local before
  before=$(wc -l < "$work/watch.log")
  start_update "$@"
  check_update "$1" "$3" "$4"
  expect_no_window_since "$1" "$before"
}

# Without a display the window never comes. These runs also measure the long update.
while :; do
  run_update upd-no-display upd long ordinary unset
  (( upd_ms < target_ms )) || break
  factor=$(( (target_ms * 3 / 2 + upd_ms - 1) / upd_ms ))
  grow upd-no-display "over in $upd_ms ms, sooner than $target_ms ms" $(( factor < 2 ? 2 : factor )) ||
    break
done

# Runs that must show no window although they last long enough for one.
#   case            app            mode      display
upd_cases=(
  "upd-staged      upd            staged    env"
  "upd-no-strings  upd-nostrings  ordinary  env"
)
for row in "${upd_cases[@]}"; do
  read -r label app mode how <<< "$row"
  while :; do
    run_update "$label" "$app" long "$mode" "$how"
    (( upd_ms < min_ms )) || break
    grow "$label" "over in $upd_ms ms, too soon to show that no window comes" || break
  done
done
# Over before the half second: no window.
run_update upd-short upd short ordinary env

# An ordinary update long enough for the window: shown half a second after the start, made
# as the strings file says, deaf to a close request, following the update's progress, and
# gone once the update is over. The checks count only when the update was still running
# after them; otherwise the update was too short for them, and it is grown.
while :; do
  before=$(wc -l < "$work/watch.log")
  start_update upd-window upd long ordinary env
  wid=
  wait_until 60 window_or_end "$upd_pid" "$work/upd-window.wid" && wid=$(cat "$work/upd-window.wid")
  deferring=1
  deferred=()
  if [ -z "$wid" ]; then
    fail "upd-window: no window with the title appeared"
  else
    appeared=$(( $(now_ms) - upd_start ))
    echo "upd-window: window $wid after $appeared ms"
    [ "$appeared" -ge 450 ] || fail "upd-window: window appeared after $appeared ms, before the wait"
    check_window upd-window "$wid"
    wait_picture "$wid" "$work/upd-early.ppm" drawn "$work/upd-early.ppm" ||
      fail "upd-window: no picture of the window"
    check_close_request upd-window "$wid" "$before"
    wait_picture "$wid" "$work/upd-late.ppm" differs "$work/upd-early.ppm" "$work/upd-late.ppm" ||
      fail "upd-window: the progress bar did not move"
  fi
  status=$(cat "$work/run-upd-window/patch/update.status" 2>/dev/null)
  deferring=0
  check_update upd-window long ordinary
  if [ "$status" != applying ]; then
    grow upd-window "the update was over before the window was checked (${#deferred[@]} checks failed)" &&
      continue
  fi
  for message in "${deferred[@]}"; do fail "$message"; done
  sync_probe
  [ -z "$(find_window)" ] || fail "upd-window: window still visible after the update ended"
  mapped=$(windows_mapped_since "$before")
  [ "$mapped" = 1 ] || fail "upd-window: $mapped windows appeared, not one"
  break
done

if [ "$failures" != 0 ]; then
  for f in "$work"/*.err; do [ -s "$f" ] && { echo "== $f"; head -n 20 "$f"; }; done
  echo "$failures failure(s)"
  exit 1
fi
echo "all window checks passed${shot:+; screenshot at $shot}"
