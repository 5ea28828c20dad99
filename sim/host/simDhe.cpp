// SPDX-License-Identifier: BSD-3-Clause
// simDhe.cpp - the host's controller services: each one is shown to the
// observer and handed to the simulated controller (controller.h).
#include <cstdio>

#include "controller.h"
#include "simHost.h"
#include "simInternal.h"

namespace {
namespace ctl = sim::controller;

// A 64-bit value needs at most 16 digits, so with the prefix and terminator it fits the buffer.
std::string hex(ulong v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%lx", v);
    return b;
}

// Names the state word a controller service was handed: the shared record's
// panState or some other word.
std::string stateWord(const ulong *p) {
    // Compares addresses, not contents: another word holding the same state is still "other".
    return _panMemP != nullptr && p == &_panMemP->panState ? "panState" : "other";
}
}  // namespace

// The pattern of all services here: a negative status skips the call, the observer sees it next
// and may end it by returning true, and only then does the controller act. The address is turned
// back into an attribute name for the observer, empty when none matches.
extern "C" void readValue(long *istat, char *resp, dheHandle, ulong addr, ulong *counts) {
    if (*istat < 0) return;
    if (sim::observe("readValue", sim::attrAtAddr(addr), "readValue " + hex(addr), istat, resp)) return;
    ctl::readRegister(istat, resp, addr, counts);
}

// Works on the address alone; the attribute's entry is not updated here, unlike in setAttribute.
extern "C" void writeValue(long *istat, char *resp, dheHandle, ulong addr, ulong counts) {
    if (*istat < 0) return;
    if (sim::observe("writeValue", sim::attrAtAddr(addr), "writeValue " + hex(addr) + " " + hex(counts),
                     istat, resp))
        return;
    ctl::writeRegister(istat, resp, addr, counts);
}

// The code is shown to the observer in decimal, whereas addresses and register values are shown in
// hex.
extern "C" void dheUtilIOctl(long *istat, char *resp, dheHandle, ulong code) {
    if (*istat < 0) return;
    if (sim::observe("dheUtilIOctl", "", "dheUtilIOctl " + std::to_string(code), istat, resp)) return;
    ctl::ioctl(istat, resp, code);
}

// The caller's state word is passed on to the controller, so panState must point at the word meant
// for this exposure.
extern "C" void abortExp(long *istat, char *resp, dheHandle, ulong *panState, ulong addr,
                         ulong value) {
    if (*istat < 0) return;
    if (sim::observe("abortExp", "", "abortExp " + hex(addr) + " " + hex(value) + " " + stateWord(panState),
                     istat, resp))
        return;
    ctl::abort(istat, resp, panState, addr, value);
}

// Here panState serves only the observer's text; the controller's stop is not given it.
extern "C" void stopExp(long *istat, char *resp, dheHandle, ulong *panState, ulong addr,
                        long msec) {
    if (*istat < 0) return;
    if (sim::observe("stopExp", "",
                     "stopExp " + hex(addr) + " " + std::to_string(msec) + " " + stateWord(panState), istat,
                     resp))
        return;
    ctl::stop(istat, resp, addr, msec);
}

extern "C" void asyncResponse(long *istat, char *resp, dheHandle, ulong vector) {
    if (*istat < 0) return;
    if (sim::observe("asyncResponse", "", "asyncResponse " + hex(vector), istat, resp)) return;
    ctl::asyncResponse(istat, resp, vector);
}

extern "C" void dheUtilGetData(long *istat, char *resp, dheHandle, void *buf, long *pixels,
                               long pxlSize, long delay, long timeout) {
    if (*istat < 0) return;
    // *pixels is read for the observer's text before the controller runs, so the caller must set
    // it beforehand. The pointer itself is then handed on to readFrame.
    if (sim::observe("dheUtilGetData", "",
                     "dheUtilGetData " + std::to_string(*pixels) + " " + std::to_string(pxlSize) + " " +
                         std::to_string(delay) + " " + std::to_string(timeout),
                     istat, resp))
        return;
    ctl::readFrame(istat, resp, buf, pixels, pxlSize, delay, timeout);
}
