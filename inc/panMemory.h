/* SPDX-License-Identifier: BSD-3-Clause */
/* panMemory.h - the host globals through which a method library reaches the
 * shared records, the pixel buffers and the host's semaphores. */
#ifndef PANMEMORY_H
#define PANMEMORY_H

#include "panStructures.h"

#if defined(__cplusplus)
extern "C" {
#endif

extern shMem *_panMemP;
extern int dlibDebug;
extern char __simStr[10];
extern dheHandle dheId;
extern long *memBuffers[MAX_BUFFERS];
extern avBlock_t *avFinBufS[MAX_BUFFERS];
extern avBlock_t *avFinBufE[MAX_BUFFERS];

/* Counting semaphores of the host's tasks. */
extern int expStartSem;
extern int expTrigGoSem;
extern int emptyBufferSem;
extern int fullRawBufSem;
extern int fullFinBufSem;

#if defined(__cplusplus)
}
#endif

#endif /* PANMEMORY_H */
