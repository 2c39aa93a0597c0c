#!/usr/bin/env bash
# Installs what is missing, builds Tessaly and starts it. A program built for the local face-merge
# service (the default) gets that service started first unless one already answers; the service is
# stopped again when the program exits (see scripts/tessaly-launch.in).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run

cmake --preset default -DTESSALY_BUILD_TESTS=OFF -DTESSALY_BUILD_BENCH=OFF >/dev/null
cmake --build --preset default

program=build/default/app/tessaly
if [ ! -x "$program" ]; then
  echo "Built the libraries; the Tessaly window is not part of this build yet."
  exit 0
fi
exec build/default/tessaly-launch "$@"
