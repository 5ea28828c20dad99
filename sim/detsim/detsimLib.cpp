// detsimLib.cpp - loading the detector methods library by name.
#include "detsimLib.h"

#include <dlfcn.h>

namespace detsim {

namespace {
template <typename T>
void resolve(void *h, const char *name, T *out, std::string *missing) {
    void *p = dlsym(h, name);
    if (p == nullptr) {
        if (!missing->empty()) *missing += ", ";
        *missing += name;
    }
    *out = reinterpret_cast<T>(p);
}
}  // namespace

AttrMethod Library::method(bool set, unsigned n) const {
    const funcPtr *t = set ? setAccess : getAccess;
    if (t == nullptr || n >= kMethodSlots) return nullptr;
    return reinterpret_cast<AttrMethod>(t[n]);
}

bool load(const std::string &path, Library *lib, std::string *why) {
    *lib = Library();
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (h == nullptr) {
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
    if (!missing.empty()) {
        *why = path + " does not export " + missing;
        dlclose(h);
        *lib = Library();
        return false;
    }
    lib->handle = h;
    lib->path = path;
    return true;
}

void unload(Library *lib) {
    if (lib->handle != nullptr) dlclose(lib->handle);
    *lib = Library();
}

}  // namespace detsim
