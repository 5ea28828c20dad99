/* SPDX-License-Identifier: BSD-3-Clause */
// controller.h - the simulated controller as the host services reach it:
// the one interface between them, as a driver's is to the framework it
// plugs into. Each operation answers with the service's status and reply;
// what the controller needs of the host comes through the HostLink.
#ifndef CONTROLLER_H
#define CONTROLLER_H

#include <cstddef>
#include <string>

#include "cmdCfgUtil.h"
#include "dhsUtil.h"

namespace sim {

namespace controller {

// What the controller asks of the host it is plugged into.
struct HostLink {
    // The current value of an attribute (the source of a telemetry read-back).
    double (*valueOf)(const cvEntryE &e) = nullptr;
    // The controller measured a new value for an attribute bound to one of
    // its quantities (the elapsed integration): the host holds it.
    void (*measured)(cvEntryE &e, double value) = nullptr;
    // The attribute of a name; null: none.
    cvEntryE *(*entryOf)(const char *name) = nullptr;
    // The index of a host pixel buffer; -1: none of them.
    int (*bufferIndex)(const void *buf) = nullptr;
    // Bytes of each pixel buffer.
    std::size_t (*bufferBytes)() = nullptr;
    // An engineering value in the counts of the attribute's register.
    ulong (*toCounts)(const cvEntryE &e, double value) = nullptr;
};
void connect(const HostLink &link);

// Registers, control requests, abort, telemetry links, bindings and faults
// back to power-on; resetFrames also the frame model and its clock.
void reset();
void resetFrames();

// The attribute that shows the integration time elapsed in the current
// exposure (seconds); null: none.
void bindElapsedIntegration(cvEntryE *e);
// The value of an attribute that the controller measures (telemetry, the
// elapsed integration); false when it is none of them.
bool attributeValue(const cvEntryE &e, double *value);
// The host's read of an attribute the controller measures at a register
// (telemetry): a bus read of the register, which may get no answer (*istat
// -1 and the reply in resp). False when the attribute is no such one.
bool readMeasured(long *istat, char *resp, const cvEntryE &e, double *value);

// Register contents without a bus cycle, as the host's own records see them.
ulong peek(ulong addr);
void poke(ulong addr, ulong counts);

// The bus operations. Each one sets *istat and the reply in resp.
void readRegister(long *istat, char *resp, ulong addr, ulong *counts);
void writeRegister(long *istat, char *resp, ulong addr, ulong counts);
void ioctl(long *istat, char *resp, ulong code);
void abort(long *istat, char *resp, ulong *panState, ulong addr, ulong value);
void stop(long *istat, char *resp, ulong addr, long msec);
void asyncResponse(long *istat, char *resp, ulong vector);
void readFrame(long *istat, char *resp, void *buf, long *pixels, long pxlSize, long delay,
               long timeout);
// The trigger-go line: the exposure starts at the controller.
void triggerGo();

// Simulated time that passed without being slept for real (ms).
double skippedMs();

// A bounded reply into a service's response buffer.
void reply(char *resp, const std::string &text);

}  // namespace controller

}  // namespace sim

#endif  // CONTROLLER_H
