// SPDX-License-Identifier: BSD-3-Clause
/* intTime.cpp - the requested integration time, in seconds: kept in the
 * attribute's own entry and passed on to the controller's "mcbIntTime". */
#include <string.h>

#include "methods.h"

using namespace detm;

namespace {
constexpr char kFailTag[] = "intTime(generic): Failed. \\\\";
}

// Returns the requested time from the attribute's own entry, not the controller's mcbIntTime.
static void getIntTimeBody(long *istat, char *resp, unsigned long /*func*/, char *attName, cmdTblIdx attIdx,
                           char *attValue, unsigned long /*sysState*/) {
    if (!preamble(istat, resp, attIdx, attValue, "getIntTime(generic): Failed. \\\\")) return;
    tracef(180, "entering getIntTime attName >%s<\n", str(attName));
    textf(attValue, ATT_VALUE_SIZE, "%s=%.3f", attName, entryAt(attIdx).pValue.data.d);
    prefix(resp, attValue);
    *istat = 0;
}

void getIntTime(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                char *attValue, unsigned long sysState) {
    detm::boundedMethod(getIntTimeBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

// Checks the time against a running exposure and the attribute's range, stores it in the entry,
// then hands the rounded value to mcbIntTime. Nested calls report into resp2, which is copied into
// resp only where its reason is needed.
static void setIntTimeBody(long *istat, char *resp, unsigned long /*func*/, char *attName, cmdTblIdx attIdx,
                           char *attValue, unsigned long /*sysState*/) {
    char resp2[RESP_SIZE];
    char mcbName[] = "mcbIntTime";
    if (!preamble(istat, resp, attIdx, attValue, "setIntTime(generic): Failed. \\\\")) return;
    memset(resp2, 0, sizeof resp2);
    tracef(70, "entering setIntTime attName >%s<\n", str(attName));
    tracef(70, "entering setIntTime attValue >%s<\n", attValue);
    const Number read = readNumber(attValue);
    double t = read.v;
    cmdTblP node = nullptr;
    cvEntryP ent = nullptr;
    // A failed lookup is not reported at once: the status stays negative and is caught by the
    // exposure branch or, outside an exposure, by the test after the range test.
    const cmdTblIdx mcbIdx = cmdFindNameByIndex(istat, resp2, &node, &ent, mcbName, 1);
    const unsigned long state = detm::panState();
    // In a running or paused exposure the new time may not lie below what has already elapsed:
    // with 12 s elapsed, 10 is refused, while 12 still passes because the comparison is strict.
    // The state comes from panState(), not from the caller's sysState.
    if (state == PAN_EXP_ACTIVE || state == PAN_EXP_PAUSED) {
        tracef(70, "intTime(generic): attIdx = %ld\n", static_cast<long>(attIdx));
        tracef(70, "intTime(generic): mcbIdx = %ld\n", static_cast<long>(mcbIdx));
        double mcb = 0.0, elapsed = 0.0;
        rdAttribute(istat, resp2, mcbName, &mcb);
        rdAttribute(istat, resp2, "actInttime", &elapsed);
        if (failed(istat)) {
            fail(istat, -1, resp, kFailTag, "Could not find or read mcbIntTime or actIntTime attribute");
            return;
        }
        if (elapsed > t) {
            fail(istat, -1, resp, kFailTag,
                 "requested integration time already passed. use zidStop to read out now.");
            return;
        }
    }
    // Remembers whether the status was good before the range test. Without it, a failed lookup of
    // mcbIntTime would look like a value out of range and could be cleared by the raise to the
    // minimum.
    const bool okBefore = !failed(istat);
    if (!failed(istat)) rangeTest(istat, resp2, attName, attIdx, read, attValue);
    if (failed(istat)) {
        const double lowest = entryAt(attIdx).min.data.d;
        // With a minimum of 0.5, a request of 0.2 becomes 0.5 and the status is cleared. A value
        // above the maximum still takes the refusal branch.
        if (okBefore && read.isNumber && t < lowest) {
            /* Below the minimum: raised to it and set. A text that holds no
             * number stays refused. */
            t = lowest;
            *istat = 0;
        } else {
            // resp2 holds the reason, from the lookup or from the range test, and has to be in
            // resp before the ERROR line is made from it.
            reply(resp, resp2);
            errorLine(kFailTag, resp);
            return;
        }
    }
    cvEntryE &e = entryAt(attIdx);
    // The entry keeps the unrounded time in pValue and the truncated seconds in dValue: 1.23456 is
    // stored as 1.23456 and 1, while the host and the controller get 1.235.
    const long whole = truncS32(t);
    e.pValue.data.d = t;
    e.dValue.data.l = whole;
    /* The host gets the value back as "%.3f", and the controller gets the
     * value that text holds. */
    textf(attValue, ATT_VALUE_SIZE, "%.3f", t);
    const Number sent = {thousandths(t), true};
    // Name and index are those of mcbIntTime, not of the caller's attribute. Passing the value
    // already held spares reading it again from attValue.
    dheSetSimple(istat, resp2, mcbName, mcbIdx, attValue, &sent);
    if (failed(istat)) {
        replyf(resp, "setting intTime - %s", resp2);
        errorLine(kFailTag, resp);
        return;
    }
    replyf(resp, "%s set to %.3f<%ld>", attName, t, whole);
}

void setIntTime(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                char *attValue, unsigned long sysState) {
    detm::boundedMethod(setIntTimeBody, istat, resp, func, attName, attIdx, attValue, sysState);
}
