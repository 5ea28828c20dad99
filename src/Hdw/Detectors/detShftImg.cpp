// SPDX-License-Identifier: BSD-3-Clause
/* detShftImg.cpp - image shifting is not done by this detector. */
#include "detCmnds.h"

void detShftImg(long *istat, char *resp, ulong /*shftX*/, ulong /*shftY*/) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    detm::prefix(resp, "detShftImg(generic): Success - No Action");
    *istat = 0;
}
