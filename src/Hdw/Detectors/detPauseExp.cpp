// SPDX-License-Identifier: BSD-3-Clause
/* detPauseExp.cpp - this detector cannot pause an exposure. */
#include "detCmnds.h"

void detPauseExp(long *istat, char *resp) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    *istat = 0;
    detm::reply(resp, "detPause(generic): No Pause available");
    detm::okLine("", resp);
}
