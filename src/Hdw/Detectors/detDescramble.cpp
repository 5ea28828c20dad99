// SPDX-License-Identifier: BSD-3-Clause
/* detDescramble.cpp - writes a finished image from the controller's read-out
 * order into pixel order in a fresh buffer, carries the buffer's parameter
 * record and attribute/value blocks over, and gives the source back. */
#include <stdint.h>
#include <string.h>

#include "detCmnds.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
constexpr char kTag[] = "detDescramble(QUILMAR): Failed. \\\\";

/* Pixels as 32-bit values at any address the host's buffers have. */
typedef uint32_t px32 __attribute__((may_alias, aligned(1)));

/* The read-out layout (detmethods.h): rows of DET_ROW_VALUES values, each
 * row a reference block then DET_DATA_BLOCKS data blocks of DET_BLOCK_VALUES,
 * the first half of a block for the image's first half and the second half
 * for its second; each half comes out as rows of DET_IMAGE_COLS image
 * columns and DET_REF_COLS reference columns. */
constexpr long kBlock = DET_BLOCK_VALUES;
constexpr long kHalfBlock = DET_BLOCK_VALUES / 2;
constexpr long kDataBlocks = DET_DATA_BLOCKS;
constexpr long kRowCols = DET_ROW_VALUES;
constexpr long kOutCols = DET_OUT_COLS;
constexpr long kImageCols = DET_IMAGE_COLS;
static_assert(kRowCols == kBlock * (kDataBlocks + 1) && kOutCols * 2 == kRowCols &&
                  kImageCols == kHalfBlock * kDataBlocks && kOutCols == kImageCols + DET_REF_COLS,
              "the read-out layout's facts agree");
constexpr long kPxlSize = 4;

/* Transposes one half's data blocks of a row: out[32k + j] = in[128j + k]
 * for block j (0 to 31, block j + 1 of the row) and value k (0 to 63). Block
 * j thus supplies every 32nd output column from j. out is the call's own
 * 16-byte aligned work row. */
void transposeHalf(const px32 *in, uint32_t *out) {
#if defined(__SSE2__)
    // Four blocks by four values at a time: a 4 x 4 transpose in registers.
    for (long k = 0; k < kHalfBlock; k += 4) {
        for (long j = 0; j < kDataBlocks; j += 4) {
            const px32 *p = in + kBlock * j + k;
            __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + kBlock));
            __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * kBlock));
            __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 3 * kBlock));
            __m128i t0 = _mm_unpacklo_epi32(r0, r1);
            __m128i t1 = _mm_unpacklo_epi32(r2, r3);
            __m128i t2 = _mm_unpackhi_epi32(r0, r1);
            __m128i t3 = _mm_unpackhi_epi32(r2, r3);
            __m128i *o = reinterpret_cast<__m128i *>(out + kDataBlocks * k + j);
            constexpr long kStep = kDataBlocks / 4; /* one output row of 32 in vectors */
            _mm_store_si128(o, _mm_unpacklo_epi64(t0, t1));
            _mm_store_si128(o + kStep, _mm_unpackhi_epi64(t0, t1));
            _mm_store_si128(o + 2 * kStep, _mm_unpacklo_epi64(t2, t3));
            _mm_store_si128(o + 3 * kStep, _mm_unpackhi_epi64(t2, t3));
        }
    }
#else
    for (long k = 0; k < kHalfBlock; ++k)
        for (long j = 0; j < kDataBlocks; ++j) out[kDataBlocks * k + j] = in[kBlock * j + k];
#endif
}

/* Writes a finished work row into the destination. On a 16-byte aligned
 * destination the stores stream past the cache: the output is written once
 * and not read again here, so it need not be fetched first. Each pass also
 * prefetches one cache line of the next source row (next, may be null), so
 * that the scattered reads of the transpose find it in the cache. */
