/* SPDX-License-Identifier: BSD-3-Clause */
/* panCapture.h - what the host's capture, processing and saving tasks share
 * with a method library. */
#ifndef PANCAPTURE_H
#define PANCAPTURE_H

#include "panMemory.h"
#include "queUtil.h"
#include "dhsUtil.h"
#include "msgUtil.h"

/* Process modes of expParams_t.procMode. */
#define PROC_STARE 0
#define PROC_SEP 1

#endif /* PANCAPTURE_H */
