#!/usr/bin/env bash
# The installer under Wine: silent install for the current user and for all users, the Start-menu
# entry and the Apps & features entry in place, the installed program starts and shows its window, and
# the silent uninstall leaves nothing behind; /D= puts it in a folder of the user's choice (a Chinese
# one) in both modes; an upgrade while the program runs fails with a non-zero exit code and changes
# nothing, and succeeds once the program is closed.
# Usage: installer_test.sh WINE_RUN SETUP.exe [LINUX_TEST_TOOLS_DIR]
# The test installs into the Wine prefix: give it a prefix of its own (TESSALY_WINEPREFIX).
set -euo pipefail

wine_run=$(realpath "$1")
setup=$(realpath "$2")
close_tool="${3:-}/x_send_close"
key='Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaly'

work=$(mktemp -d)
pids=()
cleanup() {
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
  echo "FAIL ($mode): $*" >&2
  exit 1
}
# On the test's own display, like the program: the first Wine process of a server decides where all
# windows go.
wine_() { "$wine_run" "$@" 2>/dev/null | tr -d '\r'; }
# The Unix path of a Windows one.
unix_path() { wine_ winepath -u "$1"; }
registry_value() {  # HIVE VALUE: the value of the uninstall key, empty when absent
  wine_ reg query "$1\\$key" /v "$2" | awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^  /, ""); print }'
}

start_display 1280x800 || { mode=setup; fail "no X server"; }
"$wine_run" --restart-server

for mode in CurrentUser AllUsers; do
  if [ "$mode" = CurrentUser ]; then
    hive=HKCU
    menu=$(unix_path "$(wine_ cmd /c echo %APPDATA%)\\Microsoft\\Windows\\Start Menu\\Programs")
  else
    hive=HKLM
    menu=$(unix_path "$(wine_ cmd /c echo %ProgramData%)\\Microsoft\\Windows\\Start Menu\\Programs")
  fi
  [ -z "$(registry_value "$hive" DisplayName)" ] || fail "an earlier installation is still registered"

  wine_ "$setup" /S "/$mode" >/dev/null || fail "installer failed"
  location=$(registry_value "$hive" InstallLocation)
  [ -n "$location" ] || fail "no Apps & features entry"
  [ "$(registry_value "$hive" DisplayName)" = Tessaly ] || fail "entry not named Tessaly"
  [[ "$(registry_value "$hive" UninstallString)" == *uninstall.exe* ]] || fail "no uninstall command"
  folder=$(unix_path "$location")
  echo "$mode: installed in $location ($folder)"
  [ -f "$folder/tessaly.exe" ] && [ -f "$folder/uninstall.exe" ] || fail "files missing: $(ls -A "$folder")"
  [ "$(ls -A "$folder" | wc -l)" = 2 ] || fail "unexpected files: $(ls -A "$folder")"
  [ -f "$menu/Tessaly.lnk" ] || fail "no Start-menu entry in $menu"
  if [ "$mode" = CurrentUser ]; then
    [ "$(dirname "$location")" != "$(wine_ cmd /c echo %ProgramFiles%)" ] || fail "per-user went to Program Files"
    # The installed program starts and shows its window.
    start_installed() {
      ("$wine_run" "$folder/tessaly.exe" >/dev/null 2>&1) &
      program_pid=$!
      pids+=($program_pid)
    }
    show_window start_installed || fail "installed program shows no window"
    if [ -x "$close_tool" ]; then
      "$close_tool" "$window"
    else
      kill "$program_pid"
    fi
    timeout 30 tail --pid="$program_pid" -f /dev/null || fail "program did not exit"
  fi

  # The uninstaller runs a copy of itself from the temporary folder and returns at once.
  wine_ "$folder/uninstall.exe" /S "/$mode" >/dev/null || fail "uninstaller failed"
  wait_until 60 bash -c "[ ! -e '$folder' ]" || fail "install folder left: $(ls -A "$folder")"
  [ ! -e "$menu/Tessaly.lnk" ] || fail "Start-menu entry left"
  [ -z "$(registry_value "$hive" DisplayName)" ] || fail "Apps & features entry left"
done
# A folder of the user's choice, in both modes.
for mode in CurrentUser AllUsers; do
  chosen="C:\\测试目录\\Tessaly-$mode"
  wine_ "$setup" /S "/$mode" "/D=$chosen" >/dev/null || fail "installer failed with /D="
  if [ "$mode" = CurrentUser ]; then hive=HKCU; else hive=HKLM; fi
  # Exported, since reg query writes the value in a code page that has no Chinese.
  wine_ reg export "$hive\\$key" "$(wine_ winepath -w "$work/entry.reg")" /y >/dev/null
  location=$(iconv -f UTF-16LE -t UTF-8 "$work/entry.reg" | tr -d '\r' |
    sed -n 's/^"InstallLocation"="\(.*\)"$/\1/p' | sed 's/\\\\/\\/g')
  [ "$location" = "$chosen" ] || fail "installed in '$location', not in '$chosen'"
  folder=$(unix_path "$chosen")
  [ -f "$folder/tessaly.exe" ] && [ -f "$folder/uninstall.exe" ] || fail "files missing in $folder"
  echo "$mode: installed in $location as asked"
  wine_ "$folder/uninstall.exe" /S "/$mode" >/dev/null || fail "uninstaller failed"
  wait_until 60 bash -c "[ ! -e '$folder' ]" || fail "install folder left: $(ls -A "$folder")"
done

# An upgrade while the program runs: a silent run fails and leaves the installation as it was; once
# the program is closed the same run succeeds.
mode=CurrentUser
wine_ "$setup" /S /CurrentUser >/dev/null || fail "installer failed"
folder=$(unix_path "$(registry_value HKCU InstallLocation)")
# A different program file, so that a run which replaced it would show.
printf 'x' >>"$folder/tessaly.exe"
before=$(sha256sum <"$folder/tessaly.exe")
start_installed() {
  ("$wine_run" "$folder/tessaly.exe" >/dev/null 2>&1) &
  program_pid=$!
  pids+=($program_pid)
}
show_window start_installed || fail "installed program shows no window"
status=0
wine_ "$setup" /S /CurrentUser >/dev/null || status=$?
[ "$status" != 0 ] || fail "the upgrade reported success while the program ran"
[ "$(sha256sum <"$folder/tessaly.exe")" = "$before" ] || fail "the upgrade changed the running program's file"
echo "upgrade while running: exit code $status, nothing changed"
if [ -x "$close_tool" ]; then
  "$close_tool" "$window"
else
  kill "$program_pid"
fi
timeout 30 tail --pid="$program_pid" -f /dev/null || fail "program did not exit"
wine_ "$setup" /S /CurrentUser >/dev/null || fail "the upgrade failed once the program was closed"
[ "$(sha256sum <"$folder/tessaly.exe")" != "$before" ] || fail "the upgrade did not replace the program"
wine_ "$folder/uninstall.exe" /S /CurrentUser >/dev/null || fail "uninstaller failed"
wait_until 60 bash -c "[ ! -e '$folder' ]" || fail "install folder left: $(ls -A "$folder")"
echo "installed, started and uninstalled under Wine"
