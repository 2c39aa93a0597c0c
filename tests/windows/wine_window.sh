# shellcheck shell=bash
# Sourced by the Windows tests that start the program in a window under Wine (needs wine_run set, and
# DISPLAY for all but start_display).

# COMMAND...: runs it every 0.2 s until it succeeds, for at most SECONDS; fails past that.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# WIDTHxHEIGHT: starts an X server of the test's own of that size (its pid added to pids) and points
# DISPLAY at it; fails when none answers within 10 s. Needs work, the test's folder.
start_display() {
  Xvfb -displayfd 5 -screen 0 "$1x24" -nolisten tcp 5>"$work/display" 2>/dev/null &
  pids+=($!)
  wait_until 10 test -s "$work/display" || return 1
  DISPLAY=":$(cat "$work/display")"
  export DISPLAY
}

# What Wine was doing, for a failure's report: the windows on the display and Wine's processes.
wine_state() {
  echo "windows on $DISPLAY:"
  xdotool search --name . 2>/dev/null | while read -r id; do
    echo "  $id '$(xdotool getwindowname "$id" 2>/dev/null)'"
  done
  echo "processes:"
  # shellcheck disable=SC2009 # (the whole command lines, Windows programs among them)
  ps -eo pid,etime,stat,args | grep -i '[w]ine\|[.]exe' | sed 's/^/  /'
}

# START: runs the function START, which starts the program in the background and sets program_pid,
# then sets window to the id of the program's main window; fails when none shows.
# A start of Wine on a fresh machine has been seen to stall with no window at all; one more start on a
# fresh Wine server tells that apart from a program that never shows its window.
show_window() {
  local seconds=90 start
  for start in first second; do
    "$1"
    window=$(timeout $seconds xdotool search --sync --onlyvisible --name '^Tessaly1\.0 ' | head -1) && return 0
    echo "no window $seconds s after the $start start; Wine's state then:" >&2
    wine_state >&2
    if [ "$start" = first ]; then
      kill "$program_pid" 2>/dev/null || true
      "$wine_run" --restart-server
    fi
  done
  return 1
}
