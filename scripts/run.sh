#!/usr/bin/env bash
# Installs what is missing, builds Tessaly and starts it. A program built for the local face-merge
# service (the default) gets that service started first unless one already answers; the service is
# stopped again when the last Tessaly using it exits (see scripts/tessaly-launch.in).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run

cmake --preset default -DTESSALY_BUILD_TESTS=OFF -DTESSALY_BUILD_BENCH=OFF >/dev/null
cmake --build --preset default

exec build/default/tessaly-launch "$@"
