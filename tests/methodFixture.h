/* SPDX-License-Identifier: BSD-3-Clause */
// methodFixture.h - calls attribute methods the way the host does: by
// attribute name and index, with a value text of the host's capacity.
#ifndef METHODFIXTURE_H
#define METHODFIXTURE_H

#include <cstdio>
#include <string>

#include "accessCodes.h"
#include "detCmnds.h"
#include "hostFixture.h"

// A step of the form (istat, resp, attName, attIdx, attValue).
using attStep = void (*)(long *, char *, char *, cmdTblIdx, char *);

class MethodTest : public HostTest {
protected:
    // Calls m for the attribute name with the value text; st starts at 0.
    void call(attMethod m, unsigned long func, const std::string &attr, const std::string &value,
              unsigned long state = 0) {
        callAt(m, func, attr, sim::attrIndex(attr), value, state);
    }
    void callAt(attMethod m, unsigned long func, const std::string &attr, cmdTblIdx idx,
                const std::string &value, unsigned long state = 0) {
        prepare(attr, value);
        m(&st, resp, func, name, idx, val, state);
    }
    void step(attStep s, const std::string &attr, const std::string &value) {
        prepare(attr, value);
        s(&st, resp, name, sim::attrIndex(attr), val);
    }
    cvEntryE &ent(const std::string &attr) { return *sim::entry(attr); }
    // The failure tag of a function: its name, its variant word, ": Failed. \\".
    static std::string tag(const std::string &fn, const std::string &variant = "generic") {
        return fn + "(" + variant + "): Failed. \\\\";
    }

    char name[CMD_NAME_SIZE] = {};
    char val[ATT_VALUE_SIZE] = {};

private:
    void prepare(const std::string &attr, const std::string &value) {
        st = 0;
        std::snprintf(name, sizeof name, "%s", attr.c_str());
        std::snprintf(val, sizeof val, "%s", value.c_str());
    }
};

#endif  // METHODFIXTURE_H
