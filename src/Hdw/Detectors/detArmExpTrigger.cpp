// SPDX-License-Identifier: BSD-3-Clause
/* detArmExpTrigger.cpp - arms the trigger by giving the exposure-start
 * semaphore, in any state. */
#include "detCmnds.h"

void detArmExpTrigger(long *istat, char *resp) {
    if (detm::failed(istat)) return;
    detm::empty(resp);

    semUtilGive(istat, resp, expStartSem);
    if (detm::failed(istat)) {
        /* The host's status and text stay. */
        detm::errorLine("detArmTrigger(generic): Failed. \\\\", resp);
        return;
    }
    if (detm::panState() == PAN_IDLE)
        detm::prefix(resp, "detArmTrigger(generic): expStartSem given. panState == PAN_IDLE");
    else
        detm::prefix(resp, "detArmTrigger(generic): expStartSem given exposure active");
}
