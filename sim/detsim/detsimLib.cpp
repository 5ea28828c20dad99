// SPDX-License-Identifier: BSD-3-Clause
// detsimLib.cpp - loading the detector methods library by name.
#include "detsimLib.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace detsim {

namespace {
// Looks up one symbol. A name that isn't found leaves *out null and is added to *missing, so load
// can go on and report them all at once, as in "detInit, vNames".
template <typename T>
void resolve(void *h, const char *name, T *out, std::string *missing) {
    void *p = dlsym(h, name);
    if (p == nullptr) {
        if (!missing->empty()) *missing += ", ";
        *missing += name;
    }
    *out = reinterpret_cast<T>(p);
}

// The size of the object at p as its symbol gives it, or 0 when unknown.
std::size_t objectSize(const void *p) {
    Dl_info info;
    void *extra = nullptr;
    // extra stays null when no symbol matches the address, so it is tested as well as the return
    // value.
    if (p == nullptr || dladdr1(p, &info, &extra, RTLD_DL_SYMENT) == 0 || extra == nullptr) return 0;
    return static_cast<std::size_t>(static_cast<const ElfW(Sym) *>(extra)->st_size);
}
}  // namespace

// Needs a loaded library for the voltage names: with vNames null the list holds just the fixed
// names and the read-out times.
std::vector<std::string> libraryAttributes(const Library &lib) {
    std::vector<std::string> v = {
        // exposure settings and published values
        "expID", "intTime", "expMode", "captureMode", "expVector", "processMode", "mcbControl",
        "coadds", "loopDelay", "digAvgs", "fSamples", "sweeps", "sweeptime", "frmsPerRdOut",
        "refCols", "mcbIntTime", "pxlsPerImage", "rawPxlSize", "finPxlSize", "totFrames",
        // geometry and image size
        "mosaicRows", "mosaicCols", "pxlRows", "pxlCols", "imageRows", "imageCols",
        // exposure lifecycle, asynchronous messages, capture time stamps
        "mcbSeqEnable", "actInttime", "abort", "shutterState", "asyncVector", "expStrtTime",
        "expEndTime",
        // digital averaging
        "seqDigAvgCntr", "acq0DigAvg", "acq1DigAvg", "acq2DigAvg", "acq3DigAvg",
        "mcbSeqDigAvgEn"};
    // The read-out time for 1, 2, 4, ... 64 digital averages.
    for (int k = 0; k <= 6; ++k) v.push_back("rdOutTime[" + std::to_string(k) + "]");
    // Rows 4 to 13 give four names each, 40 in all.
    for (unsigned i = kFirstCheckedVoltage; lib.vNames != nullptr && i < kVoltages; ++i) {
        // A name that fills all 32 bytes has no terminating null, so the length is bounded by the
        // row.
        std::string n(lib.vNames[i], strnlen(lib.vNames[i], kVoltageNameSize));
        for (int a = 1; a <= 2; ++a) {
            // The underscore moves between the two forms: a row "X" gives X_Ary1 and XAry1_Tel,
            // then X_Ary2 and XAry2_Tel.
            v.push_back(n + "_Ary" + std::to_string(a));
            v.push_back(n + "Ary" + std::to_string(a) + "_Tel");
        }
    }
    return v;
}

// Null comes back for an unloaded table, for n of 14 or more, and for a slot that itself holds
// null, so callers test the result before calling it.
AttrMethod Library::method(bool set, unsigned n) const {
    const funcPtr *t = set ? setAccess : getAccess;
    if (t == nullptr || n >= kMethodSlots) return nullptr;
    return reinterpret_cast<AttrMethod>(t[n]);
}

// Overwrites *lib without closing a handle it may hold: unload a library before loading into the
// same object.
bool load(const std::string &path, Library *lib, std::string *why) {
    *lib = Library();
    // RTLD_NOW makes an unresolved function fail here, with a reason, and not at its first call
    // during an exposure.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (h == nullptr) {
        // dlerror clears its message when read, so it is called once and kept.
        const char *e = dlerror();
        *why = e != nullptr ? e : "dlopen failed";
        return false;
    }
    std::string missing;
    resolve(h, "detInit", &lib->detInit, &missing);
    resolve(h, "detUninit", &lib->detUninit, &missing);
    resolve(h, "detStartExp", &lib->detStartExp, &missing);
    resolve(h, "detStopExp", &lib->detStopExp, &missing);
    resolve(h, "detAbortExp", &lib->detAbortExp, &missing);
    resolve(h, "detGetState", &lib->detGetState, &missing);
    resolve(h, "detExpParams", &lib->detExpParams, &missing);
    resolve(h, "detCapture", &lib->detCapture, &missing);
    resolve(h, "detProcess", &lib->detProcess, &missing);
    resolve(h, "detDescramble", &lib->detDescramble, &missing);
    resolve(h, "detSpecificSave", &lib->detSpecificSave, &missing);
    resolve(h, "setAccess", &lib->setAccess, &missing);
    resolve(h, "getAccess", &lib->getAccess, &missing);
    resolve(h, "vNames", &lib->vNames, &missing);
    std::string problem;
    if (missing.empty()) {
        // The names are read row by row: a table of another shape is refused.
        std::size_t size = objectSize(lib->vNames);
        // The expected size is 14 * 32 = 448 bytes; an unknown size (0) is let through.
        if (size != 0 && size != sizeof(char[kVoltages][kVoltageNameSize]))
            problem = path + ": vNames holds " + std::to_string(size) + " bytes, not " +
                      std::to_string(sizeof(char[kVoltages][kVoltageNameSize]));
    } else {
        problem = path + " does not export " + missing;
    }
    if (!problem.empty()) {
        *why = problem;
        // The pointers resolved above lead into the library, so they are cleared along with the
        // close.
        dlclose(h);
        *lib = Library();
        return false;
    }
    // Set only on success, so unload after a failed load closes nothing.
    lib->handle = h;
    lib->path = path;
    return true;
}

// Method pointers copied out earlier must not be used after this. A second call finds a null
// handle and does nothing.
void unload(Library *lib) {
    if (lib->handle != nullptr) dlclose(lib->handle);
    *lib = Library();
}

}  // namespace detsim
