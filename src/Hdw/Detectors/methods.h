/* SPDX-License-Identifier: BSD-3-Clause */
/* methods.h - what the attribute methods share: the names of codes and
 * states (methodTables.cpp); argument checks, set and get dispatch, the
 * access-check reply, the exposure and transfer locks, typed stores and the
 * controller-side set (methodsMisc.cpp); the reading of value texts and the
 * range test of a value (rangeConvert.cpp). Hidden inside the library.
 *
 * Every reply text of the methods is the host protocol's own, odd
 * spellings and letter-O hexadecimal prefixes included: hosts match them
 * as they are, and they must not be corrected. */
#ifndef METHODS_H
#define METHODS_H

#include <stdint.h>

#include "detCmnds.h"
#include "typeLetters.h"

namespace detm {

/* Access function codes. */
constexpr unsigned long kGet = DET_GET;
constexpr unsigned long kSet = DET_SET;
constexpr unsigned long kChkAccess = DET_CHK_ACCESS;
constexpr unsigned long kChkRange = DET_CHK_RANGE;
constexpr unsigned long kOvrdSet = DET_OVRDSET;

extern const char *const accessList[5];
extern const char *const panStateList[DET_NUM_STATES];

/* Name of an access function code, or of a system state; codes and states
 * without a name print "UNKNOWN". */
const char *accessName(unsigned long func);

/* Printable form of a text that may be null. */
inline const char *str(const char *s) { return s != nullptr ? s : "(null)"; }

/* An index that names no entry of the configuration record. */
inline bool indexBad(cmdTblIdx attIdx) { return attIdx < 0 || attIdx >= cmdCfgMemP->nxtCmd; }
inline cvEntryE &entryAt(cmdTblIdx attIdx) { return cmdCfgMemP->entries[attIdx]; }
inline cmdTblE &nodeAt(cmdTblIdx attIdx) { return cmdCfgMemP->cmdSpace[attIdx]; }
inline bool simulating() { return _panMemP->simState == 1; }
inline bool inTransfer(unsigned long sysState) {
    return sysState == PAN_DATAXFR_LOCK || sysState == PAN_LASTXFR_LOCK;
}
inline bool hexFirst(cmdTblIdx attIdx) { return (nodeAt(attIdx).attribCReg & ATT_CREG_HEXFIRST) != 0; }
/* "PAN" for an attribute held in host memory, "DHE" for a register. */
inline const char *kindOf(const cvEntryE &e) { return e.addr != 0 ? "DHE" : "PAN"; }


/* Words of the index and value text check. */
enum class Words {
    standard, /* "Bad Parameter - ..." */
    bias,     /* "attValue == NULL" / "Bad attribute structure index" */
    digAvg,   /* "Bad input parameter ..." */
};

/* Status test and emptying: false when the call returns at once. */
bool enter(long *istat, char *resp);
/* Index and value text check; false (status -1, reply, ERROR line) when
 * they are bad. Without needValue a null value text passes. */
bool argsOk(long *istat, char *resp, cmdTblIdx attIdx, const char *attValue, const char *tag,
            bool needValue = true, Words words = Words::standard);
/* The validation preamble: status test, emptying, argument check. */
inline bool preamble(long *istat, char *resp, cmdTblIdx attIdx, const char *attValue,
                     const char *tag) {
    return enter(istat, resp) && argsOk(istat, resp, attIdx, attValue, tag);
}

/* Access-check reply of a set (isSet) or a get method; status 0. The
 * consent of a set may end in a full stop. */
void accessReply(long *istat, char *resp, bool isSet, const char *attName, const cvEntryE &e,
                 unsigned long sysState, bool fullStop = false);

/* Set dispatch: true when the code asks for the set path (SET, OVRDSET).
 * CHK_ACCESS gets the access-check reply, prefixed with accessTag when it
 * is not null; every other code only range-tests. */
bool setDispatch(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                 char *attValue, unsigned long sysState, const char *accessTag = nullptr,
                 bool fullStop = false);

/* Exposure lock: true (refused, reported) for a SET during EXP_ACTIVE
 * unless exemptible and the node carries an exemption bit. */
bool exposureLocked(long *istat, char *resp, unsigned long func, unsigned long sysState,
                    const char *attName, cmdTblIdx attIdx, const char *tag, bool exemptible);
/* Transfer lock: true (refused, reported) for a set in a transfer state. */
bool transferLocked(long *istat, char *resp, unsigned long func, unsigned long sysState,
                    const char *attName, cmdTblIdx attIdx, const char *tag);
/* Set dispatch, transfer lock and exposure lock in this order, with no
 * prefix on the access-check reply: true when the set is to be made. */
bool setGate(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
             char *attValue, unsigned long sysState, const char *tag, bool exemptible,
             bool fullStop = false);
/* Get refusal in a transfer state, reported. */
void refuseRead(long *istat, char *resp, const char *attName, const cvEntryE &e, const char *tag);

/* A value text read with the standard text-to-double conversion. It holds
 * a number when the conversion reads one and nothing but white space
 * follows it; "", "abc", "2 junk" and "1,5" hold none. */
struct Number {
    double v;
    bool isNumber;
};
Number readNumber(const char *text);
/* v rounded to three decimals, as the text "%.3f" prints it reads back:
 * the nearest double to the rounded decimal, ties to even. */
double thousandths(double v);

/* The range test of _chkRange on a value already read: status 0 and the
 * in-range reply, or status -1, the out-of-range reply and its ERROR line.
 * text is the value as the replies show it; null shows v as "%.3f". A text
 * that holds no number is out of range for every letter but T. */
void rangeTest(long *istat, char *resp, const char *attName, cmdTblIdx attIdx, const Number &n,
               const char *text);

/* Counts are 32-bit words; printed signed as such on every platform. */
inline long countsSigned(unsigned long c) { return static_cast<int32_t>(static_cast<uint32_t>(c)); }
inline unsigned long counts32(unsigned long c) { return static_cast<uint32_t>(c); }

/* The register of a DHE attribute, or in simulation its stand-in dValue, as
 * a 32-bit word. A failed host service leaves the status negative and its
 * reason in resp. */
inline void regRead(long *istat, char *resp, cvEntryE &e, unsigned long *counts) {
    if (simulating())
        *counts = e.dValue.data.ul;
    else
        readValue(istat, resp, dheId, e.addr, counts);
    *counts = counts32(*counts);
}
inline void regWrite(long *istat, char *resp, cvEntryE &e, unsigned long counts) {
    if (simulating())
        e.dValue.data.ul = counts;
    else
        writeValue(istat, resp, dheId, e.addr, counts);
}

/* Stores the engineering value v (value text 'text') into h by the entry's
 * type letter, the letter T copying the text into sValue, and writes the
 * value's display text into disp. */
void storeByLetter(cvEntryE &e, hData_t &h, double v, const char *text, char *disp, size_t cap);

/* The controller-side set shared by the simple and offset sets: range test
 * of the value n read from attValue, conversion, write (or dValue in
 * simulation), store, reply. A failed write is reported with tag and leaves
 * the entry as it was. */
void dheSet(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue,
            const Number &n, const char *tag, bool widthFour);
/* _dheSetSimple with the value already held (null: read from attValue). */
void dheSetSimple(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue,
                  const Number *held);

/* The host's texts of a method call are read within the sizes that the
 * protocol gives them, whether or not the host terminated them: the name
 * within an entry's name field (CMD_NAME_SIZE), the value text within the
 * caller's value buffer (ATT_VALUE_SIZE). Every exported method and step
 * runs its body on terminated copies; a text that fills its field without
 * a terminator reaches the body as the whole field, one character longer
 * than the field can hold, so that a body that stores it refuses it rather
 * than cutting it. What the body writes into the value text is copied back
 * into the caller's buffer, which it fits, and a text the body left alone
 * stays untouched. Null texts stay null.
 * Each exported method is written as its body, a static function
 * `nameBody`, and a definition of `name` that calls boundedMethod (or
 * boundedStep) over it. */
typedef void (*stepBody)(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue);
void boundedMethod(attMethod body, long *istat, char *resp, unsigned long func, char *attName,
                   cmdTblIdx attIdx, char *attValue, unsigned long sysState);
void boundedStep(stepBody body, long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                 char *attValue);

/* The field mask of a masked register attribute: max times coef1. */
uint32_t fieldMask(const cvEntryE &e);

}  // namespace detm

#endif /* METHODS_H */
