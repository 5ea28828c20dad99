// SPDX-License-Identifier: BSD-3-Clause
/* detProcFunctions.cpp - the pixel kernels: five dispatchers that pick an
 * inner kernel by pixel width, and the eleven inner kernels, each one pass
 * over the pixels.
 *
 * Pixels are 32-bit two's complement values (16-bit unsigned sources are
 * zero-extended first) on every platform: the buffers hold 4-byte pixels
 * whatever the width of long, so the long pointers of the signatures are
 * read and written as 32-bit values. Arithmetic is done unsigned so that it
 * wraps without undefined behaviour. The pixel types may alias anything, as
 * the same buffers are filled 16 bits wide and widened in place, and sit at
 * any address: a host buffer need not be aligned to its pixel width. */
#include <stdint.h>

#include "detCmnds.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
typedef uint16_t px16 __attribute__((may_alias, aligned(1)));
typedef uint32_t px32 __attribute__((may_alias, aligned(1)));

inline px32 *p32(void *p) { return static_cast<px32 *>(p); }
inline const px32 *c32(const void *p) { return static_cast<const px32 *>(p); }
inline const px16 *c16(const void *p) { return static_cast<const px16 *>(p); }

/* The byte ranges [a, a + na) and [b, b + nb) share a byte (in 64 bits, so
 * that no count of pixels wraps the sums). */
inline bool overlap(const void *a, uint64_t na, const void *b, uint64_t nb) {
    const uint64_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + nb && y < x + na;
}

#if defined(__SSE2__)
/* -s, kept as it is: the compiler would fold (-s) + d back into d - s. */
inline __m128i negated(__m128i s) {
    __m128i n = _mm_sub_epi32(_mm_setzero_si128(), s);
    __asm__("" : "+x"(n));
    return n;
}
#endif

/* The four combinations of a destination pixel d with a source pixel s.
 * The four-pixel forms all take the destination last, as the memory
 * operand of the one instruction that combines it (see combine). */
struct Add {
    static uint32_t one(uint32_t d, uint32_t s) { return d + s; }
#if defined(__SSE2__)
    static __m128i four(__m128i d, __m128i s) { return _mm_add_epi32(d, s); }
#endif
};
struct Sub {
    static uint32_t one(uint32_t d, uint32_t s) { return d - s; }
#if defined(__SSE2__)
    static __m128i four(__m128i d, __m128i s) { return _mm_add_epi32(negated(s), d); }
#endif
};
struct DSub {
    static uint32_t one(uint32_t d, uint32_t s) { return s - d; }
#if defined(__SSE2__)
    static __m128i four(__m128i d, __m128i s) { return _mm_sub_epi32(s, d); }
#endif
};
struct MDSub {
    static uint32_t one(uint32_t d, uint32_t s) { return uint32_t(0) - d - s; }
#if defined(__SSE2__)
    static __m128i four(__m128i d, __m128i s) { return _mm_sub_epi32(negated(s), d); }
#endif
};

/* Source pixel i, 16 bits zero-extended or 32 bits. */
template <bool Wide>
inline uint32_t srcAt(const void *s, long i) {
    return Wide ? uint32_t(c32(s)[i]) : uint32_t(c16(s)[i]);
}

#if defined(__SSE2__)
/* Source pixels i to i + 3 as four 32-bit values. */
template <bool Wide>
inline __m128i srcFour(const char *s, long i) {
    if (Wide) return _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4 * i));
    const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + 2 * i));
    return _mm_unpacklo_epi16(h, _mm_setzero_si128());
}
#endif

/* d[i] = Op(d[i], s[i]) for i from 0 to n - 1: the loop of the four
 * combining kernels. Written out rather than left to the vectoriser, whose
 * loops ran at half the memory's speed for two of the four operations and
 * for some relative alignments of the buffers: four pixels a step, the
 * destination's loads and stores 16-byte aligned once a few single pixels
 * have reached a boundary (when its address allows it), the source's loads
 * unaligned, one index for both. Buffers that share bytes (never the
 * host's, but the loop's result is defined for them) take one pixel at a
 * time, unless they are the same 32-bit buffer, where four at a time gives
 * the same result. */
template <class Op, bool Wide>
void combine(const void *src, void *dst, long numPix) {
    if (numPix <= 0) return;
    const uint64_t n = static_cast<uint64_t>(numPix);
    const char *s = static_cast<const char *>(src);
    char *d = static_cast<char *>(dst);
    px32 *dp = p32(dst);
    long i = 0;
#if defined(__SSE2__)
    if (!overlap(s, n * (Wide ? 4 : 2), d, n * 4) || (Wide && s == d)) {
        if ((reinterpret_cast<uintptr_t>(d) & 3) == 0)
            for (; i < numPix && (reinterpret_cast<uintptr_t>(d + 4 * i) & 15) != 0; ++i)
                dp[i] = Op::one(dp[i], srcAt<Wide>(s, i));
        if ((reinterpret_cast<uintptr_t>(d + 4 * i) & 15) == 0) {
            for (; i + 4 <= numPix; i += 4) {
                __m128i *v = reinterpret_cast<__m128i *>(d + 4 * i);
                _mm_store_si128(v, Op::four(_mm_load_si128(v), srcFour<Wide>(s, i)));
            }
        } else {
            for (; i + 4 <= numPix; i += 4) {
                __m128i *v = reinterpret_cast<__m128i *>(d + 4 * i);
                _mm_storeu_si128(v, Op::four(_mm_loadu_si128(v), srcFour<Wide>(s, i)));
            }
        }
    }
#endif
    for (; i < numPix; ++i) dp[i] = Op::one(dp[i], srcAt<Wide>(s, i));
}
}  // namespace

