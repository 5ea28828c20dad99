// SPDX-License-Identifier: BSD-3-Clause
/* biasVoltage.cpp - bias voltages: set into their controller register,
 * no read-back. */
#include "methods.h"

using namespace detm;

namespace {
constexpr char kSetTag[] = "setBiasV(generic): Failed. \\\\";
}

// Once the arguments pass, the answer is a warning with status 0, so a caller sees no failure but
// must not take attValue as read back; sysState plays no part.
static void getBiasVBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                         char *attValue, unsigned long /*sysState*/) {
    if (!enter(istat, resp)) return;
    tracef(180, "entering getBiasV attName >%s<\n", str(attName));
    tracef(180, "entering getBiasV attValue >%s<\n", str(attValue));
    if (!argsOk(istat, resp, attIdx, attValue, "getBiasV(generic): Failed. \\\\", true, Words::bias))
        return;
    replyf(resp, "getBiasV(generic): Warning: %s method not implemented for %s", accessName(func),
           str(attName));
    *istat = 0;
}

void getBiasV(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
              char *attValue, unsigned long sysState) {
    detm::boundedMethod(getBiasVBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

// Checks come first, then the conversion to counts, the register write and the update of the
// entry. A return before the conversion leaves register and entry as they were.
static void setBiasVBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                         char *attValue, unsigned long sysState) {
    tracef(180, "entering setBiasV attName >%s<\n", str(attName));
    tracef(180, "entering setBiasV attValue >%s<\n", str(attValue));
    if (!enter(istat, resp)) return;
    // attIdx and attValue are checked here, before readNumber and entryAt use them.
    if (!argsOk(istat, resp, attIdx, attValue, kSetTag, true, Words::bias)) return;
    if (!setGate(istat, resp, func, attName, attIdx, attValue, sysState, kSetTag, false)) return;
    const Number n = readNumber(attValue);
    rangeTest(istat, resp, attName, attIdx, n, attValue);
    // rangeTest reports through istat and resp, so the status has to be tested before the value
    // goes further.
    if (failed(istat)) {
        errorLine(kSetTag, resp);
        return;
    }
    cvEntryE &e = entryAt(attIdx);
    const double v = n.v;
    unsigned long counts = 0;
    _cnvrtToDHE(istat, resp, attName, attIdx, v, &counts);
    // Only a simState of 0 writes to the controller; in other states the entry below still
    // changes, as if the voltage had been set.
    if (_panMemP->simState == 0) writeValue(istat, resp, dheId, e.addr, counts);
    /* The entry takes the new value whether or not the write succeeded; the
     * reply is what the conversion and the host left. */
    e.pValue.data.d = v;
    // The entry keeps both forms: the requested value as a double in pValue and its converted
    // register counts in dValue.
    e.dValue.data.ul = counts;
}

void setBiasV(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
              char *attValue, unsigned long sysState) {
    detm::boundedMethod(setBiasVBody, istat, resp, func, attName, attIdx, attValue, sysState);
}
