// SPDX-License-Identifier: BSD-3-Clause
/* methodsMisc.cpp - the rules that every attribute method shares: the
 * argument checks, set dispatch, the access-check reply, the exposure and
 * transfer locks, the get refusal, the typed store of a value, and the
 * controller-side set of the simple and offset sets. */
#include <string.h>

#include <type_traits>

#include "methods.h"

namespace detm {

namespace {
/* Terminated copies of a call's name and value text (see boundedMethod).
 * Each copy has a byte more than the host's field, so that a text that
 * fills its field unterminated reaches the body as long as it is read,
 * one character past what the field can hold, and is refused there rather
 * than cut. */
class HostTexts {
public:
    // Takes the copies before the body runs and keeps a second copy of the value text, against
    // which the destructor detects a change. A null text is not copied, and its accessor returns
    // null.
    HostTexts(char *attName, char *attValue) : callerValue_(attValue) {
        if (attName != nullptr) copy(name_, sizeof name_, attName);
        if (attValue != nullptr) {
            copy(value_, sizeof value_, attValue);
            memcpy(before_, value_, sizeof before_);
        }
        hasName_ = attName != nullptr;
    }
    // Writes the value text back when the body has returned, and only if it differs from the
    // snapshot; an unchanged caller's buffer is not touched, even if it has no terminator.
    ~HostTexts() {
        if (callerValue_ == nullptr || memcmp(before_, value_, sizeof value_) == 0) return;
        /* What the body wrote fits the caller's buffer. */
        const size_t n = strnlen(value_, ATT_VALUE_SIZE - 1);
        memcpy(callerValue_, value_, n);
        callerValue_[n] = '\0';
    }
    // A copied object would write to the same caller's buffer a second time when destroyed.
    HostTexts(const HostTexts &) = delete;
    HostTexts &operator=(const HostTexts &) = delete;
    char *name() { return hasName_ ? name_ : nullptr; }
    char *value() { return callerValue_ != nullptr ? value_ : nullptr; }

private:
    /* At most cap - 1 bytes, the host's whole field, are read. */
    static void copy(char *dst, size_t cap, const char *src) {
        const size_t n = strnlen(src, cap - 1);
        memcpy(dst, src, n);
        // Zeroing the whole rest terminates the text and gives every byte a value, which the
        // destructor's memcmp over the full arrays relies on.
        memset(dst + n, 0, cap - n);
    }
    // The caller's buffer, not owned; it has to outlive this object, which writes to it on
    // destruction.
    char *callerValue_;
    bool hasName_;
    char name_[CMD_NAME_SIZE + 1];
    char value_[ATT_VALUE_SIZE + 1];
    char before_[ATT_VALUE_SIZE + 1];
};
}  // namespace

// The copies live until the body has returned, so the write-back into attValue comes last. Status
// and reply pass straight through to the caller's own variables.
void boundedMethod(attMethod body, long *istat, char *resp, unsigned long func, char *attName,
                   cmdTblIdx attIdx, char *attValue, unsigned long sysState) {
    HostTexts t(attName, attValue);
    body(istat, resp, func, t.name(), attIdx, t.value(), sysState);
}

void boundedStep(stepBody body, long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                 char *attValue) {
    HostTexts t(attName, attValue);
    body(istat, resp, t.name(), attIdx, t.value());
}

// With a failed status resp is left untouched, so the reason an earlier step put there survives.
bool enter(long *istat, char *resp) {
    if (failed(istat)) return false;
    empty(resp);
    return true;
}

// Has to succeed before entryAt or nodeAt is used, since neither checks the index. If the value is
// null and the index is bad too, the reply names the null value.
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

// A refusal is told by the text alone, as the status is 0 either way. Only the transfer states
// count here; the exposure lock is not consulted.
void accessReply(long *istat, char *resp, bool isSet, const char *attName, const cvEntryE &e,
                 unsigned long sysState, bool fullStop) {
    *istat = 0;
    const char *kind = isSet ? "set" : "GET";
    if (inTransfer(sysState))
        replyf(resp, "%s %s access to >%s< is not allowed in state >%s<", kindOf(e), kind, attName,
               detStateName(sysState));
    else
        replyf(resp, "%s access to >%s< is allowed%s", kind, attName, fullStop ? "." : "");
}

// False means that the request has been answered here and the caller must return without setting
// anything, leaving status and reply as they are.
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

// Holds for SET only: OVRDSET passes during an exposure. For exemptible callers either of the two
// exemption bits is enough.
bool exposureLocked(long *istat, char *resp, unsigned long func, unsigned long sysState,
                    const char *attName, cmdTblIdx attIdx, const char *tag, bool exemptible) {
    if (sysState != PAN_EXP_ACTIVE || func != kSet) return false;
    if (exemptible && (nodeAt(attIdx).attribCReg & (ATT_CREG_EXPOK_A | ATT_CREG_EXPOK_B)) != 0)
        return false;
    fail(istat, -1, resp, tag, "%s attribute >%s< cannot be set during an Exposure",
         kindOf(entryAt(attIdx)), attName);
    return true;
}

// Unlike the exposure lock, this does not look at the code, so OVRDSET is refused as well; func
// only supplies the name in the reply.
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
    // Evaluation stops at the first step that ends the call, so a later test cannot overwrite the
    // reply of an earlier one. Access checks and range tests are answered before the locks and are
    // therefore not refused by them.
    return setDispatch(istat, resp, func, attName, attIdx, attValue, sysState, nullptr, fullStop) &&
           !transferLocked(istat, resp, func, sysState, attName, attIdx, tag) &&
           !exposureLocked(istat, resp, func, sysState, attName, attIdx, tag, exemptible);
}

