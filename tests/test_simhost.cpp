// SPDX-License-Identifier: BSD-3-Clause
// The simulated host's services keep the promises the library relies on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "hostFixture.h"

namespace {

// Drives the simulated host's semaphores, queues, attributes, fault injection, time stamp and
// detector reads through the calls the library itself makes, then checks the results through the
// sim:: helpers. Most calls share the fixture's st and resp: a service reports failure by making
// st negative and filling resp, and a later service given a negative st does nothing. A test that
// goes on after an expected failure therefore has to set st back to 0 first.
class SimHost : public HostTest {};

TEST_F(SimHost, BuffersStartOnTheEmptyQueue) {
    // The semaphore count matches the number of queued indices, and the buffer pointers end with a
    // null after the fourth.
    EXPECT_EQ(sim::queueIndices(&_panMemP->emptyBufferQ), (std::vector<long>{0, 1, 2, 3}));
    EXPECT_EQ(sim::semCount(emptyBufferSem), 4);
    EXPECT_NE(memBuffers[3], nullptr);
    EXPECT_EQ(memBuffers[4], nullptr);
}

TEST_F(SimHost, SemaphoreTakeBlocksUntilAGive) {
    std::atomic<bool> taken{false};
    std::thread t([&] {
        // The thread keeps its own status and response, so it doesn't race with the main thread's
        // use of st and resp.
        long s = 0;
        char r[RESP_SIZE] = {};
        semUtilTake(&s, r, fullRawBufSem);
        taken = s == 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
    semUtilGive(&st, resp, fullRawBufSem);
    t.join();
    EXPECT_TRUE(taken.load());
    // The take used up the one give, so nothing is left to count.
    EXPECT_EQ(sim::semCount(fullRawBufSem), 0);
}

TEST_F(SimHost, SemaphoreTakeTimesOutWhenAsked) {
    sim::setSemTimeoutMs(20);
    semUtilTake(&st, resp, fullFinBufSem);
    // Put back before the checks, so the 20 ms limit covers just this one take.
    sim::setSemTimeoutMs(0);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "semUtilTake: fullFinBufSem timed out");
}

TEST_F(SimHost, QueueIsARingInOrderAndBounded) {
    queue *q = &_panMemP->fullFinBufQ;
    long out = 0;
    // Each round drains what it added, so 3000 indices pass through while at most 1000 are held at
    // once.
    for (int round = 0; round < 3; ++round) {
        for (long i = 0; i < 1000; ++i) queUtilQueueAdd(&st, resp, q, i);
        for (long i = 0; i < 1000; ++i) {
            queUtilQueueRemove(&st, resp, q, &out);
            ASSERT_EQ(out, i);
        }
    }
    // One check is enough for all the rounds, because a negative status would have stuck through
    // the calls that followed.
    ASSERT_EQ(st, 0);
    // The queue is empty here, so exactly QUEUE_PLACES adds must succeed and the next one must
    // fail.
    for (long i = 0; i < QUEUE_PLACES; ++i) queUtilQueueAdd(&st, resp, q, i);
    ASSERT_EQ(st, 0);
    queUtilQueueAdd(&st, resp, q, 5);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "queUtilQueueAdd: fullFinBufQ full");
    // Without this the remove would do nothing, and resp would still hold the "full" message.
    st = 0;
    queue *e = &_panMemP->fullRawBufQ;
    queUtilQueueRemove(&st, resp, e, &out);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "queUtilQueueRemove: fullRawBufQ empty");
}

TEST_F(SimHost, NegativeStatusMakesEveryServiceDoNothing) {
    st = -7;
    double d = 1.0;
    ulong u = 1;
    setResp("kept");
    // No attribute of this name is defined, so a call that ignored st would overwrite both -7 and
    // "kept".
    rdAttribute(&st, resp, "nothing", &d);
    readValue(&st, resp, dheId, 4, &u);
    queUtilQueueAdd(&st, resp, &_panMemP->fullRawBufQ, 1);
    semUtilGive(&st, resp, fullRawBufSem);
    EXPECT_EQ(st, -7);
    EXPECT_STREQ(resp, "kept");
    EXPECT_EQ(sim::semCount(fullRawBufSem), 0);
    EXPECT_TRUE(sim::queueIndices(&_panMemP->fullRawBufQ).empty());
}

