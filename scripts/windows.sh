#!/usr/bin/env bash
# Cross-builds Tessaly for Windows and runs the Windows tests under Wine: installs what is missing,
# builds the third-party libraries once into the cache (scripts/build-mingw-deps.sh), builds the
# `windows` preset in build/windows, and runs its tests. The tests that reach the network talk to the
# Linux build's stand-in service, so its test tools are built in build/default first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh windows

echo "== windows: third-party libraries"
prefix=$(scripts/build-mingw-deps.sh | tail -n 1)
export TESSALY_MINGW_PREFIX="$prefix"

echo "== windows: the Linux build's stand-in service for the tests"
[ -f build/default/CMakeCache.txt ] || cmake --preset default >/dev/null
# (scripts/run.sh may have left the tests out of that folder)
cmake build/default -DTESSALY_BUILD_TESTS=ON >/dev/null
cmake --build --preset default --target stand_in_service x_send_close x_drop

echo "== windows: configure and build"
cmake --preset windows -DTESSALY_MINGW_PREFIX="$prefix" >/dev/null
cmake --build --preset windows
echo "== windows: tests (under Wine)"
ctest --preset windows
