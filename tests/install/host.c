/* A host translation unit built against the installed headers and library
 * alone: every shared header compiles as C, and the library links. */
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

/* The host owns these globals; the library only refers to them. */
shMem *_panMemP;
cmdSMemE *cmdCfgMemP;
int dlibDebug;
char __simStr[10];
dheHandle dheId;
long *memBuffers[MAX_BUFFERS];
avBlock_t *avFinBufS[MAX_BUFFERS];
avBlock_t *avFinBufE[MAX_BUFFERS];
int expStartSem, expTrigGoSem, emptyBufferSem, fullRawBufSem, fullFinBufSem;

int main(void) {
    long st = -1;
    char resp[RESP_SIZE] = "kept";
    /* A negative status makes the call return at once, so no host service
     * is needed at run time. */
    detPower(&st, resp, 0, 0);
    (void)_panMemP;
    return (st == -1 && resp[0] == 'k') ? 0 : 1;
}
