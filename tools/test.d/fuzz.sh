#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the fuzz targets (native-fuzz preset: clang, x86-64, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS seconds (default
# 60) from its seed corpus in fuzz/corpus/<target>. Any finding fails; its
# input and log are kept in build/native-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${FUZZ_SECONDS:-60}
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} cmake --workflow --preset native-fuzz >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=build/native-fuzz/findings
status=0
for t in build/native-fuzz/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  n=$(basename "$t")
  mkdir -p "$work/$n" "fuzz/corpus/$n"
  log=$work/$n.log
  # The targets' own standard error (the library's lines) is closed; the
  # fuzzer reports on a copy of it, into the log.
  if "$t" -close_fd_mask=2 -max_total_time="$secs" -timeout=20 -rss_limit_mb=2560 \
       -print_final_stats=1 -artifact_prefix="$work/$n-" "$work/$n" "fuzz/corpus/$n" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $n: ${runs:-?} inputs in ${secs} s, no finding"
  else
    echo "fuzz: $n: FINDING"
    grep -v '^"' "$log" | tail -60
    mkdir -p "$findings"
    cp "$log" "$findings/$n.log"
    cp "$work/$n-"* "$findings/" 2>/dev/null || true
    status=1
  fi
done
exit $status
