// SPDX-License-Identifier: BSD-3-Clause
// simBusRead.cpp - the simulated controller's frame read as the host's bus
// sees it (dheUtilGetData): the model of the exposure, its reset and co-add
// cycles, the simulated clock and its waits, and the record of reads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "ctlState.h"
#include "simFrames.h"

namespace sim {

namespace {

// Moves the clock on by ms of simulated time that took ms * scale for real.
double advanceClock(double ms, double scale) {
    ControllerState &c = ctl();
    {
        std::lock_guard<std::mutex> lk(c.frameLock);
        c.clockMs += ms;
    }
    double real = scale > 0 ? ms * scale : 0.0;
    if (real < ms) c.skippedMs = c.skippedMs + (ms - real);
    return real;
}

// Waits ms of simulated time, sleeping ms * timeScale for real less what
// was spent already (spentMs, real), and looking for an abort meanwhile.
// True when an abort reached the controller.
bool waitSim(double ms, double scale, double spentMs = 0.0) {
    if (ms <= 0) return abortSeen();
    double real = advanceClock(ms, scale) - spentMs;
    auto end = std::chrono::steady_clock::now() +
               std::chrono::microseconds(static_cast<long long>(real * 1000.0));
    while (std::chrono::steady_clock::now() < end) {
        if (abortSeen()) return true;
        std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)));
    }
    return abortSeen();
}

// Called with frameLock held.
void clearState(ControllerState &c) {
    c.reads.clear();
    c.clockMs = c.resetMs = c.intResetMs = 0.0;
    c.exposure = 0;
    c.cycle = c.model.coaddReads;
    std::lock_guard<std::mutex> lk(c.tableLock);
    c.tables.clear();
}

// Reads of a co-add cycle, as the host set up the exposure.
long cycleReads(const FrameModel &m) {
    if (m.coaddReads > 0) return m.coaddReads;
    const controller::HostLink &h = hostLink();
    if (h.entryOf == nullptr || h.valueOf == nullptr) return 0;
    const cvEntryE *s = h.entryOf("fSamples"), *f = h.entryOf("frmsPerRdOut");
    if (s == nullptr || f == nullptr) return 0;
    double n = h.valueOf(*s) * h.valueOf(*f);
    return n >= 1 && n < 1e9 ? static_cast<long>(n) : 0;
}

}  // namespace

FrameModel modelNow() {
    std::lock_guard<std::mutex> lk(ctl().frameLock);
    return ctl().model;
}

void resetFrames() { setFrameModel(FrameModel()); }

void setFrameModel(const FrameModel &m) {
    ControllerState &c = ctl();
    std::lock_guard<std::mutex> synthLock(c.synthLock);
    c.synth.reset();
    c.atExposureStart.reset();
    c.shutterOpen = true;
    {
        std::lock_guard<std::mutex> lk(c.frameLock);
        c.model = c.setModel = m;
        c.digAvgs = 1;
        clearState(c);
    }
    resetIntegration(false);
}

FrameModel frameModel() { return modelNow(); }

void setShutter(bool open) { ctl().shutterOpen = open; }
bool shutterOpen() { return ctl().shutterOpen.load(); }

// The model of an exposure that averages n samples into each value: a
// frame in the read time the host gives for n averages (rdOutTime[log2 n],
// seconds; n read times without it), each value's white read noise
// divided by the square root of n; the 1/f noise is sampled at the longer
// step.
FrameModel averagedModel(const FrameModel &set, long n) {
    FrameModel m = set;
    if (n <= 1) return m;
    const controller::HostLink &h = hostLink();
    int k = 0;
    while ((1L << (k + 1)) <= n) ++k;
    const std::string name = "rdOutTime[" + std::to_string(k) + "]";
    const cvEntryE *e = h.entryOf != nullptr ? h.entryOf(name.c_str()) : nullptr;
    const double ms = e != nullptr && h.valueOf != nullptr ? 1000.0 * h.valueOf(*e) : 0.0;
    m.readTimeMs = ms >= 1 && ms < 3.6e6 ? std::lround(ms) : set.readTimeMs * n;
    m.readNoise = set.readNoise / std::sqrt(static_cast<double>(n));
    return m;
}

// Digital averages of the exposure, as the host set them (1 without).
long exposureAverages() {
    const controller::HostLink &h = hostLink();
    const cvEntryE *e = h.entryOf != nullptr ? h.entryOf("digAvgs") : nullptr;
    const double n = e != nullptr && h.valueOf != nullptr ? h.valueOf(*e) : 1.0;
    return n >= 2 && n <= 1024 ? static_cast<long>(n) : 1;
}

long nextReadTimeMs() {
    ControllerState &c = ctl();
    const long averages = exposureAverages();
    std::lock_guard<std::mutex> lk(c.frameLock);
    return averagedModel(c.setModel, averages).readTimeMs;
}

