// SPDX-License-Identifier: BSD-3-Clause
/* detCalcPixels.cpp - the image size of one exposure from the detector
 * geometry held as attributes. */
#include <string.h>

#include "detCmnds.h"

namespace {
constexpr char kTag[] = "detCalcPixels(QUILMAR): Failed. \\\\";

/* Rows, columns and arrays are counted in whole numbers: a fraction would
 * make the image's pixel count differ from the whole rows and columns that
 * the slot and the host's buffers hold. NaN is no whole number. */
inline bool whole(double v) { return v == __builtin_trunc(v); }
}

void detCalcPixels(long *istat, char *resp, long *numPixels, long finIdx) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    char resp2[RESP2_SIZE];
    memset(resp2, 0, sizeof resp2);

    if (numPixels == nullptr) {
        detm::fail(istat, -1, resp, "detCalcPixels(QUILMAR): FAILED. \\\\", "%s",
                   "bad parameter - NULL numPixels pointer");
        return;
    }
    if (finIdx < 0 || finIdx >= MAX_BUFFERS) {
        detm::fail(istat, -1003, resp, kTag, " bad first buffer index %ld.", finIdx);
        return;
    }

    double mosaicRows = 0.0, mosaicCols = 0.0, pxlRows = 0.0, pxlCols = 0.0, refCols = 0.0;
    rdAttribute(istat, resp2, "mosaicRows", &mosaicRows);
    rdAttribute(istat, resp2, "mosaicCols", &mosaicCols);
    rdAttribute(istat, resp2, "pxlRows", &pxlRows);
    rdAttribute(istat, resp2, "pxlCols", &pxlCols);
    rdAttribute(istat, resp2, "refCols", &refCols);
    if (detm::failed(istat)) {
        detm::fail(istat, -1, resp, kTag, "getting required attributes - %s", resp2);
        return;
    }

    double imageRows = pxlRows * mosaicRows;
    double imageCols = (refCols + pxlCols) * mosaicCols;
    /* An array or an image too large for a long, or counts with a fraction,
     * are refused like any other impossible geometry. */
    if (!(pxlRows > 0.0) || !(pxlCols > 0.0) || !(mosaicRows > 0.0) || !(mosaicCols > 0.0) ||
        !whole(mosaicRows) || !whole(mosaicCols) || !whole(pxlRows) || !whole(pxlCols) ||
        !whole(refCols) ||
        !detm::fitsLong(pxlRows) || !detm::fitsLong(pxlCols + refCols) ||
        !detm::fitsLong(imageRows * imageCols)) {
        detm::fail(istat, -1, resp, kTag, "%s",
                   "Invalid number of rows or cols or Invalid Mosiac description");
        return;
    }

    expParams_t &slot = _panMemP->expParams[finIdx];
    slot.ySize = detm::toLong(pxlRows);
    slot.xSize = detm::toLong(pxlCols + refCols);
    detm::tracef(66, "detCalcPixels(QUILMAR): finIdx=%ld\n", finIdx);
    detm::tracef(16, "detCalcPixels(QUILMAR): _panMemP->...ySize=%lf\n",
                 static_cast<double>(slot.ySize));
    detm::tracef(16, "detCalcPixels(QUILMAR): _panMemP->...xSize=%lf\n",
                 static_cast<double>(slot.xSize));

    setAttribute(istat, resp2, "imageRows", &imageRows);
    setAttribute(istat, resp2, "imageCols", &imageCols);
    long count = detm::toLong(imageRows * imageCols);
    *numPixels = count;
    if (detm::failed(istat)) {
        detm::replyf(resp, "setting required attributes. - %s", resp2);
        detm::errorLine(kTag, resp);
        return;
    }

    detm::tracef(66, "detCalcPixels(QUILMAR): ySize=%lf\n", imageRows);
    detm::tracef(66, "detCalcPixels(QUILMAR): xSize=%lf\n", imageCols);
    detm::tracef(160, "detCalcPixels(QUILMAR): numpixels=%ld\n", count);
    *istat = 0;
    detm::replyf(resp, "detCalcPixels(QUILMAR): SUCCESS: pCount = %ld", count);
}
