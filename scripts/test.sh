#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the release build, then the whole
# suite again under AddressSanitizer + UBSan (with leak checking), then the Windows build's tests under
# Wine (scripts/windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh windows

for preset in default asan; do
  echo "== ${preset}: configure and build"
  # Tests (and the benchmarks, where the preset builds them) back on after scripts/run.sh left them
  # out of the same build folder.
  if [ "$preset" = default ]; then
    cmake --preset "$preset" -DTESSALY_BUILD_TESTS=ON -DTESSALY_BUILD_BENCH=ON >/dev/null
  else
    cmake --preset "$preset" -DTESSALY_BUILD_TESTS=ON >/dev/null
  fi
  cmake --build --preset "$preset"
  echo "== ${preset}: tests"
  ctest --preset "$preset"
done

scripts/windows.sh
