// detsimLib.h - the detector methods library as a host loads it: dlopen,
// then every entry point and both method tables resolved by name.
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

    // The method in slot n of a table, or null for slot 13 and beyond.
    AttrMethod method(bool set, unsigned n) const;
};

// Loads the library and resolves every name; on failure returns false with
// the names that are missing (or dlopen's reason) in *why.
bool load(const std::string &path, Library *lib, std::string *why);
void unload(Library *lib);

}  // namespace detsim

#endif  // DETSIMLIB_H
