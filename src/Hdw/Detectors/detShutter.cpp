// SPDX-License-Identifier: BSD-3-Clause
/* detShutter.cpp - the shutter is driven by the host, not by this library. */
#include "detCmnds.h"

void detShutter(long *istat, char *resp) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
}
