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

typedef uint32_t px32 __attribute__((may_alias));

/* The read-out layout: 2048 rows of 4224 values, each row 33 blocks of 128
 * (a reference block, then 32 data blocks), the first 64 values of a block
 * for the first half of the image and the next 64 for the second. Each half
 * comes out as 2048 rows of 2048 image columns and 64 reference columns. */
constexpr long kRows = 2048;
constexpr long kBlock = 128;
constexpr long kHalfBlock = 64;
constexpr long kDataBlocks = 32;
constexpr long kRowCols = kBlock * (kDataBlocks + 1); /* 4224 */
constexpr long kOutCols = kRowCols / 2;               /* 2112 */
constexpr long kImageCols = kHalfBlock * kDataBlocks; /* 2048 */

/* Transposes one half's data blocks of a row: out[32k + j] = in[128j + k]
 * for block j (0 to 31, block j + 1 of the row) and value k (0 to 63). Block
 * j thus supplies every 32nd output column from j. */
void transposeHalf(const px32 *in, px32 *out) {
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
            px32 *o = out + kDataBlocks * k + j;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_unpacklo_epi64(t0, t1));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + kDataBlocks),
                             _mm_unpackhi_epi64(t0, t1));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 2 * kDataBlocks),
                             _mm_unpacklo_epi64(t2, t3));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 3 * kDataBlocks),
                             _mm_unpackhi_epi64(t2, t3));
        }
    }
#else
    for (long k = 0; k < kHalfBlock; ++k)
        for (long j = 0; j < kDataBlocks; ++j) out[kDataBlocks * k + j] = in[kBlock * j + k];
#endif
}

/* Reorders one source row into the two output rows of its halves: the
 * reference block's two halves end each output row. */
void descrambleRow(const px32 *raw, px32 *out1, px32 *out2) {
    memcpy(out1 + kImageCols, raw, kHalfBlock * sizeof(px32));
    memcpy(out2 + kImageCols, raw + kHalfBlock, kHalfBlock * sizeof(px32));
    transposeHalf(raw + kBlock, out1);
    transposeHalf(raw + kBlock + kHalfBlock, out2);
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
    detm::tracef(50, "detDescramble: on entry expID=%lf\n", pan->expParams[srcIdx].expID);

    // The row width is checked before an output buffer is taken, so that a
    // failed read or a width the layout does not define leaves the source
    // with the caller and takes nothing from the pool.
    double cols = 0.0;
    rdAttribute(istat, resp, "imageCols", &cols);
    if (detm::failed(istat)) {
        memcpy(resp2, resp, RESP_SIZE);
        detm::replyf(resp, "reading imageCols. - %s", resp2);
        detm::errorLine(kTag, resp);
        *destIdxP = srcIdx;
        return;
    }
    // Truncated toward zero; a value that is no number or lies beyond what
    // every long holds counts as 0, a width the layout refuses, rather than
    // an undefined conversion.
    const long colsPerRow =
        cols > -2147483648.0 && cols < 2147483648.0 ? static_cast<long>(cols) : 0;
    detm::tracef(160, "detDescramble(QUILMAR): colsPerRow=%ld\n", colsPerRow);
    if (colsPerRow != kRowCols) {
        *destIdxP = srcIdx;
        detm::fail(istat, -1, resp, kTag, "imageCols %ld is not the %ld of the row layout.",
                   colsPerRow, kRowCols);
        return;
    }

    semUtilTake(istat, resp2, emptyBufferSem);
    queUtilQueueRemove(istat, resp2, &pan->emptyBufferQ, destIdxP);
    detm::tracef(150, "detDeScramble(QUILMAR): getting new buffer destIdx=%ld\n", *destIdxP);
    if (detm::failed(istat)) {
        detm::replyf(resp, "getting buffer. - %s", resp2);
        detm::errorLine(kTag, resp);
        *destIdxP = srcIdx;
        return;
    }
    const long destIdx = *destIdxP;
    const px32 *src = reinterpret_cast<const px32 *>(memBuffers[srcIdx]);
    px32 *dst = reinterpret_cast<px32 *>(memBuffers[destIdx]);
    detm::tracef(160, "detDescramble(QUILMAR): srcBuf=%p\n", static_cast<const void *>(src));
    detm::tracef(160, "detDescramble(QUILMAR): dstBuf=%p\n", static_cast<void *>(dst));

    pan->expParams[destIdx] = pan->expParams[srcIdx];
    const size_t blocks = cmdCfgMemP->nxtCmd > 0 ? static_cast<size_t>(cmdCfgMemP->nxtCmd) : 0;
    if (blocks > 0) {
        memcpy(avFinBufS[destIdx], avFinBufS[srcIdx], blocks * sizeof(avBlock_t));
        memcpy(avFinBufE[destIdx], avFinBufE[srcIdx], blocks * sizeof(avBlock_t));
    }

    // Row by row: each source row is read once and its two output rows
    // written straight into the destination.
    for (long y = 0; y < kRows; ++y)
        descrambleRow(src + y * kRowCols, dst + y * kOutCols, dst + (y + kRows) * kOutCols);

    *istat = 0;
    queUtilQueueAdd(istat, resp2, &pan->emptyBufferQ, srcIdx);
    semUtilGive(istat, resp2, emptyBufferSem);
    if (detm::failed(istat)) {
        detm::replyf(resp, "giving empty buffer. - %s", resp2);
        detm::errorLine(kTag, resp);
    }
}
