// SPDX-License-Identifier: BSD-3-Clause
/* detSimulate.cpp - simulation is switched by the host (simState). */
#include "detCmnds.h"

void detSimulate(long *istat, char *resp, ulong /*system*/, ulong /*level*/) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
}
