/* SPDX-License-Identifier: BSD-3-Clause */
// simTestkit.h - what tests use to drive and watch the simulated host:
// injected failures of host services, the call log, reactions to a give and
// the capture of the standard error stream. Built for tests only; it plugs
// into the host's observation point (simHost.h).
#ifndef SIMTESTKIT_H
#define SIMTESTKIT_H

#include <functional>
#include <string>
#include <vector>

#include "simHost.h"

namespace sim {

// ---- Injected failures of host services ----------------------------------------

struct Fault {
    std::string service;  // "rdAttribute", "readValue", "semUtilTake", ...
    std::string key;      // attribute, queue or semaphore name; empty: any
    long status = -1;
    std::string text = "simulated failure";
    int after = 0;        // matching calls that pass before the first failure
    int times = 1;        // failures to give; -1: always
};
void injectFault(const Fault &f);
void clearFaults();
// Failures given by injected faults since the host was created.
long faultHitCount();
// While one lives on a thread, injected faults pass that thread's calls by:
// a test's own host tasks use it so that only the library's calls fail.
class FaultExempt {
public:
    FaultExempt();
    ~FaultExempt();
    FaultExempt(const FaultExempt &) = delete;
    FaultExempt &operator=(const FaultExempt &) = delete;

private:
    bool saved_;
};

// ---- Call log ----------------------------------------------------------------------

// One line per host service call, "service key args...".
std::vector<std::string> callLog();
void clearCallLog();
// Called with each call-log line as a service begins (before it acts), on
// the calling task; an empty function removes it. Tests use it to act at an
// exact point of a loop (an abort between two frames, say).
void setCallHook(std::function<void(const std::string &line)> hook);

// Runs fn on the giver's task right after each give of sem, standing in for
// the task that waits on it (for instance the capture task taking an
// exposure up on expStartSem). An empty fn removes the reaction.
void onSemGive(int sem, std::function<void()> fn);

// ---- Standard error ------------------------------------------------------------------

// Captures everything written to the standard error stream (fd 2) while it
// lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string text();  // what has been written so far
    void clear();

private:
    int saved_ = -1;
    int fd_ = -1;
};

}  // namespace sim

#endif  // SIMTESTKIT_H
