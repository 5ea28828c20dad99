#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds and runs every test: the 32-bit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (with the fuzz corpora replayed), the threaded
# tests under ThreadSanitizer in the native build, and whatever else the
# project's suites add (tools/test.d: the fuzz targets' timed runs).
#
# Each stage runs as many jobs as the cores allow and the memory available
# when the stage starts holds, at the peak that one job of that stage was
# measured to need (below), and prints what it chose. CMAKE_BUILD_PARALLEL_LEVEL
# and CTEST_PARALLEL_LEVEL, when set, are taken as they are.
#   tools/test.sh --dry-run   prints the choices and runs nothing
#   DETM_AVAIL_MIB=16384 tools/test.sh --dry-run   as if that much were available
set -euo pipefail
cd "$(dirname "$0")/.."

# Peak memory of one job, in MiB, measured on this project's builds with a
# margin of about an eighth: the resident set of the largest compile
# (detsim.cpp under ASan, 783 MiB), and the largest test's process tree of
# each test stage, sampled while the stage ran one test at a time (a detsim
# exposure test: 792 MiB under ASan, 2673 MiB under ThreadSanitizer).
readonly BUILD_JOB_MIB=900
readonly I686_TEST_MIB=900
readonly TSAN_TEST_MIB=3000
# Kept free for the rest of the machine.
readonly RESERVE_MIB=1024

dry=0
if [ "${1:-}" = "--dry-run" ]; then dry=1; fi

# Memory available now, in MiB: the kernel's estimate, and the cgroup's
# room where a limit applies.
availMiB() {
    local avail limit cur
    if [ -n "${DETM_AVAIL_MIB:-}" ]; then
        echo "$DETM_AVAIL_MIB"
        return
    fi
    avail=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
    if [ -r /sys/fs/cgroup/memory.max ] && [ -r /sys/fs/cgroup/memory.current ]; then
        limit=$(cat /sys/fs/cgroup/memory.max)
        if [ "$limit" != max ]; then
            cur=$(cat /sys/fs/cgroup/memory.current)
            limit=$(( (limit - cur) / 1048576 ))
            if [ "$limit" -lt "$avail" ]; then avail=$limit; fi
        fi
    fi
    echo "$avail"
}

# jobs STAGE PER_JOB_MIB VARIABLE: the parallelism of a stage, from the cores
# (those this process may run on) and the memory; a value the caller set in
# VARIABLE wins. Prints the choice.
jobs() {
    local stage=$1 per=$2 var=$3 cores mem n why
    cores=$(nproc)
    mem=$(availMiB)
    if [ -n "${!var:-}" ]; then
        n=${!var}
        why="$var set"
    else
        n=$(( (mem - RESERVE_MIB) / per ))
        why="$cores cores, $mem MiB available, $per MiB a job"
        if [ "$n" -gt "$cores" ]; then n=$cores; fi
        if [ "$n" -lt 1 ]; then n=1; fi
    fi
    echo "test.sh: $stage: $n at a time ($why)" >&2
    echo "$n"
}

stage() {
    local preset=$1 testMib=$2 b t
    b=$(jobs "$preset build" $BUILD_JOB_MIB CMAKE_BUILD_PARALLEL_LEVEL)
    if [ $dry = 0 ]; then
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" -j "$b"
    fi
    t=$(jobs "$preset tests" "$testMib" CTEST_PARALLEL_LEVEL)
    if [ $dry = 0 ]; then ctest --preset "$preset" -j "$t"; fi
}

if [ $dry = 0 ]; then tools/deps.sh; fi
stage i686-test $I686_TEST_MIB
stage native-tsan $TSAN_TEST_MIB
for extra in tools/test.d/*.sh; do
    [ -e "$extra" ] || continue
    echo "== $extra"
    # The fuzz build compiles with the same weight; its targets run one at a time.
    if [ $dry = 0 ]; then
        CMAKE_BUILD_PARALLEL_LEVEL=$(jobs "$(basename "$extra" .sh) build" $BUILD_JOB_MIB CMAKE_BUILD_PARALLEL_LEVEL) \
            bash "$extra"
    else
        jobs "$(basename "$extra" .sh) build" $BUILD_JOB_MIB CMAKE_BUILD_PARALLEL_LEVEL >/dev/null
    fi
done
