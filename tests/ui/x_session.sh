# Shared by the window test and docs/make-screenshot.sh, to be sourced: a private Xvfb display,
# the processes started for it, and program directories for the window to find its strings
# file and icon in. Set `work` to a fresh temporary directory before sourcing; it goes at exit.

pids=()  # started in the background; ended at exit
cleanup() {  # newest first, so the display goes last
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# wait_until SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds (status 0) or
# SECONDS have passed on the clock (status 1). The deadline is only there so that a fault
# ends the wait; nothing that works should come near it.
wait_until() {
  local deadline=$(( $(date +%s%N) + $1 * 1000000000 ))
  shift
  until "$@"; do
    (( $(date +%s%N) < deadline )) || return 1
    sleep 0.05
  done
}

# start_display SCREEN: a new Xvfb with one screen of SCREEN (WIDTHxHEIGHTxDEPTH), exported as
# DISPLAY for everything started after it. Xvfb picks a free display number itself and
# reports it once it accepts connections.
start_display() {
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "$1" 3>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  if ! wait_until 60 test -s "$work/display"; then
    cat "$work/xvfb.log"; echo "FAIL: Xvfb did not start within a minute"; return 1
  fi
  export DISPLAY=":$(head -n1 "$work/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1
  unset WAYLAND_DISPLAY
}

# make_app PROGRAM DIR STRINGS-TEXT ICON: PROGRAM under a path of its own in DIR, so that its
# strings file (empty STRINGS-TEXT: none) and icon (ICON an ImageMagick picture such as
# xc:steelblue, or "no" for none) are looked up there.
make_app() {
  local program
  program=$(basename "$1")
  mkdir -p "$2"
  ln "$1" "$2/$program" 2>/dev/null || cp "$1" "$2/$program"
  [ -z "$3" ] || printf '%s' "$3" > "$2/$program.ini"
  [ "$4" = no ] || convert -size 48x48 "$4" "$2/$program.png"
}

# A visible window named NAME, or nothing.
find_window_named() {
  { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null || true; } | head -n1
}
# wait_window_named NAME SECONDS: find_window_named once the window is there, or nothing
# after SECONDS.
wait_window_named() {
  local found=$work/found-window
  wait_until "$2" window_named_into "$1" "$found" && cat "$found"
  rm -f "$found"
}
window_named_into() {  # window_named_into NAME FILE: find_window_named into FILE; found?
  find_window_named "$1" > "$2" && [ -s "$2" ]
}
