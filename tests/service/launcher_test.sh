#!/usr/bin/env bash
# tessaly-launch, as the desktop entry and scripts/run.sh use it: it starts the local service for the
# program when none answers and stops it when the program exits; a service that already ran is used
# and left running. A stand-in program records what it met.
# Usage: launcher_test.sh LAUNCHER SERVICE
set -euo pipefail
source "$(dirname "$0")/../support/ports.sh"
launcher="$1"
service="$(readlink -f "$2")"

work="$(mktemp -d)"
running=""
cleanup() {
  if [ -n "$running" ]; then
    kill "$running" 2>/dev/null || true
    wait "$running" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_STATE_HOME="$work/state"
export TESSALY_LAUNCH_STATE_DIR="$work/state/tessaly/service"
port=$(free_port)
export TESSALY_LAUNCH_PORT="$port"

cp "$launcher" "$work/tessaly-launch"
ln -s "$service" "$work/tessaly-service"
{
  echo '#!/usr/bin/env bash'
  echo "if \"$service\" --ping --port $port; then echo answering >\"$work/seen\"; else echo silent >\"$work/seen\"; fi"
  echo "printf '%s|' \"\$@\" >\"$work/arguments\""
} >"$work/tessaly"
chmod +x "$work/tessaly"

fail() {
  echo "FAILED: $*" >&2
  cat "$XDG_STATE_HOME/tessaly/service/service.log" >&2 2>/dev/null || true
  exit 1
}

# No service yet: the launcher starts one for the program and stops it afterwards.
"$work/tessaly-launch" one "two words"
[ "$(cat "$work/seen")" = answering ] || fail "the program met no service"
[ "$(cat "$work/arguments")" = "one|two words|" ] || fail "arguments: $(cat "$work/arguments")"
if "$service" --ping --port "$port"; then fail "the service it started still runs"; fi
log="$XDG_STATE_HOME/tessaly/service/service.log"
grep -q "method=GET target=/healthz" "$log" || fail "the service log lacks the request"

# A service that already answers is used and left running.
"$service" --port "$port" --quiet 2>/dev/null &
running=$!
for _ in $(seq 1 600); do
  if "$service" --ping --port "$port"; then break; fi
  sleep 0.1
done
rm -f "$work/seen"
"$work/tessaly-launch"
[ "$(cat "$work/seen")" = answering ] || fail "the program met no service the second time"
kill -0 "$running" || fail "the launcher stopped a service it did not start"
echo "1 passed, 0 failed"
