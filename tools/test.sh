#!/usr/bin/env bash
# Builds and runs every test: the 32-bit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer in the
# native build, and whatever else the project's suites add.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
jobs=$(nproc)
cmake --preset i686-test >/dev/null
cmake --build --preset i686-test -j "$jobs"
ctest --preset i686-test -j "$jobs"
cmake --preset native-tsan >/dev/null
cmake --build --preset native-tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset native-tsan -j "$jobs"
for extra in tools/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  bash "$extra"
done
