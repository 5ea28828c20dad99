/* SPDX-License-Identifier: BSD-3-Clause */
/* msgUtil.h - the host's time stamps. */
#ifndef MSGUTIL_H
#define MSGUTIL_H

#include "zoltStd.h"

#if defined(__cplusplus)
extern "C" {
#endif

/* Writes the current time stamp (at most 19 characters) into the zeroed
 * 20-byte buffer and returns its text. */
char *pTime(char *buf);
/* The current host time as a double. */
double msd(void);

#if defined(__cplusplus)
}
#endif

#endif /* MSGUTIL_H */
