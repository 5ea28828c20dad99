// SPDX-License-Identifier: BSD-3-Clause
/* simple.cpp - plain attributes: a typed value in host memory (PAN) or one
 * controller register converted by the attribute's law (DHE). */
#include <type_traits>

#include "methods.h"

using namespace detm;

namespace {
// Sets and reads attributes that hold one value, either in the entry's pValue or in a controller
// register. The entry's addr picks the path: 0 stays in host memory, anything else goes through
// the register steps. A register read refreshes both dValue, the raw counts, and pValue, the
// converted value. Each step runs preamble itself, so it can also be called without the two
// dispatching methods. Replies put the number or its hexadecimal form first, as hexFirst decides
// for the attribute.
constexpr char kSetTag[] = "setSimple(generic): Failed. \\\\";
constexpr char kGetTag[] = "getSimple(generic): Failed. \\\\";
constexpr char kPanSetTag[] = "_panSetSimple(generic): Failed. \\\\";
constexpr char kDheSetTag[] = "_dheSetSimple(generic): Failed. \\\\";
constexpr char kPanGetTag[] = "_panGetSimple(generic): Failed. \\\\";
constexpr char kDheGetTag[] = "_dheGetSimple(generic): Failed. \\\\";
}  // namespace

static void setSimpleBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                          char *attValue, unsigned long sysState) {
    tracef(160, "entering setSimple attValue >%s<\n", str(attValue));
    if (!preamble(istat, resp, attIdx, attValue, kSetTag)) return;
    tracef(160, "setSimple attValue >%s<\n", attValue);
    if (!setDispatch(istat, resp, func, attName, attIdx, attValue, sysState,
                     "setSimple:(generic) Success. \\\\"))
        return;
    /* No transfer lock here: a SET in states 3 and 4 is carried out. */
    if (exposureLocked(istat, resp, func, sysState, attName, attIdx, kSetTag, true)) return;
    if (entryAt(attIdx).addr != 0)
        _dheSetSimple(istat, resp, attName, attIdx, attValue);
    else
        _panSetSimple(istat, resp, attName, attIdx, attValue);
}

