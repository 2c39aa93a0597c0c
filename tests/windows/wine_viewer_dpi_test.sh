#!/usr/bin/env bash
# The result viewer on Windows at 96 and at 144 dots per inch (150 %) under Wine, against the stand-in
# service of the Linux build: its window, its bar and the bar's text 1.5 times their size at 96, the
# picture at 100 % one screen pixel a picture pixel at both; a viewer opened at 96 and told that its
# display's scale became 144 is laid out anew at 144. Runs in the Wine prefix of the DPI test (the
# display's DPI is a setting of the prefix, which other tests must not see changed).
# Usage: wine_viewer_dpi_test.sh WINE_RUN PROGRAM.exe SEND_DPI_CHANGE.exe LINUX_TEST_TOOLS_DIR [SCREENSHOT.png]
set -euo pipefail

wine_run=$(realpath "$1")
program=$(realpath "$2")
send_dpi_change=$(realpath "$3")
tools=$4
keep_shot=${5:-}
stand_in="$tools/stand_in_service"
if [ ! -x "$stand_in" ]; then
  echo "the Linux build's stand-in service is missing ($tools); build the default preset first" >&2
  exit 1
fi
export TESSALY_WINEPREFIX="${TESSALY_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaly/wine}-dpi"

work=$(mktemp -d)
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$wine_run" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1 || true
  DISPLAY= "$wine_run" --restart-server
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=wine_window.sh
source "$(dirname "$0")/wine_window.sh"
dpi=none
fail() {
  echo "FAIL (dpi $dpi): $*" >&2
  [ -n "${DISPLAY:-}" ] && import -window root -depth 8 "$work/failure.png" 2>/dev/null &&
    [ -n "$keep_shot" ] && cp "$work/failure.png" "${keep_shot%.png}-failure.png"
  [ -f "$work/program.log" ] && sed 's/^/program: /' "$work/program.log" >&2
  exit 1
}

start_display 1920x1080 || fail "no X server"

merged_colour="32 160 96"
bar_colour="56 56 60"
convert -size 320x200 xc:'rgb(48,80,192)' "$work/template.png"
convert -size 300x300 xc:'rgb(192,128,48)' "$work/target.png"
convert -size 600x400 xc:'rgb(32,160,96)' -quality 95 "$work/merged.jpg"
mkfifo "$work/stand-in.in"
"$stand_in" --template "$work/template.png" --target "$work/target.png" --merged "$work/merged.jpg" \
  <"$work/stand-in.in" >"$work/stand-in.out" 2>"$work/stand-in.log" &
pids+=($!)
exec 7>"$work/stand-in.in"
wait_until 10 grep -q '^ca ' "$work/stand-in.out" || fail "stand-in service did not start"
port=$(awk '/^port /{print $2}' "$work/stand-in.out")
ca=$(awk '/^ca /{print $2}' "$work/stand-in.out")