void resetExposure() {
    ControllerState &c = ctl();
    long cycle = cycleReads(modelNow());
    const long averages = exposureAverages();
    {
        std::lock_guard<std::mutex> lk(c.frameLock);
        if (averages != c.digAvgs) {
            c.digAvgs = averages;
            c.model = averagedModel(c.setModel, averages);
        }
    }
    {
        std::lock_guard<std::mutex> lk(c.frameLock);
        c.reads.clear();
        c.resetMs = c.intResetMs = c.clockMs;
        c.cycle = cycle;
        ++c.exposure;
    }
    resetIntegration(true);
    clearAbort();
}

std::vector<ReadRecord> frameReads() {
    std::lock_guard<std::mutex> lk(ctl().frameLock);
    return ctl().reads;
}

double simClockMs() {
    double inDelay = integrationInProgressMs();
    std::lock_guard<std::mutex> lk(ctl().frameLock);
    return ctl().clockMs + inDelay;
}

double skippedMs() { return ctl().skippedMs; }

// The controller's frame read.
void controllerRead(long *istat, char *resp, void *buf, long *pixels, long pxlSize, long delay,
                    long timeout) {
    ControllerState &c = ctl();
    const controller::HostLink &host = hostLink();
    FrameModel m;
    ReadRecord r;
    long cycle = 0;
    {
        std::lock_guard<std::mutex> lk(c.frameLock);
        m = c.model;
        r.read = static_cast<long>(c.reads.size());
        r.exposure = c.exposure;
        cycle = c.cycle;
    }
    r.delay = delay;
    r.timeout = timeout;
    r.pixels = *pixels;
    r.pxlSize = pxlSize;
    r.buffer = host.bufferIndex != nullptr ? host.bufferIndex(buf) : -1;
    auto record = [&](long status) {
        r.status = status;
        std::lock_guard<std::mutex> lk(c.frameLock);
        c.reads.push_back(r);
    };
    auto aborted = [&] {
        *istat = DHE_ABORTED;
        controller::reply(resp, "dheUtilGetData: read aborted");
        record(DHE_ABORTED);
    };

    if (abortSeen() || r.read == m.abortAtRead) return aborted();
    const unsigned long long room = host.bufferBytes != nullptr ? host.bufferBytes() : 0;
    if (r.buffer < 0 || (pxlSize != 2 && pxlSize != 4) || r.pixels < 0 ||
        static_cast<unsigned long long>(r.pixels) * static_cast<unsigned long long>(pxlSize) > room) {
        *istat = -1;
        controller::reply(resp, "dheUtilGetData: frame does not fit the buffer");
        return record(-1);
    }
    // An integration delay, which a stop may cut short (simIntegration.cpp).
    if (integrationRead(r.read, cycle, delay)) {
        double waited = 0.0;
        bool stopped = waitIntegration(m, r.read, static_cast<double>(delay), &waited);
        advanceClock(waited, m.timeScale);
        if (stopped) return aborted();
    }
    // A negative delay is the time of the reset sweeps: the accumulation
    // starts when they end.
    else if (waitSim(static_cast<double>(delay < 0 ? -delay : delay), m.timeScale)) {
        return aborted();
    }
    if (delay < 0) {
        std::lock_guard<std::mutex> lk(c.frameLock);
        c.resetMs = c.intResetMs = c.clockMs;
    }
    if (r.read == m.stallRead || (timeout > 0 && m.readTimeMs > timeout)) {
        if (waitSim(static_cast<double>(timeout), m.timeScale)) return aborted();
        *istat = DHE_TIMEOUT;
        controller::reply(resp, "dheUtilGetData: no data within " + std::to_string(timeout) + " ms");
        return record(DHE_TIMEOUT);
    }
    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> synthLock(c.synthLock);
        bool fresh = !c.synth || c.synth->pixels() != r.pixels || c.synth->readTimeMs() != m.readTimeMs;
        r.reset = r.read == 0 || fresh || (cycle > 0 && r.read % cycle == 0);
        {
            std::lock_guard<std::mutex> lk(c.frameLock);
            // Each co-add cycle starts from a reset as its first read begins.
            if (r.reset && r.read > 0) c.intResetMs = c.clockMs;
            r.tMs = c.clockMs - c.resetMs;
            r.intMs = c.clockMs - c.intResetMs;
            r.clockMs = c.clockMs;
        }
        if (fresh) c.synth = std::make_unique<FrameSynth>(m, frameTables(r.pixels));
        if (r.reset) c.synth->reset(r);
        // What the exposure carried over, for its replays: the state after
        // its first reset (a second reset of it changes nothing).
        if (r.read == 0) c.atExposureStart = c.synth->carried();
        c.synth->read(r, buf);
        r.filled = true;
    }
    // The frame is made while the read-out runs: its time counts.
    double spent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (waitSim(static_cast<double>(m.readTimeMs), m.timeScale, spent)) return aborted();
    record(0);
    if (m.afterRead) m.afterRead(r.read);
}

}  // namespace sim
