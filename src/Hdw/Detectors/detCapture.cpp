/* detCapture.cpp - the capture loop: reads an exposure's frames from the
 * controller into raw buffers, hands each to the processing side on
 * fullRawBufQ and closes the stream with the End-Of-Data index. */
#include <string.h>

#include "detCmnds.h"

namespace {
constexpr char kTag[] = "detCapture(QUILMAR): Failed. \\\\";
/* The bad-index and failed-read reports carry a trailing blank. */
constexpr char kTagBlank[] = "detCapture(QUILMAR): Failed. \\\\ ";
constexpr char kOkTag[] = "detCapture(QUILMAR): Success. \\\\";

/* Gives a held, unfilled buffer back to the empty queue. */
void giveBack(long *istat, char *resp2, long idx) {
    queUtilQueueAdd(istat, resp2, &_panMemP->emptyBufferQ, idx);
    semUtilGive(istat, resp2, emptyBufferSem);
}

/* The end stamp goes into the slot after the loop, while the processing and
 * saving sides may already copy the slot: the record is shared by design. */
__attribute__((noinline)) double stampExpEnd(expParams_t *ep) { return ep->expEnd = msd(); }
}  // namespace

void detCapture(long *istat, char *resp, long finIdx) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    char resp2[RESP2_SIZE];
    memset(resp2, 0, sizeof resp2);

    if (finIdx < 0 || finIdx >= MAX_BUFFERS) {
        detm::fail(istat, -1202, resp, kTagBlank, "Bad first buffer index.");
        return;
    }

    shMem *pan = _panMemP;
    expParams_t *ep = &pan->expParams[finIdx];
    const long tFrames = ep->totFrames;
    const long fSamples = ep->fSamples;
    const long rdTime = ep->rdOutTime != 0 ? ep->rdOutTime : 750;
    const long intTime = static_cast<long>(ep->intTimeSec) * 1000;
    const long trdTime = fSamples * rdTime;
    const long dlyTime = intTime - trdTime >= 250 ? intTime - trdTime - 250 : 0;
    const long frstDelay = (ep->extVars[0] - 1) * ep->extVars[1];
    const long timeOut = static_cast<long>(1.5f * static_cast<float>(rdTime) + 500.0f);
    const long frmsPCycl = fSamples * ep->frmsPerRdOut;
    /* Read once: in SEP processing the first buffer goes back to the pool
     * during the exposure and its slot is overwritten by later copies. */
    const long pxlsPerFrame = ep->pxlsPerFrame;
    const long rawPxlSize = ep->rawPxlSize;
    double expStart = ep->expStart, expEnd = 0.0;

    long frames = 0;
    bool firstFrame = true;
    long intFrame = fSamples;
    long rawBufIdx = finIdx;
    long *rBufAddr = memBuffers[rawBufIdx];
    bool held = true;
    long pixels = 0;
    long savStat = 0;

    detm::tracef(65, "detCapture(QUILMAR) rdTime = %ld\n", rdTime);
    detm::tracef(65, "detCapture(QUILMAR) trdTime = %ld\n", trdTime);
    detm::tracef(65, "detCapture(QUILMAR) delay = %ld\n", dlyTime);
    detm::tracef(65, "detCapture(QUILMAR) timeout = %ld\n", timeOut);
    detm::tracef(280, "detCapture(QUILMAR) frames = %ld\n", tFrames);
    detm::tracef(68, "detCapture(QUILMAR) got rawBuf addr %p\n", static_cast<void *>(rBufAddr));

    if (detm::panState() == PAN_IDLE)
        detm::setPanState(PAN_EXP_ACTIVE);
    else
        *istat = -1023;

    while (frames < tFrames && detm::panState() == PAN_EXP_ACTIVE) {
        if (frames == 0) {
            semUtilGive(istat, resp2, expTrigGoSem);
            if (detm::failed(istat)) {
                detm::setPanState(PAN_IDLE);
                detm::replyf(resp, "giving TriggerSem. - %s", resp2);
                detm::errorLine(kTag, resp);
                return;
            }
            ep->expStart = expStart = msd();
        }

        long delay = 0;
        if (firstFrame) {
            delay = -frstDelay;
            firstFrame = false;
        } else if (frames == intFrame) {
            delay = dlyTime;
            detm::tracef(75, "detCapture(QUILMAR) after integration frames = %ld\n", frames);
        }
        pixels = pxlsPerFrame;
        dheUtilGetData(istat, resp2, dheId, rBufAddr, &pixels, rawPxlSize, delay, timeOut);

        if (detm::failed(istat)) {
            savStat = *istat;
            detm::reply(resp, resp2);
            detm::errorLine(kTagBlank, resp);
            *istat = 0;
            break;
        }
        if (*istat == DHE_ABORTED || detm::panState() == PAN_ABORTING) {
            detm::replyf(resp, "Aborting Exposure at frame %ld", frames);
            detm::okLine(kOkTag, resp);
            *istat = savStat = DHE_ABORTED;
            detm::setPanState(PAN_ABORTING);
            break;
        }

        ++frames;
        held = false;
        queUtilQueueAdd(istat, resp2, &pan->fullRawBufQ, rawBufIdx);
        semUtilGive(istat, resp2, fullRawBufSem);
        if (detm::failed(istat)) {
            detm::replyf(resp, "putting buffer on full Queue. - %s", resp2);
            detm::errorLine(kTag, resp);
            break;
        }

        if (frames < tFrames) {
            semUtilTake(istat, resp2, emptyBufferSem);
            queUtilQueueRemove(istat, resp2, &pan->emptyBufferQ, &rawBufIdx);
            if (detm::failed(istat)) {
                detm::replyf(resp, "getting new buffer.  - %s", resp2);
                detm::errorLine(kTag, resp);
                break;
            }
            held = true;
            // A cycle of no frames never reaches its integration frame.
            if (frmsPCycl > 0 && frames % frmsPCycl == 0) intFrame += frmsPCycl;
            rBufAddr = memBuffers[rawBufIdx];
        }
    }

    expEnd = stampExpEnd(ep);
    detm::tracef(180, "detCapture(QUILMAR): out of loop frames=%ld\n", frames);
    detm::tracef(80, "detCapture(QUILMAR): OOL istat=%ld\n", *istat);

    if (detm::panState() == PAN_ABORTING || *istat == DHE_ABORTED) {
        if (held) giveBack(istat, resp2, rawBufIdx);
        detm::prefix(resp, "detCapture(dirirAVE): Aborting Exposure.");
        detm::tracef(60, "detCapture(QUILMAR): panState=%ld\n", static_cast<long>(detm::panState()));
        savStat = DHE_ABORTED;
    } else if (*istat == -1023) {
        detm::reply(resp, "startExp Failed the PAN is not Idle.");
        detm::errorLine(kTag, resp);
        savStat = -1023;
    } else if (detm::failed(istat)) {
        detm::tracef(60, "detCapture(QUILMAR): in bad istat panState=%ld\n",
                     static_cast<long>(detm::panState()));
        savStat = *istat;
    } else if (savStat == DHE_TIMEOUT) {
        detm::replyf(resp, "data capture timed out. - %s", resp2);
        detm::errorLine(kTag, resp);
        *istat = 0;
        giveBack(istat, resp2, rawBufIdx);
        *istat = 0;
        detm::setPanState(PAN_IDLE);
    } else if (savStat < 0) {
        // A failed read leaves the buffer it was reading into with the loop
        // alone: give it back as after a time-out.
        *istat = 0;
        giveBack(istat, resp2, rawBufIdx);
        *istat = 0;
        detm::tracef(60, "detCapture(QUILMAR): bad savstat panState=%ld\n",
                     static_cast<long>(detm::panState()));
        detm::setPanState(PAN_IDLE);
    } else {
        // A buffer still held here was never filled: the first one of an
        // exposure of no frames, or the one taken for the next frame when
        // another state than ABORTING cut the capture short. It goes back.
        if (held) {
            giveBack(istat, resp2, rawBufIdx);
            *istat = 0;
        }
        detm::prefix(resp, "detCapture(QUILMAR): Success. \\\\ got all Data.");
        *istat = 0;
        detm::tracef(60, "detCapture(QUILMAR): in Success panState=%ld\n",
                     static_cast<long>(detm::panState()));
        detm::setPanState(PAN_EXP_COMPLETE);
        savStat = 0;
    }

    /* The stamps as taken, whatever the slot holds by now. */
    setAttribute(istat, resp2, "expStrtTime", &expStart);
    setAttribute(istat, resp2, "expEndTime", &expEnd);
    queUtilQueueAdd(istat, resp2, &pan->fullRawBufQ, BADBUFINDEX);
    semUtilGive(istat, resp2, fullRawBufSem);
    if (detm::failed(istat)) {
        detm::replyf(resp, "Post-loop housekeeping. - %s", resp2);
        detm::errorLine(kTag, resp);
        return;
    }
    *istat = savStat;
}
