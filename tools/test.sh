#!/usr/bin/env bash
# Builds and runs every test: the 32-bit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (with the fuzz corpora replayed), the threaded
# tests under ThreadSanitizer in the native build, and whatever else the
# project's suites add (tools/test.d: the fuzz targets' timed runs).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --workflow --preset i686-test
cmake --workflow --preset native-tsan
for extra in tools/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  bash "$extra"
done
