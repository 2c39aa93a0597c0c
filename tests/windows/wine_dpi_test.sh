#!/usr/bin/env bash
# The Windows window on a display of 144 dots per inch (150 %) under Wine: the window, its text and its
# dialogs 1.5 times the size they have at 96, the art filling the larger window; a window started at 96
# and told that its display's scale became 144 is laid out anew at 144. Runs in a Wine prefix of its own
# (the display's DPI is a setting of the prefix, which other tests must not see changed).
# Usage: wine_dpi_test.sh WINE_RUN PROGRAM.exe SEND_DPI_CHANGE.exe [SCREENSHOT.png]
set -euo pipefail

wine_run=$(realpath "$1")
program=$(realpath "$2")
send_dpi_change=$(realpath "$3")
keep_shot=${4:-}
export TESSALY_WINEPREFIX="${TESSALY_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaly/wine}-dpi"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  DISPLAY= "$wine_run" --restart-server
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=wine_window.sh
source "$(dirname "$0")/wine_window.sh"
fail() {
  echo "FAIL (dpi $dpi): $*" >&2
  exit 1
}

dpi=none
start_display 1920x1080 || fail "no X server"

start_program() {
  ("$wine_run" "$program" >/dev/null 2>&1) &
  program_pid=$!
  pids+=($program_pid)
}
# The width of the white caption text inside the template box's grey label, at the label's place
# (LEFT TOP WIDTH HEIGHT in window pixels) in screenshot $1.
caption_width() {
  convert "$work/$1.png" -crop "$4x$5+$((window_x + $2))+$((window_y + $3))" +repage \
    -fill black -fuzz 30% +opaque white -trim -format '%w' info:
}

declare -A width height text
for dpi in 96 144; do
  "$wine_run" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  "$wine_run" --restart-server
  show_window start_program || fail "no window"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  window_x=$X
  window_y=$Y
  width[$dpi]=$WIDTH
  height[$dpi]=$HEIGHT
  sleep 2
  import -window root -depth 8 "$work/$dpi.png"
  # The caption label of the template box: 28,28 67x40 at 96.
  scale() { echo $(($1 * dpi / 96)); }
  text[$dpi]=$(caption_width "$dpi" "$(scale 28)" "$(scale 28)" "$(scale 67)" "$(scale 40)")
  echo "dpi $dpi: window ${WIDTH}x${HEIGHT}, caption text ${text[$dpi]} px wide"
  if [ "$dpi" = 144 ]; then
    [ -n "$keep_shot" ] && cp "$work/$dpi.png" "$keep_shot"
    # The address dialog, 1.5 times its size at 96 (420 x 140).
    xdotool mousemove --window "$window" "$(scale 60)" "$(scale 220)" click 1
    wait_until 20 bash -c "xdotool search --onlyvisible --name '^请输入：\$' >/dev/null" || fail "no input dialog"
    dialog=$(xdotool search --onlyvisible --name '^请输入：$' | head -1)
    eval "$(xdotool getwindowgeometry --shell "$dialog")"
    echo "dpi $dpi: input dialog ${WIDTH}x${HEIGHT}"
    [ "$WIDTH" = 630 ] && [ "$HEIGHT" = 210 ] || fail "input dialog is ${WIDTH}x${HEIGHT}, not 630x210"
  fi
  if [ "$dpi" = 96 ]; then
    # Moved to a display of 150 %, as far as the window can tell.
    "$wine_run" "$send_dpi_change" 144 || fail "could not tell the window of a new scale"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    window_x=$X
    window_y=$Y
    sleep 1
    import -window root -depth 8 "$work/changed.png"
    changed=$(caption_width changed 42 42 100 60)
    echo "dpi 96 changed to 144: window ${WIDTH}x${HEIGHT}, caption text $changed px wide"
    [ "${WIDTH}x${HEIGHT}" = 1253x779 ] || fail "after the change the window is ${WIDTH}x${HEIGHT}"
    [ $((changed * 100)) -ge $((text[96] * 140)) ] && [ $((changed * 100)) -le $((text[96] * 160)) ] ||
      fail "after the change the caption text is $changed px wide (${text[96]} before)"
  fi
  kill "$program_pid" 2>/dev/null || true
  "$wine_run" --restart-server
done
"$wine_run" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1

[ "${width[96]}x${height[96]}" = 835x519 ] || fail "the window is ${width[96]}x${height[96]} at 96"
[ "${width[144]}x${height[144]}" = 1253x779 ] || fail "the window is ${width[144]}x${height[144]} at 144"
# The text 1.5 times as wide, give or take a pixel of hinting per glyph.
[ $((text[144] * 100)) -ge $((text[96] * 140)) ] && [ $((text[144] * 100)) -le $((text[96] * 160)) ] ||
  fail "caption text ${text[96]} px wide at 96, ${text[144]} at 144"
echo "scaled for 144 dots per inch under Wine"
