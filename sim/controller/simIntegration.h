// simIntegration.h - what the simulated controller's integration clock
// models, for its frame reads and for hosts that show or record it.
#ifndef SIMINTEGRATION_H
#define SIMINTEGRATION_H

#include <vector>

namespace sim {

// True when read `read` (of co-add cycles of `cycle` reads, 0: not known)
// with the library's delay `delay` (ms) waits out an integration: a
// positive delay after the exposure's first read, or a cycle's first signal
// read (read fSamples of the cycle) whatever its delay.
bool integrationRead(long read, long cycle, long delay);

// The fixed time (ms) that the library's delay leaves to the controller,
// which spends it inside each integration.
double hardwareIntegrationMs();

// What each co-add cycle of the current exposure integrated so far (ms,
// from its first pedestal read to its first signal read).
std::vector<double> cycleIntegrationsMs();

// The integration (ms) that the controller does for a request of
// requestMs with fSamples pedestal reads of readMs each: the request, but
// never less than the pedestal reads and the controller's own part.
double integrationForRequestMs(double requestMs, long fSamples, long readMs);

// The integration delays that an exposure of coAdds cycles with fSamples
// pedestal reads still has to wait out (ms), as the controller does them:
// the rest of the delay under way and those of the cycles to come, for a
// request of requestMs or the stop's time. fresh: the exposure has not
// begun at the controller.
double integrationLeftMs(long coAdds, long fSamples, double requestMs, bool fresh);

}  // namespace sim

#endif  // SIMINTEGRATION_H
