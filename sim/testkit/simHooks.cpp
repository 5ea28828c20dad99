// SPDX-License-Identifier: BSD-3-Clause
// simHooks.cpp - the test kit's observer of the host services: the call
// log, the call hook, injected failures and reactions to a give; and the
// standard-error capture.
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

#include "simTestkit.h"

namespace sim {

namespace {
// Watches the host's service calls through one Observer that plugs itself in at start-up. A call
// is logged, then shown to the hook, then matched against the injected faults, which may supply
// its status and reply; a semaphore give runs the reaction set for it. The log, faults, hook and
// reactions each have their own lock, since tests set them while host tasks may be calling.
// StderrCapture stands apart and swaps fd 2 for a file in memory.
std::mutex g_faultLock;
std::vector<Fault> g_faults;
std::mutex g_logLock;
std::vector<std::string> g_log;
std::mutex g_hookLock;
std::function<void(const std::string &)> g_hook;
std::mutex g_reactLock;
std::map<int, std::function<void()>> g_reactions;
thread_local bool t_exempt = false;
std::atomic<long> g_hits{0};

void resetReactions() {
    std::lock_guard<std::mutex> lk(g_reactLock);
    g_reactions.clear();
}

bool faultApplies(const ServiceCall &call, long *status, std::string *reply) {
    if (t_exempt) return false;
    std::lock_guard<std::mutex> lk(g_faultLock);
    for (auto &f : g_faults) {
        if (f.service != call.service || (!f.key.empty() && f.key != call.key) || f.times == 0) continue;
        // Only matching calls count: with after = 2 and times = 1, two calls pass, the third fails
        // and the fourth passes because times is then 0. A negative times is not counted down.
        if (f.after > 0) {
            --f.after;
            continue;
        }
        if (f.times > 0) --f.times;
        ++g_hits;
        *status = f.status;
        *reply = f.text;
        return true;
    }
    return false;
}

class Observer : public ServiceObserver {
public:
    bool before(const ServiceCall &call, long *status, std::string *reply) override {
        {
            std::lock_guard<std::mutex> lk(g_logLock);
            g_log.push_back(call.line);
        }
        // The hook runs from a copy, without the lock, so it may itself call setCallHook. It runs
        // before the fault check, so a fault it injects can hit this very call.
        std::function<void(const std::string &)> hook;
        {
            std::lock_guard<std::mutex> lk(g_hookLock);
            hook = g_hook;
        }
        if (hook) hook(call.line);
        return faultApplies(call, status, reply);
    }
    void given(int sem) override {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lk(g_reactLock);
            auto it = g_reactions.find(sem);
            if (it == g_reactions.end()) return;
            fn = it->second;
        }
        // Called unlocked, so a reaction may replace or remove itself through onSemGive.
        fn();
    }
    void hostChanged(bool created) override {
        clearFaults();
        setCallHook(nullptr);
        resetReactions();
        // When a host goes away the log is kept, so it can still be read afterwards.
        if (created) clearCallLog();
    }
};

Observer g_observer;
// Plugged in when a test links the kit, before any test runs.
struct Plug {
    Plug() { setServiceObserver(&g_observer); }
} g_plug;
}  // namespace

void setCallHook(std::function<void(const std::string &)> hook) {
    std::lock_guard<std::mutex> lk(g_hookLock);
    g_hook = std::move(hook);
}

void onSemGive(int sem, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(g_reactLock);
    if (fn)
        g_reactions[sem] = std::move(fn);
    else
        g_reactions.erase(sem);
}

// Saving the previous value lets exemptions nest on one thread.
FaultExempt::FaultExempt() : saved_(t_exempt) { t_exempt = true; }
FaultExempt::~FaultExempt() { t_exempt = saved_; }

void injectFault(const Fault &f) {
    std::lock_guard<std::mutex> lk(g_faultLock);
    g_faults.push_back(f);
}

void clearFaults() {
    std::lock_guard<std::mutex> lk(g_faultLock);
    g_faults.clear();
}

long faultHitCount() { return g_hits; }

std::vector<std::string> callLog() {
    std::lock_guard<std::mutex> lk(g_logLock);
    return g_log;
}

void clearCallLog() {
    std::lock_guard<std::mutex> lk(g_logLock);
    g_log.clear();
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    fd_ = memfd_create("stderr-capture", 0);
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    saved_ = dup(2);
    dup2(fd_, 2);
}

StderrCapture::~StderrCapture() {
    // Text still buffered belongs to the capture, so it is flushed before fd 2 is restored.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
}

std::string StderrCapture::text() {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    off_t pos = 0;
    for (;;) {
        // fd_ and fd 2 share one file offset; pread leaves it alone, so later writes still append.
        ssize_t n = pread(fd_, buf, sizeof buf, pos);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        pos += n;
    }
    return out;
}

void StderrCapture::clear() {
    std::fflush(stderr);
    if (ftruncate(fd_, 0) != 0) throw std::runtime_error("ftruncate failed");
    // Without the rewind the next write would land at the old offset, behind a gap of zero bytes.
    lseek(fd_, 0, SEEK_SET);
}

}  // namespace sim
