// SPDX-License-Identifier: BSD-3-Clause
/* stringVar.cpp - free text attributes, kept in the entry's sValue. */
#include <string.h>

#include "methods.h"

using namespace detm;

namespace {
// Stores a text in the entry's sValue and reads it back as name=text. Neither method looks at func
// or the system state, so any call that passes preamble stores or reads.
constexpr size_t kTextMax = CV_SVALUE_SIZE - 1;
}

static void setStringBody(long *istat, char *resp, unsigned long /*func*/, char *attName, cmdTblIdx attIdx,
                          char *attValue, unsigned long /*sysState*/) {
    constexpr char tag[] = "setString(generic): Failed. \\\\";
    if (!preamble(istat, resp, attIdx, attValue, tag)) return;
    tracef(180, "entering setString attName >%s<\n", str(attName));
    tracef(180, "entering setString attValue >%s<\n", attValue);
    const char *rest = attValue;
    while (*rest == ' ') ++rest;
    /* A text past the field is refused whole, never cut; so is a name that
     * fills an entry's name field unterminated, which names no entry. */
    const size_t nameLen = attName != nullptr ? strlen(attName) : 0;
    const size_t len = nameLen >= CMD_NAME_SIZE ? nameLen : strlen(rest);
    if (nameLen >= CMD_NAME_SIZE || len > kTextMax) {
        fail(istat, -1, resp, tag, "string too long for field Len= %d", static_cast<int>(len));
        return;
    }
    cvEntryE &e = entryAt(attIdx);
    memmove(e.sValue, rest, len + 1);
    replyf(resp, "%s set to >%s<", attName, e.sValue);
    *istat = 0;
}

void setString(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
               char *attValue, unsigned long sysState) {
    detm::boundedMethod(setStringBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

static void getStringBody(long *istat, char *resp, unsigned long /*func*/, char *attName, cmdTblIdx attIdx,
                          char *attValue, unsigned long /*sysState*/) {
    if (!preamble(istat, resp, attIdx, attValue, "getString(generic): Failed. \\\\")) return;
    tracef(180, "entering getString attName >%s<\n", str(attName));
    tracef(180, "entering getString attValue >%s<\n", attValue);
    textf(attValue, ATT_VALUE_SIZE, "%s=%.1023s", attName, entryAt(attIdx).sValue);
    *istat = 0;
    prefix(resp, attValue);
}

void getString(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
               char *attValue, unsigned long sysState) {
    detm::boundedMethod(getStringBody, istat, resp, func, attName, attIdx, attValue, sysState);
}
