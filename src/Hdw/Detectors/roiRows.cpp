// SPDX-License-Identifier: BSD-3-Clause
/* roiRows.cpp - region-of-interest rows: reserved slot, not implemented. */
#include "methods.h"

using namespace detm;

// Read and set are placeholders alike: once preamble accepts the arguments, each replies that the
// action is not yet implemented and leaves the attribute's entry alone.
DETM_BOUNDED_METHOD(getRoiRows)(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                char *attValue, unsigned long /*sysState*/) {
    if (!preamble(istat, resp, attIdx, attValue, "getRoiRows(generic): Failed. \\\\")) return;
    replyf(resp, "getRoiRows(generic): attribute %s, %s method not yet implemented", str(attName),
           accessName(func));
    *istat = 0;
}

DETM_BOUNDED_METHOD(setRoiRows)(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                char *attValue, unsigned long /*sysState*/) {
    if (!preamble(istat, resp, attIdx, attValue, "setRoiRows(generic): Failed. \\\\")) return;
    // Status 0 follows whatever func asks for, so a caller can tell this answer from a completed
    // action only by its text.
    replyf(resp, "setRoiRows(generic): attribute %s, %s method not yet implemented", str(attName), accessName(func));
    *istat = 0;
}
