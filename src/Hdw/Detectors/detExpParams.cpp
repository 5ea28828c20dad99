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
/* The settings read as doubles that the later steps use again. */
struct Read {
    double intTime, coadds, fSamples, frmsPerRdOut, digAvgs;
};

/* The exposure's identity: the host's expID, or the time when it is 0; the
 * attribute is cleared for the next exposure. */
void readIdentity(long *istat, char *resp2, expParams_t &slot) {
    double expID = 0.0;
    bool haveID = readSetting(istat, resp2, "expID", &expID);
    detm::tracef(60, "detExpParams(QUILMAR): Entering expID=%lf\n", expID);
    if (haveID) slot.expID = expID == 0.0 ? msd() : expID;
    detm::tracef(60, "detExpParams(QUILMAR): expID in _panMemP->expParams.expID=%lf\n", slot.expID);
    double zero = 0.0;
    setAttribute(istat, resp2, "expID", &zero);
}

/* The exposure settings into the slot (and the node's copies), each stored
 * only when its read succeeded; the pixel sizes from the geometry. */
void readSettings(long *istat, char *resp2, shMem &pan, expParams_t &slot, Read &r) {
    double v = 0.0;
    if (readSetting(istat, resp2, "intTime", &r.intTime)) slot.intTimeSec = static_cast<float>(r.intTime);
    if (readSetting(istat, resp2, "expMode", &v)) pan.expMode = slot.expMode = detm::toLong(v);
    if (readSetting(istat, resp2, "captureMode", &v)) pan.capMode = slot.capMode = detm::toLong(v);
    if (readSetting(istat, resp2, "expVector", &v)) pan.expVector = slot.expVector = detm::toLong(v);
    if (readSetting(istat, resp2, "processMode", &v)) slot.procMode = detm::toLong(v);
    if (readSetting(istat, resp2, "mcbControl", &v)) pan.mcbControl = static_cast<int>(detm::toLong(v));
    if (readSetting(istat, resp2, "coadds", &r.coadds)) slot.coAdds = detm::toLong(r.coadds);
    if (readSetting(istat, resp2, "loopDelay", &v)) slot.loopDelay = detm::toLong(v);
    if (readSetting(istat, resp2, "digAvgs", &r.digAvgs)) slot.digAvgs = detm::toLong(r.digAvgs);
    if (readSetting(istat, resp2, "fSamples", &r.fSamples)) slot.fSamples = detm::toLong(r.fSamples);
    if (readSetting(istat, resp2, "sweeps", &v)) slot.extVars[0] = detm::toLong(v);
    if (readSetting(istat, resp2, "sweeptime", &v)) slot.extVars[1] = detm::toLong(v);
    if (readSetting(istat, resp2, "frmsPerRdOut", &r.frmsPerRdOut))
        slot.frmsPerRdOut = detm::toLong(r.frmsPerRdOut);
    char rdOutName[1024];
    detm::textf(rdOutName, sizeof rdOutName, "rdOutTime[%d]", rdOutStep(detm::toLong(r.digAvgs)));
    if (readSetting(istat, resp2, rdOutName, &v)) slot.rdOutTime = detm::toLong(1000.0 * v);
    if (readSetting(istat, resp2, "refCols", &v)) slot.refColPre = slot.refColPost = detm::toLong(v);
    slot.rawPxlSize = pan.arrDesc.bpRawPixel;
    slot.finPxlSize = pan.arrDesc.bpFinPixel;
}

/* The pixel count (detCalcPixels) and the frame count, from the doubles as
 * read so that fractional settings still count. */
double derive(long *istat, char *resp2, int finIdx, expParams_t &slot, const Read &r, long *pixels) {
    detm::tracef(160, "detExpParams(QUILMAR): detCalcPixels Next %ld\n", *istat);
    detCalcPixels(istat, resp2, pixels, finIdx);
    if (!detm::failed(istat)) slot.pxlsPerFrame = *pixels;
    detm::tracef(160, "detExpParams(QUILMAR): finIdx=%ld\n", static_cast<long>(finIdx));
    detm::tracef(160, "detExpParams(QUILMAR): _panMemP->...ySize=%ld\n", slot.ySize);
    detm::tracef(160, "detExpParams(QUILMAR): _panMemP->...xSize=%ld\n", slot.xSize);
    const double totFrames = r.fSamples * r.frmsPerRdOut * r.coadds;
    slot.totFrames = detm::toLong(totFrames);
    return totFrames;
}

/* The derived values as attributes; false when a set failed (reported with
 * the number of sets done). */
bool publish(long *istat, char *resp, char *resp2, const shMem &pan, const Read &r, long pixels,
             double totFrames) {
    struct Published {
        const char *name;
        double value;
    } published[] = {
        {"mcbIntTime", r.intTime},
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
    if (!detm::failed(istat)) return true;
    detm::replyf(resp, "setting attribute %ld. - %s", setsDone, resp2);
    detm::errorLine(kTag, resp);
    return false;
}
}  // namespace

void detExpParams(long *istat, char *resp, int finIdx) {
    detm::tracef(160, "detExpParams(QUILMAR): Entering finIdx=%d\n", finIdx);
    if (detm::failed(istat)) return;
    detm::empty(resp);
    char resp2[RESP2_SIZE];
    memset(resp2, 0, sizeof resp2);

    if (finIdx < 0 || finIdx >= MAX_BUFFERS) {
        detm::fail(istat, -1003, resp, kTag, " bad first buffer index %ld.", static_cast<long>(finIdx));
        return;
    }
    shMem &pan = *_panMemP;
    expParams_t &slot = pan.expParams[finIdx];
    detm::setSlotFlag(finIdx, detm::kSlotInUse);

    Read r = {};
    readIdentity(istat, resp2, slot);
    readSettings(istat, resp2, pan, slot, r);
    if (detm::failed(istat)) {
        detm::replyf(resp, "reading attributes. - %s", resp2);
        detm::errorLine(kTag, resp);
        return;
    }
    long pixels = 0;
    const double totFrames = derive(istat, resp2, finIdx, slot, r, &pixels);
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
    if (!publish(istat, resp, resp2, pan, r, pixels, totFrames)) return;
    *istat = 0;
    detm::replyf(resp, "detExpParams(QUILMAR): Attributes read & set.  totFrames= %ld", slot.totFrames);
}
