// SPDX-License-Identifier: BSD-3-Clause
// simIntegration.cpp - the simulated controller's integration clock: the
// integration time elapsed in the current co-add cycle, reported to the host
// as the value of the attribute bound to it, and the stop that ends an
// integration early.
//
// The integration of a co-add cycle runs from the start of its first
// (pedestal) read to the start of its first signal read, on the scale of the
// requested integration time: the pedestal reads, then the library's delay,
// then the fixed time that the library's delay leaves to the hardware
// (kHardwareMs), which the controller spends inside the integration. So a
// request of t whole seconds puts every pedestal read and its signal read t
// apart. The elapsed time is 0 from the exposure's start until its first
// read is delivered, grows with each pedestal read and through the delay,
// holds what the cycle integrated until the next cycle's first read has been
// delivered, and starts again from there.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "ctlState.h"
#include "detmethods.h"

namespace sim {

namespace {
using Clock = std::chrono::steady_clock;

// The library's delay stops this much short of the integration it asks
// for: the controller's own part, spent after the delay.
constexpr double kHardwareMs = DET_CONTROLLER_MS;

// The clock's parts of the controller's state, by the names used below.
using State = IntegrationState;
std::mutex &g_lock = ctl().integrationLock;
State &g = ctl().integration;
cvEntryE *&g_bound = ctl().integrationBound;  // the attribute that shows the elapsed time

double delayElapsedLocked() {
    if (!g.active) return g.doneMs;
    if (g.frozen || g.scale <= 0) return g.baseMs;
    double real = std::chrono::duration<double, std::milli>(Clock::now() - g.anchor).count();
    return std::min(g.baseMs + real / g.scale, g.endMs);
}

// The reads delivered so far, read without the clock's lock (the frame
// model's lock comes first).
struct ReadsSeen {
    long last = -1;   // the last delivered read, -1: none
    long reset = -1;  // the last delivered read that followed a reset
    double readMs = 0;
};
ReadsSeen readsSeen() {
    ReadsSeen c;
    const std::vector<ReadRecord> reads = frameReads();
    c.readMs = static_cast<double>(frameModel().readTimeMs);
    for (auto it = reads.rbegin(); it != reads.rend(); ++it) {
        if (!it->filled) continue;
        if (c.last < 0) c.last = it->read;
        if (it->reset) {
            c.reset = it->read;
            break;
        }
    }
    return c;
}

// The first read of the cycle that read `read` belongs to (under g_lock):
// after a reset the frame model saw, or else the read after the last
// cycle's signal reads, as many as its pedestal reads.
long cycleStartLocked(const ReadsSeen &c, long read) {
    long next = g.delayRead >= 0 ? g.delayRead + g.pedestalReads : -1;
    long s = std::max(c.reset, next);
    return s >= 0 && s <= read ? s : std::max(c.reset, 0L);
}

// The elapsed integration (under g_lock, with the reads as seen before):
// the pedestal reads delivered in this cycle, the delay in progress, or
// what the cycle's delay integrated until the next cycle's first read.
double elapsedLocked(const ReadsSeen &c) {
    if (g.active) return delayElapsedLocked();
    if (c.last < 0) return 0.0;
    if (g.delayRead >= 0 && c.last < g.delayRead + g.pedestalReads) return g.doneMs;
    const long s = cycleStartLocked(c, c.last);
    return static_cast<double>(c.last - s + 1) * c.readMs;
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

// A positive delay after the exposure's first read, or the first signal read
// of a co-add cycle (its read fSamples) whatever the delay: the controller
// spends its own part of the integration there too.
bool integrationRead(long read, long cycle, long delay) {
    if (read <= 0) return false;
    if (delay > 0) return true;
    if (delay < 0 || cycle <= 0) return false;
    const controller::HostLink &h = hostLink();
    const cvEntryE *e = h.entryOf != nullptr ? h.entryOf("fSamples") : nullptr;
    if (e == nullptr || h.valueOf == nullptr) return false;
    double f = h.valueOf(*e);
    long fSamples = f >= 1 && f < 1e9 ? static_cast<long>(f) : 0;
    return fSamples > 0 && fSamples < cycle && read % cycle == fSamples;
}

bool waitIntegration(const FrameModel &m, long read, double delayMs, double *waitedMs) {
    ReadsSeen c = readsSeen();
    c.readMs = static_cast<double>(m.readTimeMs);
    {
        std::lock_guard<std::mutex> lk(g_lock);
        const long s = cycleStartLocked(c, read);
        g.active = true;
        g.delayRead = read;
        g.pedestalReads = read - s;
        g.startMs = static_cast<double>(read - s) * c.readMs;
        g.askedMs = g.startMs + std::max(delayMs, 0.0) + kHardwareMs;
        // A stop of an earlier cycle ends this one at its time, never
        // before the pedestal reads.
        g.endMs = g.stopMs >= 0 ? std::min(g.askedMs, std::max(g.startMs, g.stopMs)) : g.askedMs;
        g.baseMs = g.startMs;
        g.anchor = Clock::now();
        g.frozen = false;
        g.scale = m.timeScale;
        publishLocked(g.startMs);
    }
    bool hookDue = m.atIntegration && m.atIntegrationMs >= 0;
    std::unique_lock<std::mutex> lk(g_lock);
    for (;;) {
        double e = delayElapsedLocked();
        if (hookDue && m.atIntegrationMs < g.endMs && (e >= m.atIntegrationMs || g.scale <= 0)) {
            // The command lands exactly at its time (or at once, when that
            // fell in the pedestal reads); the clock stands while it runs
            // and goes on from there.
            hookDue = false;
            g.baseMs = std::max(g.startMs, m.atIntegrationMs);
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
            g.baseMs = delayElapsedLocked();
            break;
        }
        double left = (g.endMs - e) * g.scale;
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(std::min(left, 2.0)));
        lk.lock();
    }
    *waitedMs = g.baseMs - g.startMs;
    g.doneMs = g.baseMs;
    g.cycles.push_back(g.doneMs);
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
    if (g.active) g.endMs = std::min(g.askedMs, std::max(delayElapsedLocked(), g.stopMs));
}

double integrationInProgressMs() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g.active ? delayElapsedLocked() - g.startMs : 0.0;
}

double integrationMs() {
    const ReadsSeen c = readsSeen();
    std::lock_guard<std::mutex> lk(g_lock);
    return g.started ? elapsedLocked(c) : 0.0;
}

std::vector<double> cycleIntegrationsMs() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g.cycles;
}

