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

void giveEmpty(long *istat, char *resp2, long idx) {
    add(istat, resp2, &_panMemP->emptyBufferQ, emptyBufferSem, idx);
}

void giveFinished(long *istat, char *resp2, long idx) {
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
}  // namespace

void detProcess(long *istat, char *resp, long firstIdx) {
    detm::tracef(80, "detProcess(QUILMAR) Entering buffer Index %d\n", static_cast<int>(firstIdx));
    if (detm::failed(istat)) return;
    detm::empty(resp);
    char resp2[RESP2_SIZE];
    memset(resp2, 0, sizeof resp2);

    shMem *pan = _panMemP;
    const bool abortAtEntry = aborting();
    bool haveFin = firstIdx != BADBUFINDEX;
    Mode mode = Mode::Stare;
    expParams_t ep;
    memset(&ep, 0, sizeof ep);
    expParams_t defParams;
    memset(&defParams, 0, sizeof defParams);
    long *finBuf = nullptr;
    long badFrames = 0;

    if (firstIdx == BADBUFINDEX || abortAtEntry)
        detm::trace(0, "detProcess(generic_CCD): Got a End Of Data index First\n");

    if (haveFin) {
        if (firstIdx < 0 || firstIdx >= MAX_BUFFERS) {
            detm::fail(istat, -1, resp, kBadIdxTag, "bad first Buffer index %ld", firstIdx);
            return;
        }
        if (!detm::namesBuffer(firstIdx)) {
            detm::fail(istat, -1, resp, kTag, "first buffer %ld names no host buffer.", firstIdx);
            return;
        }
        detm::setSlotFlag(firstIdx, detm::kSlotInUse);
        detm::copySlot(ep, pan->expParams[firstIdx]);
        ep.empty = detm::kSlotInUse;
        finBuf = memBuffers[firstIdx];
        const int rps = static_cast<int>(ep.rawPxlSize);
        const int fps = static_cast<int>(ep.finPxlSize);
        detm::tracef(0, "detProcess(QUILMAR) start processing expId= %f\n", ep.expID);

        const long bytes = detm::pixelBytes(ep.rawPxlSize, ep.finPxlSize);
        if (!detm::fitsBuffers(ep.pxlsPerFrame, bytes)) {
            mode = Mode::Refused;
            detm::replyf(resp, "frame of %ld pixels of %ld bytes does not fit the buffers of %ld bytes",
                         ep.pxlsPerFrame, bytes, pan->buffSize);
            detm::errorLine(kTag, resp);
        } else if (ep.procMode == PROC_SEP) {
            mode = Mode::Sep;
            detm::tracef(0, "detProcess(QUILMAR) first putting buffer %d on fullFinBufQ\n",
                         static_cast<int>(firstIdx));
            defParams = ep;
            imgMov(istat, resp2, finBuf, rps, finBuf, fps, ep.pxlsPerFrame);
            // Frames dropped during an abort go back to the pool.
            if (aborting())
                giveEmpty(istat, resp2, firstIdx);
            else
                giveFinished(istat, resp2, firstIdx);
            haveFin = false;
            if (detm::failed(istat)) {
                detm::replyf(resp, "putting full buffer on queue - %s", resp2);
                detm::errorLine(kSepTag, resp);
                return;
            }
        } else if (ep.procMode != PROC_STARE) {
            mode = Mode::Refused;
            detm::replyf(resp, "process mode %ld is not supported", ep.procMode);
            detm::errorLine(kTag, resp);
        } else if (ep.finPxlSize != 4) {
            mode = Mode::Refused;
            detm::replyf(resp, "STARE processing needs 4-byte finished pixels, not %ld",
                         ep.finPxlSize);
            detm::errorLine(kTag, resp);
        } else {
            detm::tracef(0, "(QUILMAR) processing in STARE mode rPS=%ld\n", ep.rawPxlSize);
            imgMov(istat, resp2, finBuf, rps, finBuf, fps, ep.pxlsPerFrame);
        }

        // Indices this call has taken up: a repeat is a frame only when the
        // capture loop has taken the buffer from the pool again since.
        uint64_t seen = uint64_t{1} << firstIdx;

        long frmCnt = 1, fsCnt = 1, caCnt = 1;
        detm::tracef(65, "detProcess(QUILMAR) Entering processing loop mthd=%p \n",
                     reinterpret_cast<void *>(mode == Mode::Sep ? imgMov : dmS));

        // The raw stream is drained to its End-Of-Data index on every path,
        // an abort at entry and a refused mode included, so that no frame is
        // left behind for the next exposure; during an abort the frames go
        // back to the pool.
        while (true) {
            long idx = 0;
            semUtilTake(istat, resp2, fullRawBufSem);
            queUtilQueueRemove(istat, resp2, &pan->fullRawBufQ, &idx);
            if (detm::failed(istat)) {
                detm::replyf(resp, "getting full raw buffer. - %s", resp2);
                detm::errorLine(kTag, resp);
                break;
            }
            detm::tracef(65, "detProcess(QUILMAR) got buffer %d \n", static_cast<int>(idx));
            if (idx == BADBUFINDEX) {
                detm::trace(0, "detProcess(QUILMAR): Got a End Of Data index -1\n");
                break;
            }
            // An index that names no buffer is no frame: reported and
            // passed over, the stream drained on, and the exposure failed.
            if (!detm::namesBuffer(idx)) {
                detm::replyf(resp, "raw buffer index %ld names no host buffer: skipped.", idx);
                detm::errorLine(kTag, resp);
                ++badFrames;
                continue;
            }
            // A repeated index (the STARE image's own, or a frame already
            // handed on and not filled again) is no new frame: using it
            // would put the buffer in two places. Reported and passed over.
            const uint64_t bit = uint64_t{1} << idx;
            const bool holdsImage = idx == firstIdx && mode != Mode::Sep;
            if (holdsImage ||
                ((seen & bit) != 0 && !detm::claimSlot(idx, detm::kSlotRawFrame, detm::kSlotInUse))) {
                detm::replyf(resp, "raw buffer index %ld repeated: skipped.", idx);
                detm::errorLine(kTag, resp);
                ++badFrames;
                continue;
            }
            if ((seen & bit) == 0) detm::setSlotFlag(idx, detm::kSlotInUse);
            seen |= bit;
            long *rawBuf = memBuffers[idx];
            if (mode == Mode::Sep) {
                detm::tracef(68, "detProcess(QUILMAR) putting %d on fullFinBufQ\n",
                             static_cast<int>(idx));
                detm::copyParams(idx, defParams, detm::kSlotInUse);
                imgMov(istat, resp2, rawBuf, rps, rawBuf, fps, ep.pxlsPerFrame);
                if (aborting())
                    giveEmpty(istat, resp2, idx);
                else
                    giveFinished(istat, resp2, idx);
                if (detm::failed(istat)) {
                    detm::replyf(resp, "putting full buffer %ld on queue. - %s", idx, resp2);
                    detm::errorLine(kSepTag, resp);
                    return;
                }
            } else {
                if (mode == Mode::Stare) {
                    detm::tracef(88, "detProcess(QUILMAR) calling prcMthd bufAddr=%p \n",
                                 static_cast<void *>(finBuf));
                    pixelOp op = stareKernel(ep, frmCnt, fsCnt);
                    op(istat, resp2, rawBuf, rps, finBuf, fps, ep.pxlsPerFrame);
                }
                detm::tracef(65, "detProcess(QUILMAR) putting buffer %d on emptyBufferQ \n",
                             static_cast<int>(idx));
                giveEmpty(istat, resp2, idx);
                if (detm::failed(istat)) {
                    detm::replyf(resp, "adding empty Buffer to queue. - %s", resp2);
                    detm::errorLine(kTag, resp);
                    break;
                }
                if (mode == Mode::Refused) continue;
            }

            ++frmCnt;
            ++fsCnt;
            detm::tracef(88, "detProcess(QUILMAR) ending loop Frame count %ld\n", frmCnt);
            if (ep.fSamples > 1) {
                if (fsCnt == 2 * ep.fSamples) {
                    detm::tracef(65, "detProcess(QUILMAR) Frame %d at end of coadd\n",
                                 static_cast<int>(frmCnt));
                    if (ep.coAdds > 1 && caCnt != ep.coAdds) reportCoadd(resp, caCnt);
                    ++caCnt;
                    fsCnt = 0;
                }
            } else if (ep.coAdds > 1 && multipleOf(frmCnt, ep.frmsPerRdOut)) {
                detm::tracef(65, "detProcess(QUILMAR) NoFS Frame %d at end of coadd\n",
                             static_cast<int>(frmCnt));
                if (caCnt != ep.coAdds) reportCoadd(resp, caCnt);
                ++caCnt;
                fsCnt = 0;
            }
        }
    }

    detm::tracef(66, "detProcess(QUILMAR) out of loop istat=%ld \n", *istat);
    const long kept = *istat < 0 || badFrames == 0 ? *istat : -1;
    *istat = 0;

    if (haveFin) {
        if (kept >= 0 && mode == Mode::Stare && !aborting()) {
            detm::tracef(0, "detProcess(QUILMAR), put processed buffer on queue expId= %f\n",
                         ep.expID);
            giveFinished(istat, resp2, firstIdx);
            if (detm::failed(istat)) {
                detm::replyf(resp, "putting finished buffer %ld on queue. - %s", firstIdx,
                             resp2);
                detm::errorLine(kTag, resp);
                *istat = 0;
            }
        } else {
            // A finished image that is not queued (abort, failure, refused
            // mode) goes back to the pool rather than being lost.
            giveEmpty(istat, resp2, firstIdx);
            if (detm::failed(istat)) {
                detm::replyf(resp, "adding empty Buffer to queue. - %s", resp2);
                detm::errorLine(kTag, resp);
                *istat = 0;
            }
        }
    }

    detm::trace(66, "detProcess(QUILMAR) putting BADBUFINDEX on fullFinBufQ\n");
    giveFinished(istat, resp2, BADBUFINDEX);
    if (detm::failed(istat)) {
        detm::replyf(resp, "giving EndOfData INDEX. - %s", resp2);
        detm::errorLine(kTag, resp);
        return;
    }

    if (mode == Mode::Refused) {
        // The refusal's reply stands unless a later step failed.
        *istat = kept < 0 ? kept : -1;
        return;
    }
    *istat = kept;
    if (detm::failed(istat)) {
        detm::reply(resp, "Error in image processing.");
        detm::errorLine(kTag, resp);
    } else {
        detm::prefix(resp, "detProcess(QUILMAR):  Image processed");
    }
}
