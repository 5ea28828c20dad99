// SPDX-License-Identifier: BSD-3-Clause
// fuzz_convert - the range test and the two conversions on their own, for
// every type letter, size code and conversion law, with limits, counts,
// coefficients and value texts that the input chooses. Beside memory
// safety it checks what the callers rely on: the written counts fit the
// register size, the pass-through law passes the counts unchanged, and a
// value that the range test lets through lies within the limits.
#include <climits>
#include <cmath>
#include <cstring>

#include "detCmnds.h"
#include "fuzzInput.h"

namespace {

constexpr char kLetters[] = DET_TYPE_LETTERS;
constexpr uint32_t kSizeMasks[DET_NUM_SIZE_CODES] = DET_SIZE_MASKS;
constexpr double kMins[] = DET_INTEGER_MINS, kMaxs[] = DET_INTEGER_MAXS;

uint32_t sizeMask(int size) { return size >= 0 && size < DET_NUM_SIZE_CODES ? kSizeMasks[size] : 0xffffffffu; }

// The range of an integer letter C c S s I i, by its place in DET_TYPE_LETTERS.
bool inRange(char letter, double t) {
    const char *at = std::strchr(kLetters, letter);
    const long k = at != nullptr ? at - kLetters : 6;
    return k < 6 && t >= kMins[k] && t <= kMaxs[k];
}

// Within the limits held in the letter's view, for a truncation t.
bool inLimits(const cvEntryE &e, double v) {
    const double t = std::trunc(v);
    const hData_t &a = e.min, &b = e.max;
    switch (e.panType) {
    case 'C': return inRange('C', t) && a.data.c[0] <= t && t <= b.data.c[0];
    case 'c': return inRange('c', t) && a.data.uc[0] <= t && t <= b.data.uc[0];
    case 'S': return inRange('S', t) && a.data.s[0] <= t && t <= b.data.s[0];
    case 's': return inRange('s', t) && a.data.us[0] <= t && t <= b.data.us[0];
    case 'I': return inRange('I', t) && a.data.i <= t && t <= b.data.i;
    case 'i': return inRange('i', t) && a.data.ui <= t && t <= b.data.ui;
    // The long letters follow the platform's long.
    case 'L': {
        if (!(t >= static_cast<double>(LONG_MIN) && t < -static_cast<double>(LONG_MIN))) return false;
        const long x = static_cast<long>(t);
        return a.data.l <= x && x <= b.data.l;
    }
    case 'l': {
        if (!(t >= 0 && t < 2.0 * (static_cast<double>(ULONG_MAX / 2) + 1))) return false;
        const unsigned long x = static_cast<unsigned long>(t);
        return a.data.ul <= x && x <= b.data.ul;
    }
    case 'T': return true;
    default: return a.data.d <= v && v <= b.data.d;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sim::createHost({.buffers = 0, .avBlocks = 8});
    sim::defineAttr({.name = "conv"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    cvEntryE &e = cmdCfgMemP->entries[0];
    e.panType = in.flag() ? kLetters[in.pick(sizeof kLetters - 1)] : static_cast<char>(in.u8());
    e.dheSize = static_cast<char>(in.u8() % 12);
    e.funcID = in.pick(4);
    e.coef1 = in.flag() ? static_cast<float>(in.number()) : in.raw<float>();
    e.coef2 = in.flag() ? static_cast<float>(in.number()) : in.raw<float>();
    for (hData_t *h : {&e.min, &e.max}) {
        if (in.flag())
            h->data.d = in.number();
        else
            *h = in.raw<hData_t>();
    }
    const cmdTblIdx idx = in.pick(6) == 0 ? static_cast<cmdTblIdx>(in.u32()) : 0;
    const bool goodIdx = idx == 0;
    const unsigned long countsIn = in.pick(2) ? in.u32() : in.u64();
    const double valueIn = in.number();
    std::string name = in.text(64);
    fz::Text attName(name.size() + 1);
    attName.set(name);
    fz::Text resp(RESP_SIZE);
    fz::Text value(ATT_VALUE_SIZE);
    value.set(in.rest(ATT_VALUE_SIZE - 1));

    // Engineering value to counts.
    long st = 0;
    unsigned long counts = 0xdeadbeef;
    _cnvrtToDHE(&st, resp.p(), attName.p(), idx, valueIn, &counts);
    fz::check(resp.sound(), "_cnvrtToDHE reply overrun");
    if (goodIdx) {
        fz::check(st == 0, "_cnvrtToDHE failed on a good index");
        fz::check((counts & ~static_cast<unsigned long>(sizeMask(e.dheSize))) == 0,
                  "counts wider than the register size");
        const double t = std::trunc(valueIn);
        if (e.funcID == 2 && t >= INT32_MIN && t <= INT32_MAX)
            fz::check(counts == (static_cast<uint32_t>(static_cast<int32_t>(t)) & sizeMask(e.dheSize)),
                      "pass-through law changed the value");
    } else {
        fz::check(st == -1 && counts == 0xdeadbeef, "_cnvrtToDHE accepted a bad index");
    }

    // Counts to engineering value.
    st = 0;
    double v = 12345.0;
    _cnvrtToPAN(&st, resp.p(), attName.p(), idx, countsIn, &v);
    fz::check(resp.sound(), "_cnvrtToPAN reply overrun");
    if (goodIdx) {
        fz::check(st == 0, "_cnvrtToPAN failed on a good index");
        if (e.funcID == 2)
            fz::check(v == static_cast<double>(static_cast<uint32_t>(countsIn)),
                      "pass-through law changed the counts");
    } else {
        fz::check(st == -1 && v == 12345.0, "_cnvrtToPAN accepted a bad index");
    }
    st = 0;
    _chkValue(&st, resp.p(), attName.p(), idx, v);
    fz::check(st == (goodIdx ? 0 : -1), "_chkValue status");

    // The range test of a value text.
    st = 0;
    const bool nullValue = in.pick(16) == 0;
    _chkRange(&st, resp.p(), attName.p(), idx, nullValue ? nullptr : value.p());
    fz::check(resp.sound() && value.sound(), "_chkRange overrun");
    fz::check(st == 0 || st == -1, "_chkRange status");
    if (!goodIdx || nullValue)
        fz::check(st == -1, "_chkRange accepted a bad argument");
    else if (st == 0)
        fz::check(inLimits(e, std::strtod(value.p(), nullptr)), "value outside the limits let through");
    fz::check(attName.sound() && name == attName.p(), "attribute name changed");
    return 0;
}
