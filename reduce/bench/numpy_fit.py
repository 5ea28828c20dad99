#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The numpy figure beside bench_reduce: a least-squares line fitted to every
pixel of a 20-read two-array cube (2 x 2048 rows of 2112 16-bit values, the
benchmark's shape), with numpy.linalg.lstsq over blocks of rows. Ordinary
least squares without saturation, jumps or weights: the least an equivalent
fit does. Prints the seconds it took."""
import time

import numpy as np

reads, rows, cols, arrays = 20, 2048, 2112, 2
t = 0.75 * np.arange(reads)
design = np.stack([np.ones(reads), t], axis=1)
rng = np.random.default_rng(1)
cube = [(1000 + rng.integers(0, 8, size=(reads, rows, cols))).astype(np.uint16) for _ in range(arrays)]
block = 256
start = time.perf_counter()
for a in range(arrays):
    rate = np.empty((rows, cols))
    for r0 in range(0, rows, block):
        y = cube[a][:, r0:r0 + block, :].reshape(reads, -1).astype(np.float64)
        coef, *_ = np.linalg.lstsq(design, y, rcond=None)
        rate[r0:r0 + block] = coef[1].reshape(-1, cols)
elapsed = time.perf_counter() - start
print(f"numpy lstsq of {arrays} x {rows} x {cols} pixels, {reads} reads: {elapsed:.2f} s")
