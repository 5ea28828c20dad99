#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# saving-speed.sh - how fast detsim saves against what the disk can do, in
# one run: an 80-read SEP exposure at time_scale 0 (-m sep -t 1 -f 20 -c 2),
# saved as one cube, its capture's wall time against the whole process's,
# then the same bytes written with one fsync by dd into the same folder.
# The targets: the process exits within 1.5 times the capture's wall time,
# and the saving side sustains at least a third of dd's rate.
#   tools/saving-speed.sh [BUILD_DIR] [FOLDER] [DETSIM_OPTIONS]
# BUILD_DIR defaults to build/i686 (the product build), FOLDER to a fresh
# folder under /tmp; DETSIM_OPTIONS (--file-per-read, say) go to detsim.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/i686}
work=${2:-$(mktemp -d /tmp/detsim-speed.XXXXXX)}
mkdir -p "$work"
sed 's/^time_scale = .*/time_scale = 0.0/' "$top/config/detsim.toml" > "$work/speed.toml"
out="$work/images"
rm -rf "$out"
start=$(date +%s.%N)
# shellcheck disable=SC2086
"$build/sim/detsim/detsim" --config "$work/speed.toml" --library "$build/libdetmethods.so.1" -o "$out" \
    expose -m sep -t 1 -f 20 -c 2 ${3:-} > "$work/expose.txt"
end=$(date +%s.%N)
bytes=$(du -sb "$out" | cut -f1)
files=$(ls "$out" | wc -l)
capture=$(sed -n 's/.*the capture returned after \([0-9.]*\) s of wall time.*/\1/p' "$work/expose.txt")
saving=$(sed -n 's/^detsim: saving took \([0-9.]*\) s.*/\1/p' "$work/expose.txt")
dd if=/dev/zero of="$work/dd.bin" bs=16M count=$((bytes / 16777216 + 1)) conv=fsync 2> "$work/dd.txt"
ddbytes=$(stat -c %s "$work/dd.bin")
ddsec=$(sed -n 's/.* copied, \([0-9.]*\) s.*/\1/p' "$work/dd.txt")
rm -f "$work/dd.bin"
awk -v s="$start" -v e="$end" -v c="$capture" -v b="$bytes" -v f="$files" -v db="$ddbytes" -v ds="$ddsec" -v sv="$saving" 'BEGIN {
    wall = e - s
    printf "exposure: %d files, %.0f MB\n", f, b / 1e6
    printf "capture wall %.2f s, process wall %.2f s: %.2f times the capture\n", c, wall, wall / c
    printf "saving after the capture: %.2f s\n", wall - c
    printf "dd with fsync: %.0f MB in %.2f s, %.0f MB/s\n", db / 1e6, ds, db / 1e6 / ds
    printf "saving side busy %.2f s: %.0f MB/s, %.2f of the disk rate\n", sv, b / 1e6 / sv, (b / sv) / (db / ds)
    printf "targets: exit within 1.5 times the capture: %s; a third of the disk rate: %s\n",
        (wall <= 1.5 * c) ? "met" : "MISSED", ((b / sv) >= (db / ds) / 3) ? "met" : "MISSED"
}'
