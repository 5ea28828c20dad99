// SPDX-License-Identifier: BSD-3-Clause
// simIntegration.cpp - the simulated controller's integration clock: the
// integration time elapsed in the current exposure, reported to the host as
// the value of the attribute bound to it, and the stop that ends an
// integration early.
//
// The integration of a co-add cycle is the integration delay of its first
// signal read. The elapsed time is 0 from the exposure's start (trigger-go)
// until the first delay begins, grows during each delay and then holds what
// that delay really integrated. Between co-adds it keeps the integration of
// the cycle just finished and starts again from 0 when the next cycle's
// delay begins.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "ctlState.h"

namespace sim {

namespace {
using Clock = std::chrono::steady_clock;

// The clock's parts of the controller's state, by the names used below.
using State = IntegrationState;
std::mutex &g_lock = ctl().integrationLock;
State &g = ctl().integration;
cvEntryE *&g_bound = ctl().integrationBound;  // the attribute that shows the elapsed time

double elapsedLocked() {
    if (!g.active) return g.doneMs;
    if (g.frozen || g.scale <= 0) return g.baseMs;
    double real = std::chrono::duration<double, std::milli>(Clock::now() - g.anchor).count();
    return std::min(g.baseMs + real / g.scale, g.endMs);
}

// The host holds what the controller last reported (called under g_lock).
void publishLocked(double ms) {
    if (g_bound != nullptr && hostLink().measured != nullptr) hostLink().measured(*g_bound, ms / 1000.0);
}

bool isElapsedAttr(const cvEntryE *e) { return e != nullptr && e == g_bound; }
}  // namespace

void bindIntegration(cvEntryE *e) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_bound = e;
}

void resetIntegration(bool exposureStarted) {
    std::lock_guard<std::mutex> lk(g_lock);
    g = State();
    g.started = exposureStarted;
    if (exposureStarted) publishLocked(0.0);
}

bool waitIntegration(const FrameModel &m, long read, double delayMs, double *waitedMs) {
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g.active = true;
        g.askedMs = delayMs;
        g.endMs = g.stopMs >= 0 ? std::min(delayMs, g.stopMs) : delayMs;
        g.baseMs = 0;
        g.anchor = Clock::now();
        g.frozen = false;
        g.scale = m.timeScale;
        publishLocked(0.0);
    }
    bool hookDue = m.atIntegration && m.atIntegrationMs >= 0;
    std::unique_lock<std::mutex> lk(g_lock);
    for (;;) {
        double e = elapsedLocked();
        if (hookDue && m.atIntegrationMs < g.endMs && (e >= m.atIntegrationMs || g.scale <= 0)) {
            // The command lands exactly at its time; the clock stands while
            // it runs and goes on from there.
            hookDue = false;
            g.baseMs = m.atIntegrationMs;
            g.frozen = true;
            lk.unlock();
            m.atIntegration(read);
            lk.lock();
            g.frozen = false;
            g.anchor = Clock::now();
            continue;
        }
        if (g.scale <= 0 || e >= g.endMs) {
            g.baseMs = g.endMs;
            break;
        }
        lk.unlock();
        bool aborted = abortSeen();
        lk.lock();
        if (aborted) {
            g.baseMs = elapsedLocked();
            break;
        }
        double left = (g.endMs - e) * g.scale;
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(std::min(left, 2.0)));
        lk.lock();
    }
    *waitedMs = g.baseMs;
    g.doneMs = g.baseMs;
    g.active = false;
    publishLocked(g.doneMs);
    lk.unlock();
    return abortSeen();
}

void stopIntegration(long msec) {
    std::lock_guard<std::mutex> lk(g_lock);
    g.stopMs = static_cast<double>(msec);
    // The delay in progress ends at the new time, but not before now and
    // never later than the capture side asked.
    if (g.active) g.endMs = std::min(g.askedMs, std::max(elapsedLocked(), g.stopMs));
}

double integrationInProgressMs() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g.active ? elapsedLocked() : 0.0;
}

double integrationMs() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g.started ? elapsedLocked() : 0.0;
}

// Before the first exposure the attribute holds whatever was set.
bool integrationValue(const cvEntryE *e, double *value) {
    if (!isElapsedAttr(e)) return false;
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g.started) return false;
    double ms = elapsedLocked();
    publishLocked(ms);
    *value = ms / 1000.0;
    return true;
}

bool integrationCounts(unsigned long addr, unsigned long *counts) {
    cvEntryE *e = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        e = g_bound;
    }
    if (addr == 0 || e == nullptr || e->addr != addr) return false;
    double v = 0;
    if (!integrationValue(e, &v)) return false;
    *counts = hostLink().toCounts != nullptr ? hostLink().toCounts(*e, v) : 0;
    return true;
}

}  // namespace sim
