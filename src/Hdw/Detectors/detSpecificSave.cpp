// SPDX-License-Identifier: BSD-3-Clause
/* detSpecificSave.cpp - the save hook: this detector saves nothing of its
 * own with a finished buffer; the hook only validates the index. */
#include "detCmnds.h"

void detSpecificSave(long *istat, char *resp, dhsHandle, double, long index) {
    detm::tracef(80, "detSpecificSave: Entering *istat=%ld\n", *istat);
    if (detm::failed(istat)) return;
    detm::empty(resp);
    if (index < 0 || index >= MAX_BUFFERS) {
        *istat = -1;
        detm::tracef(0, "detSpecificSave(generic):  Bad buf Index %ld\n", index);
        detm::replyf(resp, "detSpecificSave(generic): bad parameter: invalid buf Index %ld",
                     index);
        return;
    }
    *istat = 0;
}
