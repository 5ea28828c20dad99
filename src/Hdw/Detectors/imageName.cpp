// SPDX-License-Identifier: BSD-3-Clause
/* imageName.cpp - the image file name template: a name pattern ending in a
 * five-digit number conversion and a string conversion, stored and
 * returned, never expanded here. */
#include <string.h>

#include "methods.h"

using namespace detm;

namespace {
// Longest name accepted. The six characters of "%05d%s" may be added to it, so a template built
// here has at most 1020 characters and a terminator.
constexpr size_t kNameMax = 1014;
}

// Takes the first blank-delimited word of the value text as the name, completes it to a template
// if needed, and stores it in the entry's sValue.
static void setImageNameBody(long *istat, char *resp, unsigned long /*func*/, char *attName,
                             cmdTblIdx attIdx, char *attValue, unsigned long /*sysState*/) {
    constexpr char tag[] = "setImageName(generic): Failed. \\\\";
    if (!enter(istat, resp)) return;
    tracef(180, "entering setImageName attName >%s<\n", str(attName));
    tracef(180, "entering setImageName attValue >%s<\n", str(attValue));
    if (!argsOk(istat, resp, attIdx, attValue, tag)) return;
    const char *name = attValue;
    while (*name == ' ') ++name;
    // Leading spaces are skipped and the next space ends the name: "  obj 7" gives "obj". A blank
    // text gives length 0 and is stored as the bare "%05d%s".
    const size_t len = strcspn(name, " ");
    // Must come before the copy, since base holds kNameMax characters and a terminator.
    if (len > kNameMax) {
        fail(istat, -1, resp, tag, "filename string too long Len=%d", static_cast<int>(len));
        return;
    }
    cvEntryE &e = entryAt(attIdx);
    char base[kNameMax + 1];
    memcpy(base, name, len);
    base[len] = '\0';
    // A name with a percent sign counts as a complete template and is stored as given; otherwise
    // the conversions are appended, so "img" becomes "img%05d%s". They are passed as "%s"
    // arguments, which keeps textf from expanding them.
    if (memchr(base, '%', len) != nullptr)
        textf(e.sValue, sizeof e.sValue, "%s", base);
    else
        textf(e.sValue, sizeof e.sValue, "%s%s%s", base, "%05d", "%s");
    /* The host gets the template back in its value text. */
    textf(attValue, ATT_VALUE_SIZE, "%s", e.sValue);
    replyf(resp, "%s Set to \"%s\"", attName, e.sValue);
    *istat = 0;
}

void setImageName(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                  char *attValue, unsigned long sysState) {
    detm::boundedMethod(setImageNameBody, istat, resp, func, attName, attIdx, attValue, sysState);
}

static void getImageNameBody(long *istat, char *resp, unsigned long /*func*/, char *attName,
                             cmdTblIdx attIdx, char *attValue, unsigned long /*sysState*/) {
    if (!enter(istat, resp)) return;
    tracef(180, "entering getImageName attName >%s<\n", str(attName));
    tracef(180, "entering getImageName attValue >%s<\n", str(attValue));
    if (!argsOk(istat, resp, attIdx, attValue, "getImageName(generic): Failed. \\\\")) return;
    // The precision limits how much of the template is printed; textf gets the size of the value
    // buffer as well.
    textf(attValue, ATT_VALUE_SIZE, "%s=\"%.1023s\"", attName, entryAt(attIdx).sValue);
    *istat = 0;
    prefix(resp, attValue);
}

void getImageName(long *istat, char *resp, unsigned long func, char *attName, cmdTblIdx attIdx,
                  char *attValue, unsigned long sysState) {
    detm::boundedMethod(getImageNameBody, istat, resp, func, attName, attIdx, attValue, sysState);
}
