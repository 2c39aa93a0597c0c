#!/usr/bin/env bash
# The Windows program in a real window under Wine, on a private X server, against the stand-in service
# of tests/app/stand_in_service.cpp (a Linux program of the Linux build, reached over loopback HTTPS):
# the window shows with its Chinese captions, the template comes by its sample address through the
# input dialog, the target as a file pasted from the clipboard, and the merge shows the merged picture
# under the red notice; the result saved under a typed name gets its format's extension; an address
# dragged from a browser and dropped on a box (OLE drop, through Wine's XDND) loads that picture, and
# so does a picture dropped as data.
# Usage: wine_gui_test.sh WINE_RUN PROGRAM.exe LINUX_TEST_TOOLS_DIR [SCREENSHOT.png]
set -euo pipefail

wine_run=$(realpath "$1")
program=$(realpath "$2")
tools=$3
keep_shot=${4:-}
stand_in="$tools/stand_in_service"
close_tool="$tools/x_send_close"
drop_tool="$tools/x_drop"
if [ ! -x "$stand_in" ] || [ ! -x "$close_tool" ] || [ ! -x "$drop_tool" ]; then
  echo "the Linux build's stand-in service is missing ($tools); build the default preset first" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Wine's desktop would stay tied to the X server just ended, and stall the next program's start.
  DISPLAY= "$wine_run" --restart-server
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=wine_window.sh
source "$(dirname "$0")/wine_window.sh"

fail() {
  echo "FAIL: $*" >&2
  [ -n "${DISPLAY:-}" ] && import -window root -depth 8 "$work/failure.png" 2>/dev/null &&
    [ -n "$keep_shot" ] && cp "$work/failure.png" "${keep_shot%.png}-failure.png"
  [ -f "$work/program.log" ] && sed 's/^/program: /' "$work/program.log" >&2
  [ -f "$work/stand-in.log" ] && sed 's/^/service: /' "$work/stand-in.log" >&2
  exit 1
}


start_display 1280x800 || fail "no X server"
"$wine_run" --restart-server

template_colour="48 80 192"
target_colour="192 128 48"
merged_colour="32 160 96"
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

# Started in the work folder: Wine maps it to drive Z:, where the authority's path then resolves. By
# name, not by address: with an authority file, libcurl over Schannel checks host names only. Wine's
# own errors go to the program's log, which a failure prints.
start_program() {
  started=$(date +%s%N)
  (cd "$work" && WINEDEBUG=err+all,fixme-all exec "$wine_run" "$program" --service-host "localhost:$port" \
    --sample-host "localhost:$port" --ca-file "$ca" >>"$work/program.log" 2>&1 7>&-) &
  program_pid=$!
  pids+=($program_pid)
}
show_window start_program || fail "no window"
echo "window after $((($(date +%s%N) - started) / 1000000)) ms"
eval "$(xdotool getwindowgeometry --shell "$window")"
window_x=$X
window_y=$Y
[ "$WIDTH" = 835 ] && [ "$HEIGHT" = 519 ] || fail "window is ${WIDTH}x${HEIGHT}"

