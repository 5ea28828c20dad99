// SPDX-License-Identifier: BSD-3-Clause
/* fastBias.cpp - fast-bias voltages: written twice into their controller
 * register, no read-back. */
#include <string.h>

#include "methods.h"

using namespace detm;

namespace {
constexpr char kSetTag[] = "setFBias(generic): Failed. \\\\";
}

// Checks its arguments like the other methods, then replies that the access is not implemented.
// The status is 0 all the same and the value text is left alone, so only the reply tells the host
// that no value was read.
static void getFBiasBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                         char *attValue, unsigned long /*sysState*/) {
    if (!enter(istat, resp)) return;
    tracef(180, "entering getFBias attName >%s<\n", str(attName));
    tracef(180, "entering getFBias attValue >%s<\n", str(attValue));
    if (!argsOk(istat, resp, attIdx, attValue, "getFBias(generic): Failed. \\\\")) return;
    replyf(resp, "getFBias(generic): %s, %s method not yet implemented", str(attName),
           accessName(func));
    *istat = 0;
}

void getFBias(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
              char *attValue, unsigned long sysState) {
    detm::boundedMethod(getFBiasBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

static void setFBiasBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                         char *attValue, unsigned long sysState) {
    char resp2[RESP2_SIZE];
    tracef(180, "entering setFBias attName >%s<\n", str(attName));
    tracef(190, "entering setFBias attValue >%s<\n", str(attValue));
    if (!preamble(istat, resp, attIdx, attValue, kSetTag)) return;
    // False means that the call is finished: an access check or range test has been answered, or a
    // lock has refused the set, and resp holds the reply. With exemptible false, the node's
    // exemption bits do not lift the exposure lock.
    if (!setGate(istat, resp, func, attName, attIdx, attValue, sysState, kSetTag, false)) return;
    // The text is read once, and the same Number serves the range test and the conversion. A text
    // without a number fails the test for every type letter but T.
    const Number n = readNumber(attValue);
    rangeTest(istat, resp, attName, attIdx, n, attValue);
    if (failed(istat)) return;
    memset(resp2, 0, sizeof resp2);
    cvEntryE &e = entryAt(attIdx);
    const double v = n.v;
    unsigned long counts = 0;
    _cnvrtToDHE(istat, resp, attName, attIdx, v, &counts);
    // The controller is written only while simState is 0; otherwise the counts go no further than
    // the entry.
    if (_panMemP->simState == 0) {
        // Replies of the writes go to resp2, so they do not overwrite resp. Both writes carry the
        // same counts to the same address.
        writeValue(istat, resp2, dheId, e.addr, counts);
        writeValue(istat, resp2, dheId, e.addr, counts);
    }
    e.dValue.data.ul = counts;
    e.pValue.data.d = static_cast<double>(static_cast<uint32_t>(counts));
    if (failed(istat)) {
        replyf(resp, "could not set %s", attName);
        errorLine(kSetTag, resp);
        return;
    }
    *istat = 0;
}

void setFBias(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
              char *attValue, unsigned long sysState) {
    detm::boundedMethod(setFBiasBody, istat, resp, func, attName, attIdx, attValue, sysState);
}
