// SPDX-License-Identifier: BSD-3-Clause
// ctlState.h - inside the simulated controller: its state, in one object,
// and what its own files share. Nothing outside sim/controller sees this.
#ifndef CTLSTATE_H
#define CTLSTATE_H

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "controller.h"
#include "simController.h"

namespace sim {

class FrameSynth;
struct FrameTables;

// A planned fault of one kind.
struct FaultPlan {
    bool active = false;
    bool repeat = false;
    long n = 1;
    long calls = 0;  // calls of the kind since the plan was made
};
constexpr int kFaultKinds = 4;

// A telemetry attribute that reads back its source plus a drift.
struct TelemetryLink {
    cvEntryE *tel;
    cvEntryE *src;
    double drift;
};

// The integration clock (simIntegration.cpp).
struct IntegrationState {
    bool started = false;  // an exposure has started since the model was set
    bool active = false;   // an integration delay is in progress
    double startMs = 0;    // elapsed ms when the delay began (the pedestal reads)
    double askedMs = 0;    // where the delay ends as asked (elapsed ms)
    double endMs = 0;      // where the delay in progress ends (elapsed ms)
    double baseMs = 0;     // elapsed ms at the anchor
    std::chrono::steady_clock::time_point anchor;
    bool frozen = false;   // a command runs inside the delay: the clock stands
    double scale = 0;
    long delayRead = -1;   // the read whose delay ran last
    long pedestalReads = 0;  // the reads of its cycle before it
    double doneMs = 0;     // what the last finished delay integrated
    double stopMs = -1;    // integration time of this exposure set by a stop
    std::vector<double> cycles;  // what each co-add cycle integrated (ms)
};

// Everything the controller holds, guarded by its own locks. Lock order:
// synthLock, frameLock, tableLock; the others are taken alone.
struct ControllerState {
    controller::HostLink link;

    // Registers, control requests, the abort line.
    std::mutex regLock;
    std::map<ulong, ulong> regs;
    std::vector<ulong> ioctls;
    std::atomic<bool> aborted{false};

    std::mutex faultLock;
    FaultPlan plans[kFaultKinds];

    std::mutex telemetryLock;
    std::vector<TelemetryLink> telemetry;

    std::mutex integrationLock;
    IntegrationState integration;
    cvEntryE *integrationBound = nullptr;  // the attribute that shows the elapsed time

    // The frame model, the record of reads and the simulated clock.
    std::mutex frameLock;
    FrameModel model;     // the model of the exposure: the set one, averaged
    FrameModel setModel;  // the model as set
    long digAvgs = 1;     // samples averaged into each value in this exposure
    std::vector<ReadRecord> reads;
    double clockMs = 0.0;     // simulated time since the model was set
    double resetMs = 0.0;     // clock at the exposure's reset
    double intResetMs = 0.0;  // clock at the last reset (exposure or co-add)
    long exposure = 0;
    long cycle = 0;           // reads of a co-add cycle in this exposure, 0: one cycle
    std::atomic<double> skippedMs{0.0};  // simulated time not slept for real

    std::mutex tableLock;
    std::map<long, std::shared_ptr<const FrameTables>> tables;  // by frame size

    std::mutex synthLock;
    std::unique_ptr<FrameSynth> synth;  // the controller's charge state
    // Its state at the current exposure's first reset (what carries over
    // from the exposures before: 1/f noise, persistence, telegraph levels),
    // so that a replay of the exposure's reads repeats its frames.
    std::unique_ptr<FrameSynth> atExposureStart;
    std::atomic<bool> shutterOpen{true};
};
// The one controller (made at first use, never destroyed: host tasks may
// still read through it while a program ends).
ControllerState &ctl();
const controller::HostLink &hostLink();

void controllerRead(long *istat, char *resp, void *buf, long *pixels, long pxlSize, long delay,
                    long timeout);
double skippedMs();
void resetFrames();
void resetController();
void resetTelemetry();
bool telemetryValue(const cvEntryE *e, double *value);
bool telemetryCounts(unsigned long addr, unsigned long *counts);
// The integration clock (simIntegration.cpp). Reset at each exposure's
// start (exposureStarted) and when the model is set.
void resetIntegration(bool exposureStarted);
// Waits out an integration delay of read `read`; *waitedMs gets what was
// really integrated (less after a stop). True when an abort was seen.
bool waitIntegration(const FrameModel &m, long read, double delayMs, double *waitedMs);
// Elapsed ms of a delay in progress, 0 when none runs.
double integrationInProgressMs();
// The stop's new integration time for the exposure in progress.
void stopIntegration(long msec);
bool integrationValue(const cvEntryE *e, double *value);
bool integrationCounts(unsigned long addr, unsigned long *counts);
void bindIntegration(cvEntryE *e);
// True when read `read` (of co-add cycles of `cycle` reads, 0: not known)
// with the library's delay `delay` (ms) waits out an integration: a
// positive delay after the exposure's first read, or a cycle's first signal
// read (read fSamples of the cycle) whatever its delay.
bool integrationRead(long read, long cycle, long delay);
// Faults planned for the next call of a kind: true when this call fails.
bool faultDue(int kind);

}  // namespace sim

#endif  // CTLSTATE_H
