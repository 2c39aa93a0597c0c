#!/usr/bin/env bash
# Writes an nginx configuration for several tessaly-service instances to standard output.
# Usage: deploy/render-nginx.sh --prefix DIR --listen [HOST:]PORT --cert FILE --key FILE --ca FILE
#                               [--user NAME] HOST:PORT...
#   --prefix   folder for nginx's pid, logs and temporary files (made if missing)
#   --cert/--key  nginx's own certificate for its clients
#   --ca       ca.pem of the instances' shared state folder
#   --user     the user nginx's workers run as when started by root
#   HOST:PORT  each instance (start them all with the same --state-dir so that they share one authority)
set -euo pipefail

prefix="" listen="" cert="" key="" ca="" user="" servers=()
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix="$2"; shift 2 ;;
    --listen) listen="$2"; shift 2 ;;
    --cert) cert="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --ca) ca="$2"; shift 2 ;;
    --user) user="$2"; shift 2 ;;
    -*) echo "render-nginx.sh: unknown option $1" >&2; exit 2 ;;
    *) servers+=("$1"); shift ;;
  esac
done
if [ -z "$prefix" ] || [ -z "$listen" ] || [ -z "$cert" ] || [ -z "$key" ] || [ -z "$ca" ] ||
  [ "${#servers[@]}" -eq 0 ]; then
  sed -n '2,10p' "$0" >&2
  exit 2
fi
mkdir -p "$prefix"/{client_body,proxy,fastcgi,uwsgi,scgi}

fail_timeout=10s
server_lines=""
for server in "${servers[@]}"; do
  server_lines+="    server $server max_fails=1 fail_timeout=$fail_timeout;"$'\n'
done
main=""
if [ -n "$user" ]; then
  main="user $user;"
fi

template="$(dirname "$0")/nginx/tessaly.conf.in"
while IFS= read -r line; do
  case "$line" in
    @SERVERS@) printf '%s' "$server_lines" ;;
    *)
      line="${line//@MAIN@/$main}"
      line="${line//@PREFIX@/$prefix}"
      line="${line//@LISTEN@/$listen}"
      line="${line//@CERT@/$cert}"
      line="${line//@KEY@/$key}"
      line="${line//@CA@/$ca}"
      line="${line//@FAIL_TIMEOUT@/$fail_timeout}"
      printf '%s\n' "$line"
      ;;
  esac
done <"$template"