/* ---- Inner kernels ----------------------------------------------------- */

void _addShort(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    combine<Add, false>(src, destBuf, numPix);
}

void _addLong(long *, char *, long *src, long *destBuf, long numPix) {
    combine<Add, true>(src, destBuf, numPix);
}

void _subShort(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    combine<Sub, false>(src, destBuf, numPix);
}

void _subLong(long *, char *, long *src, long *destBuf, long numPix) {
    combine<Sub, true>(src, destBuf, numPix);
}

void _dSubShort(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    combine<DSub, false>(src, destBuf, numPix);
}

void _dSubLong(long *, char *, long *src, long *destBuf, long numPix) {
    combine<DSub, true>(src, destBuf, numPix);
}

void _mDSubShort(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    combine<MDSub, false>(src, destBuf, numPix);
}

void _mDSubLong(long *, char *, long *src, long *destBuf, long numPix) {
    combine<MDSub, true>(src, destBuf, numPix);
}

void _movShort(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    const px16 *s = c16(src);
    px16 *d = static_cast<px16 *>(static_cast<void *>(destBuf));
    for (long i = 0; i < numPix; ++i) d[i] = s[i];
}

/* Descending, so that a buffer can be widened in place: the 32-bit write of
 * pixel i never covers a 16-bit value below i that is still to be read.
 * Counting from numPix, not numPix - 1, keeps the lowest negative count from
 * overflowing: like every count of 0 or below it touches nothing. Four
 * pixels a step keep that order (the step's eight source bytes are read
 * before its sixteen are written, all at or above them), so they serve
 * buffers apart and the one buffer widened in place; other overlaps take
 * one pixel at a time. */
void _promote2Long(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    const px16 *s = c16(src);
    px32 *d = p32(destBuf);
    long i = numPix;
#if defined(__SSE2__)
    const char *sb = reinterpret_cast<const char *>(src);
    char *db = reinterpret_cast<char *>(destBuf);
    if (numPix > 0 && (sb == db || !overlap(sb, uint64_t(numPix) * 2, db, uint64_t(numPix) * 4))) {
        if ((reinterpret_cast<uintptr_t>(db) & 3) == 0)
            for (; i > 0 && (reinterpret_cast<uintptr_t>(db + 4 * i) & 15) != 0; --i)
                d[i - 1] = s[i - 1];
        const __m128i zero = _mm_setzero_si128();
        for (; i >= 4; i -= 4) {
            const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(sb + 2 * (i - 4)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(db + 4 * (i - 4)), _mm_unpacklo_epi16(h, zero));
        }
    }
#endif
    for (; i > 0; --i) d[i - 1] = s[i - 1];
}

void _movLong(long *, char *, long *src, long *destBuf, long numPix) {
    const px32 *s = c32(src);
    px32 *d = p32(destBuf);
    for (long i = 0; i < numPix; ++i) d[i] = s[i];
}

/* ---- Dispatchers --------------------------------------------------------
 * The arithmetic ones look at the source size only: 2 means 16-bit
 * unsigned, any other size 32-bit. The destination is always 32-bit. */

namespace {
typedef void (*shortKernel)(long *, char *, unsigned short *, long *, long);
typedef void (*longKernel)(long *, char *, long *, long *, long);

inline void dispatch(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf,
                     long numPix, shortKernel ks, longKernel kl) {
    long *d = static_cast<long *>(destBuf);
    if (sPxlSize == 2)
        ks(istat, resp, static_cast<unsigned short *>(srcBuf), d, numPix);
    else
        kl(istat, resp, static_cast<long *>(srcBuf), d, numPix);
}
}  // namespace

void spD(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf, int,
         long numPix) {
    dispatch(istat, resp, srcBuf, sPxlSize, destBuf, numPix, _addShort, _addLong);
}

void dmS(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf, int,
         long numPix) {
    dispatch(istat, resp, srcBuf, sPxlSize, destBuf, numPix, _subShort, _subLong);
}

void smD(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf, int,
         long numPix) {
    dispatch(istat, resp, srcBuf, sPxlSize, destBuf, numPix, _dSubShort, _dSubLong);
}

void mDmS(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf, int,
          long numPix) {
    dispatch(istat, resp, srcBuf, sPxlSize, destBuf, numPix, _mDSubShort, _mDSubLong);
}

/* Size pairs other than (2, 2) and (2, 4) copy 32-bit values; the caller
 * keeps such pairs to buffers of 32-bit pixels. */
void imgMov(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf, int dPxlSize,
            long numPix) {
    long *d = static_cast<long *>(destBuf);
    unsigned short *s16 = static_cast<unsigned short *>(srcBuf);
    if (sPxlSize == 2 && dPxlSize == 2)
        _movShort(istat, resp, s16, d, numPix);
    else if (sPxlSize == 2 && dPxlSize == 4)
        _promote2Long(istat, resp, s16, d, numPix);
    else
        _movLong(istat, resp, static_cast<long *>(srcBuf), d, numPix);
}
