#!/usr/bin/env bash
# End-to-end tests of the real program in a real window, on a private X server without a window
# manager, against the stand-in service of stand_in_service.cpp.
# Usage: gui_test.sh PROGRAM STAND_IN CLOSE_TOOL CASE
# CASE: startup | presses | no-engine | merge | rejected | slow-service | close-during-request |
#       paste | save | closed-port | dialog | dialog-gtk | foreign-name | faces | hover | busy |
#       strength | cancel | notice | viewer |
#       real-service (the real local service, see below)
set -euo pipefail
source "$(dirname "$0")/../support/ports.sh"

program=$(realpath "$1")
stand_in=$(realpath "$2")
close_tool=$(realpath "$3")
case_name=$4

work=$(mktemp -d)
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${TESSALY_SCREENSHOT_DIR:-}" ] && ls "$work"/*.png >/dev/null 2>&1; then
    mkdir -p "$TESSALY_SCREENSHOT_DIR"
    for shot in "$work"/*.png; do cp "$shot" "$TESSALY_SCREENSHOT_DIR/${case_name}-$(basename "$shot")"; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*" >&2
  [ -n "${DISPLAY:-}" ] && import -window root -depth 8 "$work/failure.png" 2>/dev/null
  [ -f "$work/program.log" ] && sed 's/^/program: /' "$work/program.log" >&2
  [ -f "$work/stand-in.log" ] && sed 's/^/service: /' "$work/stand-in.log" >&2
  exit 1
}

# The file: URI of a path, every byte but letters, digits and "/._-" percent-encoded.
file_uri() {
  local LC_ALL=C path=$1 out="" c hex i
  for ((i = 0; i < ${#path}; i++)); do
    c=${path:i:1}
    case "$c" in
      [a-zA-Z0-9/._-]) out+=$c ;;
      *)
        printf -v hex '%%%02X' "'$c"
        out+=${hex: -3}
        ;;
    esac
  done
  echo "file://$out"
}

# Waits up to $1 seconds for the command after it to succeed.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# --- X server, pictures, stand-in service -------------------------------------------------------
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
pids+=($!)
wait_until 10 test -s "$work/display" || fail "no X server"
export DISPLAY=":$(cat "$work/display")"
# FLTK's own file chooser, whatever else is installed, so the test can type into it.
export HOME="$work/home"
mkdir -p "$HOME/.fltk/fltk.org"
if [ "$case_name" != dialog-gtk ]; then
  printf '; FLTK preferences file format 1.0\n; vendor: fltk.org\n; application: fltk\n\n[.]\n\n[./options]\nFNFCUsesGTK:0\n' \
    >"$HOME/.fltk/fltk.org/fltk.prefs"
fi

# Plain colours, so what each box shows can be told from a screenshot.
template_colour="48 80 192"
target_colour="192 128 48"
merged_colour="32 160 96"
convert -size 320x200 xc:'rgb(48,80,192)' "$work/template.png"
convert -size 300x300 xc:'rgb(192,128,48)' "$work/target file.png"
if [ "$case_name" = viewer ]; then
  # A mark in the middle of the result, to see where the viewer shows it and how large.
  convert -size 600x400 xc:'rgb(32,160,96)' -fill 'rgb(200,40,200)' -draw 'rectangle 280,180 319,219' \
    -quality 95 "$work/merged.jpg"
elif [ "$case_name" = notice ]; then
  # A result of the notice's own warm colours, where red text alone cannot be read.
  merged_colour="255 140 0"
  convert -size 600x400 xc:'rgb(255,140,0)' -quality 95 "$work/merged.jpg"
else
  convert -size 600x400 xc:'rgb(32,160,96)' -quality 95 "$work/merged.jpg"
fi
echo "not a picture" >"$work/notes.png"

delay=0
check_delay=0
faces=1
[ "$case_name" = slow-service ] && delay=8000
[ "$case_name" = busy ] && delay=6000
[ "$case_name" = cancel ] && delay=20000
[ "$case_name" = faces ] && faces=2
[ "$case_name" = close-during-request ] && check_delay=120000
if [ "$case_name" = real-service ]; then
  # The real local service ($TESSALY_TEST_SERVICE, its samples in $TESSALY_TEST_SAMPLES) with an
  # authority of its own in the work folder, on a free port.
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    "$TESSALY_TEST_SERVICE" --port "$port" --state-dir "$work/state" --samples-dir "$TESSALY_TEST_SAMPLES" \
      --workers 2 >"$work/stand-in.log" 2>&1 &
    service_pid=$!
    pids+=($service_pid)
    started=
    for _ in $(seq 1 600); do
      kill -0 "$service_pid" 2>/dev/null || break
      if "$TESSALY_TEST_SERVICE" --ping --port "$port" --state-dir "$work/state" 2>/dev/null; then
        started=1
        break
      fi
      sleep 0.1
    done
    [ -n "$started" ] && break
  done
  [ -n "$started" ] || fail "the local service did not start"
  ca="$work/state/ca.pem"
else
  mkfifo "$work/stand-in.in"
  "$stand_in" --template "$work/template.png" --target "$work/target file.png" --merged "$work/merged.jpg" \
    --merge-delay-ms "$delay" --check-delay-ms "$check_delay" --faces "$faces" <"$work/stand-in.in" >"$work/stand-in.out" \
    2>"$work/stand-in.log" &
  pids+=($!)
  exec 7>"$work/stand-in.in"
  wait_until 10 grep -q '^ca ' "$work/stand-in.out" || fail "stand-in service did not start"
  port=$(awk '/^port /{print $2}' "$work/stand-in.out")
  ca=$(awk '/^ca /{print $2}' "$work/stand-in.out")
fi

# --- the program ----------------------------------------------------------------------------------
extra=()
[ "$case_name" = no-engine ] && extra+=(--no-engine)
(cd "$work" && exec "$program" --service-host "127.0.0.1:$port" --sample-host "127.0.0.1:$port" --ca-file "$ca" \
  "${extra[@]}" >"$work/program.log" 2>&1 7>&-) &
program_pid=$!
pids+=($program_pid)
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tessaly1\.0 ' | head -1) || fail "no window"
eval "$(xdotool getwindowgeometry --shell "$window")"
window_x=$X
window_y=$Y
[ "$WIDTH" = 835 ] && [ "$HEIGHT" = 519 ] || fail "window is ${WIDTH}x${HEIGHT}"

shot() { import -window root -depth 8 "$work/$1.png"; }
# The colour "R G B" at window point x y of screenshot $1.
pixel() {
  convert "$work/$1.png" -crop "1x1+$((window_x + $2))+$((window_y + $3))" -depth 8 \
    -format '%[fx:int(255*r+0.5)] %[fx:int(255*g+0.5)] %[fx:int(255*b+0.5)]' info:
}
# Whether colour $1 ("R G B") is within 12 of colour $2 in every channel.
near() {
  local a b
  read -r -a a <<<"$1"
  read -r -a b <<<"$2"
  for i in 0 1 2; do
    local d=$((a[i] - b[i]))
    [ ${d#-} -le 12 ] || return 1
  done
}
# Whether window point x y shows colour $3 now.
shows() {
  shot now
  near "$(pixel now "$1" "$2")" "$3"
}
# A left click (or $3 clicks in quick succession) at window point x y.
not_shows() { ! shows "$@"; }
click() { xdotool mousemove --window "$window" "$1" "$2" click --repeat "${3:-1}" --delay 80 1; }
visible() { xdotool search --onlyvisible --classname "^$1\$" >/dev/null 2>&1; }
# Moves the pointer over the dialog of class $1 (keys go where the pointer is without a window
# manager) and presses key $2.
answer_dialog() {
  local dialog
  dialog=$(xdotool search --onlyvisible --classname "^$1\$" | head -1)
  xdotool mousemove --window "$dialog" 20 20
  xdotool key "$2"
}
# A signature of what screenshot $1 shows in the window's rectangle x y width height.
region_of() {
  convert "$work/$1.png" -crop "${4}x${5}+$((window_x + $2))+$((window_y + $3))" -depth 8 rgb:- | md5sum
}
# The same for what the window shows now.
region() {
  shot region
  region_of region "$@"
}
region_differs() { [ "$(region 600 200 120 40)" != "$1" ]; }
# Opens the result box's pop-up menu with the pointer at its first entry's corner.
open_menu() {
  xdotool mousemove --window "$window" 600 200
  local before
  before=$(region 600 200 120 40)
  xdotool click 3
  wait_until 10 region_differs "$before" || fail "no pop-up menu"
}
# Replaces the file name in FLTK's chooser (window $1) with the path $2 and confirms it. The path is
# pasted whole: typed key by key, the chooser's completion would edit it on the way.
enter_file_name() {
  printf '%s' "$2" >"$work/name"
  # Serves one request, the chooser's paste, then ends: once it has, the text is on its way ahead of
  # the Return below.
  xclip -verbose -loops 1 -selection clipboard -i "$work/name" >"$work/xclip.log" 2>&1 &
  local clip=$!
  wait_until 10 grep -q 'Waiting for' "$work/xclip.log" || fail "no clipboard"
  xdotool mousemove --window "$1" 40 40 key End shift+Home BackSpace ctrl+v
  timeout 10 tail --pid="$clip" -f /dev/null || fail "the chooser did not paste"
  xdotool key Return
}
# Presses key $2 with the pointer over window $1.
answer_dialog_window() {
  xdotool mousemove --window "$1" 20 20
  xdotool key "$2"
}
other_window_shown() { xdotool search --onlyvisible --name . | grep -vx "$window" >/dev/null; }
close_program() {
  "$close_tool" "$window" || fail "could not send close"
  local status=0
  timeout 20 tail --pid="$program_pid" -f /dev/null || fail "program did not exit after close"
  wait "$program_pid" || status=$?
  [ "$status" = 0 ] || fail "exit status $status"
}

# Sets both pictures by address, each dialog's sample address accepted as offered.
set_both_by_address() {
  for row in 220 460; do
    click 60 $row
    wait_until 10 visible tessaly-input || fail "no input dialog"
    answer_dialog tessaly-input Return
  done
  wait_until 20 shows 156 110 "$template_colour" || fail "template not shown"
  wait_until 20 shows 156 347 "$target_colour" || fail "target not shown"
}

grey="109 109 109"
box_colour="240 240 240"
red="255 0 0"

case "$case_name" in
  startup)
    shot start
    for point in "30 30" "317 30" "30 267"; do
      near "$(pixel start $point)" "$grey" || fail "caption label at $point is $(pixel start $point)"
    done
    near "$(pixel start 200 150)" "$box_colour" || fail "template box not empty"
    near "$(pixel start 600 200)" "$box_colour" || fail "result box not empty"
    close_program
    ;;

  no-engine)
    shot start
    near "$(pixel start 30 30)" "$grey" || fail "window not drawn"
    close_program
    ;;

  presses)
    # Over the result box, a caption label, the notice and between the choice buttons: nothing.
    for point in "400 200" "30 30" "500 360" "150 220"; do click $point; done
    # Then the address area of the template: its dialog is the first thing to appear.
    click 60 220
    wait_until 10 visible tessaly-input || fail "no input dialog"
    visible tessaly-message && fail "a press outside the areas did something"
    # Alt and the underlined letter of 取消(&C) cancel it.
    answer_dialog tessaly-input alt+c
    wait_until 10 bash -c "! xdotool search --onlyvisible --classname '^tessaly-input\$' >/dev/null 2>&1" ||
      fail "input dialog did not close on Alt+C"
    grep -q 'POST /aidemo' "$work/stand-in.log" && fail "Alt+C checked a picture"
    # A fast double click on the merge area: one readiness box.
    click 570 443 2
    wait_until 10 visible tessaly-message || fail "no readiness box"
    answer_dialog tessaly-message Return
    click 60 220
    wait_until 10 visible tessaly-input || fail "no input dialog after the readiness box"
    visible tessaly-message && fail "the double click ran the merge twice"
    answer_dialog tessaly-input Escape
    close_program
    ;;

  merge | slow-service | busy)
    # Template by address: the dialog's default sample address, accepted.
    click 60 220
    wait_until 10 visible tessaly-input || fail "no input dialog"
    answer_dialog tessaly-input Return
    wait_until 20 shows 156 110 "$template_colour" || fail "template not shown: $(pixel now 156 110)"
    if [ "$case_name" = merge ]; then
      # Target from a file, through the open-file dialog.
      click 236 460
      wait_until 10 bash -c "xdotool search --onlyvisible --name . | grep -vx '$window' >/dev/null" ||
        fail "no open-file dialog"
      chooser=$(xdotool search --onlyvisible --name . | grep -vx "$window" | head -1)
      enter_file_name "$chooser" "$work/target file.png"
    else
      click 60 460
      wait_until 10 visible tessaly-input || fail "no input dialog for the target"
      answer_dialog tessaly-input Return
    fi
    wait_until 20 shows 156 347 "$target_colour" || fail "target not shown: $(pixel now 156 347)"
    if [ "$case_name" = busy ]; then
      xdotool mousemove --window "$window" 700 480
      sleep 0.3
      shot idle
      footer_idle=$(region_of idle 430 489 300 22)
    fi
    click 570 443
    if [ "$case_name" = busy ]; then
      wait_until 10 grep -q 'type=merge' "$work/stand-in.log" || fail "merge not sent"
      # The merge area looks busy and the footer line says what is under way (both in one screenshot:
      # on a loaded machine a screenshot takes seconds).
      read -r i1 i2 i3 <<<"$(pixel idle 530 430)"
      busy_shown() {
        shot busy
        read -r b1 b2 b3 <<<"$(pixel busy 530 430)"
        [ $((b1 + b2 + b3 + 60)) -lt $((i1 + i2 + i3)) ] && [ "$(region_of busy 430 489 300 22)" != "$footer_idle" ]
      }
      wait_until 4 busy_shown || fail "the merge area does not look busy, or the footer line says nothing"
      # Pressing the merge area again would merge the same pictures again: it is not queued.
      click 570 443
      click 570 443
    fi
    if [ "$case_name" = slow-service ]; then
      # While the service takes its time: a press on the template's address area waits...
      click 60 220
      # ...and the window repaints after another window has covered it.
      xlogo -geometry "835x519+${window_x}+${window_y}" &
      logo=$!
      wait_until 10 bash -c "xdotool search --onlyvisible --name '^xlogo\$' >/dev/null" || fail "no cover"
      kill "$logo"
      wait "$logo" 2>/dev/null || true
      wait_until 10 bash -c "! xdotool search --onlyvisible --name '^xlogo\$' >/dev/null" || fail "cover stays"
      wait_until 5 shows 30 30 "$grey" || fail "window not repainted during the request"
      shot during
      near "$(pixel during 700 130)" "$box_colour" || fail "merge finished too early for the test"
      visible tessaly-input && fail "a queued press ran during the request"
    fi
    wait_until 30 shows 700 130 "$merged_colour" || fail "merged picture not shown: $(pixel now 700 130)"
    shot merged
    # The red notice lies over the merged picture.
    reds=$(convert "$work/merged.png" -crop "304x63+$((window_x + 424))+$((window_y + 344))" -depth 8 txt:- |
      grep -c '#FF0000\|#FE0000\|#FD0000' || true)
    [ "$reds" -gt 50 ] || fail "no red notice over the merged picture ($reds red pixels)"
    if [ "$case_name" = slow-service ]; then
      wait_until 10 visible tessaly-input || fail "the queued press did not run after the merge"
      answer_dialog tessaly-input Escape
    fi
    if [ "$case_name" = busy ]; then
      [ "$(grep -c 'type=merge' "$work/stand-in.log")" = 1 ] || fail "the repeated presses merged again"
      footer_quiet() {
        shot quiet
        [ "$(region_of quiet 430 489 300 22)" = "$footer_idle" ]
      }
      wait_until 3 footer_quiet || fail "the footer line still says something"
    fi
    close_program
    ;;

  paste)
    # A file URI with a blank and Chinese, as a file manager copies it, pasted onto the target box...
    cp "$work/target file.png" "$work/目标 图.png"
    printf '%s\r\n' "$(file_uri "$work/目标 图.png")" >"$work/clipboard"
    xclip -quiet -selection clipboard -i "$work/clipboard" 2>/dev/null &
    pids+=($!)
    wait_until 10 bash -c "xclip -selection clipboard -o 2>/dev/null | grep -q '^file://'" || fail "no clipboard"
    xdotool mousemove --window "$window" 156 347 key ctrl+v
    wait_until 20 shows 156 347 "$target_colour" || fail "pasted file not shown: $(pixel now 156 347)"
    grep -q 'POST /aidemo' "$work/stand-in.log" || fail "pasted file not checked"
    # ...an address pasted onto the template box, and one pasted beside the boxes, which does nothing.
    printf 'https://127.0.0.1:%s/pasted/tpl2.png' "$port" >"$work/clipboard"
    xclip -quiet -selection clipboard -i "$work/clipboard" 2>/dev/null &
    pids+=($!)
    wait_until 10 bash -c "xclip -selection clipboard -o 2>/dev/null | grep -q '^https://'" || fail "no clipboard"
    xdotool mousemove --window "$window" 700 480 key ctrl+v
    xdotool mousemove --window "$window" 156 110 key ctrl+v
    wait_until 20 shows 156 110 "$template_colour" || fail "pasted address not shown: $(pixel now 156 110)"
    [ "$(grep -c 'GET /pasted/tpl2.png' "$work/stand-in.log")" = 1 ] || fail "the address was not fetched once"
    shot pasted
    visible tessaly-message && fail "an error box after the pastes"
    close_program
    ;;

  save)
    mkdir -p "$HOME/Pictures"
    # Nothing to save yet: the menu's entry is disabled, and Ctrl+S says so in the error box.
    open_menu
    xdotool mousemove_relative 20 10 click 1 key Escape
    xdotool mousemove --window "$window" 600 200 key ctrl+s
    wait_until 10 visible tessaly-message || fail "Ctrl+S without a result says nothing"
    shot nothing-to-save
    answer_dialog tessaly-message Return
    wait_until 10 bash -c "! xdotool search --onlyvisible --classname '^tessaly-message\$' >/dev/null 2>&1" ||
      fail "error box did not close"
    other_window_shown && fail "a save dialog without a result"
    # Both pictures by address, then merge.
    click 60 220
    wait_until 10 visible tessaly-input || fail "no input dialog"
    answer_dialog tessaly-input Return
    wait_until 20 shows 156 110 "$template_colour" || fail "template not shown"
    [ -z "$(ls -A "$HOME/Pictures")" ] || fail "saved with an empty result box"
    click 60 460
    wait_until 10 visible tessaly-input || fail "no input dialog for the target"
    answer_dialog tessaly-input Return
    wait_until 20 shows 156 347 "$target_colour" || fail "target not shown"
    click 570 443
    wait_until 30 shows 700 130 "$merged_colour" || fail "merged picture not shown"
    # Save through the result box's menu under the name offered, in the pictures folder.
    open_menu
    xdotool mousemove_relative 20 10 click 1
    wait_until 10 other_window_shown || fail "no save dialog"
    chooser=$(xdotool search --onlyvisible --name . | grep -vx "$window" | head -1)
    xdotool mousemove --window "$chooser" 40 40 key Return
    wait_until 10 bash -c "ls '$HOME/Pictures' | grep -Eq '^tessaly-[0-9]{8}-[0-9]{6}\.jpg\$'" ||
      fail "not saved under the offered name: $(ls -A "$HOME/Pictures")"
    offered=$(ls "$HOME/Pictures")
    cmp -s "$HOME/Pictures/$offered" "$work/merged.jpg" || fail "saved bytes differ from the service's"
    # Ctrl+S under a name of the user's, over an older file: replacing it needs a yes.
    echo "an older picture" >"$HOME/Pictures/mine.jpg"
    xdotool mousemove --window "$window" 600 200 key ctrl+s
    wait_until 10 other_window_shown || fail "no save dialog for Ctrl+S"
    chooser=$(xdotool search --onlyvisible --name . | grep -vx "$window" | head -1)
    enter_file_name "$chooser" "$HOME/Pictures/mine.jpg"
    wait_until 10 visible tessaly-question || fail "no question before replacing"
    shot question
    grep -q "older" "$HOME/Pictures/mine.jpg" || fail "replaced before the answer"
    answer_dialog tessaly-question y
    wait_until 10 cmp -s "$HOME/Pictures/mine.jpg" "$work/merged.jpg" || fail "not replaced after the yes"
    [ "$(ls -A "$HOME/Pictures" | wc -l)" = 2 ] || fail "files left behind: $(ls -A "$HOME/Pictures")"
    # A folder that cannot be written: the error box, and no file.
    xdotool mousemove --window "$window" 600 200 key ctrl+s
    wait_until 10 other_window_shown || fail "no save dialog"
    chooser=$(xdotool search --onlyvisible --name . | grep -vx "$window" | head -1)
    enter_file_name "$chooser" "$HOME/Pictures/gone/result.jpg"
    wait_until 10 visible tessaly-message || fail "no error box for a folder that is gone"
    shot save-failed
    answer_dialog tessaly-message Return
    [ ! -e "$HOME/Pictures/gone" ] && [ "$(ls -A "$HOME/Pictures" | wc -l)" = 2 ] ||
      fail "something was written: $(ls -A "$HOME/Pictures")"
    close_program
    ;;

  closed-port)
    # Both pictures set, then the service goes away: the merge and a face check say why they failed.
    click 60 220
    wait_until 10 visible tessaly-input || fail "no input dialog"
    answer_dialog tessaly-input Return
    wait_until 20 shows 156 110 "$template_colour" || fail "template not shown"
    click 60 460
    wait_until 10 visible tessaly-input || fail "no input dialog for the target"
    answer_dialog tessaly-input Return
    wait_until 20 shows 156 347 "$target_colour" || fail "target not shown"
    exec 7>&-
    wait_until 10 bash -c "! : 2>/dev/null </dev/tcp/127.0.0.1/$port" || fail "stand-in service did not stop"
    click 570 443
    wait_until 20 visible tessaly-message || fail "no error box for a merge without a service"
    shot merge-failed
    answer_dialog tessaly-message Return
    wait_until 10 bash -c "! xdotool search --onlyvisible --classname '^tessaly-message\$' >/dev/null 2>&1" ||
      fail "error box did not close"
    click 60 220
    wait_until 10 visible tessaly-input || fail "no input dialog"
    answer_dialog tessaly-input Return
    wait_until 20 visible tessaly-message || fail "no error box for a face check without a service"
    shot check-failed
    # The bare unknown-error text fits on one short line; with its cause the box is much wider.
    box=$(xdotool search --onlyvisible --classname '^tessaly-message$' | head -1)
    eval "$(xdotool getwindowgeometry --shell "$box")"
    [ "$WIDTH" -gt 300 ] || fail "the face check's error box names no cause (${WIDTH} wide)"
    answer_dialog tessaly-message Return
    close_program
    ;;

  close-during-request)
    # The face check never gets its answer in time; closing the window ends the request at once.
    click 60 220
    wait_until 10 visible tessaly-input || fail "no input dialog"
    answer_dialog tessaly-input Return
    wait_until 10 grep -q 'POST /aidemo' "$work/stand-in.log" || fail "face check not sent"
    close_program
    ;;

  real-service)
    # Both sample addresses as the dialogs offer them, then a merge by the real service.
    for row in 220 460; do
      click 60 $row
      wait_until 10 visible tessaly-input || fail "no input dialog"
      answer_dialog tessaly-input Return
      wait_until 60 bash -c "! xdotool search --onlyvisible --classname '^tessaly-input\$' >/dev/null 2>&1" ||
        fail "input dialog stays"
    done
    wait_until 60 bash -c "[ \$(grep -c 'method=GET target=/portal' '$work/stand-in.log') -ge 2 ]" || fail "samples not fetched"
    wait_until 30 bash -c "! xdotool search --onlyvisible --classname '^tessaly-message\$' >/dev/null 2>&1" ||
      fail "a sample was refused"
    wait_until 30 not_shows 156 110 "$box_colour" || fail "template sample not shown"
    wait_until 30 not_shows 156 347 "$box_colour" || fail "target sample not shown"
    click 570 443
    wait_until 120 bash -c "grep -q 'type=merge.* status=200 ' '$work/stand-in.log'" || fail "no merge answer"
    wait_until 30 not_shows 561 200 "$box_colour" || fail "merged picture not shown"
    shot merged
    visible tessaly-message && fail "the merge showed an error"
    close_program
    ;;

  dialog | dialog-gtk)
    # A pictures folder as a camera or a download leaves it: pictures in any case, a text file, a
    # folder. The dialog opens there, titled by what it picks, and lists the pictures.
    mkdir -p "$HOME/Pictures/zz folder"
    cp "$work/target file.png" "$HOME/Pictures/Grace_Hopper.JPG"
    cp "$work/template.png" "$HOME/Pictures/scan.Png"
    echo "notes" >"$HOME/Pictures/aaa notes.txt"
    click 236 220
    wait_until 20 other_window_shown || fail "no open-file dialog"
    chooser=$(xdotool search --onlyvisible --name . | grep -vx "$window" | head -1)
    title=$(xdotool getwindowname "$chooser")
    [ "$title" = "选择模板图" ] || fail "the dialog is titled '$title'"
    sleep 1
    shot dialog
    if [ "$case_name" = dialog ]; then
      # The list: "../" and the folder first, then the pictures by name, without the text file (which
      # would come first). The third row is Grace_Hopper.JPG: choosing it shows it, so it was listed.
      xdotool mousemove --window "$chooser" 60 92 click 1
      sleep 0.5
      shot dialog-chosen
      answer_dialog_window "$chooser" Return
      wait_until 20 shows 156 110 "$target_colour" || fail "the listed picture was not chosen: $(pixel now 156 110)"
      grep -q 'POST /aidemo' "$work/stand-in.log" || fail "chosen picture not checked"
    else
      # A chooser still settling may miss the key (there is no window manager to hold the focus):
      # press again while it stays open. Under the sanitizer build beside other tests, GTK's chooser
      # has been seen to take no key for over 15 s.
      for _ in $(seq 10); do
        answer_dialog_window "$chooser" Escape || true
        wait_until 4 bash -c "! xdotool search --onlyvisible --name . | grep -vx '$window' >/dev/null" && break
      done
      other_window_shown && fail "the dialog did not close"
      # Once more, a path typed into GTK's location field, in a home without a data folder (where GTK
      # keeps its list of recent files).
      rm -rf "$HOME/.local/share"
      click 236 220
      wait_until 20 other_window_shown || fail "no open-file dialog the second time"
      chooser=$(xdotool search --onlyvisible --name . | grep -vx "$window" | head -1)
      sleep 1
      # GTK's location field opens with Ctrl+L; the path is typed into it a key at a time.
      xdotool mousemove --window "$chooser" 300 200 key ctrl+l
      sleep 0.5
      xdotool type --delay 30 "$work/target file.png"
      sleep 0.5
      xdotool key Return
      wait_until 20 shows 156 110 "$target_colour" || fail "the typed file was not chosen: $(pixel now 156 110)"
    fi
    if grep -q 'Gtk-\|GLib-' "$work/program.log"; then
      fail "toolkit warnings on the terminal: $(grep -c 'Gtk-\|GLib-' "$work/program.log")"
    fi
    close_program
    ;;

  foreign-name)
    # A file whose name GBK cannot spell (Hangul, an emoji) is read by its own name.
    cp "$work/template.png" "$work/사진 😀.png"
    click 236 220
    wait_until 20 other_window_shown || fail "no open-file dialog"
    chooser=$(xdotool search --onlyvisible --name . | grep -vx "$window" | head -1)
    enter_file_name "$chooser" "$work/사진 😀.png"
    wait_until 20 shows 156 110 "$template_colour" || fail "the file was not shown: $(pixel now 156 110)"
    grep -q 'POST /aidemo' "$work/stand-in.log" || fail "the file was not checked"
    visible tessaly-message && fail "an error box for the name"
    close_program
    ;;

  hover)
    # Each click area lights up under the pointer and goes back to normal when it leaves.
    xdotool mousemove --window "$window" 700 480
    sleep 0.3
    shot plain
    for point in "60 220 100 232" "236 220 270 232" "60 460 100 472" "236 460 270 472" "570 443 530 430"; do
      read -r x y px py <<<"$point"
      xdotool mousemove --window "$window" "$x" "$y"
      before=$(pixel plain "$px" "$py")
      lit() {
        shot lit
        read -r b1 b2 b3 <<<"$before"
        read -r a1 a2 a3 <<<"$(pixel lit "$px" "$py")"
        [ $((a1 + a2 + a3)) -gt $((b1 + b2 + b3 + 30)) ]
      }
      wait_until 5 lit || fail "area at $x,$y not lit: $before -> $(pixel lit "$px" "$py")"
    done
    xdotool mousemove --window "$window" 60 220
    sleep 0.3
    shot hover
    xdotool mousemove --window "$window" 700 480
    wait_until 5 shows 100 232 "$(pixel plain 100 232)" || fail "the light stays after the pointer left"
    close_program
    ;;

  faces)
    # Both pictures hold two faces; the service's choice (the second) stands out, a click picks the
    # first, and only that choice and a chosen strength go into the merge request.
    click 60 220
    wait_until 10 visible tessaly-input || fail "no input dialog"
    answer_dialog tessaly-input Return
    chosen_outline="255 196 0"
    other_outline="255 255 255"
    wait_until 20 shows 182 109 "$chosen_outline" || fail "the service's face is not outlined: $(pixel now 182 109)"
    near "$(pixel now 80 109)" "$other_outline" || fail "the other face is not outlined: $(pixel now 80 109)"
    click 105 109
    wait_until 10 shows 80 109 "$chosen_outline" || fail "the picked face does not stand out: $(pixel now 80 109)"
    near "$(pixel now 182 109)" "$other_outline" || fail "the service's face still stands out"
    shot faces
    click 60 460
    wait_until 10 visible tessaly-input || fail "no input dialog for the target"
    answer_dialog tessaly-input Return
    wait_until 20 shows 156 347 "$target_colour" || fail "target not shown"
    # The strength step 高 (with both pictures set, it merges at once), then merge.
    click 462 444
    wait_until 30 grep -q 'type=merge' "$work/stand-in.log" || fail "the strength step did not merge"
    click 570 443
    wait_until 30 shows 700 130 "$merged_colour" || fail "merged picture not shown"
    wait_until 10 bash -c "[ \$(grep -c 'type=merge' '$work/stand-in.log') = 2 ]" || fail "the merge press did not merge"
    line=$(grep 'type=merge' "$work/stand-in.log" | tail -n 1)
    [ "$line" = 'POST /aidemo?type=merge&apiType=face "face_index":0 "merge_degree":"HIGH"' ] ||
      fail "merge request options: $line"
    # Swapping the pictures through the template box's pop-up menu.
    xdotool mousemove --window "$window" 200 60 click 3
    sleep 0.5
    shot menu
    xdotool mousemove_relative 20 30 click 1
    wait_until 10 shows 156 110 "$target_colour" || fail "not swapped: $(pixel now 156 110)"
    near "$(pixel now 156 347)" "$template_colour" || fail "target not swapped: $(pixel now 156 347)"
    # Clearing the target.
    xdotool mousemove --window "$window" 200 300 click 3
    sleep 0.5
    xdotool mousemove_relative 20 10 click 1
    wait_until 10 shows 156 347 "$box_colour" || fail "not cleared: $(pixel now 156 347)"
    click 570 443
    wait_until 10 visible tessaly-message || fail "a cleared target still merges"
    answer_dialog tessaly-message Return
    close_program
    ;;

  cancel)
    # A merge the service takes long over, with a press waiting behind it; Escape ends the merge as a
    # failed one, and the waiting press still runs.
    set_both_by_address
    click 570 443
    wait_until 10 grep -q 'type=merge' "$work/stand-in.log" || fail "merge not sent"
    click 60 220
    sleep 0.5
    shot during
    started=$SECONDS
    xdotool mousemove --window "$window" 700 300 key Escape
    wait_until 10 visible tessaly-message || fail "no error box after Escape"
    [ $((SECONDS - started)) -lt 10 ] || fail "the merge was not ended at once"
    shot cancelled
    near "$(pixel cancelled 700 130)" "$box_colour" || fail "a merged picture after the cancel"
    answer_dialog tessaly-message Return
    wait_until 10 visible tessaly-input || fail "the waiting press did not run after the cancel"
    answer_dialog tessaly-input Escape
    close_program
    ;;

  notice)
    # On an orange result the red notice keeps its colour and place, edged with dark pixels that stand
    # out from the orange: the contrast ratio of that edge against the picture is at least 4.5:1.
    set_both_by_address
    click 570 443
    wait_until 30 shows 700 130 "$merged_colour" || fail "merged picture not shown: $(pixel now 700 130)"
    xdotool mousemove --window "$window" 700 480
    sleep 0.3
    shot notice
    read -r reds darks ratio < <(convert "$work/notice.png" -crop "304x63+$((window_x + 424))+$((window_y + 344))" \
      -depth 8 txt:- | awk -F'[(),]' '
        function lin(c) { c /= 255; return c <= 0.04045 ? c / 12.92 : exp(2.4 * log((c + 0.055) / 1.055)) }
        function lum(r, g, b) { return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b) }
        NR > 1 {
          r = $3; g = $4; b = $5
          if (r > 200 && g < 60 && b < 60) reds++
          else if (r + g + b < 200) { darks++; dr += r; dg += g; db += b }
        }
        END {
          if (darks == 0) { print reds + 0, 0, 0; exit }
          edge = lum(dr / darks, dg / darks, db / darks); back = lum(255, 140, 0)
          printf "%d %d %.1f\n", reds, darks, (back + 0.05) / (edge + 0.05)
        }')
    [ "$reds" -gt 50 ] || fail "the notice is no longer red ($reds red pixels)"
    [ "$darks" -gt 100 ] || fail "no dark edge around the notice ($darks pixels)"
    awk -v r="$ratio" 'BEGIN { exit !(r >= 4.5) }' || fail "the edge's contrast against the picture is only $ratio:1"
    echo "notice: $reds red pixels, $darks edge pixels, contrast $ratio:1"
    close_program
    ;;

  viewer)
    # A double click on the result opens it at full size in a window of its own, which zooms with the
    # wheel, moves by dragging and shows the template in its place for comparison.
    set_both_by_address
    click 570 443
    wait_until 30 shows 700 130 "$merged_colour" || fail "merged picture not shown"
    click 700 130 2
    wait_until 10 visible tessaly-viewer || fail "no viewer after a double click on the result"
    viewer=$(xdotool search --onlyvisible --classname '^tessaly-viewer$' | head -1)
    eval "$(xdotool getwindowgeometry --shell "$viewer")"
    viewer_x=$X
    viewer_y=$Y
    [ "$WIDTH" = 600 ] && [ "$HEIGHT" = 434 ] || fail "the viewer is ${WIDTH}x${HEIGHT}"
    mark="200 40 200"
    # The colour at viewer point x y of screenshot $1.
    vpixel() {
      convert "$work/$1.png" -crop "1x1+$((viewer_x + $2))+$((viewer_y + $3))" -depth 8 \
        -format '%[fx:int(255*r+0.5)] %[fx:int(255*g+0.5)] %[fx:int(255*b+0.5)]' info:
    }
    vshows() {
      shot viewer-now
      near "$(vpixel viewer-now "$1" "$2")" "$3"
    }
    # At 100 %, below the bar of buttons: the mark from 280, 214 to 320, 254.
    wait_until 10 vshows 300 234 "$mark" || fail "the mark is not at full size: $(vpixel viewer-now 300 234)"
    shot viewer-open
    near "$(vpixel viewer-open 330 264)" "$merged_colour" || fail "the mark is larger than its own size"
    # Two notches of the wheel over the mark: it grows about the pointer.
    xdotool mousemove --window "$viewer" 300 234 click 4 click 4
    wait_until 10 vshows 330 264 "$mark" || fail "the wheel did not zoom: $(vpixel viewer-now 330 264)"
    near "$(vpixel viewer-now 300 234)" "$mark" || fail "the zoom moved the point under the pointer"
    shot viewer-zoomed
    # Dragged 100 pixels to the left, the mark goes along.
    xdotool mousedown 1 mousemove --window "$viewer" 250 234 mousemove --window "$viewer" 200 234 mouseup 1
    wait_until 10 vshows 200 234 "$mark" || fail "the drag did not move the picture: $(vpixel viewer-now 200 234)"
    near "$(vpixel viewer-now 300 234)" "$merged_colour" || fail "the mark stayed behind the drag"
    # The space bar shows the template in its place, at the same zoom; again, the result.
    xdotool key space
    wait_until 10 vshows 200 234 "$template_colour" || fail "no comparison: $(vpixel viewer-now 200 234)"
    shot viewer-compare
    xdotool key space
    wait_until 10 vshows 200 234 "$mark" || fail "the result did not come back"
    # "1" goes back to its own size.
    xdotool key 1
    wait_until 10 vshows 330 264 "$merged_colour" || fail "1 did not go back to 100 %"
    # Escape closes it; Enter over the main window opens it again.
    xdotool key Escape
    wait_until 10 bash -c "! xdotool search --onlyvisible --classname '^tessaly-viewer\$' >/dev/null 2>&1" ||
      fail "Escape did not close the viewer"
    xdotool mousemove --window "$window" 700 130 key Return
    wait_until 10 visible tessaly-viewer || fail "no viewer after Enter"
    # A merge while it is open (a new strength step, clicked beside the viewer) shows in it.
    viewer=$(xdotool search --onlyvisible --classname '^tessaly-viewer$' | head -1)
    xdotool windowmove "$viewer" 0 0
    click 380 431
    wait_until 30 bash -c "[ \$(grep -c 'type=merge' '$work/stand-in.log') = 2 ]" || fail "the step did not merge"
    sleep 0.5
    visible tessaly-viewer || fail "the viewer closed on a new result"
    close_program
    ;;

  strength)
    # Both pictures set: each new strength step merges again at once, without the merge button.
    set_both_by_address
    grep -q 'type=merge' "$work/stand-in.log" && fail "merged before anything asked for it"
    click 380 431
    wait_until 30 shows 700 130 "$merged_colour" || fail "the step 低 did not merge: $(pixel now 700 130)"
    [ "$(grep 'type=merge' "$work/stand-in.log")" = 'POST /aidemo?type=merge&apiType=face "merge_degree":"LOW"' ] ||
      fail "merge request: $(grep 'type=merge' "$work/stand-in.log")"
    shot low
    # The same step again is no change; the default step merges without a degree.
    click 380 431
    click 420 440
    wait_until 10 bash -c "[ \$(grep -c 'type=merge' '$work/stand-in.log') -ge 2 ]" || fail "the step 标准 did not merge"
    sleep 1
    [ "$(grep -c 'type=merge' "$work/stand-in.log")" = 2 ] || fail "merges: $(grep -c 'type=merge' "$work/stand-in.log")"
    [ "$(grep 'type=merge' "$work/stand-in.log" | tail -n 1)" = 'POST /aidemo?type=merge&apiType=face' ] ||
      fail "merge request at 标准: $(grep 'type=merge' "$work/stand-in.log" | tail -n 1)"
    visible tessaly-message && fail "an error box after the steps"
    close_program
    ;;

  rejected)
    click 236 220
    wait_until 10 bash -c "xdotool search --onlyvisible --name . | grep -vx '$window' >/dev/null" ||
      fail "no open-file dialog"
    chooser=$(xdotool search --onlyvisible --name . | grep -vx "$window" | head -1)
    enter_file_name "$chooser" "$work/notes.png"
    wait_until 20 visible tessaly-message || fail "no error box for a picture without a face"
    shot rejected
    answer_dialog tessaly-message Return
    near "$(pixel rejected 156 110)" "$box_colour" || fail "rejected picture shown"
    close_program
    ;;

  *)
    fail "unknown case"
    ;;
esac
echo "PASS ($case_name)"