TEST_F(SimHost, AttributesByNameWithClearFailures) {
    sim::defineAttr({.name = "gain", .panType = 'I', .min = 0, .max = 100, .value = 12});
    sim::defineAttr({.name = "vdd", .panType = 'd', .dheSize = 4, .coef1 = 2, .coef2 = 100,
                     .funcID = 0, .addr = 0x40, .value = 1.5});
    double v = 0;
    rdAttribute(&st, resp, "gain", &v);
    EXPECT_EQ(v, 12.0);
    // The register holds coef1 * value + coef2: 2 * 1.5 + 100 = 103. Setting 3.0 below gives 106.
    EXPECT_EQ(sim::reg(0x40), 103u);
    rdAttribute(&st, resp, "vdd", &v);
    EXPECT_DOUBLE_EQ(v, 1.5);
    v = 3.0;
    setAttribute(&st, resp, "vdd", &v);
    EXPECT_EQ(sim::reg(0x40), 106u);
    ulong addr = 0;
    rdAttribAddr(&st, resp, "vdd", &addr);
    EXPECT_EQ(addr, 0x40u);
    cmdTblP n = nullptr;
    cvEntryP e = nullptr;
    // The result is the position in the table: "vdd" was defined second, so it is entry 1.
    EXPECT_EQ(cmdFindNameByIndex(&st, resp, &n, &e, "vdd", 1), 1);
    EXPECT_EQ(e, &cmdCfgMemP->entries[1]);
    ASSERT_EQ(st, 0);
    n = nullptr;
    e = nullptr;
    // A miss must not make st negative, or the rdAttribute below would be skipped and its own
    // message would never appear.
    cmdFindNameByIndex(&st, resp, &n, &e, "none", 1);
    EXPECT_EQ(n, nullptr);
    rdAttribute(&st, resp, "none", &v);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "rdAttribute: no attribute >none< defined");
}

TEST_F(SimHost, FaultsOnceAfterAndAlways) {
    sim::defineAttr({.name = "a"});
    sim::defineAttr({.name = "b"});
    // The last two numbers are the matching calls to let pass and the calls to fail: the first
    // read of "b" succeeds, the next two give -42 and the fourth succeeds again. Reads of "a"
    // don't count. A final -1, as used below, keeps the fault going.
    sim::injectFault({"rdAttribute", "b", -42, "b unreadable", 1, 2});
    double v;
    const char *order[] = {"a", "b", "b", "b", "b"};
    long expect[] = {0, 0, -42, -42, 0};
    for (int i = 0; i < 5; ++i) {
        // A leftover -42 would make the next read do nothing and hide the recovery.
        st = 0;
        rdAttribute(&st, resp, order[i], &v);
        EXPECT_EQ(st, expect[i]) << i;
    }
    sim::injectFault({"semUtilGive", "", -9, "gone", 0, -1});
    for (int i = 0; i < 3; ++i) {
        st = 0;
        semUtilGive(&st, resp, expStartSem);
        EXPECT_EQ(st, -9);
    }
    EXPECT_STREQ(resp, "gone");
}

TEST_F(SimHost, StampFitsTheBuffer) {
    sim::setTimeStamp("");
    char b[PTIME_SIZE] = {};
    std::string s = pTime(b);
    EXPECT_EQ(s.size(), 19u);
    sim::setTimeStamp("a-much-longer-stamp-than-fits");
    // Clearing the buffer keeps the earlier stamp from supplying the length; the 29-character
    // stamp must be cut to 19.
    std::memset(b, 0, sizeof b);
    EXPECT_EQ(std::string(pTime(b)).size(), 19u);
}

// The controller shares a read among its threads: the frames (two bands of
// rows, every noise component on, two reads of an exposure) are the same
// for any number of them.
TEST_F(SimHost, AReadSharedAmongThreadsGivesTheSameFrames) {
    constexpr long kPixels = 4224 * 96;
    std::vector<uint16_t> one;
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        sim::FrameModel m;
        sim::setInfraredDefaults(m);
        m.correlatedNoise = 2;
        m.seed = 9;
        m.readTimeMs = 100;
        m.threads = threads;
        sim::setFrameModel(m);
        // Every thread count has to begin from the same exposure state as well as the same seed,
        // or the frames could differ for other reasons.
        sim::resetExposure();
        std::vector<uint16_t> frames;
        for (long delay : {0L, 200L}) {
            long n = kPixels;
            dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, 2, delay, 0);
            ASSERT_EQ(st, 0) << resp;
            const auto *v = reinterpret_cast<const uint16_t *>(memBuffers[0]);
            // Copied out at once, since the second read fills the same buffer.
            frames.insert(frames.end(), v, v + kPixels);
        }
        // The single-threaded pass runs first and becomes the reference for 2 and 4 threads.
        if (one.empty()) one = frames;
        EXPECT_TRUE(frames == one);
    }
    // The two reads differ: the frames carry noise.
    EXPECT_FALSE(std::equal(one.begin(), one.begin() + kPixels, one.begin() + kPixels));
}

}  // namespace
