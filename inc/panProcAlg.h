/* SPDX-License-Identifier: BSD-3-Clause */
/* panProcAlg.h - the signature of a pixel kernel: it combines one frame of
 * npix pixels of srcSize bytes into a buffer of dstSize-byte pixels. */
#ifndef PANPROCALG_H
#define PANPROCALG_H

#include "zoltStd.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef void (*pxlKernel_t)(long *istat, char *resp, void *src, long srcSize, void *dst,
                            long dstSize, long npix);

#if defined(__cplusplus)
}
#endif

#endif /* PANPROCALG_H */
