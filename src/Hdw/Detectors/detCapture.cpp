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

/* The timing of one exposure in milliseconds, computed once per call. */
struct Timing {
    long rdTime, intTime, trdTime, dlyTime, frstDelay, timeOut, frmsPCycl;
};

/* Fills the timing from the slot; false when the integration time is no
 * number or a product or difference leaves the range of a long, so that no
 * value of the slot makes the arithmetic undefined. */
bool timing(const expParams_t &ep, Timing &t) {
    t.rdTime = ep.rdOutTime != 0 ? ep.rdOutTime : DET_DEFAULT_READ_MS;
    /* Whole seconds first, then milliseconds. */
    const double sec = static_cast<double>(ep.intTimeSec);
    if (!detm::fitsLong(sec)) return false;
    bool over = __builtin_mul_overflow(detm::toLong(sec), static_cast<long>(DET_INTTIME_STEP_MS), &t.intTime);
    over |= __builtin_mul_overflow(ep.fSamples, t.rdTime, &t.trdTime);
    long spare = 0;
    over |= __builtin_sub_overflow(t.intTime, t.trdTime, &spare);
    t.dlyTime = spare >= DET_CONTROLLER_MS ? spare - DET_CONTROLLER_MS : 0;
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

/* What one call carries from step to step. */
struct Capture {
    long *istat;
    char *resp;
    char resp2[RESP2_SIZE];
    expParams_t *ep;
    Timing t;
    long tFrames, fSamples, pxlsPerFrame, rawPxlSize;
    double expStart, expEnd;
    long frames;
    bool firstFrame;
    long intFrame;
    long rawBufIdx;   /* the buffer being read into */
    bool held;        /* rawBufIdx is taken and not yet handed on */
    long savStat;
};

/* The checks before the exposure begins: the first buffer, the timing and
 * the frame's size. False when the call is refused (reported). */
bool checkStart(Capture &c, long finIdx) {
    if (finIdx < 0 || finIdx >= MAX_BUFFERS) {
        detm::fail(c.istat, -1202, c.resp, kTagBlank, "Bad first buffer index.");
        return false;
    }
    if (!detm::namesBuffer(finIdx)) {
        detm::fail(c.istat, -1202, c.resp, kTagBlank, "First buffer %ld names no host buffer.", finIdx);
        return false;
    }
    const expParams_t *ep = &_panMemP->expParams[finIdx];
    if (!timing(*ep, c.t)) {
        detm::replyf(c.resp,
                     "exposure timing out of range: intTime %g, fSamples %ld, rdOutTime %ld, "
                     "frmsPerRdOut %ld, sweeps %ld, sweeptime %ld.",
                     static_cast<double>(ep->intTimeSec), ep->fSamples, ep->rdOutTime,
                     ep->frmsPerRdOut, ep->extVars[0], ep->extVars[1]);
        refuseStart(c.istat, c.resp, finIdx, -1202, detm::panState());
        return false;
    }
    // The host's buffers hold the frame as read and as widened in place.
    const long bytes = detm::pixelBytes(ep->rawPxlSize, ep->finPxlSize);
    if (!detm::fitsBuffers(ep->pxlsPerFrame, bytes)) {
        detm::replyf(c.resp, "frame of %ld pixels of %ld bytes does not fit the buffers of %ld bytes.",
                     ep->pxlsPerFrame, bytes, _panMemP->buffSize);
        refuseStart(c.istat, c.resp, finIdx, -1202, detm::panState());
        return false;
    }
    return true;
}

/* Claims the exposure in one step, so that of two calls at once only one
 * starts; a call that finds the node busy leaves it alone. */
bool claimExposure(Capture &c, long finIdx) {
    ulong state = PAN_IDLE;
    if (__atomic_compare_exchange_n(&_panMemP->panState, &state, static_cast<ulong>(PAN_EXP_ACTIVE),
                                    false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return true;
    detm::reply(c.resp, "startExp Failed the PAN is not Idle.");
    refuseStart(c.istat, c.resp, finIdx, -1023, state);
    return false;
}

enum class Step { Next, End, Return };

/* Reads the next frame into the held buffer, triggering the exposure before
 * the first. End when the read failed or found an abort; Return when the
 * trigger failed (reported, the node idle again). */
Step readFrame(Capture &c) {
    if (c.frames == 0) {
        semUtilGive(c.istat, c.resp2, expTrigGoSem);
        if (detm::failed(c.istat)) {
            detm::setPanState(PAN_IDLE);
            detm::replyf(c.resp, "giving TriggerSem. - %s", c.resp2);
            detm::errorLine(kTag, c.resp);
            return Step::Return;
        }
        c.ep->expStart = c.expStart = msd();
    }
    long delay = 0;
    if (c.firstFrame) {
        delay = -c.t.frstDelay;
        c.firstFrame = false;
    } else if (c.frames == c.intFrame) {
        delay = c.t.dlyTime;
        detm::tracef(75, "detCapture(QUILMAR) after integration frames = %ld\n", c.frames);
    }
    long pixels = c.pxlsPerFrame;
    dheUtilGetData(c.istat, c.resp2, dheId, memBuffers[c.rawBufIdx], &pixels, c.rawPxlSize, delay,
                   c.t.timeOut);
    if (detm::failed(c.istat)) {
        c.savStat = *c.istat;
        detm::reply(c.resp, c.resp2);
        detm::errorLine(kTagBlank, c.resp);
        *c.istat = 0;
        return Step::End;
    }
    if (*c.istat == DHE_ABORTED || detm::panState() == PAN_ABORTING) {
        detm::replyf(c.resp, "Aborting Exposure at frame %ld", c.frames);
        detm::okLine(kOkTag, c.resp);
        *c.istat = c.savStat = DHE_ABORTED;
        detm::setPanState(PAN_ABORTING);
        return Step::End;
    }
    return Step::Next;
}

/* Hands the frame just read to the processing side. False when the queue
 * add failed (reported). */
bool handOn(Capture &c) {
    ++c.frames;
    c.held = false;
    // Marks the buffer as holding a frame of this loop's, so that the
    // processing loop can tell a repeated index from a refilled buffer.
    detm::setSlotFlag(c.rawBufIdx, detm::kSlotRawFrame);
    queUtilQueueAdd(c.istat, c.resp2, &_panMemP->fullRawBufQ, c.rawBufIdx);
    semUtilGive(c.istat, c.resp2, fullRawBufSem);
    if (!detm::failed(c.istat)) return true;
    detm::replyf(c.resp, "putting buffer on full Queue. - %s", c.resp2);
    detm::errorLine(kTag, c.resp);
    return false;
}

/* Takes the buffer for the next frame from the pool. False when the take
 * failed or gave an index that names no buffer, which goes back where it
 * came from and ends the capture as a failed read would (reported). */
bool takeNextBuffer(Capture &c) {
    semUtilTake(c.istat, c.resp2, emptyBufferSem);
    queUtilQueueRemove(c.istat, c.resp2, &_panMemP->emptyBufferQ, &c.rawBufIdx);
    if (detm::failed(c.istat)) {
        detm::replyf(c.resp, "getting new buffer.  - %s", c.resp2);
        detm::errorLine(kTag, c.resp);
        return false;
    }
    if (!detm::namesBuffer(c.rawBufIdx)) {
        detm::giveToPool(c.istat, c.resp2, c.rawBufIdx);
        c.savStat = -1;
        detm::replyf(c.resp, "new buffer %ld names no host buffer: given back.", c.rawBufIdx);
        detm::errorLine(kTag, c.resp);
        *c.istat = 0;
        return false;
    }
    c.held = true;
    // A cycle of no frames never reaches its integration frame.
    const long perCycle = c.t.frmsPCycl;
    if (perCycle > 0 && c.frames % perCycle == 0 && __builtin_add_overflow(c.intFrame, perCycle, &c.intFrame))
        c.intFrame = LONG_MAX;
    return true;
}

/* The outcome after the loop: the held buffer given back where it was not
 * filled, the state and the status kept for the end. */
void settle(Capture &c) {
    long *istat = c.istat;
    if (detm::panState() == PAN_ABORTING || *istat == DHE_ABORTED) {
        if (c.held) detm::giveToPool(istat, c.resp2, c.rawBufIdx);
        detm::prefix(c.resp, "detCapture(dirirAVE): Aborting Exposure.");
        detm::tracef(60, "detCapture(QUILMAR): panState=%ld\n", static_cast<long>(detm::panState()));
        c.savStat = DHE_ABORTED;
    } else if (detm::failed(istat)) {
        detm::tracef(60, "detCapture(QUILMAR): in bad istat panState=%ld\n",
                     static_cast<long>(detm::panState()));
        c.savStat = *istat;
    } else if (c.savStat == DHE_TIMEOUT) {
        detm::replyf(c.resp, "data capture timed out. - %s", c.resp2);
        detm::errorLine(kTag, c.resp);
        *istat = 0;
        detm::giveToPool(istat, c.resp2, c.rawBufIdx);
        *istat = 0;
        detm::setPanState(PAN_IDLE);
    } else if (c.savStat < 0) {
        // A failed read leaves the buffer it was reading into with the loop
        // alone: give it back as after a time-out.
        *istat = 0;
        if (c.held) detm::giveToPool(istat, c.resp2, c.rawBufIdx);
        *istat = 0;
        detm::tracef(60, "detCapture(QUILMAR): bad savstat panState=%ld\n",
                     static_cast<long>(detm::panState()));
        detm::setPanState(PAN_IDLE);
    } else {
        // A buffer still held here was never filled: the first one of an
        // exposure of no frames, or the one taken for the next frame when
        // another state than ABORTING cut the capture short. It goes back.
        if (c.held) {
            detm::giveToPool(istat, c.resp2, c.rawBufIdx);
            *istat = 0;
        }
        detm::prefix(c.resp, "detCapture(QUILMAR): Success. \\\\ got all Data.");
        *istat = 0;
        detm::tracef(60, "detCapture(QUILMAR): in Success panState=%ld\n",
                     static_cast<long>(detm::panState()));
        detm::setPanState(PAN_EXP_COMPLETE);
        c.savStat = 0;
    }
}

/* The stamps as taken, whatever the slot holds by now, and the end of the
 * raw stream; the call's status. */
void closeRawStream(Capture &c) {
    setAttribute(c.istat, c.resp2, "expStrtTime", &c.expStart);
    setAttribute(c.istat, c.resp2, "expEndTime", &c.expEnd);
    queUtilQueueAdd(c.istat, c.resp2, &_panMemP->fullRawBufQ, BADBUFINDEX);
    semUtilGive(c.istat, c.resp2, fullRawBufSem);
    if (detm::failed(c.istat)) {
        detm::replyf(c.resp, "Post-loop housekeeping. - %s", c.resp2);
        detm::errorLine(kTag, c.resp);
        return;
    }
    *c.istat = c.savStat;
}

}  // namespace

void detCapture(long *istat, char *resp, long finIdx) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    Capture c{};
    c.istat = istat;
    c.resp = resp;
    if (!checkStart(c, finIdx)) return;

    c.ep = &_panMemP->expParams[finIdx];
    c.tFrames = c.ep->totFrames;
    c.fSamples = c.ep->fSamples;
    /* Read once: in SEP processing the first buffer goes back to the pool
     * during the exposure and its slot is overwritten by later copies. */
    c.pxlsPerFrame = c.ep->pxlsPerFrame;
    c.rawPxlSize = c.ep->rawPxlSize;
    c.expStart = c.ep->expStart;
    c.firstFrame = true;
    c.intFrame = c.fSamples;
    c.rawBufIdx = finIdx;
    c.held = true;

    detm::tracef(65, "detCapture(QUILMAR) rdTime = %ld\n", c.t.rdTime);
    detm::tracef(65, "detCapture(QUILMAR) trdTime = %ld\n", c.t.trdTime);
    detm::tracef(65, "detCapture(QUILMAR) delay = %ld\n", c.t.dlyTime);
    detm::tracef(65, "detCapture(QUILMAR) timeout = %ld\n", c.t.timeOut);
    detm::tracef(280, "detCapture(QUILMAR) frames = %ld\n", c.tFrames);
    detm::tracef(68, "detCapture(QUILMAR) got rawBuf addr %p\n", static_cast<void *>(memBuffers[finIdx]));
    if (!claimExposure(c, finIdx)) return;

    while (c.frames < c.tFrames && detm::panState() == PAN_EXP_ACTIVE) {
        const Step s = readFrame(c);
        if (s == Step::Return) return;
        if (s == Step::End || !handOn(c)) break;
        if (c.frames < c.tFrames && !takeNextBuffer(c)) break;
    }

    /* After the loop the slot is no longer the capture's alone. */
    c.expEnd = msd();
    detm::storeExpEnd(*c.ep, c.expEnd);
    detm::tracef(180, "detCapture(QUILMAR): out of loop frames=%ld\n", c.frames);
    detm::tracef(80, "detCapture(QUILMAR): OOL istat=%ld\n", *istat);
    settle(c);
    closeRawStream(c);
}
