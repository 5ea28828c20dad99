// Exposures back to back on the host's four tasks (command, capture,
// processing, saving) with random settings, aborts and stops at random
// moments, and read time-outs and failing queue, semaphore, attribute and
// controller services injected at random. After each exposure every buffer
// index is in exactly one place, the End-Of-Data index has reached the
// saving side, panState is one the exposure may end in, and at the end the
// error stream holds only whole lines. A watchdog fails the run instead of
// letting it hang. Seeded: DETM_STRESS_SEED (default 1) and
// DETM_STRESS_EXPOSURES (default 200; a long run takes thousands).
// THREADED TEST
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "detCmnds.h"
#include "hostFixture.h"
#include "simFrames.h"
#include "simGuard.h"

// The one race the run knows and accepts: the capture loop stamps the end
// time into the exposure's slot after its loop, while processing and
// saving may already copy that slot.
extern "C" const char *__tsan_default_suppressions() { return "race:stampExpEnd\n"; }

namespace {

constexpr int kBuffers = 8;
constexpr long kSentinel = -2;  // wakes the host's tasks at the end of the run
// A whole read-out as the descrambler lays it out: 2048 rows of 4224.
constexpr std::size_t kBufferBytes = 2048u * 4224u * 4u;

long envLong(const char *name, long dflt) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : dflt;
}

