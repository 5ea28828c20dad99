/* SPDX-License-Identifier: BSD-3-Clause */
/* A host translation unit built against the installed headers and library:
 * every shared header compiles as C, and the library links and loads with
 * the host services (here the simulated host's) beside it. */
#include <panStructures.h>
#include <panMemory.h>
#include <cmdCfgUtil.h>
#include <dhsUtil.h>
#include <queUtil.h>
#include <msgUtil.h>
#include <panProcAlg.h>
#include <panCapture.h>
#include <zoltStd.h>

void detPower(long *istat, char *resp, ulong state, ulong sequence);

int main(void) {
    long st = -1;
    char resp[RESP_SIZE] = "kept";
    /* A negative status makes the call return at once, so no host service
     * is needed at run time. */
    detPower(&st, resp, 0, 0);
    return (st == -1 && resp[0] == 'k') ? 0 : 1;
}
