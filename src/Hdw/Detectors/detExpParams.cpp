// SPDX-License-Identifier: BSD-3-Clause
/* detExpParams.cpp - fills an exposure's parameter slot from the exposure
 * settings, derives its read-out time, pixel count and frame count, and
 * publishes the derived values as attributes. */
#include <string.h>

#include "detCmnds.h"

namespace {
constexpr char kTag[] = "detExpParams(QUILMAR): Failed. \\\\";

/* The read-out time attribute for a number of digital averages: the step k
 * of 1, 2, 4, ... 64 averages, and step 0 for any other number. */
int rdOutStep(long digAvgs) {
    for (int k = 0; k <= 6; ++k)
        if (digAvgs == (1L << k)) return k;
    return 0;
}

/* Reads one setting; true when the read succeeded, so that the caller stores
 * the value only then. After a failure the later reads do nothing. */
bool readSetting(long *istat, char *resp2, const char *name, double *value) {
    rdAttribute(istat, resp2, name, value);
    return !detm::failed(istat);
}
}  // namespace

void detExpParams(long *istat, char *resp, int finIdx) {
    detm::tracef(160, "detExpParams(QUILMAR): Entering finIdx=%d\n", finIdx);
    if (detm::failed(istat)) return;
    detm::empty(resp);
    char resp2[RESP2_SIZE];
    memset(resp2, 0, sizeof resp2);

    if (finIdx < 0 || finIdx >= MAX_BUFFERS) {
        detm::fail(istat, -1003, resp, kTag, " bad first buffer index %ld.",
                   static_cast<long>(finIdx));
        return;
    }
    shMem &pan = *_panMemP;
    expParams_t &slot = pan.expParams[finIdx];
    slot.empty = 0;

    double expID = 0.0;
    bool haveID = readSetting(istat, resp2, "expID", &expID);
    detm::tracef(60, "detExpParams(QUILMAR): Entering expID=%lf\n", expID);
    if (haveID) slot.expID = expID == 0.0 ? msd() : expID;
    detm::tracef(60, "detExpParams(QUILMAR): expID in _panMemP->expParams.expID=%lf\n",
                 slot.expID);
    double zero = 0.0;
    setAttribute(istat, resp2, "expID", &zero);

    double intTime = 0.0, v = 0.0;
    if (readSetting(istat, resp2, "intTime", &intTime)) slot.intTimeSec = static_cast<float>(intTime);
    if (readSetting(istat, resp2, "expMode", &v)) pan.expMode = slot.expMode = detm::toLong(v);
    if (readSetting(istat, resp2, "captureMode", &v)) pan.capMode = slot.capMode = detm::toLong(v);
    if (readSetting(istat, resp2, "expVector", &v))
        pan.expVector = slot.expVector = detm::toLong(v);
    if (readSetting(istat, resp2, "processMode", &v)) slot.procMode = detm::toLong(v);
    if (readSetting(istat, resp2, "mcbControl", &v))
        pan.mcbControl = static_cast<int>(detm::toLong(v));
    double coadds = 0.0, fSamples = 0.0, frmsPerRdOut = 0.0;
    if (readSetting(istat, resp2, "coadds", &coadds)) slot.coAdds = detm::toLong(coadds);
    if (readSetting(istat, resp2, "loopDelay", &v)) slot.loopDelay = detm::toLong(v);
    double digAvgs = 0.0;
    if (readSetting(istat, resp2, "digAvgs", &digAvgs)) slot.digAvgs = detm::toLong(digAvgs);
    if (readSetting(istat, resp2, "fSamples", &fSamples)) slot.fSamples = detm::toLong(fSamples);
    if (readSetting(istat, resp2, "sweeps", &v)) slot.extVars[0] = detm::toLong(v);
    if (readSetting(istat, resp2, "sweeptime", &v)) slot.extVars[1] = detm::toLong(v);
    if (readSetting(istat, resp2, "frmsPerRdOut", &frmsPerRdOut))
        slot.frmsPerRdOut = detm::toLong(frmsPerRdOut);
    char rdOutName[1024];
    detm::textf(rdOutName, sizeof rdOutName, "rdOutTime[%d]", rdOutStep(detm::toLong(digAvgs)));
    if (readSetting(istat, resp2, rdOutName, &v)) slot.rdOutTime = detm::toLong(1000.0 * v);
    if (readSetting(istat, resp2, "refCols", &v))
        slot.refColPre = slot.refColPost = detm::toLong(v);

    slot.rawPxlSize = pan.arrDesc.bpRawPixel;
    slot.finPxlSize = pan.arrDesc.bpFinPixel;
    if (detm::failed(istat)) {
        detm::replyf(resp, "reading attributes. - %s", resp2);
        detm::errorLine(kTag, resp);
        return;
    }

    detm::tracef(160, "detExpParams(QUILMAR): detCalcPixels Next %ld\n", *istat);
    long pixels = 0;
    detCalcPixels(istat, resp2, &pixels, finIdx);
    if (!detm::failed(istat)) slot.pxlsPerFrame = pixels;
    detm::tracef(160, "detExpParams(QUILMAR): finIdx=%ld\n", static_cast<long>(finIdx));
    detm::tracef(160, "detExpParams(QUILMAR): _panMemP->...ySize=%ld\n", slot.ySize);
    detm::tracef(160, "detExpParams(QUILMAR): _panMemP->...xSize=%ld\n", slot.xSize);

    /* From the doubles as read, so that fractional settings still count. */
    double totFrames = fSamples * frmsPerRdOut * coadds;
    slot.totFrames = detm::toLong(totFrames);
    if (detm::failed(istat)) {
        detm::reply(resp, resp2);
        detm::errorLine(kTag, resp);
        return;
    }

    // Refused here, before the capture takes any buffer: an image that the
    // host's buffers cannot hold as read and as widened in place.
    const long bytes = detm::pixelBytes(slot.rawPxlSize, slot.finPxlSize);
    if (!detm::fitsBuffers(pixels, bytes)) {
        detm::fail(istat, -1, resp, kTag,
                   "image of %ld pixels of %ld bytes does not fit the buffers of %ld bytes.", pixels,
                   bytes, pan.buffSize);
        return;
    }

    struct Published {
        const char *name;
        double value;
    } published[] = {
        {"mcbIntTime", intTime},
        {"pxlsPerImage", static_cast<double>(pixels)},
        {"rawPxlSize", static_cast<double>(pan.arrDesc.bpRawPixel)},
        {"finPxlSize", static_cast<double>(pan.arrDesc.bpFinPixel)},
        {"totFrames", totFrames},
    };
    long setsDone = 0;
    for (Published &p : published) {
        setAttribute(istat, resp2, p.name, &p.value);
        if (!detm::failed(istat)) ++setsDone;
    }
    if (detm::failed(istat)) {
        detm::replyf(resp, "setting attribute %ld. - %s", setsDone, resp2);
        detm::errorLine(kTag, resp);
        return;
    }

    *istat = 0;
    detm::replyf(resp, "detExpParams(QUILMAR): Attributes read & set.  totFrames= %ld",
                 slot.totFrames);
}