double hardwareIntegrationMs() { return kHardwareMs; }

double integrationLeftMs(long coAdds, long fSamples, double requestMs, bool fresh) {
    const double readMs = static_cast<double>(frameModel().readTimeMs);
    std::lock_guard<std::mutex> lk(g_lock);
    const double pedestal = static_cast<double>(std::max(fSamples, 0L)) * readMs;
    const double asked = g.stopMs >= 0 ? std::min(requestMs, g.stopMs) : requestMs;
    const double each = std::max(asked, pedestal + kHardwareMs) - pedestal;
    const long begun = fresh ? 0 : static_cast<long>(g.cycles.size()) + (g.active ? 1 : 0);
    double left = static_cast<double>(std::max(0L, coAdds - begun)) * each;
    if (!fresh && g.active) left += std::max(0.0, g.endMs - delayElapsedLocked());
    return left;
}

double integrationForRequestMs(double requestMs, long fSamples, long readMs) {
    const double pedestal = static_cast<double>(std::max(fSamples, 0L)) * static_cast<double>(std::max(readMs, 0L));
    return std::max(requestMs, pedestal + kHardwareMs);
}

// Before the first exposure the attribute holds whatever was set.
bool integrationValue(const cvEntryE *e, double *value) {
    if (!isElapsedAttr(e)) return false;
    const ReadsSeen c = readsSeen();
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g.started) return false;
    double ms = elapsedLocked(c);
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
