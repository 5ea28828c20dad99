// simInternal.h - what the simulated host's own files share.
#ifndef SIMINTERNAL_H
#define SIMINTERNAL_H

#include <mutex>

#include "cmdCfgUtil.h"
#include <string>

namespace sim {

struct FrameModel;

void resetTasks();
void resetController();
// The frame model back to its defaults, clock at 0.
void resetFrames();
// Simulated time that passed without being slept for real (ms).
double skippedMs();
void controllerRead(long *istat, char *resp, void *buf, long *pixels, long pxlSize, long delay,
                    long timeout);
void resetAttributes();
int newSemaphore(const std::string &name, long initial);
// The host's lock over its attribute store and controller registers.
std::mutex &hostLock();
// Name of the attribute whose register is addr, or empty.
std::string attrAtAddr(unsigned long addr);
// Telemetry links (simTelemetry.cpp): false when e / addr is no telemetry.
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
// False when e / addr is not the elapsed-time attribute or no exposure has
// started since the model was set.
bool integrationValue(const cvEntryE *e, double *value);
bool integrationCounts(unsigned long addr, unsigned long *counts);
// Runs the reaction registered with onSemGive for sem, if any.
void runGiveReaction(int sem);
void resetGiveReactions();

}  // namespace sim

#endif  // SIMINTERNAL_H
