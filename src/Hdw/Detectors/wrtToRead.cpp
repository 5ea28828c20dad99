// SPDX-License-Identifier: BSD-3-Clause
/* wrtToRead.cpp - monitored read-backs: every access writes all ones into
 * the register, waits, reads the register back and reports the value,
 * warning when it lies outside the attribute's limits. */
#include <unistd.h>

#include "methods.h"

using namespace detm;

static void wrtToReadBody(long *istat, char *resp, unsigned long /*func*/, char *attName, cmdTblIdx attIdx,
                          char *attValue, unsigned long /*sysState*/) {
    constexpr char tag[] = "wrtToRead(generic): Failed. \\\\";
    constexpr unsigned long kAllOnes = 0xffffffffUL;
    if (!preamble(istat, resp, attIdx, attValue, tag)) return;
    cvEntryE &e = entryAt(attIdx);
    regWrite(istat, resp, e, kAllOnes);
    if (failed(istat)) {
        errorLine(tag, resp);
        return;
    }
    usleep(30);
    unsigned long counts = 0;
    regRead(istat, resp, e, &counts);
    if (failed(istat)) {
        errorLine(tag, resp);
        return;
    }
    e.dValue.data.ul = counts;
    double f = 0.0;
    _cnvrtToPAN(istat, resp, attName, attIdx, counts, &f);
    if (failed(istat)) {
        errorLine(tag, resp);
        return;
    }
    e.pValue.data.d = f;
    /* The value is tested as its reply shows it, to three decimals. */
    rangeTest(istat, resp, attName, attIdx, Number{thousandths(f), true}, nullptr);
    if (failed(istat))
        replyf(resp, "Warning. \\\\ %s=%.3f<0x%08lx> is out of safe range", attName, f, counts);
    else if (hexFirst(attIdx))
        replyf(resp, "%s=Ox%08lx<%.3f>", attName, counts, f);
    else
        replyf(resp, "%s=%.3f<0x%08lx>", attName, f, counts);
    *istat = 0;
}

void wrtToRead(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
               char *attValue, unsigned long sysState) {
    detm::boundedMethod(wrtToReadBody, istat, resp, func, attName, attIdx, attValue, sysState);
}
