// SPDX-License-Identifier: BSD-3-Clause
/* digAvg.cpp - the number of digital averages, a power of two from 1 to
 * 64: kept in the attribute's own entry and set into the sequencer's
 * counter, the four acquisition channels (as its base-2 logarithm) and the
 * averaging switch. */
#include <string.h>

#include "methods.h"

using namespace detm;

namespace {
constexpr char kTag[] = "setDigAvg(QUILMAR): Failed. \\\\";
// A value's position in this table is its base-2 logarithm (kValid[3] is 8), and setDigAvgBody
// sends that position to the channels, so the order must be kept.
constexpr double kValid[] = {1, 2, 4, 8, 16, 32, 64};
constexpr const char *kAcq[] = {"acq0DigAvg", "acq1DigAvg", "acq2DigAvg", "acq3DigAvg"};
}  // namespace

// Answers from the attribute's own entry; neither the sequencer nor the channels are read.
static void getDigAvgBody(long *istat, char *resp, unsigned long /*func*/, char *attName, cmdTblIdx attIdx,
                          char *attValue, unsigned long /*sysState*/) {
    if (!enter(istat, resp)) return;
    tracef(180, "entering getDigAvg(QUILMAR) attName >%s<\n", str(attName));
    if (!argsOk(istat, resp, attIdx, attValue, kTag, true, Words::digAvg)) return;
    textf(attValue, ATT_VALUE_SIZE, "%s=%4.3f", attName, entryAt(attIdx).pValue.data.d);
    prefix(resp, attValue);
    *istat = 0;
}

void getDigAvg(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
               char *attValue, unsigned long sysState) {
    detm::boundedMethod(getDigAvgBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

static void setDigAvgBody(long *istat, char *resp, unsigned long /*func*/, char *attName, cmdTblIdx attIdx,
                          char *attValue, unsigned long /*sysState*/) {
    char resp2[RESP2_SIZE];
    if (!enter(istat, resp)) return;
    // The nested sets write their replies here, and the failure replies print it with "%s", so it
    // has to be a terminated text even if nothing gets written.
    memset(resp2, 0, sizeof resp2);
    if (!argsOk(istat, resp, attIdx, attValue, kTag, true, Words::digAvg)) return;
    tracef(180, "entering setDigAvg(zurav_II) attName >%s<\n", str(attName));
    tracef(180, "entering setDigAvg(zurav_II) attValue >%s<\n", attValue);
    const Number read = readNumber(attValue);
    double n = read.v;
    // Used for the reply texts and dValue only; the validity test compares the untruncated n.
    const long shown = truncS32(n);
    int k = -1;
    // The match is exact and needs a text that holds a number: "8" gives k = 3, while "2.5" or
    // "abc" leaves k at -1 and is refused.
    for (int i = 0; i < 7 && k < 0 && read.isNumber; ++i)
        if (n == kValid[i]) k = i;
    if (k < 0) {
        fail(istat, -1, resp, kTag, "requested digAvgs %ld not Valid", shown);
        return;
    }
    double index = k;
    // The counter takes the number of averages itself, the channels its logarithm: for 16,
    // seqDigAvgCntr gets 16 and each channel gets 4.
    setAttribute(istat, resp2, "seqDigAvgCntr", &n);
    for (const char *acq : kAcq) setAttribute(istat, resp2, acq, &index);
    if (failed(istat)) {
        fail(istat, -1, resp, kTag, "setting digAvg register to %ld. - %s", shown, resp2);
        return;
    }
    // One average means no averaging, so 1 switches it off and 2 to 64 switch it on.
    double enable = n > 1 ? 1.0 : 0.0;
    setAttribute(istat, resp2, "mcbSeqDigAvgEn", &enable);
    if (failed(istat)) {
        fail(istat, -1, resp, kTag, "enabling digital averages = %ld. - %s", shown, resp2);
        return;
    }
    // Stored only after both status tests, so a failed set leaves the entry with its former value
    // for getDigAvg.
    cvEntryE &e = entryAt(attIdx);
    e.pValue.data.d = n;
    e.dValue.data.l = shown;
    textf(attValue, ATT_VALUE_SIZE, "%s set to %4.3f", attName, n);
    *istat = 0;
    prefix(resp, attValue);
}

void setDigAvg(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
               char *attValue, unsigned long sysState) {
    detm::boundedMethod(setDigAvgBody, istat, resp, func, attName, attIdx, attValue, sysState);
}
