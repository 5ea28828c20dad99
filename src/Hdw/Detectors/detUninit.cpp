// SPDX-License-Identifier: BSD-3-Clause
/* detUninit.cpp - library shut-down: nothing to release. */
#include "detCmnds.h"

void detUninit(long *istat, char *resp, int /*imDaemon*/, cmdTblS /*taddr*/) {
    *istat = 0;
    detm::prefix(resp, "detUnInit(generic): Success - no action");
}
