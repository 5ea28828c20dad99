// SPDX-License-Identifier: BSD-3-Clause
/* rangeConvert.cpp - the reading of value texts, the range test of a value
 * against an attribute's limits, and the conversions between engineering
 * values and controller counts. */
#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <type_traits>

#include "methods.h"

namespace detm {

Number readNumber(const char *text) {
    char *end = nullptr;
    const double v = strtod(text, &end);
    bool isNumber = end != text;
    for (const char *p = end; isNumber && *p != '\0'; ++p)
        isNumber = isspace(static_cast<unsigned char>(*p)) != 0;
    return {v, isNumber};
}

double thousandths(double v) {
    /* From 2^43 on a double has no bits below 2^-9: v lies nearer to its
     * rounded decimal than to any other double, and reads back as itself
     * (NaN and infinities as well). */
    if (!(fabs(v) < 8796093022208.0)) return v;
    /* v times 1000 exactly, as p + e (|p| < 2^53), rounded to the whole
     * number k with ties to even; k / 1000 is then the nearest double to the
     * decimal, as the text-to-double conversion gives it. */
    const double p = v * 1000.0;
    const double e = fma(v, 1000.0, -p);
    double k = nearbyint(p);
    const double f = p - k; /* exact */
    if (f == 0.5 && e > 0.0)
        k += 1.0;
    else if (f == -0.5 && e < 0.0)
        k -= 1.0;
    else if (f == 0.0 && fabs(e) == 0.5 && fmod(k, 2.0) != 0.0)
        k += e > 0.0 ? 1.0 : -1.0;
    return k / 1000.0;
}

void rangeTest(long *istat, char *resp, const char *attName, cmdTblIdx attIdx, const Number &n,
               const char *text) {
    char lo[ATT_VALUE_SIZE] = "";
    char hi[ATT_VALUE_SIZE] = "";
    char held[ATT_VALUE_SIZE];
    char shown[ATT_VALUE_SIZE + 32];
    if (text == nullptr) {
        textf(held, sizeof held, "%.3f", n.v);
        text = held;
    }
    const cvEntryE &e = entryAt(attIdx);
    const TypeLetter &letter = typeLetter(e.panType);
    const double t = trunc(n.v);
    bool in = true;
    bool fit = false;
    long asLong = 0;
    withType(letter.view, [&](auto of) {
        using T = typename decltype(of)::type;
        const T a = valueAs<T>(e.min), b = valueAs<T>(e.max);
        show(lo, sizeof lo, a);
        show(hi, sizeof hi, b);
        if constexpr (std::is_integral_v<T>) {
            /* Tested in the letter's own type: a value whose truncation does
             * not fit it (NaN, infinite, beyond its bits) is out of range. */
            fit = truncFits<T>(t);
            const T x = fit ? static_cast<T>(t) : T();
            asLong = static_cast<long>(x);
            in = fit && a <= x && x <= b;
        } else {
            in = a <= n.v && n.v <= b; /* NaN compares false: out of range */
        }
        in = in && n.isNumber;
    });
    if (in) {
        *istat = 0;
        replyf(resp, "%s is in range for %s", text, attName);
        return;
    }
    *istat = -1;
    if (!isInteger(letter))
        textf(shown, sizeof shown, "%.3lf<%s>", n.v, text);
    else if (!fit) /* no number of the letter's type holds it: show the truncation */
        textf(shown, sizeof shown, "%.0f<%s>", t, text);
    else if (isLong(letter))
        textf(shown, sizeof shown, "%ld<%s>", asLong, text);
    else
        textf(shown, sizeof shown, "%d<%s>", static_cast<int>(asLong), text);
    replyf(resp, "%s is out of range for %s,  (%s to %s allowed)", shown, attName, lo, hi);
    errorLine("chkRange(generic): ", resp);
}

}  // namespace detm

using namespace detm;

static void _chkRangeBody(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    if (failed(istat)) return;
    empty(resp);
    if (!argsOk(istat, resp, attIdx, attValue, "_chkRange(generic): Failed. \\\\")) return;
    rangeTest(istat, resp, attName, attIdx, readNumber(attValue), attValue);
}

void _chkRange(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue) {
    detm::boundedStep(_chkRangeBody, istat, resp, attName, attIdx, attValue);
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
    /* The name is read within an entry's name field, terminated or not. */
    tracef(280, "entering _cnvrtToPAN attName >%.319s<\n", str(attName));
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
        const SizeCode &z = sizeCode(e.dheSize);
        tracef(280, "%s dValue = 0x%08x\n", z.traceName, c);
        tracef(380, "cnvrttoPAN(generic) dValue = <0x%08x>\n", c);
        const int32_t d = signExtend(c, z);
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
    tracef(280, "entering cnvrttoDHE attName >%.319s<\n", str(attName));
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
        tracef(340, "cnvrttoDHE(generic) C1*V + C2 = <%f>\n", p);
        /* A product within a relative 1e-9 of a whole count is that count:
         * the binary rounding of the value (-1.3 times 1000 plus 10000 gives
         * 8699.9999999999998) must not cost a count in the truncation. */
        const double whole = nearbyint(p);
        /* Counts beyond the signed 32-bit range are clamped to it, NaN to 0. */
        n = truncS32(fabs(p - whole) <= 1e-9 * fabs(whole) ? whole : p);
        tracef(340, "cnvrttoDHE(generic) C1*V + C2 = <%ld>\n", static_cast<long>(n));
    }
    const uint32_t counts = static_cast<uint32_t>(n) & sizeCode(e.dheSize).mask;
    *dValue = counts;
    tracef(280, "cnvrttoDHE(generic): result = <%ld>\n", countsSigned(counts));
    *istat = 0;
    prefix(resp, "_cnvrtToDHE(generic): Success");
}