start_program() {
  (cd "$work" && WINEDEBUG=err+all,fixme-all exec "$wine_run" "$program" --service-host "localhost:$port" \
    --sample-host "localhost:$port" --ca-file "$ca" >>"$work/program.log" 2>&1 7>&-) &
  program_pid=$!
  pids+=($program_pid)
}
shot() { import -window root -depth 8 "$work/$1.png"; }
# The colour "R G B" at screen point x y of screenshot $1.
screen_pixel() {
  convert "$work/$1.png" -crop "1x1+$2+$3" -depth 8 \
    -format '%[fx:int(255*r+0.5)] %[fx:int(255*g+0.5)] %[fx:int(255*b+0.5)]' info:
}
near() {
  local a b
  read -r -a a <<<"$1"
  read -r -a b <<<"$2"
  for i in 0 1 2; do
    local d=$((a[i] - b[i]))
    [ ${d#-} -le 12 ] || return 1
  done
}
scale() { echo $(($1 * dpi / 96)); }
click() { xdotool mousemove --window "$window" "$(scale "$1")" "$(scale "$2")" click --repeat "${3:-1}" --delay 80 1; }
other_window() { xdotool search --onlyvisible --name . 2>/dev/null | grep -vx "$window" | head -1; }
accept_dialog() {
  wait_until 20 bash -c "xdotool search --onlyvisible --name . | grep -vx '$window' >/dev/null" ||
    fail "no input dialog"
  local dialog
  dialog=$(other_window)
  xdotool mousemove --window "$dialog" 20 20
  sleep 0.5
  xdotool key --window "$dialog" Return
  wait_until 20 bash -c "! xdotool search --onlyvisible --name . | grep -vx '$window' >/dev/null" ||
    fail "input dialog did not close"
}
window_shows() {  # window point x y (at 96) shows colour $3
  shot now
  near "$(screen_pixel now $((window_x + $(scale "$1"))) $((window_y + $(scale "$2"))))" "$3"
}
viewer_shown() { xdotool search --onlyvisible --name '^查看合成图$' >/dev/null 2>&1; }
viewer_shows_result() {
  shot viewer
  near "$(screen_pixel viewer $((viewer_x + viewer_width / 2)) $((viewer_y + viewer_height / 2 + 20)))" \
    "$merged_colour"
}
# What the viewer shows in screenshot $1: its bar's height (rows of the bar's colour at its right
# edge), the width of the picture across its middle, the width of the white text of its first button.
measure_viewer() {
  bar=0
  while [ $bar -lt 200 ] && near "$(screen_pixel "$1" $((viewer_x + viewer_width - 3)) $((viewer_y + bar)))" "$bar_colour"; do
    bar=$((bar + 1))
  done
  picture=$(convert "$work/$1.png" -crop "${viewer_width}x1+${viewer_x}+$((viewer_y + viewer_height / 2 + 20))" \
    +repage -fuzz 6% -fill white -opaque 'rgb(32,160,96)' -fill black +opaque white \
    -format '%[fx:int(mean*w*h+0.5)]' info:)
  label=$(convert "$work/$1.png" -crop "$(scale 104)x$(scale 26)+$((viewer_x + $(scale 8)))+$((viewer_y + $(scale 4)))" \
    +repage -fill black -fuzz 30% +opaque white -trim -format '%w' info:)
}
open_viewer() {
  click 60 220
  accept_dialog
  click 60 460
  accept_dialog
  wait_until 30 window_shows 156 347 "192 128 48" || fail "target not shown"
  click 570 443
  wait_until 60 window_shows 700 130 "$merged_colour" || fail "merged picture not shown"
  click 700 130 2
  wait_until 30 viewer_shown || fail "no viewer"
  viewer=$(xdotool search --onlyvisible --name '^查看合成图$' | head -1)
  locate_viewer
  wait_until 20 viewer_shows_result || fail "the viewer does not show the result"
}
locate_viewer() {
  eval "$(xdotool getwindowgeometry --shell "$viewer")"
  viewer_x=$X
  viewer_y=$Y
  viewer_width=$WIDTH
  viewer_height=$HEIGHT
}

declare -A size bars pictures labels
for dpi in 96 144; do
  "$wine_run" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  "$wine_run" --restart-server
  show_window start_program || fail "no window"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  window_x=$X
  window_y=$Y
  open_viewer
  sleep 1
  shot "viewer-$dpi"
  measure_viewer "viewer-$dpi"
  size[$dpi]="${viewer_width}x${viewer_height}"
  bars[$dpi]=$bar
  pictures[$dpi]=$picture
  labels[$dpi]=$label
  echo "dpi $dpi: viewer ${size[$dpi]}, bar $bar px high, picture $picture px wide, first button's text $label px wide"
  if [ "$dpi" = 144 ] && [ -n "$keep_shot" ]; then
    cp "$work/viewer-$dpi.png" "$keep_shot"
  fi
  if [ "$dpi" = 96 ]; then
    # Moved to a display of 150 %, as far as the viewer can tell: laid out anew, its size kept at the
    # new scale.
    "$wine_run" "$send_dpi_change" 144 tessaly-viewer || fail "could not tell the viewer of a new scale"
    sleep 1
    locate_viewer
    shot changed
    [ -n "$keep_shot" ] && cp "$work/changed.png" "${keep_shot%.png}-changed.png"
    dpi=144 measure_viewer changed
    echo "dpi 96 changed to 144: viewer ${viewer_width}x${viewer_height}, bar $bar px high, picture $picture px wide, text $label px wide"
    [ "${viewer_width}x${viewer_height}" = 900x651 ] || fail "after the change the viewer is ${viewer_width}x${viewer_height}"
    [ "$bar" = 51 ] || fail "after the change the bar is $bar px high"
    [ "$picture" = 600 ] || fail "after the change the picture is $picture px wide"
    changed_label=$label
  fi
  kill "$program_pid" 2>/dev/null || true
  "$wine_run" --restart-server
done

# The viewer 600 × 434 at 96 (the picture and the bar), 1.5 times that at 144; the picture at its
# own size in device pixels both times.
[ "${size[96]}" = 600x434 ] || fail "the viewer is ${size[96]} at 96"
[ "${size[144]}" = 900x651 ] || fail "the viewer is ${size[144]} at 144"
[ "${bars[96]}" = 34 ] && [ "${bars[144]}" = 51 ] || fail "the bar is ${bars[96]} px high at 96, ${bars[144]} at 144"
[ "${pictures[96]}" = 600 ] && [ "${pictures[144]}" = 600 ] ||
  fail "the picture is ${pictures[96]} px wide at 96, ${pictures[144]} at 144"
# The text 1.5 times as wide, give or take a pixel of hinting per glyph.
[ $((labels[144] * 100)) -ge $((labels[96] * 140)) ] && [ $((labels[144] * 100)) -le $((labels[96] * 160)) ] ||
  fail "the button's text is ${labels[96]} px wide at 96, ${labels[144]} at 144"
[ $((changed_label * 100)) -ge $((labels[96] * 140)) ] && [ $((changed_label * 100)) -le $((labels[96] * 160)) ] ||
  fail "after the change the button's text is $changed_label px wide (${labels[96]} before)"
echo "the viewer scaled for 144 dots per inch under Wine"
