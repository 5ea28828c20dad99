// SPDX-License-Identifier: BSD-3-Clause
/* detProcess.cpp - the processing loop: combines an exposure's raw frames
 * into one finished image (STARE) or passes every frame on as a finished
 * buffer of its own (SEP), and closes the finished stream with the
 * End-Of-Data index. */
#include <stdint.h>
#include <string.h>

#include "detCmnds.h"

namespace {
constexpr char kTag[] = "detProcess(QUILMAR): Failed. \\\\";
constexpr char kSepTag[] = "detProcess(QUILMAR): SEP mode Failed. \\\\";
constexpr char kBadIdxTag[] = "detProcess(QUILMAR) Failed. \\\\";

typedef void (*pixelOp)(long *, char *, void *, int, void *, int, long);

/* How the exposure's frames are handled. Modes other than STARE and SEP,
 * and STARE with finished pixels other than 32-bit, are refused: the raw
 * stream is drained and every buffer given back. */
enum class Mode { Stare, Sep, Refused };

/* Multiple test of the co-add rules; a divisor of 0 or below has no
 * multiples, so such a slot adds every frame and ends no co-add. */
inline bool multipleOf(long n, long m) { return m > 0 && n % m == 0; }

void add(long *istat, char *resp2, queue *q, int sem, long idx) {
    queUtilQueueAdd(istat, resp2, q, idx);
    semUtilGive(istat, resp2, sem);
}

/* A buffer handed on as finished is the host's again: its flag says so
 * before the index is on the queue. The End-Of-Data index has no slot. */
void giveFinished(long *istat, char *resp2, long idx) {
    if (idx != BADBUFINDEX) detm::setSlotFlag(idx, detm::kSlotInUse);
    add(istat, resp2, &_panMemP->fullFinBufQ, fullFinBufSem, idx);
}

/* Kernel that combines the next raw frame into the finished image. */
pixelOp stareKernel(const expParams_t &ep, long frmCnt, long fsCnt) {
    if (ep.fSamples > 1) {
        if (frmCnt == 1) return mDmS;
        if (fsCnt < ep.fSamples) return dmS;
        return spD;
    }
    if (ep.coAdds == 1 || frmCnt == 1) return smD;
    if (!multipleOf(frmCnt, ep.frmsPerRdOut)) return spD;
    return dmS;
}

void reportCoadd(char *resp, long caCnt) {
    detm::replyf(resp, "detProcess(QUILMAR): Coadd %d is Done.", static_cast<int>(caCnt));
    char stamp[PTIME_SIZE];
    memset(stamp, 0, sizeof stamp);
    char text[RESP_SIZE];
    memset(text, 0, sizeof text);
    detm::textf(text, sizeof text, "%s @ %s\n", resp, pTime(stamp));
    zoltReport(0, text);
}

bool aborting() { return detm::panState() == PAN_ABORTING; }

/* What one call carries from step to step. */
struct Run {
    long *istat;
    char *resp;
    long firstIdx;
    char resp2[RESP2_SIZE];
    bool haveFin;           /* the first buffer is the call's to finish or give back */
    Mode mode;
    expParams_t ep;         /* the first slot as the call found it */
    expParams_t defParams;  /* SEP: the record that every frame's slot gets */
    long *finBuf;
    int rps, fps;
    long badFrames;
    uint64_t seen;          /* indices this call has taken up */
    long frmCnt, fsCnt, caCnt;
};

/* How the exposure's frames are to be handled, with the refusal reported. */
Mode chooseMode(Run &r) {
    const expParams_t &ep = r.ep;
    const long bytes = detm::pixelBytes(ep.rawPxlSize, ep.finPxlSize);
    if (!detm::fitsBuffers(ep.pxlsPerFrame, bytes)) {
        detm::replyf(r.resp, "frame of %ld pixels of %ld bytes does not fit the buffers of %ld bytes",
                     ep.pxlsPerFrame, bytes, _panMemP->buffSize);
    } else if (ep.procMode == PROC_SEP) {
        return Mode::Sep;
    } else if (ep.procMode != PROC_STARE) {
        detm::replyf(r.resp, "process mode %ld is not supported", ep.procMode);
    } else if (ep.finPxlSize != 4) {
        detm::replyf(r.resp, "STARE processing needs 4-byte finished pixels, not %ld", ep.finPxlSize);
    } else {
        return Mode::Stare;
    }
    detm::errorLine(kTag, r.resp);
    return Mode::Refused;
}

/* Takes the first buffer up: checks its index, copies its slot, chooses the
 * mode and widens the first frame; in SEP mode the first frame is handed on
 * at once. False when the call ends here. */
bool takeUpFirst(Run &r) {
    if (r.firstIdx < 0 || r.firstIdx >= MAX_BUFFERS) {
        detm::fail(r.istat, -1, r.resp, kBadIdxTag, "bad first Buffer index %ld", r.firstIdx);
        return false;
    }
    if (!detm::namesBuffer(r.firstIdx)) {
        detm::fail(r.istat, -1, r.resp, kTag, "first buffer %ld names no host buffer.", r.firstIdx);
        return false;
    }
    detm::setSlotFlag(r.firstIdx, detm::kSlotProcessing);
    detm::copySlot(r.ep, _panMemP->expParams[r.firstIdx]);
    r.ep.empty = detm::kSlotInUse;
    r.finBuf = memBuffers[r.firstIdx];
    r.rps = static_cast<int>(r.ep.rawPxlSize);
    r.fps = static_cast<int>(r.ep.finPxlSize);
    detm::tracef(0, "detProcess(QUILMAR) start processing expId= %f\n", r.ep.expID);

    r.mode = chooseMode(r);
    if (r.mode == Mode::Sep) {
        detm::tracef(0, "detProcess(QUILMAR) first putting buffer %d on fullFinBufQ\n",
                     static_cast<int>(r.firstIdx));
        r.defParams = r.ep;
        imgMov(r.istat, r.resp2, r.finBuf, r.rps, r.finBuf, r.fps, r.ep.pxlsPerFrame);
        // Frames dropped during an abort go back to the pool.
        if (aborting())
            detm::giveToPool(r.istat, r.resp2, r.firstIdx);
        else
            giveFinished(r.istat, r.resp2, r.firstIdx);
        r.haveFin = false;
        if (detm::failed(r.istat)) {
            detm::replyf(r.resp, "putting full buffer on queue - %s", r.resp2);
            detm::errorLine(kSepTag, r.resp);
            return false;
        }
    } else if (r.mode == Mode::Stare) {
        detm::tracef(0, "(QUILMAR) processing in STARE mode rPS=%ld\n", r.ep.rawPxlSize);
        imgMov(r.istat, r.resp2, r.finBuf, r.rps, r.finBuf, r.fps, r.ep.pxlsPerFrame);
    }
    r.seen = uint64_t{1} << r.firstIdx;
    return true;
}

/* The next raw index into *idx; false at the End-Of-Data index or when the
 * take fails (reported). */
bool nextRawIndex(Run &r, long *idx) {
    semUtilTake(r.istat, r.resp2, fullRawBufSem);
    queUtilQueueRemove(r.istat, r.resp2, &_panMemP->fullRawBufQ, idx);
    if (detm::failed(r.istat)) {
        detm::replyf(r.resp, "getting full raw buffer. - %s", r.resp2);
        detm::errorLine(kTag, r.resp);
        return false;
    }
    detm::tracef(65, "detProcess(QUILMAR) got buffer %d \n", static_cast<int>(*idx));
    if (*idx == BADBUFINDEX) {
        detm::trace(0, "detProcess(QUILMAR): Got a End Of Data index -1\n");
        return false;
    }
    return true;
}

/* Takes raw index idx up as a frame; false, reported and counted, when it
 * is none: an index that names no buffer, the STARE image's own, or a frame
 * already taken up and not filled again by the capture loop since (using it
 * would put the buffer in two places). */
bool takeUpFrame(Run &r, long idx) {
    if (!detm::namesBuffer(idx)) {
        detm::replyf(r.resp, "raw buffer index %ld names no host buffer: skipped.", idx);
        detm::errorLine(kTag, r.resp);
        ++r.badFrames;
        return false;
    }
    const uint64_t bit = uint64_t{1} << idx;
    const bool holdsImage = idx == r.firstIdx && r.mode != Mode::Sep;
    if (holdsImage ||
        ((r.seen & bit) != 0 && !detm::claimSlot(idx, detm::kSlotRawFrame, detm::kSlotProcessing))) {
        detm::replyf(r.resp, "raw buffer index %ld repeated: skipped.", idx);
        detm::errorLine(kTag, r.resp);
        ++r.badFrames;
        return false;
    }
    if ((r.seen & bit) == 0) detm::setSlotFlag(idx, detm::kSlotProcessing);
    r.seen |= bit;
    return true;
}

/* SEP: the frame becomes a finished buffer of its own (back to the pool
 * during an abort). False when its queueing failed (reported). */
bool passOn(Run &r, long idx) {
    long *rawBuf = memBuffers[idx];
    detm::tracef(68, "detProcess(QUILMAR) putting %d on fullFinBufQ\n", static_cast<int>(idx));
    detm::copyParams(idx, r.defParams, detm::kSlotProcessing);
    imgMov(r.istat, r.resp2, rawBuf, r.rps, rawBuf, r.fps, r.ep.pxlsPerFrame);
    if (aborting())
        detm::giveToPool(r.istat, r.resp2, idx);
    else
        giveFinished(r.istat, r.resp2, idx);
    if (detm::failed(r.istat)) {
        detm::replyf(r.resp, "putting full buffer %ld on queue. - %s", idx, r.resp2);
        detm::errorLine(kSepTag, r.resp);
        return false;
    }
    return true;
}

/* STARE: the frame is combined into the finished image (not in a refused
 * mode) and its buffer goes back to the pool. False when the give failed
 * (reported). */
bool combine(Run &r, long idx) {
    if (r.mode == Mode::Stare) {
        detm::tracef(88, "detProcess(QUILMAR) calling prcMthd bufAddr=%p \n",
                     static_cast<void *>(r.finBuf));
        pixelOp op = stareKernel(r.ep, r.frmCnt, r.fsCnt);
        op(r.istat, r.resp2, memBuffers[idx], r.rps, r.finBuf, r.fps, r.ep.pxlsPerFrame);
    }
    detm::tracef(65, "detProcess(QUILMAR) putting buffer %d on emptyBufferQ \n", static_cast<int>(idx));
    detm::giveToPool(r.istat, r.resp2, idx);
    if (detm::failed(r.istat)) {
        detm::replyf(r.resp, "adding empty Buffer to queue. - %s", r.resp2);
        detm::errorLine(kTag, r.resp);
        return false;
    }
    return true;
}

/* Counts a frame done and reports a co-add that it ends. */
void countFrame(Run &r) {
    const expParams_t &ep = r.ep;
    ++r.frmCnt;
    ++r.fsCnt;
    detm::tracef(88, "detProcess(QUILMAR) ending loop Frame count %ld\n", r.frmCnt);
    if (ep.fSamples > 1) {
        if (r.fsCnt == 2 * ep.fSamples) {
            detm::tracef(65, "detProcess(QUILMAR) Frame %d at end of coadd\n", static_cast<int>(r.frmCnt));
            if (ep.coAdds > 1 && r.caCnt != ep.coAdds) reportCoadd(r.resp, r.caCnt);
            ++r.caCnt;
            r.fsCnt = 0;
        }
    } else if (ep.coAdds > 1 && multipleOf(r.frmCnt, ep.frmsPerRdOut)) {
        detm::tracef(65, "detProcess(QUILMAR) NoFS Frame %d at end of coadd\n", static_cast<int>(r.frmCnt));
        if (r.caCnt != ep.coAdds) reportCoadd(r.resp, r.caCnt);
        ++r.caCnt;
        r.fsCnt = 0;
    }
}

/* Drains the raw stream to its End-Of-Data index on every path, an abort at
 * entry and a refused mode included, so that no frame is left behind for
 * the next exposure. False when the call ends at once (a failed SEP hand-on). */
bool drainRawStream(Run &r) {
    detm::tracef(65, "detProcess(QUILMAR) Entering processing loop mthd=%p \n",
                 reinterpret_cast<void *>(r.mode == Mode::Sep ? imgMov : dmS));
    long idx = 0;
    while (nextRawIndex(r, &idx)) {
        if (!takeUpFrame(r, idx)) continue;
        if (r.mode == Mode::Sep) {
            if (!passOn(r, idx)) return false;
        } else {
            if (!combine(r, idx)) break;
            if (r.mode == Mode::Refused) continue;
        }
        countFrame(r);
    }
    return true;
}

/* The STARE image onto the finished stream; one that is not queued (abort,
 * failure, refused mode) goes back to the pool rather than being lost. */
void finishImage(Run &r, long kept) {
    if (kept >= 0 && r.mode == Mode::Stare && !aborting()) {
        detm::tracef(0, "detProcess(QUILMAR), put processed buffer on queue expId= %f\n", r.ep.expID);
        giveFinished(r.istat, r.resp2, r.firstIdx);
        if (detm::failed(r.istat)) {
            detm::replyf(r.resp, "putting finished buffer %ld on queue. - %s", r.firstIdx, r.resp2);
            detm::errorLine(kTag, r.resp);
            *r.istat = 0;
        }
    } else {
        detm::giveToPool(r.istat, r.resp2, r.firstIdx);
        if (detm::failed(r.istat)) {
            detm::replyf(r.resp, "adding empty Buffer to queue. - %s", r.resp2);
            detm::errorLine(kTag, r.resp);
            *r.istat = 0;
        }
    }
}

/* Closes the finished stream and sets the call's status and reply. */
void closeFinishedStream(Run &r, long kept) {
    detm::trace(66, "detProcess(QUILMAR) putting BADBUFINDEX on fullFinBufQ\n");
    giveFinished(r.istat, r.resp2, BADBUFINDEX);
    if (detm::failed(r.istat)) {
        detm::replyf(r.resp, "giving EndOfData INDEX. - %s", r.resp2);
        detm::errorLine(kTag, r.resp);
        return;
    }
    if (r.mode == Mode::Refused) {
        // The refusal's reply stands unless a later step failed.
        *r.istat = kept < 0 ? kept : -1;
        return;
    }
    *r.istat = kept;
    if (detm::failed(r.istat)) {
        detm::reply(r.resp, "Error in image processing.");
        detm::errorLine(kTag, r.resp);
    } else {
        detm::prefix(r.resp, "detProcess(QUILMAR):  Image processed");
    }
}
}  // namespace

void detProcess(long *istat, char *resp, long firstIdx) {
    detm::tracef(80, "detProcess(QUILMAR) Entering buffer Index %d\n", static_cast<int>(firstIdx));
    if (detm::failed(istat)) return;
    detm::empty(resp);
    Run r{};
    r.istat = istat;
    r.resp = resp;
    r.firstIdx = firstIdx;
    r.haveFin = firstIdx != BADBUFINDEX;
    r.mode = Mode::Stare;
    r.frmCnt = r.fsCnt = r.caCnt = 1;

    if (firstIdx == BADBUFINDEX || aborting())
        detm::trace(0, "detProcess(generic_CCD): Got a End Of Data index First\n");
    if (r.haveFin && (!takeUpFirst(r) || !drainRawStream(r))) return;

    detm::tracef(66, "detProcess(QUILMAR) out of loop istat=%ld \n", *istat);
    const long kept = *istat < 0 || r.badFrames == 0 ? *istat : -1;
    *istat = 0;
    if (r.haveFin) finishImage(r, kept);
    closeFinishedStream(r, kept);
}