void setSimple(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
               char *attValue, unsigned long sysState) {
    detm::boundedMethod(setSimpleBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

static void getSimpleBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                          char *attValue, unsigned long sysState) {
    tracef(160, "getSimple attIdx=%d\n", attIdx);
    if (!preamble(istat, resp, attIdx, attValue, kGetTag)) return;
    tracef(160, "getSimple attName >%s<\n", str(attName));
    const cvEntryE &e = entryAt(attIdx);
    if (func == kChkAccess) {
        accessReply(istat, resp, false, attName, e, sysState);
        prefix(resp, "setSimple(generic): Success. \\\\");
        return;
    }
    if (e.addr == 0) {
        _panGetSimple(istat, resp, attName, attIdx, attValue);
        return;
    }
    if (inTransfer(sysState)) {
        refuseRead(istat, resp, attName, e, kGetTag);
        return;
    }
    _dheGetSimple(istat, resp, attName, attIdx, attValue);
}

void getSimple(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
               char *attValue, unsigned long sysState) {
    detm::boundedMethod(getSimpleBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

static void _panSetSimpleBody(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    tracef(160, "entering panSetSimple %s \n", str(attValue));
    if (!preamble(istat, resp, attIdx, attValue, kPanSetTag)) return;
    tracef(160, "_panSetSimple attName >%s<\n", str(attName));
    tracef(160, "_panSetSimple attValue >%s<\n", attValue);
    const Number n = readNumber(attValue);
    rangeTest(istat, resp, attName, attIdx, n, attValue);
    if (failed(istat)) return;
    empty(resp);
    cvEntryE &e = entryAt(attIdx);
    char disp[ATT_VALUE_SIZE + 8];
    storeByLetter(e, e.pValue, n.v, attValue, disp, sizeof disp);
    replyf(resp, "%s set to %s", attName, disp);
    tracef(160, "_panSetSimple resp >%s<\n", resp);
}

void _panSetSimple(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    detm::boundedStep(_panSetSimpleBody, istat, resp, attName, attIdx, attValue);
}

namespace detm {

// Does the work of _dheSetSimple for callers that may already have the number. With held set, that
// number is used and attValue is not parsed again; with nullptr the text is read here. held is
// only read during the call.
void dheSetSimple(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue,
                  const Number *held) {
    tracef(160, "dheSetSimple attValue >%s<\n", str(attValue));
    if (!preamble(istat, resp, attIdx, attValue, kDheSetTag)) return;
    tracef(160, "_dheSetSimple attName >%s<\n", str(attName));
    tracef(160, "_dheSetSimple attValue >%s<\n", attValue);
    dheSet(istat, resp, attName, attIdx, attValue, held != nullptr ? *held : readNumber(attValue),
           kDheSetTag, true);
    if (!failed(istat)) tracef(160, "_dheSetSimple resp >%s<\n", resp);
}

}  // namespace detm

static void _dheSetSimpleBody(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    dheSetSimple(istat, resp, attName, attIdx, attValue, nullptr);
}

void _dheSetSimple(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    detm::boundedStep(_dheSetSimpleBody, istat, resp, attName, attIdx, attValue);
}

static void _dheGetSimpleBody(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    tracef(160, "_dheGetSimple entering %ld\n", *istat);
    if (!preamble(istat, resp, attIdx, attValue, kDheGetTag)) return;
    tracef(160, "_dheGetSimple attName >%s<\n", str(attName));
    cvEntryE &e = entryAt(attIdx);
    unsigned long counts = 0;
    regRead(istat, resp, e, &counts);
    if (failed(istat)) {
        errorLine(kDheGetTag, resp);
        return;
    }
    e.dValue.data.ul = counts;
    double v = 0.0;
    _cnvrtToPAN(istat, resp, attName, attIdx, counts, &v);
    _chkValue(istat, resp, attName, attIdx, v);
    if (failed(istat)) {
        errorLine(kDheGetTag, resp);
        return;
    }
    e.pValue.data.d = v;
    const bool hex = hexFirst(attIdx);
    const unsigned long asU = truncLow32(v);
    const TypeLetter &t = typeLetter(e.panType);
    if (t.kind == Kind::unsignedInt || (t.kind == Kind::signedInt && hex)) {
        if (hex)
            textf(attValue, ATT_VALUE_SIZE, "%s=Ox%08lx<%lu>", attName, counts, asU);
        else
            textf(attValue, ATT_VALUE_SIZE, "%s=%lu<Ox%08lx>", attName, asU, counts);
    } else if (t.kind == Kind::signedInt) {
        textf(attValue, ATT_VALUE_SIZE, "%s=%ld<Ox%08lx>", attName, static_cast<long>(truncS32(v)), counts);
    } else if (t.kind == Kind::floating) {
        if (hex)
            textf(attValue, ATT_VALUE_SIZE, "%s=0x%08lx<%.3f>", attName, counts, v);
        else
            textf(attValue, ATT_VALUE_SIZE, "%s=%.3f<0x%08lx>", attName, v, counts);
    } else {
        fail(istat, -1, resp, "dheGetSimple(generic): Failed. \\\\", "Invalid panType %c", e.panType);
        return;
    }
    tracef(160, "_dheGetSimple resp >%s<\n", resp);
    tracef(160, "_dheGetSimple attValue >%s<\n", attValue);
    prefix(resp, attValue);
    *istat = 0;
}

void _dheGetSimple(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    detm::boundedStep(_dheGetSimpleBody, istat, resp, attName, attIdx, attValue);
}

static void _panGetSimpleBody(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    trace(160, "entering _panGetSimple\n");
    if (!preamble(istat, resp, attIdx, attValue, kPanGetTag)) return;
    tracef(160, "_panGetSimple attName >%s<\n", str(attName));
    const cvEntryE &e = entryAt(attIdx);
    if (e.addr != 0) {
        _dheGetSimple(istat, resp, attName, attIdx, attValue);
        return;
    }
    const bool hex = hexFirst(attIdx);
    const hData_t &p = e.pValue;
    const TypeLetter &t = typeLetter(e.panType);
    if (isInteger(t)) {
        /* Every integer letter is read in its view and printed as an int. */
        int n = 0;
        withType(t.view, [&](auto of) {
            using T = typename decltype(of)::type;
            if constexpr (std::is_integral_v<T>) n = static_cast<int>(valueAs<T>(p));
        });
        const unsigned u = static_cast<unsigned>(n);
        if (isNarrow(t) && hex)
            textf(attValue, ATT_VALUE_SIZE, "%s=Ox%04x<%d>", attName, u, n);
        else if (isNarrow(t))
            textf(attValue, ATT_VALUE_SIZE, "%s=%d<Ox%04x>", attName, n, u);
        else if (hex)
            textf(attValue, ATT_VALUE_SIZE, "%s=Ox%08x<%d>", attName, u, n);
        else
            textf(attValue, ATT_VALUE_SIZE, "%s=%d<Ox%08x>", attName, n, u);
    } else if (t.kind == Kind::text) {
        textf(attValue, ATT_VALUE_SIZE, "%s=\"%.1023s\"", attName, e.sValue);
    } else {
        const unsigned tr = truncLow32(p.data.d);
        if (hex)
            textf(attValue, ATT_VALUE_SIZE, "%s=Ox%08x<%.3f>", attName, tr, p.data.d);
        else
            textf(attValue, ATT_VALUE_SIZE, "%s=%.3f<Ox%08x>", attName, p.data.d, tr);
    }
    *istat = 0;
    tracef(160, "_panGetSimple resp >%s<\n", resp);
    prefix(resp, attValue);
    tracef(180, "leaving panGetSimple >%s<\n", resp);
}

void _panGetSimple(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    detm::boundedStep(_panGetSimpleBody, istat, resp, attName, attIdx, attValue);
}
