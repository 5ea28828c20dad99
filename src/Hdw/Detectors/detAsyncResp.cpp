// SPDX-License-Identifier: BSD-3-Clause
/* detAsyncResp.cpp - relays an asynchronous controller message to the
 * host. */
#include "detCmnds.h"
#include "detRead32.h"

// Reads the controller's asyncVector attribute and passes it on to asyncResponse together with
// dheId. A status that has already failed on entry ends the call before resp is cleared; the
// traces around the two host calls show status and reply after each.
void detAsyncResp(long *istat, char *resp) {
    detm::tracef(68, "detAsyncResp: entering %ld\n", *istat);
    detm::tracef(68, "detAsyncResp: dheId %d\n", dheId);
    if (detm::failed(istat)) return;
    detm::empty(resp);

    ulong vector = 0;
    detm::tracef(68, "detAsyncResp: reading asyncVector_S %lu\n", vector);
    detm::rdAttribute32(istat, resp, "asyncVector", &vector);
    detm::tracef(68, "detAsyncResp: read asyncVector_S %lu\n", vector);
    detm::tracef(68, "detAsyncResp: read asyncVector_S istat=%ld\n", *istat);
    detm::tracef(68, "detAsyncResp: read asyncVector_S resp=>%s<\n", resp != nullptr ? resp : "");
    // A failed read is still relayed, as vector 0 with the failed status left in *istat.
    if (detm::failed(istat)) vector = 0;

    void *service = reinterpret_cast<void *>(&asyncResponse);
    detm::tracef(68, "detAsyncResp: calling asyncResponse %p\n", service);
    asyncResponse(istat, resp, dheId, vector);
    detm::tracef(68, "detAsyncResp: called asyncResponse %p\n", service);
    detm::tracef(68, "detAsyncResp: istat=%ld\n", *istat);
    detm::tracef(68, "detAsyncResp: resp=>%s<\n", resp != nullptr ? resp : "");
}