bool startsWith(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

// The host's own queue and semaphore calls: injected faults pass them by.
void hostAdd(queue *q, int sem, long idx) {
    sim::FaultExempt ex;
    long s = 0;
    char r[RESP_SIZE] = {};
    queUtilQueueAdd(&s, r, q, idx);
    semUtilGive(&s, r, sem);
}
// Takes the next index of q; false when the take timed out.
bool hostTake(queue *q, int sem, long *idx) {
    sim::FaultExempt ex;
    long s = 0;
    char r[RESP_SIZE] = {};
    semUtilTake(&s, r, sem);
    queUtilQueueRemove(&s, r, q, idx);
    return s >= 0;
}

// Faults the run injects: service, key, status.
struct FaultKind {
    const char *service;
    const char *key;
    long status;
};
const FaultKind kFaults[] = {
    {"dheUtilGetData", "", DHE_TIMEOUT},  // read time-out
    {"dheUtilGetData", "", -1},           // failed read
    {"dheUtilGetData", "", DHE_ABORTED},  // read cut short by an abort
    {"queUtilQueueAdd", "fullRawBufQ", -1},
    {"queUtilQueueAdd", "emptyBufferQ", -1},
    {"queUtilQueueAdd", "fullFinBufQ", -1},
    {"semUtilTake", "emptyBufferSem", -1},
    {"semUtilTake", "fullRawBufSem", -1},
    {"semUtilGive", "expTrigGoSem", -1},
    {"semUtilGive", "expStartSem", -1},
    {"rdAttribute", "coadds", -1},
    {"rdAttribute", "mcbSeqEnable", -1},
    {"rdAttribute", "actInttime", -1},
    {"setAttribute", "totFrames", -1},
    {"setAttribute", "expEndTime", -1},
    {"rdAttribute", "imageCols", -1},
    {"abortExp", "", -1},
    {"stopExp", "", -1},
    {"cmdFindNameByIndex", "abort", -1},
};

class Stress : public HostTest {
protected:
    sim::HostOptions options() override {
        return {.buffers = kBuffers, .bufferBytes = kBufferBytes, .bufferSource = &sim::kGuardedBuffers};
    }

    void SetUp() override {
        HostTest::SetUp();
        for (const char *n : {"expID", "expMode", "captureMode", "expVector", "mcbControl", "loopDelay",
                              "sweeps", "sweeptime", "pxlsPerImage", "rawPxlSize", "finPxlSize",
                              "totFrames", "imageRows", "imageCols", "expStrtTime", "expEndTime",
                              "intTime", "processMode", "coadds", "fSamples", "frmsPerRdOut",
                              "mosaicRows", "mosaicCols", "pxlRows", "pxlCols", "refCols", "actInttime"})
            sim::defineAttr({.name = n});
        for (int k = 0; k <= 6; ++k)
            sim::defineAttr({.name = "rdOutTime[" + std::to_string(k) + "]", .value = 0.75});
        sim::defineAttr({.name = "digAvgs", .value = 1});
        sim::defineAttr({.name = "mcbSeqEnable", .value = 1});
        sim::defineAttr({.name = "mcbIntTime", .coef1 = 1000, .funcID = 0, .min = 0, .max = 1e6,
                         .addr = 0x40, .value = 1});
        sim::defineAttr({.name = "abort", .addr = 0x50});
        sim::defineAttr({.name = "shutterState", .addr = 0x60});
        sim::FrameModel m;
        m.timeScale = 0.002;  // a 750 ms read takes a few real milliseconds
        sim::setFrameModel(m);
        sim::setSemTimeoutMs(4000);  // a take that waits this long is a hang
    }
    void TearDown() override {
        sim::setSemTimeoutMs(0);
        HostTest::TearDown();
    }

    // ---- The host's tasks --------------------------------------------------
    std::mutex m_;
    std::condition_variable cv_;
    long capDone_ = 0, procDone_ = 0, eods_ = 0;
    long hostClosedRaw_ = 0, hostClosedFin_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> fullRows_{false};

    void done(long &counter) {
        std::lock_guard<std::mutex> lk(m_);
        ++counter;
        cv_.notify_all();
    }

    void captureTask() {
        char r[RESP_SIZE];
        while (!stop_) {
            long s = 0;
            {
                sim::FaultExempt ex;
                semUtilTake(&s, r, expStartSem);
            }
            if (s < 0) continue;  // nothing to start yet
            if (stop_) break;
            long idx = -1;
            while (!hostTake(&_panMemP->emptyBufferQ, emptyBufferSem, &idx)) {
            }
            s = 0;
            detExpParams(&s, r, static_cast<int>(idx));
            bool closed = false;
            if (s >= 0) {
                s = 0;
                detCapture(&s, r, idx);
                const std::string rep = r;
                // Only these two leave the raw stream open.
                closed = !startsWith(rep, "giving TriggerSem.") && !startsWith(rep, "Post-loop housekeeping.");
            } else {
                hostAdd(&_panMemP->emptyBufferQ, emptyBufferSem, idx);
            }
            if (!closed) {
                hostAdd(&_panMemP->fullRawBufQ, fullRawBufSem, BADBUFINDEX);
                std::lock_guard<std::mutex> lk(m_);
                ++hostClosedRaw_;
            }
            done(capDone_);
        }
    }

    void processTask() {
        char r[RESP_SIZE];
        while (!stop_) {
            long first = 0;
            if (!hostTake(&_panMemP->fullRawBufQ, fullRawBufSem, &first)) continue;
            if (first == kSentinel) break;
            long s = 0;
            detProcess(&s, r, first);
            const std::string rep = r;
            if (first != BADBUFINDEX && s < 0 && !startsWith(rep, "giving EndOfData INDEX.")) {
                // The loop stopped before the End-Of-Data index: the host
                // drains the rest of the stream back to the pool.
                long idx = 0;
                while (true) {
                    while (!hostTake(&_panMemP->fullRawBufQ, fullRawBufSem, &idx)) {
                    }
                    if (idx == BADBUFINDEX) break;
                    hostAdd(&_panMemP->emptyBufferQ, emptyBufferSem, idx);
                }
            }
            if (startsWith(rep, "putting full buffer") || startsWith(rep, "giving EndOfData INDEX.")) {
                hostAdd(&_panMemP->fullFinBufQ, fullFinBufSem, BADBUFINDEX);
                std::lock_guard<std::mutex> lk(m_);
                ++hostClosedFin_;
            }
            done(procDone_);
        }
    }

    void saveTask() {
        char r[RESP_SIZE];
        while (!stop_) {
            long idx = 0;
            if (!hostTake(&_panMemP->fullFinBufQ, fullFinBufSem, &idx)) continue;
            if (idx == kSentinel) break;
            if (idx == BADBUFINDEX) {
                done(eods_);
                continue;
            }
            long s = 0, dest = -7;
            detDescramble(&s, r, idx, 4, &dest, 4);
            if (s >= 0) {
                detSpecificSave(&s, r, 0, 0.0, dest);
                hostAdd(&_panMemP->emptyBufferQ, emptyBufferSem, dest);
            } else if (dest == idx) {  // nothing taken: the source stays here
                s = 0;
                detSpecificSave(&s, r, 0, 0.0, idx);
                hostAdd(&_panMemP->emptyBufferQ, emptyBufferSem, idx);
            } else if (dest >= 0 && dest < kBuffers) {  // the source was not given back
                hostAdd(&_panMemP->emptyBufferQ, emptyBufferSem, dest);
            }
        }
    }

    // ---- The audit after an exposure -----------------------------------------
    struct Exp {
        long n;
        bool faulted;  // an injected fault hit
        std::string what;
    };

    // Every index in exactly one place (at most one after a fault: a failed
    // queue service may keep one from its queue), no stray End-Of-Data
    // index, counts in step with the queues, an allowed end state.
    void audit(const Exp &x) {
        SCOPED_TRACE(x.what);
        std::vector<int> seen(kBuffers, 0);
        long strayEod = 0;
        for (queue *q : {&_panMemP->emptyBufferQ, &_panMemP->fullRawBufQ, &_panMemP->fullFinBufQ})
            for (long i : sim::queueIndices(q)) {
                if (i == BADBUFINDEX)
                    ++strayEod;
                else if (i >= 0 && i < kBuffers)
                    ++seen[i];
                else
                    ADD_FAILURE() << "index " << i << " on a queue";
            }
        for (int i = 0; i < kBuffers; ++i) {
            EXPECT_LE(seen[i], 1) << "buffer " << i << " in two places";
            if (!x.faulted) {
                EXPECT_EQ(seen[i], 1) << "buffer " << i << " lost";
            }
        }
        EXPECT_EQ(strayEod, 0) << "an End-Of-Data index left on a queue";
        if (!x.faulted) {
            EXPECT_EQ(sim::queueIndices(&_panMemP->fullRawBufQ).size(), 0u);
            EXPECT_EQ(sim::queueIndices(&_panMemP->fullFinBufQ).size(), 0u);
            EXPECT_EQ(sim::semCount(emptyBufferSem), kBuffers);
            EXPECT_EQ(sim::semCount(fullRawBufSem), 0);
            EXPECT_EQ(sim::semCount(fullFinBufSem), 0);
        }
        const ulong state = _panMemP->panState;
        EXPECT_TRUE(state == PAN_IDLE || state == PAN_EXP_ACTIVE || state == PAN_ABORTING ||
                    state == PAN_EXP_COMPLETE || state == 9)
            << "panState " << state;
        EXPECT_TRUE(sim::pixelGuardsIntact()) << "a pixel buffer's canary overwritten";
    }

    // The host resets its pool between exposures.
    void resetPool() {
        sim::FaultExempt ex;
        for (queue *q : {&_panMemP->emptyBufferQ, &_panMemP->fullRawBufQ, &_panMemP->fullFinBufQ}) {
            q->head = q->tail = q->count = 0;
        }
        for (int sem : {emptyBufferSem, fullRawBufSem, fullFinBufSem, expTrigGoSem})
            sim::setSemCount(sem, 0);
        for (long i = 0; i < kBuffers; ++i) hostAdd(&_panMemP->emptyBufferQ, emptyBufferSem, i);
        _panMemP->panState = PAN_IDLE;
        sim::clearAbort();
    }

    bool waitFor(long cap, long proc, long eods) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(30), [&] {
            return capDone_ >= cap && procDone_ >= proc && eods_ >= eods;
        });
    }
};

