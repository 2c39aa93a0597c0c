#!/usr/bin/env bash
# tessaly-launch, as the desktop entry and scripts/run.sh use it: it starts the local service for the
# program when none answers and stops it when the program exits; a service that already ran is used
# and left running; a request still in progress when the program exits does not hold the stop up. A
# stand-in program records what it met.
# Usage: launcher_test.sh LAUNCHER SERVICE
set -euo pipefail
source "$(dirname "$0")/../support/ports.sh"
launcher="$1"
service="$(readlink -f "$2")"

work="$(mktemp -d)"
running=""
cleanup() {
  if [ -f "$work/client.pid" ]; then kill "$(cat "$work/client.pid")" 2>/dev/null || true; fi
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
  # Asked to, it leaves a request half sent behind it, as a window closed during a merge does.
  echo "if [ \"\${1:-}\" = leave-request ]; then"
  echo "  python3 \"$work/client.py\" $port \"$work/state/tessaly/service/ca.pem\" \"$work/sent\" >/dev/null 2>&1 &"
  echo "  echo \$! >\"$work/client.pid\""
  echo "  for _ in \$(seq 1 100); do [ -f \"$work/sent\" ] && break; sleep 0.1; done"
  echo "fi"
} >"$work/tessaly"
cat >"$work/client.py" <<'EOF_CLIENT'
import socket, ssl, sys, time
port, authority, sent = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context(cafile=authority)
with context.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="127.0.0.1") as s:
    s.sendall(b"POST /aidemo?type=merge&apiType=face HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"image_template\"")
    open(sent, "w").close()
    time.sleep(60)
EOF_CLIENT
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

# A request still in progress when the program has exited: the service started for the program is
# stopped without waiting for it.
"$work/tessaly-launch" leave-request
[ -f "$work/sent" ] || fail "the stand-in program sent no request"
if "$service" --ping --port "$port"; then fail "the service it started still runs"; fi
stop=$(grep "event=stop drained=" "$log" | tail -n 1)
# (Told to let requests finish, it waited out its whole 30 s bound here.)
[[ "$stop" =~ drained=timed-out\ drain_ms=([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -lt 5000 ] ||
  fail "the stop waited for the request: $stop"
kill "$(cat "$work/client.pid")" 2>/dev/null || true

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