void refuseRead(long *istat, char *resp, const char *attName, const cvEntryE &e, const char *tag) {
    fail(istat, -1, resp, tag, "GET access to %s attribute >%s< not allowed at this time", kindOf(e),
         attName);
}

void storeByLetter(cvEntryE &e, hData_t &h, double v, const char *text, char *disp, size_t cap) {
    const TypeLetter &t = typeLetter(e.panType);
    // A text attribute uses neither h nor v: the text goes into sValue and is displayed in quotes.
    if (t.kind == Kind::text) {
        textf(e.sValue, sizeof e.sValue, "%s", text);
        textf(disp, cap, "\"%s\"", text);
        return;
    }
    // The body is compiled for each type that withType can pass, and x refers to h viewed as that
    // type. Integral types take v through truncSat, others by plain assignment. The display is
    // made from x after the store, so it shows what the entry really holds.
    withType(t.view, [&](auto of) {
        using T = typename decltype(of)::type;
        T &x = as<T>(h);
        if constexpr (std::is_integral_v<T>)
            x = truncSat<T>(v);
        else
            x = v;
        show(disp, cap, x);
    });
}

// A maximum of 15 with coef1 16 gives 240, that is 0xF0: a four-bit field starting at bit 4.
uint32_t fieldMask(const cvEntryE &e) {
    return truncLow32(e.max.data.d * static_cast<double>(e.coef1));
}

void dheSet(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue,
            const Number &n, const char *tag, bool widthFour) {
    if (failed(istat)) return;
    empty(resp);
    // attValue only supplies the text shown in the replies; the value tested is n.
    rangeTest(istat, resp, attName, attIdx, n, attValue);
    if (failed(istat)) return;
    cvEntryE &e = entryAt(attIdx);
    unsigned long counts = 0;
    _cnvrtToDHE(istat, resp, attName, attIdx, n.v, &counts);
    regWrite(istat, resp, e, counts);
    // Tested before storeByLetter, so that pValue and sValue keep their former contents when the
    // controller refuses the write.
    if (failed(istat)) {
        errorLine(tag, resp);
        return;
    }
    // Clears the in-range reply of the range test and whatever the conversion and the write left,
    // before the final reply is made.
    empty(resp);
    // The extra bytes leave room for the quotes that storeByLetter puts round a text value. The
    // display itself is not used in the reply.
    char disp[ATT_VALUE_SIZE + 8];
    storeByLetter(e, e.pValue, n.v, attValue, disp, sizeof disp);
    e.dValue.data.ul = counts;
    // Three decimals already take five characters, as in "0.500", so for a finite number both
    // formats print the same text.
    if (widthFour)
        replyf(resp, "%s set to %4.3f<%ld>", attName, n.v, countsSigned(counts));
    else
        replyf(resp, "%s set to %.3f<%ld>", attName, n.v, countsSigned(counts));
    *istat = 0;
}

}  // namespace detm
