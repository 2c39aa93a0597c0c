#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the release build, then the whole
# suite again under AddressSanitizer + UBSan (with leak checking), then the Windows build's tests under
# Wine (scripts/windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh windows

for preset in default asan; do
  echo "== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== ${preset}: tests"
  ctest --preset "$preset"
done

scripts/windows.sh
