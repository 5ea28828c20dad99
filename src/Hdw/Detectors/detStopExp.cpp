// SPDX-License-Identifier: BSD-3-Clause
/* detStopExp.cpp - ends an active exposure early by shortening its
 * integration time to the time elapsed plus two seconds. */
#include <string.h>

#include "detCmnds.h"

namespace {
// Ends a running or paused exposure by giving it a new, shorter end rather than by cutting it off.
// A paused exposure is resumed first, since its clock has to run for the new end to be reached.
// The requested and elapsed times then decide between leaving the exposure to run out and handing
// stopExp a new length for the register behind mcbIntTime.
constexpr char kTag[] = "detStopExp(generic): Failed. \\\\";
}

void detStopExp(long *istat, char *resp) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    char resp2[RESP2_SIZE];
    memset(resp2, 0, sizeof resp2);

    // Read once: after a resume this copy still says paused, which is what lets the next state
    // test pass.
    ulong state = detm::panState();
    if (state > PAN_ERROR) return;
    if (state == PAN_EXP_PAUSED) detResumeExp(istat, resp2);
    if (state != PAN_EXP_ACTIVE && state != PAN_EXP_PAUSED) {
        detm::fail(istat, -1, resp, kTag, "%s", "No exposure Active which can be stopped");
        return;
    }

    cmdTblP node = nullptr;
    cvEntryP intTime = nullptr;
    cmdFindNameByIndex(istat, resp, &node, &intTime, "mcbIntTime", 1);
    double requested = 0.0;
    double elapsed = 0.0;
    rdAttribute(istat, resp, "mcbIntTime", &requested);
    rdAttribute(istat, resp, "actInttime", &elapsed);
    ulong addr = intTime != nullptr ? intTime->addr : 0;

    detm::tracef(0, "detStopExp: mcbIntime = %f\n", requested);
    detm::tracef(0, "detStopExp: elapsedTime = %f\n", elapsed);
    detm::tracef(0, "detStopExp: intTimeAddr= %08x\n", static_cast<unsigned>(addr));

    // One status test covers the resume, the lookup and both reads.
    if (detm::failed(istat)) {
        detm::fail(istat, -1, resp, kTag, "%s",
                   "Error reading actual IntTime or requested Intime attribute");
        return;
    }
    /* Without its entry there is no register to shorten. */
    if (intTime == nullptr) {
        detm::fail(istat, -1, resp, kTag, "%s", "No mcbIntTime attribute defined.");
        return;
    }

    // With 30 s requested and 28.5 s elapsed, 1.5 s remain, so nothing is written. With 10 s
    // elapsed, 12000 goes to stopExp.
    if (requested - elapsed < 2.0) {
        detm::reply(resp, "detStopExp(generic): stopping, intime will expire in 2 seconds.");
        detm::okLine("", resp);
        return;
    }
    stopExp(istat, resp, dheId, &_panMemP->panState, addr,
            detm::toLong((elapsed + 2.0) * 1000.0));
}
