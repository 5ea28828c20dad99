// SPDX-License-Identifier: BSD-3-Clause
/* detTestMode.cpp - no test modes; result is left untouched. */
#include "detCmnds.h"

void detTestMode(long *istat, char *resp, ulong /*testsToRun*/, ulong /*level*/, ulong * /*result*/) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    detm::prefix(resp, "detTestMode(generic): command not implemented");
    *istat = 0;
}
