/* detProcFunctions.cpp - the pixel kernels: five dispatchers that pick an
 * inner kernel by pixel width, and the eleven inner kernels, each one loop
 * over the pixels with no branch inside.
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

namespace {
typedef uint16_t px16 __attribute__((may_alias, aligned(1)));
typedef uint32_t px32 __attribute__((may_alias, aligned(1)));

inline px32 *p32(void *p) { return static_cast<px32 *>(p); }
inline const px32 *c32(const void *p) { return static_cast<const px32 *>(p); }
inline const px16 *c16(const void *p) { return static_cast<const px16 *>(p); }
}  // namespace

/* ---- Inner kernels ----------------------------------------------------- */

void _addShort(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    const px16 *s = c16(src);
    px32 *d = p32(destBuf);
    for (long i = 0; i < numPix; ++i) d[i] = d[i] + s[i];
}

void _addLong(long *, char *, long *src, long *destBuf, long numPix) {
    const px32 *s = c32(src);
    px32 *d = p32(destBuf);
    for (long i = 0; i < numPix; ++i) d[i] = d[i] + s[i];
}

void _subShort(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    const px16 *s = c16(src);
    px32 *d = p32(destBuf);
    for (long i = 0; i < numPix; ++i) d[i] = d[i] - s[i];
}

void _subLong(long *, char *, long *src, long *destBuf, long numPix) {
    const px32 *s = c32(src);
    px32 *d = p32(destBuf);
    for (long i = 0; i < numPix; ++i) d[i] = d[i] - s[i];
}

void _dSubShort(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    const px16 *s = c16(src);
    px32 *d = p32(destBuf);
    for (long i = 0; i < numPix; ++i) d[i] = px32(s[i]) - d[i];
}

void _dSubLong(long *, char *, long *src, long *destBuf, long numPix) {
    const px32 *s = c32(src);
    px32 *d = p32(destBuf);
    for (long i = 0; i < numPix; ++i) d[i] = s[i] - d[i];
}

void _mDSubShort(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    const px16 *s = c16(src);
    px32 *d = p32(destBuf);
    for (long i = 0; i < numPix; ++i) d[i] = px32(0) - d[i] - s[i];
}

void _mDSubLong(long *, char *, long *src, long *destBuf, long numPix) {
    const px32 *s = c32(src);
    px32 *d = p32(destBuf);
    for (long i = 0; i < numPix; ++i) d[i] = px32(0) - d[i] - s[i];
}

void _movShort(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    const px16 *s = c16(src);
    px16 *d = static_cast<px16 *>(static_cast<void *>(destBuf));
    for (long i = 0; i < numPix; ++i) d[i] = s[i];
}

/* Descending, so that a buffer can be widened in place: the 32-bit write of
 * pixel i never covers a 16-bit value below i that is still to be read.
 * Counting from numPix, not numPix - 1, keeps the lowest negative count from
 * overflowing: like every count of 0 or below it touches nothing. */
void _promote2Long(long *, char *, unsigned short *src, long *destBuf, long numPix) {
    const px16 *s = c16(src);
    px32 *d = p32(destBuf);
    for (long i = numPix; i > 0; --i) d[i - 1] = s[i - 1];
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
