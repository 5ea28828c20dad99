// simController.cpp - the simulated detector controller (DHE): a register
// map, control requests, aborts and stops (frame reads: simFrames.cpp).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

#include "simHost.h"
#include "simInternal.h"

namespace sim {

namespace {
std::mutex g_regLock;
std::map<ulong, ulong> g_regs;
std::vector<ulong> g_ioctls;
std::atomic<bool> g_aborted{false};

std::string hex(ulong v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%lx", v);
    return b;
}
}  // namespace

void resetController() {
    std::lock_guard<std::mutex> lk(g_regLock);
    g_regs.clear();
    g_ioctls.clear();
    g_aborted = false;
}

ulong reg(ulong addr) {
    std::lock_guard<std::mutex> lk(g_regLock);
    auto it = g_regs.find(addr);
    return it == g_regs.end() ? 0 : it->second;
}

void setReg(ulong addr, ulong counts) {
    std::lock_guard<std::mutex> lk(g_regLock);
    g_regs[addr] = counts;
}

std::vector<ulong> ioctls() {
    std::lock_guard<std::mutex> lk(g_regLock);
    return g_ioctls;
}

bool abortSeen() { return g_aborted; }
void clearAbort() { g_aborted = false; }

}  // namespace sim

using sim::faultHits;
using sim::hostReply;
using sim::logCall;

extern "C" void readValue(long *istat, char *resp, dheHandle, ulong addr, ulong *counts) {
    if (*istat < 0) return;
    std::string key = sim::attrAtAddr(addr);
    logCall("readValue " + sim::hex(addr));
    if (faultHits("readValue", key, istat, resp)) return;
    if (!sim::telemetryCounts(addr, counts) && !sim::integrationCounts(addr, counts))
        *counts = sim::reg(addr);
}

extern "C" void writeValue(long *istat, char *resp, dheHandle, ulong addr, ulong counts) {
    if (*istat < 0) return;
    std::string key = sim::attrAtAddr(addr);
    logCall("writeValue " + sim::hex(addr) + " " + sim::hex(counts));
    if (faultHits("writeValue", key, istat, resp)) return;
    sim::setReg(addr, counts);
}

extern "C" void dheUtilIOctl(long *istat, char *resp, dheHandle, ulong code) {
    if (*istat < 0) return;
    logCall("dheUtilIOctl " + std::to_string(code));
    if (faultHits("dheUtilIOctl", "", istat, resp)) return;
    {
        std::lock_guard<std::mutex> lk(sim::g_regLock);
        sim::g_ioctls.push_back(code);
    }
    hostReply(resp, "dheUtilIOctl: control " + std::to_string(code) + " done");
}

// Names the state word a controller service was handed: the shared record's
// panState or some other word.
static std::string stateWord(const ulong *p) {
    return _panMemP != nullptr && p == &_panMemP->panState ? "panState" : "other";
}

extern "C" void abortExp(long *istat, char *resp, dheHandle, ulong *panState, ulong addr,
                         ulong value) {
    if (*istat < 0) return;
    logCall("abortExp " + sim::hex(addr) + " " + sim::hex(value) + " " + stateWord(panState));
    if (faultHits("abortExp", "", istat, resp)) return;
    sim::setReg(addr, value);
    sim::g_aborted = true;
    __atomic_store_n(panState, static_cast<ulong>(PAN_ABORTING), __ATOMIC_SEQ_CST);
    hostReply(resp, "abortExp: exposure aborted");
}

// The exposure goes on and ends when the shortened integration expires, so
// the state stays as it is; the controller's integration ends at the new
// time (simIntegration.cpp).
extern "C" void stopExp(long *istat, char *resp, dheHandle, ulong *panState, ulong addr,
                        long msec) {
    if (*istat < 0) return;
    logCall("stopExp " + sim::hex(addr) + " " + std::to_string(msec) + " " + stateWord(panState));
    if (faultHits("stopExp", "", istat, resp)) return;
    sim::setReg(addr, static_cast<ulong>(msec));
    sim::stopIntegration(msec);
    hostReply(resp, "stopExp: integration time set to " + std::to_string(msec) + " ms");
}

extern "C" void asyncResponse(long *istat, char *resp, dheHandle, ulong vector) {
    if (*istat < 0) return;
    logCall("asyncResponse " + sim::hex(vector));
    if (faultHits("asyncResponse", "", istat, resp)) return;
    hostReply(resp, "asyncResponse: vector " + sim::hex(vector) + " handled");
}
