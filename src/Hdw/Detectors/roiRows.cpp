// SPDX-License-Identifier: BSD-3-Clause
/* roiRows.cpp - region-of-interest rows: reserved slot, not implemented. */
#include "methods.h"

using namespace detm;

static void getRoiRowsBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                           char *attValue, unsigned long /*sysState*/) {
    if (!preamble(istat, resp, attIdx, attValue, "getRoiRows(generic): Failed. \\\\")) return;
    replyf(resp, "getRoiRows(generic): attribute %s, %s method not yet implemented", str(attName),
           accessName(func));
    *istat = 0;
}

void getRoiRows(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                char *attValue, unsigned long sysState) {
    detm::boundedMethod(getRoiRowsBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

static void setRoiRowsBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                           char *attValue, unsigned long /*sysState*/) {
    if (!preamble(istat, resp, attIdx, attValue, "setRoiRows(generic): Failed. \\\\")) return;
    replyf(resp, "setRoiRows(generic): attribute %s, %s method not yet implemented", str(attName), accessName(func));
    *istat = 0;
}

void setRoiRows(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                char *attValue, unsigned long sysState) {
    detm::boundedMethod(setRoiRowsBody, istat, resp, func, attName, attIdx, attValue, sysState);
}
