/* SPDX-License-Identifier: BSD-3-Clause */
// detsimLib.h - the detector methods library as a host loads it: dlopen,
// then every entry point, both method tables and the voltage names resolved
// by name; and the attribute names the library asks the host for.
#ifndef DETSIMLIB_H
#define DETSIMLIB_H

#include <string>
#include <vector>

#include "simHost.h"

namespace detsim {

// Access function codes and the number of method slots.
constexpr unsigned long kGet = 0;
constexpr unsigned long kSet = 1;
constexpr unsigned long kChkAccess = 2;
constexpr unsigned long kChkRange = 3;
constexpr unsigned long kOvrdSet = 15;
constexpr unsigned kMethodSlots = 14;

// The exported bias voltage names, vNames: char[14][32].
constexpr unsigned kVoltages = 14;
constexpr unsigned kVoltageNameSize = 32;
// The health check reads the voltages of vNames from this row on, the
// set value and the telemetry of both arrays; the rows before it are in the
// table, but the library reads none of them. (The library holds the same
// row as its own constant; the contract test shows that the two agree.)
constexpr unsigned kFirstCheckedVoltage = 4;
using VoltageNames = const char (*)[kVoltageNameSize];

using Plain = void (*)(long *, char *);
using AttrMethod = void (*)(long *, char *, unsigned long, char *, cmdTblIdx, char *,
                            unsigned long);
using GetStateFn = void (*)(long *, char *, void *);
using ExpParamsFn = void (*)(long *, char *, int);
using IndexFn = void (*)(long *, char *, long);
using DescrambleFn = void (*)(long *, char *, long, int, long *, int);
using SaveFn = void (*)(long *, char *, dhsHandle, double, long);
using InitFn = void (*)(long *, char *, int, cmdTblS);

struct Library {
    void *handle = nullptr;
    std::string path;
    InitFn detInit = nullptr;
    InitFn detUninit = nullptr;
    Plain detStartExp = nullptr;
    Plain detStopExp = nullptr;
    Plain detAbortExp = nullptr;
    GetStateFn detGetState = nullptr;
    ExpParamsFn detExpParams = nullptr;
    IndexFn detCapture = nullptr;
    IndexFn detProcess = nullptr;
    DescrambleFn detDescramble = nullptr;
    SaveFn detSpecificSave = nullptr;
    // The exported tables, 14 untyped slots each.
    const funcPtr *setAccess = nullptr;
    const funcPtr *getAccess = nullptr;
    VoltageNames vNames = nullptr;

    // The method in slot n of a table, or null for slot 13 and beyond.
    AttrMethod method(bool set, unsigned n) const;
};

// The names of the attributes the loaded library reads or sets through the
// host (rdAttribute, setAttribute, rdAttribAddr, cmdFindNameByIndex), the
// health check's voltages taken from its vNames: a configuration must
// define every one of them.
std::vector<std::string> libraryAttributes(const Library &lib);

// Loads the library and resolves every name; on failure returns false with
// the names that are missing (or dlopen's reason) in *why.
bool load(const std::string &path, Library *lib, std::string *why);
void unload(Library *lib);

}  // namespace detsim

#endif  // DETSIMLIB_H
