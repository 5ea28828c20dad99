/* methodsMisc.cpp - the method tables and name lists, the rules that every
 * attribute method shares, and the range check and conversions between
 * engineering values and controller counts. */
#include <limits>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "methods.h"

const funcPtr setAccess[14] = {
    reinterpret_cast<funcPtr>(&noMethod),     reinterpret_cast<funcPtr>(&setSimple),
    reinterpret_cast<funcPtr>(&setIntTime),   reinterpret_cast<funcPtr>(&setRoiCols),
    reinterpret_cast<funcPtr>(&setRoiRows),   reinterpret_cast<funcPtr>(&setImageName),
    reinterpret_cast<funcPtr>(&setVOffset),   reinterpret_cast<funcPtr>(&setBiasV),
    reinterpret_cast<funcPtr>(&setFBias),     reinterpret_cast<funcPtr>(&wrtToRead),
    reinterpret_cast<funcPtr>(&setString),    reinterpret_cast<funcPtr>(&setRdMskWrt),
    reinterpret_cast<funcPtr>(&setDigAvg),    nullptr,
};

const funcPtr getAccess[14] = {
    reinterpret_cast<funcPtr>(&noMethod),     reinterpret_cast<funcPtr>(&getSimple),
    reinterpret_cast<funcPtr>(&getIntTime),   reinterpret_cast<funcPtr>(&getRoiCols),
    reinterpret_cast<funcPtr>(&getRoiRows),   reinterpret_cast<funcPtr>(&getImageName),
    reinterpret_cast<funcPtr>(&getVOffset),   reinterpret_cast<funcPtr>(&getBiasV),
    reinterpret_cast<funcPtr>(&getFBias),     reinterpret_cast<funcPtr>(&wrtToRead),
    reinterpret_cast<funcPtr>(&getString),    reinterpret_cast<funcPtr>(&getRdMskWrt),
    reinterpret_cast<funcPtr>(&getDigAvg),    nullptr,
};

