// SPDX-License-Identifier: BSD-3-Clause
/* noMethod.cpp - slot 0 of both method tables: attributes with no set or
 * no read say so. */
#include "methods.h"

using namespace detm;

static void noMethodBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                         char *attValue, unsigned long /*sysState*/) {
    if (!enter(istat, resp)) return;
    if (!argsOk(istat, resp, attIdx, attValue, "noMethod(generic): Failed. \\\\", false)) return;
    tracef(180, "entering noMethod attName >%s<\n", str(attName));
    tracef(180, "entering noMethod attValue >%s<\n", str(attValue));
    *istat = 0;
    if (func == kGet)
        replyf(resp, "noMethod(generic): the attribute >%s< has no direct readback.", str(attName));
    else if (func == kSet || func == kChkAccess || func == kChkRange || func == kOvrdSet)
        replyf(resp, "noMethod(generic): the attribute >%.319s< cannot do a %s", nodeAt(attIdx).name,
               accessName(func));
}

void noMethod(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
              char *attValue, unsigned long sysState) {
    detm::boundedMethod(noMethodBody, istat, resp, func, attName, attIdx, attValue, sysState);
}