shot() { import -window root -depth 8 "$work/$1.png"; }
pixel() {
  convert "$work/$1.png" -crop "1x1+$((window_x + $2))+$((window_y + $3))" -depth 8 \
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
shows() {
  shot now
  near "$(pixel now "$1" "$2")" "$3"
}
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
other_window() { xdotool search --onlyvisible --name . 2>/dev/null | grep -vx "$window" | head -1; }
# Accepts the one-line input dialog as offered (its sample address) with Return.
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

# The caption labels are drawn in the Chinese face: dark strokes inside their boxes.
wait_until 20 shows 30 30 "109 109 109" || fail "caption label not drawn: $(pixel now 30 30)"
shot start
strokes=$(convert "$work/start.png" -crop "120x24+$((window_x + 12))+$((window_y + 270))" -colorspace gray \
  -threshold 50% -negate -format '%[fx:int(mean*w*h)]' info:)
echo "caption strokes: $strokes"

click 60 220
accept_dialog
wait_until 30 shows 156 110 "$template_colour" || fail "template not shown: $(pixel now 156 110)"
# The target as a file URI copied to the clipboard and pasted over its box with Ctrl+V: Wine hands the
# X clipboard's text to the program, which reads the file by its drive path (the work folder is on Z:),
# its name with a blank and Chinese.
cp "$work/target.png" "$work/目标 图.png"
python3 -c 'import sys, urllib.parse; print("file:///Z:" + urllib.parse.quote(sys.argv[1]), end="\r\n")' \
  "$work/目标 图.png" >"$work/clipboard"
xclip -quiet -selection clipboard -i "$work/clipboard" 2>/dev/null &
pids+=($!)
wait_until 10 bash -c "xclip -selection clipboard -o 2>/dev/null | grep -q '^file://'" || fail "no clipboard"
xdotool mousemove --window "$window" 156 347 key ctrl+v
wait_until 30 shows 156 347 "$target_colour" || fail "pasted target not shown: $(pixel now 156 347)"
click 570 443
wait_until 30 shows 700 130 "$merged_colour" || fail "merged picture not shown: $(pixel now 700 130)"
shot merged
reds=$(convert "$work/merged.png" -crop "304x63+$((window_x + 424))+$((window_y + 344))" -depth 8 txt:- |
  grep -c '#FF0000\|#FE0000\|#FD0000' || true)
[ "$reds" -gt 50 ] || fail "no red notice over the merged picture ($reds red pixels)"
[ -n "$keep_shot" ] && cp "$work/merged.png" "$keep_shot"

# A double click on the result opens it at full size in a viewer window of its own; Escape closes it.
xdotool mousemove --window "$window" 700 130 click --repeat 2 --delay 80 1
wait_until 30 bash -c "xdotool search --onlyvisible --name '^查看合成图\$' >/dev/null" || fail "no viewer"
viewer=$(xdotool search --onlyvisible --name '^查看合成图$' | head -1)
eval "$(xdotool getwindowgeometry --shell "$viewer")"
viewer_shows() {
  shot viewer
  near "$(convert "$work/viewer.png" -crop "1x1+$((X + WIDTH / 2))+$((Y + HEIGHT / 2))" -depth 8 \
    -format '%[fx:int(255*r+0.5)] %[fx:int(255*g+0.5)] %[fx:int(255*b+0.5)]' info:)" "$merged_colour"
}
wait_until 20 viewer_shows || fail "the viewer does not show the result"
[ -n "$keep_shot" ] && cp "$work/viewer.png" "${keep_shot%.png}-viewer.png"
xdotool mousemove --window "$viewer" 100 100 click 1 key Escape
wait_until 20 bash -c "! xdotool search --onlyvisible --name '^查看合成图\$' >/dev/null" || fail "the viewer stays"

# The result saved through Windows' own Save dialog under a name typed without an extension: it gets
# the extension of the picture's real format (the stand-in merges to a JPEG).
xdotool mousemove --window "$window" 600 200 key ctrl+s
wait_until 30 bash -c "xdotool search --onlyvisible --name '^保存图片\$' >/dev/null" || fail "no Save dialog"
saver=$(xdotool search --onlyvisible --name '^保存图片$' | head -1)
sleep 1
xdotool mousemove --window "$saver" 330 304 click 1
# (The field holds the offered name; Ctrl+A does not select in Wine's field.)
xdotool key End shift+Home BackSpace
xdotool type "Z:$(tr / '\\' <<<"$work/saved result")"
xdotool key Return
wait_until 30 test -s "$work/saved result.jpg" || fail "no saved result.jpg: $(ls "$work")"
cmp -s "$work/saved result.jpg" "$work/merged.jpg" || fail "the saved file is not the merged picture"
wait_until 20 bash -c "! xdotool search --onlyvisible --name '^保存图片\$' >/dev/null" || fail "Save dialog stays"

# The template's address dropped on the target box as a browser drops it: the target becomes that
# picture.
"$drop_tool" "$window" 156 347 \
  "https://localhost:$port/portal-pc-node/dist/1610627249473/images/technology/face-merge/tpl2.png" ||
  fail "the window did not take the dropped address"
wait_until 30 shows 156 347 "$template_colour" || fail "dropped address not loaded: $(pixel now 156 347)"
# A picture dragged from a browser as its data only (image/png): it comes as a file of that picture.
"$drop_tool" --png "$work/target.png" "$window" 156 347 || fail "the window did not take the dropped picture"
wait_until 30 shows 156 347 "$target_colour" || fail "dropped picture not shown: $(pixel now 156 347)"

# Another template from a file, through Windows' own Open dialog with its title, the path typed into
# its name field.
convert -size 200x200 xc:'rgb(200,40,160)' "$work/second.png"
click 235 220
wait_until 30 bash -c "xdotool search --onlyvisible --name '^选择模板图\$' >/dev/null" || fail "no Open dialog"
chooser=$(xdotool search --onlyvisible --name '^选择模板图$' | head -1)
sleep 1
# Typed through the X server's test extension into the name field clicked first: keys sent to a
# window directly lose Shift on the way, and a path needs its colon.
xdotool mousemove --window "$chooser" 330 304 click 1
xdotool key ctrl+a BackSpace
xdotool type "Z:$(tr / '\\' <<<"$work/second.png")"
xdotool key Return
wait_until 30 shows 156 110 "200 40 160" || fail "opened template not shown: $(pixel now 156 110)"

"$close_tool" "$window" || fail "could not send close"
timeout 30 tail --pid="$program_pid" -f /dev/null || fail "program did not exit after close"
echo "merged under Wine"
