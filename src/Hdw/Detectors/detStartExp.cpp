// SPDX-License-Identifier: BSD-3-Clause
/* detStartExp.cpp - starts an exposure: hands it to the capture task through
 * the exposure-start semaphore and reports whether it has been taken up. */
#include <string.h>
#include <unistd.h>

#include "detCmnds.h"

namespace {
constexpr char kTag[] = "detStartExp(generic): Failed. \\\\";
}

void detStartExp(long *istat, char *resp) {
    if (detm::failed(istat)) return;
    detm::empty(resp);

    if (detm::panState() == PAN_EXP_ACTIVE) {
        detm::fail(istat, -1, resp, kTag, "%s", "Pan is not IDLE  panState=EXP_ACTIVE");
        return;
    }

    detSeqSetup(istat, resp);
    if (detm::failed(istat)) {
        detm::fail(istat, -1, resp, kTag, "%s", "Sequencer setup failed");
        return;
    }

    semUtilGive(istat, resp, expStartSem);
    if (detm::failed(istat)) {
        char host[RESP_SIZE] = "";
        detm::reply(host, resp);
        detm::fail(istat, -1, resp, kTag, "semGive expStartSem - %s", host);
        return;
    }

    /* Give the capture task time to take the exposure up. */
    usleep(50000);

    if (detm::panState() == PAN_IDLE) {
        detm::trace(0, "OK: detStartExp(generic): expStartSem given. panState == PAN_IDLE\n");
        detm::prefix(resp, "detStartExp(generic): expStartSem given. panState == PAN_IDLE");
    } else {
        detm::trace(0, "OK: detStartExp(generic): expStartSem given exposure active\n");
        detm::prefix(resp, "detStartExp(generic): expStartSem given exposure active");
    }
    *istat = 0;
}
