// detdemo - loads libdetmethods.so as the host daemon does and drives its
// fixed-reply entry points through the simulated host, showing each reply,
// status and the lines the library prints.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "simHost.h"

namespace {

using Plain = void (*)(long *, char *);
using TwoUl = void (*)(long *, char *, ulong, ulong);
using InitFn = void (*)(long *, char *, int, cmdTblS);
using TestFn = void (*)(long *, char *, ulong, ulong, ulong *);

// Ends the program with status 2 when the symbol is missing. The caller casts the pointer to one
// of the types above, and nothing checks that the cast fits the name.
void *must(void *lib, const char *name) {
    void *p = dlsym(lib, name);
    if (p == nullptr) {
        std::fprintf(stderr, "detdemo: %s not exported: %s\n", name, dlerror());
        std::exit(2);
    }
    return p;
}

void show(const char *call, long st, const char *resp) {
    // Both streams are flushed around the reply so that, when they share a terminal or file, a
    // call's own output stays next to its reply.
    std::fflush(stderr);
    std::printf("%-28s status %-4ld reply \"%s\"\n", call, st, resp);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : DETM_LIBRARY_PATH;
    // The host comes before dlopen so that its records are in place before any library code runs.
    sim::createHost();
    // Must follow createHost, which sets dlibDebug from its options.
    dlibDebug = 600;
    void *lib = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "detdemo: cannot load %s: %s\n", path, dlerror());
        return 2;
    }
    std::printf("loaded %s\n", path);
    long st = 0;
    char resp[RESP_SIZE] = {};
    ulong result = 0;

    // The preset text shows whether the entry point writes a reply of its own.
    std::strcpy(resp, "host text");
    reinterpret_cast<InitFn>(must(lib, "detInit"))(&st, resp, 1, nullptr);
    show("detInit", st, resp);
    const char *twoUl[] = {"detPower", "detShftImg", "detSimulate"};
    for (const char *n : twoUl) {
        // The status is cleared for each call, but resp is not: a call that writes no reply shows
        // the previous one.
        st = 0;
        reinterpret_cast<TwoUl>(must(lib, n))(&st, resp, 0, 0);
        show(n, st, resp);
    }
    for (ulong level : {0x0Ful, 0xF0ul, 1ul}) {
        st = 0;
        reinterpret_cast<TwoUl>(must(lib, "detReset"))(&st, resp, 0, level);
        char label[40];
        std::snprintf(label, sizeof label, "detReset level 0x%02lx", level);
        show(label, st, resp);
    }
    const char *plain[] = {"detShutter", "detShutDown"};
    for (const char *n : plain) {
        st = 0;
        reinterpret_cast<Plain>(must(lib, n))(&st, resp);
        show(n, st, resp);
    }
    st = 0;
    reinterpret_cast<TestFn>(must(lib, "detTestMode"))(&st, resp, 1, 1, &result);
    show("detTestMode", st, resp);
    // Enters with a failed status; if the printed line still has -1 and this text, the call left
    // both alone.
    st = -1;
    std::strcpy(resp, "earlier failure");
    reinterpret_cast<TwoUl>(must(lib, "detPower"))(&st, resp, 0, 0);
    show("detPower after a failure", st, resp);
    st = 0;
    reinterpret_cast<InitFn>(must(lib, "detUninit"))(&st, resp, 1, nullptr);
    show("detUninit", st, resp);
    // Unloading comes first, so any code the library runs on the way out still finds the host's
    // records.
    dlclose(lib);
    sim::destroyHost();
    return 0;
}
