// SPDX-License-Identifier: BSD-3-Clause
/* detResumeExp.cpp - this detector cannot resume a paused exposure. */
#include "detCmnds.h"

void detResumeExp(long *istat, char *resp) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    *istat = 0;
    detm::reply(resp, "detResumeExp(generic): No Resume available");
    detm::okLine("", resp);
}
