// SPDX-License-Identifier: BSD-3-Clause
/* detSeqSetup.cpp - checks that the controller's sequencer runs. */
#include <math.h>

#include "detCmnds.h"

void detSeqSetup(long *istat, char *resp) {
    if (detm::failed(istat)) return;
    detm::empty(resp);

    double enable = 0.0;
    rdAttribute(istat, resp, "mcbSeqEnable", &enable);
    /* Only whether the truncated value is zero matters; testing the
     * truncated double needs no conversion to long. */
    if (detm::failed(istat) || trunc(enable) == 0.0) {
        detm::fail(istat, -1, resp, "detSeqSetup(QUILMAR): Failed. \\\\", "%s",
                   "Sequencer not running");
        return;
    }
    *istat = 0;
    detm::prefix(resp, "detSeqSetup(QUILMAR): sequencer loop setup succeeded.");
}
