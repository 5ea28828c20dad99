// SPDX-License-Identifier: BSD-3-Clause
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

/* The timing of one exposure in milliseconds, computed once per call. */
struct Timing {
    long rdTime, intTime, trdTime, dlyTime, frstDelay, timeOut, frmsPCycl;
};

/* Fills the timing from the slot; false when the integration time is no
 * number or a product or difference leaves the range of a long, so that no
 * value of the slot makes the arithmetic undefined. */
bool timing(const expParams_t &ep, Timing &t) {
    t.rdTime = ep.rdOutTime != 0 ? ep.rdOutTime : 750;
    /* Whole seconds first, then milliseconds. */
    const double sec = static_cast<double>(ep.intTimeSec);
    if (!detm::fitsLong(sec)) return false;
    bool over = __builtin_mul_overflow(detm::toLong(sec), 1000L, &t.intTime);
    over |= __builtin_mul_overflow(ep.fSamples, t.rdTime, &t.trdTime);
    long spare = 0;
    over |= __builtin_sub_overflow(t.intTime, t.trdTime, &spare);
    t.dlyTime = spare >= 250 ? spare - 250 : 0;
    long sweeps = 0;
    over |= __builtin_sub_overflow(ep.extVars[0], 1L, &sweeps);
    over |= __builtin_mul_overflow(sweeps, ep.extVars[1], &t.frstDelay);
    over |= t.frstDelay == LONG_MIN; /* the first read's delay is its negation */
    over |= __builtin_mul_overflow(ep.fSamples, ep.frmsPerRdOut, &t.frmsPCycl);
    const double out = static_cast<double>(1.5f * static_cast<float>(t.rdTime) + 500.0f);
    if (over || !detm::fitsLong(out)) return false;
    t.timeOut = detm::toLong(out);
    return true;
}

/* Refuses a call before its exposure begins, with status -1202 or -1023:
 * the buffer that the caller handed in is put on no queue and stays the
 * caller's, as the reply says (it may be the buffer of a running exposure,
 * which a queue add would put in two places). The call's stream is closed
 * with the End-Of-Data index as for an exposure of no frames, unless
 * another exposure may be running (active, paused, locked, aborting or
 * stopping): its stream is the same queue, which the index would cut short.
 * panState is left as it is. */
void refuseStart(long *istat, char *resp, long finIdx, long status, ulong state) {
    *istat = status;
    char reason[RESP_SIZE];
    memcpy(reason, resp, RESP_SIZE);
    reason[RESP_MAXLEN] = '\0';
    detm::replyf(resp, "%s Buffer %ld stays with the caller.", reason, finIdx);
    detm::errorLine(kTag, resp);
    if (state < PAN_EXP_ACTIVE || state > PAN_STOPPING) {
        char resp2[RESP2_SIZE];
        memset(resp2, 0, sizeof resp2);
        long s = 0;
        queUtilQueueAdd(&s, resp2, &_panMemP->fullRawBufQ, BADBUFINDEX);
        semUtilGive(&s, resp2, fullRawBufSem);
        if (s < 0) {
            memcpy(reason, resp, RESP_SIZE);
            reason[RESP_MAXLEN] = '\0';
            detm::replyf(resp, "%s Closing the stream failed. - %s", reason, resp2);
            detm::errorLine(kTag, resp);
        }
    }
}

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

    if (!detm::namesBuffer(finIdx)) {
        detm::fail(istat, -1202, resp, kTagBlank, "First buffer %ld names no host buffer.",
                   finIdx);
        return;
    }

    shMem *pan = _panMemP;
    expParams_t *ep = &pan->expParams[finIdx];
    Timing t;
    if (!timing(*ep, t)) {
        detm::replyf(resp,
                     "exposure timing out of range: intTime %g, fSamples %ld, rdOutTime %ld, "
                     "frmsPerRdOut %ld, sweeps %ld, sweeptime %ld.",
                     static_cast<double>(ep->intTimeSec), ep->fSamples, ep->rdOutTime,
                     ep->frmsPerRdOut, ep->extVars[0], ep->extVars[1]);
        refuseStart(istat, resp, finIdx, -1202, detm::panState());
        return;
    }
    // The host's buffers hold the frame as read and as widened in place.
    const long bytes = detm::pixelBytes(ep->rawPxlSize, ep->finPxlSize);
    if (!detm::fitsBuffers(ep->pxlsPerFrame, bytes)) {
        detm::replyf(resp, "frame of %ld pixels of %ld bytes does not fit the buffers of %ld bytes.",
                     ep->pxlsPerFrame, bytes, pan->buffSize);
        refuseStart(istat, resp, finIdx, -1202, detm::panState());
        return;
    }
    const long tFrames = ep->totFrames;
    const long fSamples = ep->fSamples;
    const long rdTime = t.rdTime, trdTime = t.trdTime, dlyTime = t.dlyTime;
    const long frstDelay = t.frstDelay, timeOut = t.timeOut, frmsPCycl = t.frmsPCycl;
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

    // The exposure is claimed in one step, so that of two calls at once
    // only one starts; a call that finds the node busy leaves it alone.
    ulong state = PAN_IDLE;
    if (!__atomic_compare_exchange_n(&pan->panState, &state, static_cast<ulong>(PAN_EXP_ACTIVE),
                                     false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        detm::reply(resp, "startExp Failed the PAN is not Idle.");
        refuseStart(istat, resp, finIdx, -1023, state);
        return;
    }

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
        // Marks the buffer as holding a frame of this loop's, so that the
        // processing loop can tell a repeated index from a refilled buffer.
        detm::setSlotFlag(rawBufIdx, detm::kSlotRawFrame);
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
            // An index that names no buffer goes back where it came from and
            // ends the capture as a failed read would.
            if (!detm::namesBuffer(rawBufIdx)) {
                giveBack(istat, resp2, rawBufIdx);
                savStat = -1;
                detm::replyf(resp, "new buffer %ld names no host buffer: given back.",
                             rawBufIdx);
                detm::errorLine(kTag, resp);
                *istat = 0;
                break;
            }
            held = true;
            // A cycle of no frames never reaches its integration frame.
            if (frmsPCycl > 0 && frames % frmsPCycl == 0 &&
                __builtin_add_overflow(intFrame, frmsPCycl, &intFrame))
                intFrame = LONG_MAX;
            rBufAddr = memBuffers[rawBufIdx];
        }
    }

    /* After the loop the slot is no longer the capture's alone. */
    expEnd = msd();
    detm::storeExpEnd(*ep, expEnd);
    detm::tracef(180, "detCapture(QUILMAR): out of loop frames=%ld\n", frames);
    detm::tracef(80, "detCapture(QUILMAR): OOL istat=%ld\n", *istat);

    if (detm::panState() == PAN_ABORTING || *istat == DHE_ABORTED) {
        if (held) giveBack(istat, resp2, rawBufIdx);
        detm::prefix(resp, "detCapture(dirirAVE): Aborting Exposure.");
        detm::tracef(60, "detCapture(QUILMAR): panState=%ld\n", static_cast<long>(detm::panState()));
        savStat = DHE_ABORTED;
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
        if (held) giveBack(istat, resp2, rawBufIdx);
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