// Checks that the error stream holds only whole lines of the three kinds.
void wholeLines(const std::string &text) {
    ASSERT_TRUE(text.empty() || text.back() == '\n') << "the stream ends inside a line";
    std::istringstream in(text);
    std::string line;
    long n = 0;
    while (std::getline(in, line)) {
        ++n;
        const bool err = startsWith(line, "ERROR: ");
        const bool ok = startsWith(line, "OK: ");
        const bool dbg = startsWith(line, "\t*DBG* ");
        EXPECT_TRUE(err || ok || dbg) << "line " << n << ": " << line;
        const std::string end = std::string(" @ ") + kStamp;
        if (err) {
            EXPECT_TRUE(line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0)
                << "line " << n << ": " << line;
        }
        for (const char *mark : {"ERROR: ", "\t*DBG* "})
            EXPECT_EQ(line.find(mark, 1), std::string::npos) << "two lines mixed: " << line;
        // The semaphore watchdog's text: a take waited for ever.
        EXPECT_EQ(line.find("semUtilTake: "), std::string::npos) << "a task hung: " << line;
    }
}

TEST_F(Stress, ExposuresBackToBackWithFaults) {
    const long exposures = envLong("DETM_STRESS_EXPOSURES", 200);
    const unsigned seed = static_cast<unsigned>(envLong("DETM_STRESS_SEED", 1));
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

    // The test-level watchdog: a run that outlasts its budget is a hang.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60 + exposures / 2);
        while (!finished && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!finished) {
            std::fprintf(stdout, "stress: watchdog fired, the run hangs\n");
            std::fflush(stdout);
            std::_Exit(3);
        }
    });
    std::thread cap([this] { captureTask(); });
    std::thread proc([this] { processTask(); });
    std::thread save([this] { saveTask(); });

    long started = 0, aborts = 0, stops = 0, faulted = 0, hits = 0;
    char r[RESP_SIZE];
    for (long e = 0; e < exposures && !HasFatalFailure(); ++e) {
        // Settings of this exposure.
        const bool full = pick(8) == 0;
        const int fs = 1 + pick(3), frms = 1 + pick(2), coadds = 1 + pick(3);
        const int mode = pick(2);
        sim::setAttrValue("fSamples", fs);
        sim::setAttrValue("frmsPerRdOut", frms);
        sim::setAttrValue("coadds", coadds);
        sim::setAttrValue("processMode", mode);
        sim::setAttrValue("intTime", 0.5 + pick(4) * 0.5);
        sim::setAttrValue("sweeps", pick(3));
        sim::setAttrValue("sweeptime", 100);
        sim::setAttrValue("mosaicRows", 1);
        sim::setAttrValue("mosaicCols", full ? 2 : 1);
        sim::setAttrValue("pxlRows", full ? 1 : 2);
        sim::setAttrValue("pxlCols", full ? 2048 : 8);
        sim::setAttrValue("refCols", full ? 64 : 0);
        _panMemP->arrDesc.bpRawPixel = pick(2) ? 2 : 4;
        _panMemP->arrDesc.bpFinPixel = 4;
        fullRows_ = full;

        std::ostringstream what;
        what << "exposure " << e << " seed " << seed << " mode " << mode << " fSamples " << fs
             << " frmsPerRdOut " << frms << " coadds " << coadds << (full ? " full rows" : "");
        const long hitsBefore = sim::faultHitCount();
        if (pick(3) == 0) {
            const FaultKind &f = kFaults[pick(sizeof kFaults / sizeof kFaults[0])];
            sim::injectFault({.service = f.service, .key = f.key, .status = f.status,
                              .text = std::string(f.service) + " failed", .after = pick(fs * frms * coadds + 1)});
            what << " fault " << f.service << " " << f.key << " " << f.status;
        }

        long s = 0;
        if (pick(10) == 0)
            detStartExp(&s, r);
        else
            detArmExpTrigger(&s, r);
        const bool begun = s >= 0;
        if (begun) {
            ++started;
            const int action = pick(4);
            std::this_thread::sleep_for(std::chrono::microseconds(pick(20000)));
            s = 0;
            if (action == 0) {
                detAbortExp(&s, r);
                ++aborts;
                what << " abort";
            } else if (action == 1) {
                detStopExp(&s, r);
                ++stops;
                what << " stop";
            }
            const bool ended = waitFor(started, started, started);
            if (!ended) {
                std::fprintf(stdout, "stress: %s did not end\n", what.str().c_str());
                std::fflush(stdout);
                std::_Exit(3);
            }
        }
        const long hit = sim::faultHitCount() - hitsBefore;
        hits += hit;
        if (hit > 0) ++faulted;
        {
            // A stream closed twice shows as a count running ahead.
            std::lock_guard<std::mutex> lk(m_);
            EXPECT_EQ(capDone_, started) << what.str();
            EXPECT_EQ(procDone_, started) << what.str() << ": an extra index on the raw stream";
            EXPECT_EQ(eods_, started) << what.str() << ": an extra End-Of-Data index reached the saving side";
        }
        audit({e, hit > 0, what.str()});
        sim::clearFaults();
        resetPool();
    }

    stop_ = true;
    {
        sim::FaultExempt ex;
        long s = 0;
        semUtilGive(&s, r, expStartSem);
    }
    hostAdd(&_panMemP->fullRawBufQ, fullRawBufSem, kSentinel);
    hostAdd(&_panMemP->fullFinBufQ, fullFinBufSem, kSentinel);
    cap.join();
    proc.join();
    save.join();
    finished = true;
    watchdog.join();
    std::printf("stress: seed %u: %ld exposures, %ld started, %ld aborts, %ld stops, %ld faults given "
                "in %ld exposures, host closed %ld raw and %ld finished streams\n",
                seed, exposures, started, aborts, stops, hits, faulted, hostClosedRaw_, hostClosedFin_);
    EXPECT_GT(started, exposures / 2);
    wholeLines(lines());
}

}  // namespace

