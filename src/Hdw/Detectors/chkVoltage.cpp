// SPDX-License-Identifier: BSD-3-Clause
/* chkVoltage.cpp - the bias voltages' names and nominal values, and the
 * tolerance test of the health check. */
#include <math.h>

#include "detCmnds.h"

const char vNames[DET_NUM_VOLTAGES][DET_VNAME_SIZE] = {
    "VRstR",  "VRstG", "VRowOn", "VRowOff",    "VddOut", "Vi_SlewRef", "VnCol",
    "VnRow",  "VddCl", "VddUc",  "Vi_IdleRef", "VggCl",  "Vi_CmExt",   "VssExt",
};

const double vNom[DET_NUM_VOLTAGES] = {
    -6.5, -3.6, 0.0, 0.0, -1.5, -2.0, -4.0, -6.8, -4.0, -4.0, -2.0, -3.4, 2.5, 2.5,
};

int chkVoltage(long *istat, char *resp, double vOptimal, double vTelem) {
    if (detm::failed(istat)) return 0;
    detm::empty(resp);
    /* Written so that a difference that cannot be compared (NaN) fails. */
    return fabs(vOptimal - vTelem) <= 0.1 ? 0 : -1;
}
