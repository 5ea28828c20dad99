// SPDX-License-Identifier: BSD-3-Clause
/* roiCols.cpp - region-of-interest cols: reserved slot, not implemented. */
#include "methods.h"

using namespace detm;

static void getRoiColsBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                           char *attValue, unsigned long /*sysState*/) {
    if (!preamble(istat, resp, attIdx, attValue, "getRoiCols(generic): Failed. \\\\")) return;
    replyf(resp, "getRoiCols(generic): attribute %s, %s method not yet implemented", str(attName),
           accessName(func));
    *istat = 0;
}

void getRoiCols(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                char *attValue, unsigned long sysState) {
    detm::boundedMethod(getRoiColsBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

static void setRoiColsBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                           char *attValue, unsigned long /*sysState*/) {
    if (!preamble(istat, resp, attIdx, attValue, "setRoiCols(generic): Failed. \\\\")) return;
    replyf(resp, "setRoiCols(generic): %s, %s method not yet implemented", str(attName), accessName(func));
    *istat = 0;
}

void setRoiCols(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                char *attValue, unsigned long sysState) {
    detm::boundedMethod(setRoiColsBody, istat, resp, func, attName, attIdx, attValue, sysState);
}