namespace {

// What the stress run found, each on its own.
class StressFindings : public HostTest {
protected:
    sim::HostOptions options() override { return {.buffers = kBuffers, .bufferBytes = 4096}; }
    void SetUp() override {
        HostTest::SetUp();
        for (const char *n : {"expStrtTime", "expEndTime"}) sim::defineAttr({.name = n});
        expParams_t &p = _panMemP->expParams[0];
        p.procMode = PROC_STARE;
        p.fSamples = 1;
        p.frmsPerRdOut = 2;
        p.coAdds = 2;
        p.totFrames = 4;
        p.pxlsPerFrame = 16;
        p.rawPxlSize = 2;
        p.finPxlSize = 4;
        p.intTimeSec = 1.0f;
    }
    static std::vector<long> sorted(std::vector<long> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
};

// Entered while an abort is in progress, the processing loop drains the
// raw stream to its End-Of-Data index and gives every frame back, so that
// nothing is left for the next exposure's processing to take as its own.
TEST_F(StressFindings, ProcessingEnteredDuringAnAbortDrainsTheRawStream) {
    for (int mode : {PROC_STARE, PROC_SEP}) {
        SCOPED_TRACE(mode);
        sim::createHost(options());
        SetUp();
        _panMemP->expParams[0].procMode = mode;
        long first = -1, a = -1, b = -1;
        ASSERT_TRUE(hostTake(&_panMemP->emptyBufferQ, emptyBufferSem, &first));
        ASSERT_TRUE(hostTake(&_panMemP->emptyBufferQ, emptyBufferSem, &a));
        ASSERT_TRUE(hostTake(&_panMemP->emptyBufferQ, emptyBufferSem, &b));
        for (long i : {a, b, BADBUFINDEX}) hostAdd(&_panMemP->fullRawBufQ, fullRawBufSem, i);
        _panMemP->panState = PAN_ABORTING;
        long s = 0;
        detProcess(&s, resp, first);
        EXPECT_EQ(s, 0);
        EXPECT_TRUE(sim::queueIndices(&_panMemP->fullRawBufQ).empty());
        EXPECT_EQ(sim::semCount(fullRawBufSem), 0);
        EXPECT_EQ(sorted(sim::queueIndices(&_panMemP->emptyBufferQ)), (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(sim::queueIndices(&_panMemP->fullFinBufQ), std::vector<long>{BADBUFINDEX});
    }
}

// The capture loop takes the frame size once: a slot overwritten during the
// exposure (in SEP processing the first buffer is recycled while frames
// are still read) does not change what later reads ask for.
TEST_F(StressFindings, CaptureReadsTheFrameSizeOnce) {
    long first = -1;
    ASSERT_TRUE(hostTake(&_panMemP->emptyBufferQ, emptyBufferSem, &first));
    ASSERT_EQ(first, 0);
    sim::FrameModel m;
    m.afterRead = [](long) { _panMemP->expParams[0].pxlsPerFrame = 1 << 20; };
    sim::setFrameModel(m);
    long s = 0;
    detCapture(&s, resp, first);
    EXPECT_EQ(s, 0);
    long reads = 0;
    for (const std::string &l : sim::callLog())
        if (startsWith(l, "dheUtilGetData ")) {
            ++reads;
            EXPECT_EQ(l.rfind("dheUtilGetData 16 2 ", 0), 0u) << l;
        }
    EXPECT_EQ(reads, 4);
}

}  // namespace
