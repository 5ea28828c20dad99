// SPDX-License-Identifier: BSD-3-Clause
/* rdMskWrt.cpp - attributes that own a bit field of a controller register:
 * set by read, mask and write, read by masking the field out. The field is
 * max times coef1; the conversion law places a value into it. */
#include "methods.h"

using namespace detm;

namespace {
constexpr char kSetTag[] = "setRdMskWrt(generic): Failed. \\\\";
constexpr char kStepTag[] = "_dheGetRdMskWrt(generic): Failed. \\\\";
}  // namespace

static void setRdMskWrtBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                            char *attValue, unsigned long sysState) {
    if (!preamble(istat, resp, attIdx, attValue, kSetTag)) return;
    tracef(180, "entering setRdMskWrt(generic): attName >%s<\n", str(attName));
    tracef(180, "entering setRdMskWrt(generic): attValue >%s<\n", attValue);
    if (!setGate(istat, resp, func, attName, attIdx, attValue, sysState, kSetTag, false, true)) return;
    _dheSetRdMskWrt(istat, resp, attName, attIdx, attValue);
}

void setRdMskWrt(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                 char *attValue, unsigned long sysState) {
    detm::boundedMethod(setRdMskWrtBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

static void getRdMskWrtBody(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                            char *attValue, unsigned long sysState) {
    tracef(320, "entering getRdMskWrt(generic): func=%d\n", static_cast<int>(func));
    if (!preamble(istat, resp, attIdx, attValue, kSetTag)) return;
    tracef(180, "entering getRdMskWrt(generic): attName >%s<\n", str(attName));
    tracef(180, "entering getRdMskWrt(generic): attValue >%s<\n", attValue);
    const cvEntryE *viaNode = nodeAt(attIdx).cvEntry;
    const cvEntryE &e = viaNode != nullptr ? *viaNode : entryAt(attIdx);
    if (func == kChkAccess) {
        accessReply(istat, resp, false, attName, e, sysState);
        return;
    }
    if (inTransfer(sysState)) {
        refuseRead(istat, resp, attName, e, kSetTag);
        trace(108, resp); /* the reply carries the name: printed as text */
        return;
    }
    _dheGetRdMskWrt(istat, resp, attName, attIdx, attValue);
}

void getRdMskWrt(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                 char *attValue, unsigned long sysState) {
    detm::boundedMethod(getRdMskWrtBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

static void _dheSetRdMskWrtBody(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    tracef(180, "dheSetRdMskWrt(generic): attValue >%s<\n", str(attValue));
    if (!preamble(istat, resp, attIdx, attValue, kStepTag)) return;
    tracef(180, "entering _dheSetRdMskWrt(generic): attName >%s<\n", str(attName));
    tracef(180, "entering _dheSetRdMskWrt(generic): attValue >%s<\n", attValue);
    const Number n = readNumber(attValue);
    rangeTest(istat, resp, attName, attIdx, n, attValue);
    if (failed(istat)) return;
    cvEntryE &e = entryAt(attIdx);
    unsigned long r = 0;
    regRead(istat, resp, e, &r); /* a failure stops the steps below */
    tracef(320, "dheSetRdMskWrt(generic): dheValue >0x%08lx\n", r);
    const unsigned long m = fieldMask(e);
    const unsigned long notM = counts32(~m);
    tracef(320, "dheSetRdMskWrt(generic): valMask >0x%08lx\n", notM);
    const unsigned long k = r & notM;
    tracef(420, "dheSetRdMskWrt(generic): valMask after dheValue masked >0x%08lx\n", k);
    const double v = n.v;
    unsigned long c = 0;
    _cnvrtToDHE(istat, resp, attName, attIdx, v, &c);
    tracef(320, "dheSetRdMskWrt(generic): dValue after conversion >0x%08lx\n", c);
    const unsigned long w = counts32(c | k);
    tracef(320, "dheSetRdMskWrt(generic): dValue to write >0x%08lx\n", w);
    regWrite(istat, resp, e, w);
    if (failed(istat)) return;
    empty(resp);
    char disp[ATT_VALUE_SIZE + 8];
    storeByLetter(e, e.pValue, v, attValue, disp, sizeof disp);
    /* After a set dValue holds the field's counts, w AND m, which is what a
     * read of the field stores too: in simulation the next read takes the
     * field from it, outside simulation a read finds the same counts. */
    e.dValue.data.ul = w & m;
    replyf(resp, "%s set to 0x%08lx<%.3f>", attName, counts32(w & ~k), v);
    *istat = 0;
}

void _dheSetRdMskWrt(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    detm::boundedStep(_dheSetRdMskWrtBody, istat, resp, attName, attIdx, attValue);
}

static void _dheGetRdMskWrtBody(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    if (!preamble(istat, resp, attIdx, attValue, kStepTag)) return;
    tracef(180, "entering _dheGetRdMskWrt(generic): attName >%s<\n", str(attName));
    tracef(180, "entering _dheGetRdMskWrt(generic): attValue >%s<\n", attValue);
    cvEntryE &e = entryAt(attIdx);
    unsigned long r = 0;
    regRead(istat, resp, e, &r);
    tracef(320, "dheGetRdMskWrt(generic): dValue read >0x%08lx\n", r);
    if (failed(istat)) return;
    const unsigned long m = fieldMask(e);
    tracef(320, "dheGetRdMskWrt(generic): valMask >0x%08lx\n", m);
    const unsigned long f = r & m;
    e.dValue.data.ul = f;
    e.pValue.data.d = static_cast<double>(static_cast<uint32_t>(f));
    double v = 0.0;
    _cnvrtToPAN(istat, resp, attName, attIdx, f, &v);
    _chkValue(istat, resp, attName, attIdx, v);
    if (failed(istat)) return;
    empty(resp);
    const TypeLetter &t = typeLetter(e.panType);
    if (t.kind == Kind::unsignedInt)
        textf(attValue, ATT_VALUE_SIZE, "%s=Ox%08lx<%lu>", attName,
              static_cast<unsigned long>(truncLow32(v)), f);
    else if (t.kind == Kind::signedInt)
        textf(attValue, ATT_VALUE_SIZE, "%s=Ox%08lx<%ld>", attName,
              static_cast<unsigned long>(static_cast<uint32_t>(truncS32(v))),
              static_cast<long>(f));
    else if (t.kind == Kind::floating && t.letter != 'F') /* the masked read knows "dDf" */
        textf(attValue, ATT_VALUE_SIZE, "%s=0x%08lx<%.3f>", attName, f, v);
    else {
        fail(istat, -1, resp, kStepTag, "Invalid panType %c", e.panType);
        return;
    }
    prefix(resp, attValue);
}

void _dheGetRdMskWrt(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    detm::boundedStep(_dheGetRdMskWrtBody, istat, resp, attName, attIdx, attValue);
}