void putRow(const uint32_t *work, px32 *dst, bool streaming, const char *next, long line) {
#if defined(__SSE2__)
    if (streaming) {
        const __m128i *w = reinterpret_cast<const __m128i *>(work);
        __m128i *d = reinterpret_cast<__m128i *>(dst);
        for (long i = 0; i < kOutCols / 4; i += 4, ++line) {
            if (next != nullptr) _mm_prefetch(next + 64 * line, _MM_HINT_T1);
            _mm_stream_si128(d + i, _mm_load_si128(w + i));
            _mm_stream_si128(d + i + 1, _mm_load_si128(w + i + 1));
            _mm_stream_si128(d + i + 2, _mm_load_si128(w + i + 2));
            _mm_stream_si128(d + i + 3, _mm_load_si128(w + i + 3));
        }
        return;
    }
#endif
    (void)streaming;
    (void)next;
    (void)line;
    memcpy(dst, work, kOutCols * sizeof(uint32_t));
}

/* Reorders rows source rows into the two halves of the destination: source
 * row y gives output rows y and y + rows; the reference block's two halves
 * end each output row. */
void descramble(const px32 *src, px32 *dst, long rows) {
    alignas(16) uint32_t work[kOutCols];
    const bool streaming = (reinterpret_cast<uintptr_t>(dst) & 15) == 0;
    for (long y = 0; y < rows; ++y) {
        const px32 *raw = src + y * kRowCols;
        const char *next = y + 1 < rows ? reinterpret_cast<const char *>(raw + kRowCols) : nullptr;
        /* The two output rows take 2 x 132 passes: one per cache line of
         * the next source row's 264. */
        for (long h = 0; h < 2; ++h) {
            memcpy(work + kImageCols, raw + h * kHalfBlock, kHalfBlock * sizeof(uint32_t));
            transposeHalf(raw + kBlock + h * kHalfBlock, work);
            putRow(work, dst + (y + h * rows) * kOutCols, streaming, next, h * (kOutCols / 16));
        }
    }
#if defined(__SSE2__)
    if (streaming) _mm_sfence();  // the streamed rows are visible before the give
#endif
}

/* A buffer index that names a host buffer with its attribute/value blocks. */
bool namesBuffer(long i, size_t blocks) {
    return detm::namesBuffer(i) && (blocks == 0 || (avFinBufS[i] != nullptr && avFinBufE[i] != nullptr));
}
}  // namespace

