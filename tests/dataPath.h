/* SPDX-License-Identifier: BSD-3-Clause */
// dataPath.h - what the data-path tests share: a host with the attributes
// the loops publish or read, exposure slots filled directly, the buffer-pool
// invariant, and the queues' contents.
#ifndef DATAPATH_H
#define DATAPATH_H

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "detCmnds.h"
#include "hostFixture.h"
#include "simController.h"
#include "framePredict.h"

struct Exposure {
    long fSamples = 1;
    long frmsPerRdOut = 2;
    long coAdds = 1;
    long pixels = 16;
    long rawSize = 2;
    long finSize = 4;
    long procMode = PROC_STARE;
    float intTime = 3.0f;
    long rdOutTime = 100;
    long sweeps = 2;
    long sweepTime = 40;
    double expID = 42.5;
    long totFrames() const { return fSamples * frmsPerRdOut * coAdds; }
};

// Fills slot i as the exposure-parameter step would.
inline void fillSlot(long i, const Exposure &x) {
    expParams_t &p = _panMemP->expParams[i];
    p = expParams_t{};
    p.expID = x.expID;
    p.intTimeSec = x.intTime;
    p.procMode = x.procMode;
    p.coAdds = x.coAdds;
    p.fSamples = x.fSamples;
    p.frmsPerRdOut = x.frmsPerRdOut;
    p.totFrames = x.totFrames();
    p.pxlsPerFrame = x.pixels;
    p.rawPxlSize = x.rawSize;
    p.finPxlSize = x.finSize;
    p.rdOutTime = x.rdOutTime;
    p.extVars[0] = x.sweeps;
    p.extVars[1] = x.sweepTime;
}

inline std::vector<long> emptyQ() { return sim::queueIndices(&_panMemP->emptyBufferQ); }
inline std::vector<long> rawQ() { return sim::queueIndices(&_panMemP->fullRawBufQ); }
inline std::vector<long> finQ() { return sim::queueIndices(&_panMemP->fullFinBufQ); }

// Every buffer index of the pool is in exactly one place: one of the three
// queues or held by the test.
inline ::testing::AssertionResult poolIntact(int buffers, const std::vector<long> &held = {}) {
    std::vector<long> all = held;
    for (auto q : {emptyQ(), rawQ(), finQ()})
        for (long i : q)
            if (i != BADBUFINDEX) all.push_back(i);
    std::sort(all.begin(), all.end());
    std::vector<long> want(static_cast<std::size_t>(buffers));
    std::iota(want.begin(), want.end(), 0L);
    if (all == want) return ::testing::AssertionSuccess();
    std::string got;
    for (long i : all) got += std::to_string(i) + " ";
    return ::testing::AssertionFailure() << "pool holds: " << got;
}

// Takes the next index from a queue as a host task does (semaphore first).
inline long takeFrom(queue *q, int sem) {
    long s = 0, idx = -99;
    char r[RESP_SIZE] = {};
    semUtilTake(&s, r, sem);
    queUtilQueueRemove(&s, r, q, &idx);
    return s < 0 ? -99 : idx;
}

inline long takeEmpty() { return takeFrom(&_panMemP->emptyBufferQ, emptyBufferSem); }
inline long takeRaw() { return takeFrom(&_panMemP->fullRawBufQ, fullRawBufSem); }
inline long takeFin() { return takeFrom(&_panMemP->fullFinBufQ, fullFinBufSem); }

inline void defineDataPathAttrs() {
    sim::defineAttr({.name = "expStrtTime"});
    sim::defineAttr({.name = "expEndTime"});
    sim::defineAttr({.name = "imageCols", .value = 4224});
}

// A host for the data-path tests: the attributes the loops use, and
// semaphore takes that fail after 5 s instead of blocking for ever.
class DataPathTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        defineDataPathAttrs();
        sim::setSemTimeoutMs(5000);
    }
    void TearDown() override {
        sim::setSemTimeoutMs(0);
        HostTest::TearDown();
    }
    uint32_t *buf(long i) { return reinterpret_cast<uint32_t *>(memBuffers[i]); }
};

// The pixels of buffer i as 32-bit values.
inline std::vector<uint32_t> pixels32(long i, long n) {
    const uint32_t *p = reinterpret_cast<const uint32_t *>(memBuffers[i]);
    return std::vector<uint32_t>(p, p + n);
}

#endif  // DATAPATH_H
