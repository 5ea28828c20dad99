// SPDX-License-Identifier: BSD-3-Clause
/* detAbortExp.cpp - aborts the running exposure through the controller's
 * abort register. */
#include <string.h>

#include "detCmnds.h"
#include "detRead32.h"

namespace {
constexpr char kTag[] = "detAbortExp(generic): Failed. \\\\";

/* The abort steps proper; false when there is no abort attribute. */
bool abortSteps(long *istat, char *resp) {
    cmdTblP node = nullptr;
    cvEntryP abortEntry = nullptr;
    cmdFindNameByIndex(istat, resp, &node, &abortEntry, "abort", 1);
    /* A node without its entry has no register either. */
    if (node == nullptr || abortEntry == nullptr) {
        detm::fail(istat, -1, resp, kTag, "%s", "No Abort attribute defined.");
        return false;
    }

    rdAttribAddr(istat, resp, "shutterState", &_panMemP->shutterAddr);
    detm::rdAttribute32(istat, resp, "shutterState", &_panMemP->shutterState);

    ulong value = static_cast<ulong>(_panMemP->mcbControl) & 0xFFFEu;
    abortExp(istat, resp, dheId, &_panMemP->panState, abortEntry->addr, value);
    return true;
}
}  // namespace

void detAbortExp(long *istat, char *resp) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    char resp2[RESP2_SIZE];
    memset(resp2, 0, sizeof resp2);

    switch (detm::panState()) {
    case PAN_IDLE:
    case PAN_ABORTING:
    case PAN_STOPPING:
    case PAN_ERROR:
        detm::fail(istat, -1, resp, kTag, "%s", "No exposure Active");
        return;
    case PAN_EXP_PAUSED:
    case PAN_DATAXFR_LOCK:
    case PAN_LASTXFR_LOCK:
        detResumeExp(istat, resp2);
        [[fallthrough]];
    case PAN_EXP_ACTIVE:
        if (!abortSteps(istat, resp)) return;
        break;
    case PAN_EXP_COMPLETE:
        /* State 9, beyond the named states, tells the host that the abort
         * found the exposure already complete. */
        detm::setPanState(9);
        *istat = 0;
        break;
    default:
        break;
    }
    detm::trace(88, "detAbortExp before return\n");
}
