// SPDX-License-Identifier: BSD-3-Clause
/* voff.cpp - voltage offsets: set into their controller register like a
 * simple controller attribute, no read-back. */
#include "methods.h"

using namespace detm;

namespace {
// Two tags keep the layers apart in a failure reply: this one goes with checks made in the
// attribute method, the other with those made in the register step it calls.
constexpr char kSetTag[] = "setVOffset(generic): Failed. \\\\";
constexpr char kStepTag[] = "_dheSetVOffset(generic): Failed. \\\\";
}  // namespace

// The access code in func serves only to word the reply, so a call that passes both checks ends
// the same way whatever access was asked for.
static void getVOffsetBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                           char *attValue, unsigned long /*sysState*/) {
    if (!enter(istat, resp)) return;
    if (!argsOk(istat, resp, attIdx, attValue, "getVOffset(generic): Failed. \\\\", false)) return;
    /* Hosts see -1 here: there is no read of an offset. */
    replyf(resp, "getVOffset(generic): %s, %s method not yet implemented", str(attName),
           accessName(func));
    *istat = -1;
}

void getVOffset(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                char *attValue, unsigned long sysState) {
    detm::boundedMethod(getVOffsetBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

static void setVOffsetBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                           char *attValue, unsigned long sysState) {
    // The value goes through str here because preamble has not yet checked it; the trace after
    // preamble prints it directly, so keep that order.
    tracef(180, "entering setVOffset, attValue=>%s<\n", str(attValue));
    if (!preamble(istat, resp, attIdx, attValue, kSetTag)) return;
    tracef(180, "entering setVOffset attName >%s<\n", str(attName));
    tracef(180, "entering setVOffset attValue >%s<\n", attValue);
    // A false return ends the call before the register step, leaving the caller with the status
    // and reply as they stand.
    if (!setGate(istat, resp, func, attName, attIdx, attValue, sysState, kSetTag, true)) return;
    _dheSetVOffset(istat, resp, attName, attIdx, attValue);
}

void setVOffset(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                char *attValue, unsigned long sysState) {
    detm::boundedMethod(setVOffsetBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

// Repeats the preamble because it can also be entered without setVOffset; setGate is not run on
// this path, so gating belongs to the caller.
static void _dheSetVOffsetBody(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    tracef(180, "dheSetVOffset, attValue=>%s<\n", str(attValue));
    if (!preamble(istat, resp, attIdx, attValue, kStepTag)) return;
    tracef(180, "entering _dheSetVOffset attName >%s<\n", str(attName));
    tracef(180, "entering _dheSetVOffset attValue >%s<\n", attValue);
    // The value is parsed only after preamble has accepted it, and dheSet receives both the text
    // and the number.
    dheSet(istat, resp, attName, attIdx, attValue, readNumber(attValue), kStepTag, false);
}

void _dheSetVOffset(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    detm::boundedStep(_dheSetVOffsetBody, istat, resp, attName, attIdx, attValue);
}
