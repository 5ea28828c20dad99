/* SPDX-License-Identifier: BSD-3-Clause */
/* dhsUtil.h - the host's services towards the detector controller (DHE). */
#ifndef DHSUTIL_H
#define DHSUTIL_H

#include "panStructures.h"

/* Status of dheUtilGetData when a read timed out / was cut short by an
 * abort. */
#define DHE_TIMEOUT (-1307L)
#define DHE_ABORTED 99L

/* dheUtilIOctl control codes used by detReset. */
#define DHE_IOCTL_RESET_LOW 12
#define DHE_IOCTL_RESET_HIGH 11

#if defined(__cplusplus)
extern "C" {
#endif

void readValue(long *istat, char *resp, dheHandle dhe, ulong addr, ulong *counts);
void writeValue(long *istat, char *resp, dheHandle dhe, ulong addr, ulong counts);
void dheUtilIOctl(long *istat, char *resp, dheHandle dhe, ulong code);
/* Reads one frame of *pixels pixels of pxlSize bytes into buf, after delay
 * milliseconds (a negative delay is a sweep delay), giving up after timeout
 * milliseconds. */
void dheUtilGetData(long *istat, char *resp, dheHandle dhe, void *buf, long *pixels,
                    long pxlSize, long delay, long timeout);
void abortExp(long *istat, char *resp, dheHandle dhe, ulong *panState, ulong addr, ulong value);
void stopExp(long *istat, char *resp, dheHandle dhe, ulong *panState, ulong addr, long msec);
void asyncResponse(long *istat, char *resp, dheHandle dhe, ulong vector);

#if defined(__cplusplus)
}
#endif

#endif /* DHSUTIL_H */