void detDescramble(long *istat, char *resp, long srcIdx, int, long *destIdxP, int) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    char resp2[RESP2_SIZE];
    memset(resp2, 0, sizeof resp2);

    if (srcIdx < 0 || srcIdx >= MAX_BUFFERS) {
        detm::fail(istat, -1, resp, kTag, "Bad Source Buffer Index %ld.", srcIdx);
        return;
    }
    if (destIdxP == nullptr) {
        detm::fail(istat, -1, resp, kTag, "NULL destIdxP pointer");
        return;
    }
    shMem *pan = _panMemP;
    const expParams_t &srcParams = pan->expParams[srcIdx];
    const size_t blocks = cmdCfgMemP->nxtCmd > 0 ? static_cast<size_t>(cmdCfgMemP->nxtCmd) : 0;

    // Everything about the source is checked before an output buffer is
    // taken, so that a refusal leaves the source with the caller and takes
    // nothing from the pool.
    *destIdxP = srcIdx;
    if (!namesBuffer(srcIdx, blocks)) {
        detm::fail(istat, -1, resp, kTag, "Source buffer %ld names no host buffer.", srcIdx);
        return;
    }
    // The source is claimed in one step by marking it given back: a second
    // call on it, earlier or at the same time, finds the mark and is
    // refused, so that it goes back to the pool once. A refusal below
    // takes the mark off again.
    if (!detm::claimSlot(srcIdx, detm::kSlotInUse, detm::kSlotGivenBack)) {
        detm::fail(istat, -1, resp, kTag,
                   "Source buffer %ld is empty: already given back or being descrambled.", srcIdx);
        return;
    }
    detm::tracef(50, "detDescramble: on entry expID=%lf\n", srcParams.expID);
    struct Release {
        long idx;
        bool on = true;
        ~Release() {
            if (on) detm::setSlotFlag(idx, detm::kSlotInUse);
        }
    } release{srcIdx};

    double cols = 0.0;
    rdAttribute(istat, resp, "imageCols", &cols);
    if (detm::failed(istat)) {
        memcpy(resp2, resp, RESP_SIZE);
        detm::replyf(resp, "reading imageCols. - %s", resp2);
        detm::errorLine(kTag, resp);
        return;
    }
    // Truncated toward zero; a value that is no number or lies beyond what
    // every long holds counts as 0, a width the layout refuses, rather than
    // an undefined conversion.
    const long colsPerRow =
        cols > -2147483648.0 && cols < 2147483648.0 ? static_cast<long>(cols) : 0;
    detm::tracef(160, "detDescramble(QUILMAR): colsPerRow=%ld\n", colsPerRow);
    if (colsPerRow != kRowCols) {
        detm::fail(istat, -1, resp, kTag, "imageCols %ld is not the %ld of the row layout.",
                   colsPerRow, kRowCols);
        return;
    }
    // The buffer holds the frame's pixels of the finished size and no more:
    // whole rows of 4-byte pixels are what is read, and what is written.
    const long pixels = srcParams.pxlsPerFrame;
    if (!detm::fitsBuffers(pixels, kPxlSize)) {
        detm::fail(istat, -1, resp, kTag,
                   "frame of %ld pixels of %ld bytes does not fit the buffers of %ld bytes.", pixels,
                   kPxlSize, pan->buffSize);
        return;
    }
    if (srcParams.finPxlSize != kPxlSize || pixels <= 0 || pixels % kRowCols != 0) {
        detm::fail(istat, -1, resp, kTag,
                   "frame of %ld pixels of %ld bytes is not whole rows of %ld %ld-byte pixels.",
                   pixels, srcParams.finPxlSize, kRowCols, kPxlSize);
        return;
    }
    const long rows = pixels / kRowCols;

    long destIdx = srcIdx;
    semUtilTake(istat, resp2, emptyBufferSem);
    queUtilQueueRemove(istat, resp2, &pan->emptyBufferQ, &destIdx);
    detm::tracef(150, "detDeScramble(QUILMAR): getting new buffer destIdx=%ld\n", destIdx);
    if (detm::failed(istat)) {
        detm::replyf(resp, "getting buffer. - %s", resp2);
        detm::errorLine(kTag, resp);
        return;
    }
    // An index from the pool that is no usable output (no host buffer, or
    // the source itself, which the host still has to save) goes back where
    // it came from.
    if (destIdx == srcIdx || !namesBuffer(destIdx, blocks)) {
        queUtilQueueAdd(istat, resp2, &pan->emptyBufferQ, destIdx);
        semUtilGive(istat, resp2, emptyBufferSem);
        if (detm::failed(istat)) {
            detm::replyf(resp, "giving back empty buffer %ld. - %s", destIdx, resp2);
            detm::errorLine(kTag, resp);
        } else if (destIdx == srcIdx)
            detm::fail(istat, -1, resp, kTag,
                       "empty buffer %ld taken is the source buffer: given back.", destIdx);
        else
            detm::fail(istat, -1, resp, kTag,
                       "empty buffer %ld taken names no host buffer: given back.", destIdx);
        return;
    }
    *destIdxP = destIdx;
    const px32 *src = reinterpret_cast<const px32 *>(memBuffers[srcIdx]);
    px32 *dst = reinterpret_cast<px32 *>(memBuffers[destIdx]);
    detm::tracef(160, "detDescramble(QUILMAR): srcBuf=%p\n", static_cast<const void *>(src));
    detm::tracef(160, "detDescramble(QUILMAR): dstBuf=%p\n", static_cast<void *>(dst));

    detm::copyParams(destIdx, srcParams, detm::kSlotInUse);
    if (blocks > 0) {
        memcpy(avFinBufS[destIdx], avFinBufS[srcIdx], blocks * sizeof(avBlock_t));
        memcpy(avFinBufE[destIdx], avFinBufE[srcIdx], blocks * sizeof(avBlock_t));
    }

    descramble(src, dst, rows);

    *istat = 0;
    // The mark stays: from the give on the buffer is the pool's.
    release.on = false;
    queUtilQueueAdd(istat, resp2, &pan->emptyBufferQ, srcIdx);
    const bool added = !detm::failed(istat);
    semUtilGive(istat, resp2, emptyBufferSem);
    if (detm::failed(istat)) {
        // The output is the caller's; the reply says where the source is
        // (the host's text cut so that the sentence always fits).
        detm::replyf(resp,
                     added ? "giving empty buffer. - %.900s Source buffer %ld is on the empty "
                             "queue without its give."
                           : "giving empty buffer. - %.900s Source buffer %ld stays with the caller.",
                     resp2, srcIdx);
        detm::errorLine(kTag, resp);
    }
}
