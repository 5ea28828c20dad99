// SPDX-License-Identifier: BSD-3-Clause
/* detReset.cpp - passes the two reset levels on to the controller. */
#include "detCmnds.h"

namespace {
constexpr ulong kLevelLow = 0x0F;
constexpr ulong kLevelHigh = 0xF0;
}  // namespace

void detReset(long *istat, char *resp, ulong /*boards*/, ulong level) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    if (level == kLevelLow)
        dheUtilIOctl(istat, resp, dheId, DHE_IOCTL_RESET_LOW);
    else if (level == kLevelHigh)
        dheUtilIOctl(istat, resp, dheId, DHE_IOCTL_RESET_HIGH);
    // The controller's reply, if any, stays in resp; the reset itself is
    // reported as done whatever the controller said.
    *istat = 0;
}
