// SPDX-License-Identifier: BSD-3-Clause
// simController.cpp - the simulated detector controller (DHE): a register
// map, control requests, aborts, stops and its faults, behind the interface
// that the host services use (frame reads: simFrames.cpp).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "ctlState.h"
#include "simFrames.h"

namespace sim {

namespace {
// Indexed by the numeric value of ControllerFault in both name lookups, so the order must follow
// the enumerators: "abort" sits at 3 because ControllerFault::abort is 3.
constexpr const char *kFaultNames[kFaultKinds] = {"read-timeout", "read-failed", "register-silent",
                                                  "abort"};

// The longest result, "0x" with 16 digits for a 64-bit value, takes 19 bytes with its terminator,
// so 24 hold it.
std::string hex(ulong v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%lx", v);
    return b;
}
}  // namespace

// Allocated at first use and never deleted, so that code running during static destruction can
// still reach the state.
ControllerState &ctl() {
    static ControllerState *const s = new ControllerState;
    return *s;
}

// The two locks are taken one after the other, never nested. The host link is left as it is, so a
// reset needs no new connect.
void resetController() {
    {
        std::lock_guard<std::mutex> lk(ctl().regLock);
        ctl().regs.clear();
        ctl().ioctls.clear();
        ctl().aborted = false;
    }
    clearControllerFaults();
}

const controller::HostLink &hostLink() { return ctl().link; }

// These two go straight to the register map: they use up no planned fault, and see no telemetry or
// integration value.
ulong reg(ulong addr) { return controller::peek(addr); }
void setReg(ulong addr, ulong counts) { controller::poke(addr, counts); }

// Returns a copy made under the lock, so a caller can walk it while ioctl appends.
std::vector<ulong> ioctls() {
    std::lock_guard<std::mutex> lk(ctl().regLock);
    return ctl().ioctls;
}

bool abortSeen() { return ctl().aborted; }
void clearAbort() { ctl().aborted = false; }

// ---- Faults ------------------------------------------------------------------

void injectControllerFault(const ControllerFaultPlan &p) {
    // faultDue divides by n for a repeating plan, so zero must not get in. The throw comes before
    // any change and leaves an earlier plan in force.
    if (p.n < 1) throw std::invalid_argument("a controller fault needs a count of 1 or more");
    std::lock_guard<std::mutex> lk(ctl().faultLock);
    ctl().plans[static_cast<int>(p.kind)] = FaultPlan{true, p.repeat, p.n, 0};
}

void clearControllerFaults() {
    std::lock_guard<std::mutex> lk(ctl().faultLock);
    for (FaultPlan &p : ctl().plans) p = FaultPlan();
}

// Lists plans in enumerator order. A one-time plan that has fired is gone from the list, and n is
// the count as planned, not what remains of it.
std::vector<ControllerFaultPlan> controllerFaults() {
    std::lock_guard<std::mutex> lk(ctl().faultLock);
    std::vector<ControllerFaultPlan> out;
    for (int k = 0; k < kFaultKinds; ++k)
        if (ctl().plans[k].active)
            out.push_back({static_cast<ControllerFault>(k), ctl().plans[k].repeat, ctl().plans[k].n});
    return out;
}

const char *controllerFaultName(ControllerFault kind) { return kFaultNames[static_cast<int>(kind)]; }

// Leaves *kind untouched when the name is unknown.
bool controllerFaultByName(const std::string &name, ControllerFault *kind) {
    for (int k = 0; k < kFaultKinds; ++k)
        if (name == kFaultNames[k]) {
            *kind = static_cast<ControllerFault>(k);
            return true;
        }
    return false;
}

// Asking is itself the counted event, so call this once per operation. With n = 3, a repeating
// plan fires at calls 3, 6, 9; a one-time plan answers false twice, true at the third call, and is
// then inactive.
bool faultDue(int kind) {
    std::lock_guard<std::mutex> lk(ctl().faultLock);
    FaultPlan &p = ctl().plans[kind];
    if (!p.active) return false;
    ++p.calls;
    if (p.repeat) return p.calls % p.n == 0;
    if (p.calls < p.n) return false;
    p.active = false;
    return true;
}

// ---- The interface the host services use ---------------------------------------

namespace controller {

void connect(const HostLink &link) { ctl().link = link; }

void reset() {
    resetController();
    resetTelemetry();
    bindIntegration(nullptr);
}

// The sim:: qualifier is needed: without it the name would resolve to this function and recurse
// without end.
void resetFrames() { sim::resetFrames(); }

void bindElapsedIntegration(cvEntryE *e) { bindIntegration(e); }

bool attributeValue(const cvEntryE &e, double *value) {
    return telemetryValue(&e, value) || integrationValue(&e, value);
}

// False means that this is no measured attribute and nothing was touched; true means handled, even
// on failure, so the caller must check *istat. It has to be non-negative on entry, since a
// successful register read does not set it.
bool readMeasured(long *istat, char *resp, const cvEntryE &e, double *value) {
    double measured = 0.0;
    if (e.addr == 0 || !telemetryValue(&e, &measured)) return false;
    ulong counts = 0;
    // Read for its planned silence alone: the counts are dropped and the value comes from the
    // telemetry.
    readRegister(istat, resp, e.addr, &counts);
    if (*istat < 0) reply(resp, "rdAttribute: register " + hex(e.addr) + " does not answer");
    else *value = measured;
    return true;
}

// Uses find rather than the index operator, so that reading an unwritten register gives 0 without
// adding it to the map.
ulong peek(ulong addr) {
    std::lock_guard<std::mutex> lk(ctl().regLock);
    auto it = ctl().regs.find(addr);
    return it == ctl().regs.end() ? 0 : it->second;
}

void poke(ulong addr, ulong counts) {
    std::lock_guard<std::mutex> lk(ctl().regLock);
    ctl().regs[addr] = counts;
}

void readRegister(long *istat, char *resp, ulong addr, ulong *counts) {
    if (faultDue(static_cast<int>(ControllerFault::registerSilent))) {
        *istat = -1;
        reply(resp, "readValue: register " + hex(addr) + " does not answer");
        return;
    }
    // Telemetry comes first, then the integration, then the map: a value poked into a register
    // that either of them answers for stays hidden here.
    if (!telemetryCounts(addr, counts) && !integrationCounts(addr, counts)) *counts = peek(addr);
}

// Shares one fault count with readRegister: with n = 3, two reads and then a write silence the
// write. The register then keeps its old value.
void writeRegister(long *istat, char *resp, ulong addr, ulong counts) {
    if (faultDue(static_cast<int>(ControllerFault::registerSilent))) {
        *istat = -1;
        reply(resp, "writeValue: register " + hex(addr) + " does not answer");
        return;
    }
    poke(addr, counts);
}

void ioctl(long *, char *resp, ulong code) {
    {
        std::lock_guard<std::mutex> lk(ctl().regLock);
        ctl().ioctls.push_back(code);
    }
    reply(resp, "dheUtilIOctl: control " + std::to_string(code) + " done");
}

// Pokes the register directly, so a register-silent plan cannot swallow an abort. The state is
// stored last and atomically, after the flag is set.
void abort(long *, char *resp, ulong *panState, ulong addr, ulong value) {
    poke(addr, value);
    ctl().aborted = true;
    __atomic_store_n(panState, static_cast<ulong>(PAN_ABORTING), __ATOMIC_SEQ_CST);
    reply(resp, "abortExp: exposure aborted");
}

// The exposure goes on and ends when the shortened integration expires, so
// the state stays as it is; the integration ends at the new time.
void stop(long *, char *resp, ulong addr, long msec) {
    poke(addr, static_cast<ulong>(msec));
    stopIntegration(msec);
    reply(resp, "stopExp: integration time set to " + std::to_string(msec) + " ms");
}

void asyncResponse(long *, char *resp, ulong vector) {
    reply(resp, "asyncResponse: vector " + hex(vector) + " handled");
}

// A planned fault takes the read before the frame model sees it: a
// time-out or a failure delivers nothing, an abort from the controller
// aborts the exposure as the operator's would.
void readFrame(long *istat, char *resp, void *buf, long *pixels, long pxlSize, long delay,
               long timeout) {
    // An abort does not end the call: the read goes on with the flag set. A read that times out is
    // not counted for read-failed, so with both planned once at n = 1, the first read times out
    // and the second fails.
    if (faultDue(static_cast<int>(ControllerFault::abort))) ctl().aborted = true;
    if (faultDue(static_cast<int>(ControllerFault::readTimeout))) {
        *istat = DHE_TIMEOUT;
        reply(resp, "dheUtilGetData: no data within " + std::to_string(timeout) + " ms");
        return;
    }
    if (faultDue(static_cast<int>(ControllerFault::readFailed))) {
        *istat = -1;
        reply(resp, "dheUtilGetData: read failed");
        return;
    }
    controllerRead(istat, resp, buf, pixels, pxlSize, delay, timeout);
}

void triggerGo() { resetExposure(); }

double skippedMs() { return sim::skippedMs(); }

// The buffer needs RESP_MAXLEN + 1 bytes: longer text is cut to RESP_MAXLEN and the terminator
// follows it. A null buffer drops the text.
void reply(char *resp, const std::string &text) {
    if (resp == nullptr) return;
    std::size_t n = text.size() < RESP_MAXLEN ? text.size() : RESP_MAXLEN;
    std::memcpy(resp, text.data(), n);
    resp[n] = '\0';
}

}  // namespace controller

}  // namespace sim
