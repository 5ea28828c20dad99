# SPDX-License-Identifier: BSD-3-Clause
"""Opens detsim images with astropy, checksums verified: any warning fails.

Usage: check_fits.py IMAGE.fits ...
"""
import sys
import warnings

from astropy.io import fits

PRIMARY = ("DATE", "DATE-OBS", "EXPTIME", "EXPREQ", "COADDS", "IMAGETYP", "OBJECT", "OBSERVER", "DETSIZE",
           "CHECKSUM", "DATASUM")
EXTENSION = ("INHERIT", "BUNIT", "DATASEC", "DETSEC", "GAIN", "RDNOISE", "SATURATE", "CHECKSUM", "DATASUM")

warnings.simplefilter("error")
for path in sys.argv[1:]:
    with fits.open(path, checksum=True) as hdul:
        hdul.verify("exception")
        for key in PRIMARY:
            if key not in hdul[0].header:
                sys.exit(f"{path}: no {key} in the primary header")
        for key in hdul[0].header:
            if "[" in key or "]" in key:
                sys.exit(f"{path}: keyword {key}")
        images = [hdu for hdu in hdul[1:] if hdu.is_image]
        for hdu in hdul[1:]:
            if not hdu.is_image:
                # A SEP cube's READS table: a row for each plane.
                if hdu.name != "READS" or "CHECKSUM" not in hdu.header or "DATASUM" not in hdu.header:
                    sys.exit(f"{path}: {hdu.name} is not a READS table with checksums")
                for image in images:
                    if image.header.get("NAXIS3") != len(hdu.data):
                        sys.exit(f"{path}: {image.name} has not the {len(hdu.data)} planes of READS")
                continue
            for key in EXTENSION:
                if key not in hdu.header:
                    sys.exit(f"{path}: no {key} in {hdu.name}")
            if hdu.header["INHERIT"] is not True:
                sys.exit(f"{path}: INHERIT of {hdu.name} is not T")
            hdu.data.sum()
print(f"{len(sys.argv) - 1} images verified")
