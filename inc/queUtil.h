/* SPDX-License-Identifier: BSD-3-Clause */
/* queUtil.h - the host's buffer-index queues and counting semaphores. */
#ifndef QUEUTIL_H
#define QUEUTIL_H

#include "panStructures.h"

#if defined(__cplusplus)
extern "C" {
#endif

/* Blocks until the counting semaphore has been taken. */
void semUtilTake(long *istat, char *resp, int sem);
void semUtilGive(long *istat, char *resp, int sem);
/* Appends an index / removes the oldest index. */
void queUtilQueueAdd(long *istat, char *resp, queue *q, long index);
void queUtilQueueRemove(long *istat, char *resp, queue *q, long *index);

#if defined(__cplusplus)
}
#endif

#endif /* QUEUTIL_H */
