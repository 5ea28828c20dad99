# SPDX-License-Identifier: BSD-3-Clause
"""Prints astropy's zscale limits of an image's image columns (DATASEC)
over all its image extensions, of one plane of a cube (0: the last), as
detsim's quick look takes them.

Usage: zscale_astropy.py IMAGE.fits PLANE
"""
import re
import sys

import numpy as np
from astropy.io import fits
from astropy.visualization import ZScaleInterval

path, plane = sys.argv[1], int(sys.argv[2])
values = []
with fits.open(path) as hdul:
    for hdu in hdul:
        if hdu.data is None or hdu.data.ndim not in (2, 3):
            continue
        data = hdu.data if hdu.data.ndim == 2 else hdu.data[plane - 1 if plane > 0 else -1]
        cols = slice(None)
        sec = re.match(r"\[(\d+):(\d+),", hdu.header.get("DATASEC", ""))
        if sec:
            cols = slice(int(sec.group(1)) - 1, int(sec.group(2)))
        values.append(np.asarray(data[:, cols], dtype=float).ravel())
low, high = ZScaleInterval().get_limits(np.concatenate(values))
print(f"{low!r} {high!r}")
