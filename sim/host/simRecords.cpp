// SPDX-License-Identifier: BSD-3-Clause
// simRecords.cpp - the host globals and the shared records behind them.
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "controller.h"
#include "simHost.h"
#include "simInternal.h"

extern "C" {
// These globals have C linkage and point to nothing until createHost fills them. destroyHost sets
// the pointers back to null and the semaphore ids back to 0, an id that semAt rejects, so a late
// take or give fails with -1.
shMem *_panMemP = nullptr;
cmdSMemE *cmdCfgMemP = nullptr;
int dlibDebug = 0;
char __simStr[10] = "";
dheHandle dheId = 0;
long *memBuffers[MAX_BUFFERS] = {};
avBlock_t *avFinBufS[MAX_BUFFERS] = {};
avBlock_t *avFinBufE[MAX_BUFFERS] = {};
int expStartSem = 0;
int expTrigGoSem = 0;
int emptyBufferSem = 0;
int fullRawBufSem = 0;
int fullFinBufSem = 0;
}

namespace sim {

namespace {
HostOptions g_opt;
bool g_exists = false;

void *zeroed(std::size_t bytes) {
    void *p = std::calloc(1, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// Unlike zeroed, this hands back null on failure, as a BufferSource must; createHost turns that
// null into bad_alloc.
void *heapBuffer(std::size_t bytes) { return std::calloc(1, bytes); }
constexpr BufferSource kHeap{heapBuffer, std::free};
const BufferSource &bufferSource() { return g_opt.bufferSource != nullptr ? *g_opt.bufferSource : kHeap; }

// How the controller reaches back to the host it is plugged into.
cvEntryE *entryNamed(const char *name) { return name != nullptr ? entry(name) : nullptr; }
int bufferIndexOf(const void *buf) {
    // Only a buffer's start address matches; a pointer into the middle of one gives -1. The null
    // test keeps a null buf from matching an unallocated slot.
    for (int i = 0; i < MAX_BUFFERS; ++i)
        if (memBuffers[i] != nullptr && memBuffers[i] == buf) return i;
    return -1;
}
constexpr controller::HostLink kLink{storeValue, storeMeasured, entryNamed, bufferIndexOf, bufferBytes, valueToCounts};
}  // namespace

bool hostExists() { return g_exists; }
const HostOptions &hostOptions() { return g_opt; }
std::size_t bufferBytes() { return g_opt.bufferBytes; }

void createHost(const HostOptions &opt) {
    // The old host goes first, while g_opt still names the source its buffers came from. It also
    // means that a rejected buffer count leaves no host at all.
    destroyHost();
    if (opt.buffers < 0 || opt.buffers > MAX_BUFFERS)
        throw std::invalid_argument("buffers must be 0 to 64");
    g_opt = opt;
    _panMemP = static_cast<shMem *>(zeroed(sizeof(shMem)));
    cmdCfgMemP = static_cast<cmdSMemE *>(zeroed(sizeof(cmdSMemE)));
    for (int i = 0; i < opt.buffers; ++i) {
        memBuffers[i] = static_cast<long *>(bufferSource().alloc(opt.bufferBytes));
        if (memBuffers[i] == nullptr) throw std::bad_alloc();
        avFinBufS[i] = static_cast<avBlock_t *>(zeroed(sizeof(avBlock_t) * opt.avBlocks));
        avFinBufE[i] = static_cast<avBlock_t *>(zeroed(sizeof(avBlock_t) * opt.avBlocks));
    }
    dlibDebug = opt.debug;
    std::memset(__simStr, 0, sizeof __simStr);
    dheId = 3;
    _panMemP->memInitialized = 1;
    _panMemP->simState = opt.simulation ? 1 : 0;
    __atomic_store_n(&_panMemP->panState, static_cast<ulong>(PAN_IDLE), __ATOMIC_SEQ_CST);
    _panMemP->numRBufs = opt.buffers;
    _panMemP->numFBufs = opt.buffers;
    _panMemP->buffSize = static_cast<long>(opt.bufferBytes);

    // Emptying the table here makes newSemaphore hand out ids from 1 again, so expStartSem is 1
    // and fullFinBufSem is 5.
    resetTasks();
    expStartSem = newSemaphore("expStartSem", 0);
    // The trigger-go starts the exposure at the controller.
    expTrigGoSem = newSemaphore("expTrigGoSem", 0, controller::triggerGo);
    emptyBufferSem = newSemaphore("emptyBufferSem", 0);
    fullRawBufSem = newSemaphore("fullRawBufSem", 0);
    fullFinBufSem = newSemaphore("fullFinBufSem", 0);
    _panMemP->emptyBufferQ.aSem = emptyBufferSem;
    _panMemP->fullRawBufQ.aSem = fullRawBufSem;
    _panMemP->fullFinBufQ.aSem = fullFinBufSem;
    // The index goes into the queue before its unit is given, so a task woken by the semaphore
    // finds an entry to remove. With 4 buffers the queue holds 0, 1, 2, 3 and the count reaches 4.
    // These calls pass through the observer like any others.
    for (int i = 0; i < opt.buffers; ++i) {
        long st = 0;
        char r[RESP_SIZE] = {};
        queUtilQueueAdd(&st, r, &_panMemP->emptyBufferQ, i);
        semUtilGive(&st, r, emptyBufferSem);
    }
    controller::connect(kLink);
    controller::reset();
    controller::resetFrames();
    resetAttributes();
    clearReports();
    observeHost(true);
    g_exists = true;
}

// A second call returns at once. resetTasks runs before the memory goes because it wakes blocked
// takes, which then end with -1 instead of waiting on. The observer is told while the buffers and
// records still exist.
void destroyHost() {
    if (!g_exists) return;
    g_exists = false;
    resetTasks();
    controller::reset();
    resetAttributes();
    observeHost(false);
    for (int i = 0; i < MAX_BUFFERS; ++i) {
        // The null test is needed because a plugged-in release need not accept null, as std::free
        // does.
        if (memBuffers[i] != nullptr) bufferSource().release(memBuffers[i]);
        std::free(avFinBufS[i]);
        std::free(avFinBufE[i]);
        memBuffers[i] = nullptr;
        avFinBufS[i] = avFinBufE[i] = nullptr;
    }
    std::free(_panMemP);
    std::free(cmdCfgMemP);
    _panMemP = nullptr;
    cmdCfgMemP = nullptr;
    expStartSem = expTrigGoSem = emptyBufferSem = fullRawBufSem = fullFinBufSem = 0;
}

}  // namespace sim
