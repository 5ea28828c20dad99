// SPDX-License-Identifier: BSD-3-Clause
/* detShutDown.cpp - nothing to shut down. */
#include "detCmnds.h"

void detShutDown(long *istat, char *resp) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    detm::prefix(resp, "detShutdown(QUILMAR): Success - No Action");
    *istat = 0;
}
