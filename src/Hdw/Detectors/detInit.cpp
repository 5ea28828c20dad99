// SPDX-License-Identifier: BSD-3-Clause
/* detInit.cpp - library initialisation: nothing to set up for this
 * detector. */
#include "detCmnds.h"

void detInit(long *istat, char *resp, int /*imDaemon*/, cmdTblS /*taddr*/) {
    // Not status-tested: initialisation always succeeds and keeps the
    // caller's text after its own.
    *istat = 0;
    detm::prefix(resp, "detInit(generic): Success, no action");
    detm::trace(580, "detInit: ending ...\n");
}
