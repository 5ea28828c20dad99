// SPDX-License-Identifier: BSD-3-Clause
/* detPower.cpp - this detector has no power control. */
#include "detCmnds.h"

void detPower(long *istat, char *resp, ulong /*state*/, ulong /*sequence*/) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    detm::prefix(resp, "detPower(generic): No Power Control available");
    *istat = 0;
}