namespace detm {

const char *const accessList[5] = {"GET", "SET", "CHK_ACCESS", "CHK_RANGE", "OVRDSET"};
const char *const panStateList[9] = {"IDLE",         "EXP_ACTIVE", "EXP_PAUSED",
                                     "DATAXFR_LOCK", "LASTXFR_LOCK", "ABORTING",
                                     "STOPPING",     "EXP_COMPLETE", "ERROR"};

namespace {
constexpr char kRangeTag[] = "chkRange(generic): ";
constexpr char kChkRangeFail[] = "_chkRange(generic): Failed. \\\\";

const char *stateName(unsigned long s) { return s < 9 ? panStateList[s] : "UNKNOWN"; }

/* Truncation toward zero into T, clamped to T's range, NaN as 0. */
template <typename T>
T truncTo(double v) {
    if (isnan(v)) return 0;
    v = trunc(v);
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hiEx = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
    if (v <= lo) return std::numeric_limits<T>::min();
    if (v >= hiEx) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

/* The truncation t fits T exactly. */
template <typename T>
bool fits(double t) {
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hiEx = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
    return t >= lo && t < hiEx;
}

/* Range test of an integer letter in its own type. A value whose truncation
 * does not fit the type (NaN, infinite, beyond its bits) is out of range. */
template <typename T>
bool intInRange(double t, T lo, T hi, bool *fit, long *shown) {
    *fit = fits<T>(t);
    if (!*fit) return false;
    T val = static_cast<T>(t);
    *shown = static_cast<long>(val);
    return lo <= val && val <= hi;
}

uint32_t sizeMask(char size) {
    switch (size) {
    case 0: return 0xfu;
    case 1: case 2: case 3: return 0xffu;
    case 6: case 7: return 0xffffu;
    case 8: return 0xfffu;
    case 9: return 0xffffffu;
    default: return 0xffffffffu;
    }
}

int32_t signExtend(uint32_t c, char size) {
    switch (size) {
    case 1: case 2: return static_cast<int8_t>(c & 0xffu);
    case 6: return static_cast<int16_t>(c & 0xffffu);
    case 8: return (c & 0x800u) ? static_cast<int32_t>(c & 0xfffu) - 0x1000 : static_cast<int32_t>(c & 0xfffu);
    case 9:
        return (c & 0x800000u) ? static_cast<int32_t>(c & 0xffffffu) - 0x1000000
                               : static_cast<int32_t>(c & 0xffffffu);
    default: return static_cast<int32_t>(c);
    }
}

bool indexBad(cmdTblIdx attIdx) { return attIdx < 0 || attIdx >= cmdCfgMemP->nxtCmd; }
}  // namespace

const char *accessName(unsigned long func) {
    if (func <= kChkRange) return accessList[func];
    if (func == kOvrdSet) return accessList[4];
    return "UNKNOWN";
}

double readValueText(const char *text) { return strtod(text, nullptr); }

int32_t truncS32(double v) { return truncTo<int32_t>(v); }
uint32_t truncLow32(double v) { return static_cast<uint32_t>(truncTo<int64_t>(v)); }

bool enter(long *istat, char *resp) {
    if (failed(istat)) return false;
    empty(resp);
    return true;
}

bool argsOk(long *istat, char *resp, cmdTblIdx attIdx, const char *attValue, const char *tag,
            bool needValue, Words words) {
    bool nullValue = attValue == nullptr;
    if (!indexBad(attIdx) && !(needValue && nullValue)) return true;
    switch (words) {
    case Words::standard:
        fail(istat, -1, resp, tag, "Bad Parameter - %s",
             nullValue ? "value string ptr is NULL" : "attribute index out of range");
        break;
    case Words::bias:
        fail(istat, -1, resp, tag, "%s", nullValue ? "attValue == NULL" : "Bad attribute structure index");
        break;
    case Words::digAvg:
        fail(istat, -1, resp, tag, "Bad input parameter %s.",
             nullValue ? "attValue ptr is NULL" : "attIdx is out of range ");
        break;
    }
    return false;
}

void accessReply(long *istat, char *resp, bool isSet, const char *attName, const cvEntryE &e,
                 unsigned long sysState, bool fullStop) {
    *istat = 0;
    const char *kind = isSet ? "set" : "GET";
    if (inTransfer(sysState))
        replyf(resp, "%s %s access to >%s< is not allowed in state >%s<", kindOf(e), kind, attName,
               stateName(sysState));
    else
        replyf(resp, "%s access to >%s< is allowed%s", kind, attName, fullStop ? "." : "");
}

bool setDispatch(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                 char *attValue, unsigned long sysState, const char *accessTag, bool fullStop) {
    if (func == kChkAccess) {
        accessReply(istat, resp, true, attName, entryAt(attIdx), sysState, fullStop);
        if (accessTag != nullptr) prefix(resp, accessTag);
        return false;
    }
    if (func == kSet || func == kOvrdSet) return true;
    _chkRange(istat, resp, attName, attIdx, attValue);
    return false;
}

bool exposureLocked(long *istat, char *resp, unsigned long func, unsigned long sysState,
                    const char *attName, cmdTblIdx attIdx, const char *tag, bool exemptible) {
    if (sysState != PAN_EXP_ACTIVE || func != kSet) return false;
    if (exemptible && (nodeAt(attIdx).attribCReg & (ATT_CREG_EXPOK_A | ATT_CREG_EXPOK_B)) != 0)
        return false;
    fail(istat, -1, resp, tag, "%s attribute >%s< cannot be set during an Exposure",
         kindOf(entryAt(attIdx)), attName);
    return true;
}

bool transferLocked(long *istat, char *resp, unsigned long func, unsigned long sysState,
                    const char *attName, cmdTblIdx attIdx, const char *tag) {
    if (!inTransfer(sysState)) return false;
    fail(istat, -1, resp, tag, "%s attribute >%s< cannot be %s at this time", kindOf(entryAt(attIdx)),
         attName, accessName(func));
    return true;
}

bool setGate(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
             char *attValue, unsigned long sysState, const char *tag, bool exemptible,
             bool fullStop) {
    return setDispatch(istat, resp, func, attName, attIdx, attValue, sysState, nullptr, fullStop) &&
           !transferLocked(istat, resp, func, sysState, attName, attIdx, tag) &&
           !exposureLocked(istat, resp, func, sysState, attName, attIdx, tag, exemptible);
}

void refuseRead(long *istat, char *resp, const char *attName, const cvEntryE &e, const char *tag) {
    fail(istat, -1, resp, tag, "GET access to %s attribute >%s< not allowed at this time", kindOf(e),
         attName);
}

void storeByLetter(cvEntryE &e, hData_t &h, double v, const char *text, char *disp, size_t cap) {
    switch (e.panType) {
    case 'C': {
        signed char x = truncTo<signed char>(v);
        h.data.c[0] = static_cast<char>(x);
        textf(disp, cap, "0x%02x<%c>", static_cast<unsigned>(x), x);
        break;
    }
    case 'c': {
        unsigned char x = truncTo<unsigned char>(v);
        h.data.uc[0] = x;
        textf(disp, cap, "0x%02x<%c>", static_cast<unsigned>(x), x);
        break;
    }
    case 'S': {
        short x = truncTo<short>(v);
        h.data.s[0] = x;
        textf(disp, cap, "0x%04x<%d>", static_cast<unsigned>(x), x);
        break;
    }
    case 's': {
        unsigned short x = truncTo<unsigned short>(v);
        h.data.us[0] = x;
        textf(disp, cap, "0x%04x<%u>", static_cast<unsigned>(x), static_cast<unsigned>(x));
        break;
    }
    case 'I':
        h.data.i = truncTo<int>(v);
        textf(disp, cap, "%d<0x%08x>", h.data.i, static_cast<unsigned>(h.data.i));
        break;
    case 'i':
        h.data.ui = truncTo<unsigned>(v);
        textf(disp, cap, "%u<0x%08x>", h.data.ui, h.data.ui);
        break;
    case 'L':
        h.data.l = truncTo<long>(v);
        textf(disp, cap, "%ld<0x%08lx>", h.data.l, static_cast<unsigned long>(h.data.l));
        break;
    case 'l':
        h.data.ul = truncTo<unsigned long>(v);
        textf(disp, cap, "%lu<0x%08lx>", h.data.ul, h.data.ul);
        break;
    case 'T':
        textf(e.sValue, sizeof e.sValue, "%s", text);
        textf(disp, cap, "\"%s\"", text);
        break;
    default:
        h.data.d = v;
        textf(disp, cap, "%.3f", v);
        break;
    }
}

uint32_t fieldMask(const cvEntryE &e) {
    return truncLow32(e.max.data.d * static_cast<double>(e.coef1));
}

}  // namespace detm

using namespace detm;

void _chkRange(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    char lo[ATT_VALUE_SIZE];
    char hi[ATT_VALUE_SIZE];
    char shown[ATT_VALUE_SIZE + 32];
    if (failed(istat)) return;
    empty(resp);
    lo[0] = hi[0] = '\0';
    if (!argsOk(istat, resp, attIdx, attValue, kChkRangeFail)) return;
    const cvEntryE &e = entryAt(attIdx);
    const double v = readValueText(attValue);
    const double t = trunc(v);
    const hData_t &mn = e.min;
    const hData_t &mx = e.max;
    bool in = true;
    bool fit = false;
    long asLong = 0;
    switch (e.panType) {
    case 'C': {
        signed char a = static_cast<signed char>(mn.data.c[0]), b = static_cast<signed char>(mx.data.c[0]);
        in = intInRange<signed char>(t, a, b, &fit, &asLong);
        textf(lo, sizeof lo, "0x%02x<%c>", static_cast<unsigned>(a), a);
        textf(hi, sizeof hi, "0x%02x<%c>", static_cast<unsigned>(b), b);
        break;
    }
    case 'c': {
        unsigned char a = mn.data.uc[0], b = mx.data.uc[0];
        in = intInRange<unsigned char>(t, a, b, &fit, &asLong);
        textf(lo, sizeof lo, "0x%02x<%c>", static_cast<unsigned>(a), a);
        textf(hi, sizeof hi, "0x%02x<%c>", static_cast<unsigned>(b), b);
        break;
    }
    case 'S': {
        short a = mn.data.s[0], b = mx.data.s[0];
        in = intInRange<short>(t, a, b, &fit, &asLong);
        textf(lo, sizeof lo, "0x%04x<%d>", static_cast<unsigned>(a), a);
        textf(hi, sizeof hi, "0x%04x<%d>", static_cast<unsigned>(b), b);
        break;
    }
    case 's': {
        unsigned short a = mn.data.us[0], b = mx.data.us[0];
        in = intInRange<unsigned short>(t, a, b, &fit, &asLong);
        textf(lo, sizeof lo, "0x%04x<%u>", static_cast<unsigned>(a), static_cast<unsigned>(a));
        textf(hi, sizeof hi, "0x%04x<%u>", static_cast<unsigned>(b), static_cast<unsigned>(b));
        break;
    }
    case 'I':
        in = intInRange<int>(t, mn.data.i, mx.data.i, &fit, &asLong);
        textf(lo, sizeof lo, "%d<0x%08x>", mn.data.i, static_cast<unsigned>(mn.data.i));
        textf(hi, sizeof hi, "%d<0x%08x>", mx.data.i, static_cast<unsigned>(mx.data.i));
        break;
    case 'i':
        in = intInRange<unsigned>(t, mn.data.ui, mx.data.ui, &fit, &asLong);
        textf(lo, sizeof lo, "%u<0x%08x>", mn.data.ui, mn.data.ui);
        textf(hi, sizeof hi, "%u<0x%08x>", mx.data.ui, mx.data.ui);
        break;
    case 'L':
        in = intInRange<long>(t, mn.data.l, mx.data.l, &fit, &asLong);
        textf(lo, sizeof lo, "%ld<0x%08lx>", mn.data.l, static_cast<unsigned long>(mn.data.l));
        textf(hi, sizeof hi, "%ld<0x%08lx>", mx.data.l, static_cast<unsigned long>(mx.data.l));
        break;
    case 'l':
        in = intInRange<unsigned long>(t, mn.data.ul, mx.data.ul, &fit, &asLong);
        textf(lo, sizeof lo, "%lu<0x%08lx>", mn.data.ul, mn.data.ul);
        textf(hi, sizeof hi, "%lu<0x%08lx>", mx.data.ul, mx.data.ul);
        break;
    case 'T':
        break;
    default:
        in = mn.data.d <= v && v <= mx.data.d; /* NaN compares false: out of range */
        textf(lo, sizeof lo, "%.3f", mn.data.d);
        textf(hi, sizeof hi, "%.3f", mx.data.d);
        break;
    }
    if (in) {
        *istat = 0;
        replyf(resp, "%s is in range for %s", attValue, attName);
        return;
    }
    *istat = -1;
    switch (e.panType) {
    case 'C': case 'c': case 'S': case 's': case 'I': case 'i':
    case 'L': case 'l':
        if (!fit) /* no number of the letter's type holds it: show the truncation */
            textf(shown, sizeof shown, "%.0f<%s>", t, attValue);
        else if (e.panType == 'L' || e.panType == 'l')
            textf(shown, sizeof shown, "%ld<%s>", asLong, attValue);
        else
            textf(shown, sizeof shown, "%d<%s>", static_cast<int>(asLong), attValue);
        break;
    default:
        textf(shown, sizeof shown, "%.3lf<%s>", v, attValue);
        break;
    }
    replyf(resp, "%s is out of range for %s,  (%s to %s allowed)", shown, attName, lo, hi);
    errorLine(kRangeTag, resp);
}

void _chkValue(long *istat, char *resp, char * /*attName*/, cmdTblIdx attIdx, double /*fValue*/) {
    if (failed(istat)) return;
    empty(resp);
    trace(250, "_chkValue: function not yet implemented!!!\n");
    if (indexBad(attIdx)) {
        *istat = -1;
        errorLine("_chkRange(generic): Bad attribute structure index", resp);
    }
}

void _cnvrtToPAN(long *istat, char *resp, char *attName, cmdTblIdx attIdx, unsigned long dValue,
                 double *fValue) {
    if (failed(istat)) return;
    empty(resp);
    const uint32_t c = static_cast<uint32_t>(dValue);
    tracef(280, "dValue = 0x%08x\n", c);
    tracef(280, "entering _cnvrtToPAN attName >%s<\n", str(attName));
    if (indexBad(attIdx)) {
        fail(istat, -1, resp, "_cnvrtToPAN(generic): Failed. \\\\", "Bad Parameter - attribute index out of range");
        return;
    }
    const cvEntryE &e = entryAt(attIdx);
    double result;
    if (e.funcID == 1 || e.funcID == 2) {
        /* Law 1 is kept as the pass-through of law 2: the counts unconverted,
         * so that the stored values stay those of the plain law. */
        result = static_cast<double>(c);
    } else {
        switch (e.dheSize) {
        case 1: case 2: tracef(280, "CHAR dValue = 0x%08x\n", c); break;
        case 6: tracef(280, "SHORT dValue = 0x%08x\n", c); break;
        default: tracef(280, "UCHAR dValue = 0x%08x\n", c); break;
        }
        tracef(380, "cnvrttoPAN(generic) dValue = <0x%08x>\n", c);
        const int32_t d = signExtend(c, e.dheSize);
        tracef(340, "cnvrttoPAN(generic) dVal = <0x%08x>\n", static_cast<uint32_t>(d));
        /* A coef1 of 0 gives the IEEE quotient (infinite or NaN); the reads
         * print it through clamped truncations. */
        result = (static_cast<double>(d) - static_cast<double>(e.coef2)) / static_cast<double>(e.coef1);
        tracef(280, "cnvrttoPAN(generic) (V - C2) /C1 = <%f>\n", result);
    }
    *istat = 0;
    *fValue = result;
    prefix(resp, "_cnvrtToPAN(generic): Success");
}

void _cnvrtToDHE(long *istat, char *resp, char *attName, cmdTblIdx attIdx, double fValue,
                 unsigned long *dValue) {
    tracef(280, "_cnvrttoDHE(generic) fValue = <%f>\n", fValue);
    if (failed(istat)) return;
    empty(resp);
    tracef(280, "entering cnvrttoDHE attName >%s<\n", str(attName));
    if (indexBad(attIdx)) {
        fail(istat, -1, resp, "_cnvrtToDHE(generic): Failed. \\\\", "Bad Parameter - attribute index out of range");
        return;
    }
    const cvEntryE &e = entryAt(attIdx);
    int32_t n;
    if (e.funcID == 1 || e.funcID == 2) {
        /* Law 1 is kept as the pass-through of law 2 (see _cnvrtToPAN). */
        n = truncS32(fValue);
    } else {
        const double c1 = e.coef1, c2 = e.coef2;
        tracef(360, "cnvrttoDHE(generic) coef1 = <%f>\n", c1);
        tracef(360, "cnvrttoDHE(generic) coef2 = <%f>\n", c2);
        const double p = fValue * c1 + c2;
        /* Counts beyond the signed 32-bit range are clamped to it, NaN to 0. */
        n = truncS32(p);
        tracef(340, "cnvrttoDHE(generic) C1*V + C2 = <%f>\n", p);
        tracef(340, "cnvrttoDHE(generic) C1*V + C2 = <%ld>\n", static_cast<long>(n));
    }
    const uint32_t counts = static_cast<uint32_t>(n) & sizeMask(e.dheSize);
    *dValue = counts;
    tracef(280, "cnvrttoDHE(generic): result = <%ld>\n", countsSigned(counts));
    *istat = 0;
    prefix(resp, "_cnvrtToDHE(generic): Success");
}
