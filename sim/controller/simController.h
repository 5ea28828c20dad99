/* SPDX-License-Identifier: BSD-3-Clause */
// simController.h - the simulated detector controller (DHE) as detsim and
// tests see it: its registers, control requests, aborts, telemetry and the
// faults that a real controller shows.
#ifndef SIMCONTROLLER_H
#define SIMCONTROLLER_H

#include <string>
#include <vector>

#include "panStructures.h"

namespace sim {

ulong reg(ulong addr);
void setReg(ulong addr, ulong counts);
std::vector<ulong> ioctls();
bool abortSeen();
void clearAbort();

// Telemetry: the controller reports a read-back of a set value. Reads of the
// telemetry attribute (rdAttribute, and readValue of its register) give the
// source attribute's current value plus drift, in the telemetry's own units
// and counts. Throws on an unknown name.
void deriveTelemetry(const std::string &telemetry, const std::string &source, double drift);

// ---- Controller faults ---------------------------------------------------------
// What goes wrong with real controllers, for testing a host's and a
// pipeline's error handling:
//   readTimeout     a frame read delivers nothing within its time-out
//   readFailed      a frame read fails
//   registerSilent  a register read or write gets no answer
//   abort           the controller aborts the exposure at a frame read
enum class ControllerFault { readTimeout, readFailed, registerSilent, abort };

struct ControllerFaultPlan {
    ControllerFault kind = ControllerFault::readTimeout;
    bool repeat = false;  // false: once, at the n-th call; true: every n-th call
    long n = 1;           // 1 or more
};
// Adds a plan (replacing an earlier one of the same kind); calls count from
// now. Throws on n below 1.
void injectControllerFault(const ControllerFaultPlan &plan);
void clearControllerFaults();
std::vector<ControllerFaultPlan> controllerFaults();
// "read-timeout", "read-failed", "register-silent", "abort".
const char *controllerFaultName(ControllerFault kind);
// False for a name that is none of those.
bool controllerFaultByName(const std::string &name, ControllerFault *kind);

}  // namespace sim

#endif  // SIMCONTROLLER_H
