// SPDX-License-Identifier: BSD-3-Clause
// Exposures back to back on the host's four tasks (command, capture,
// processing, saving) with random settings, aborts and stops at random
// moments, and read time-outs and failing queue, semaphore, attribute and
// controller services injected at random. After each exposure every buffer
// index is in exactly one place, the End-Of-Data index has reached the
// saving side, panState is one the exposure may end in, and at the end the
// error stream holds only whole lines. Some SEP exposures of whole rows have
// a saving side slower than the read-out. Seeded: DETM_STRESS_SEED (default
// 1) and DETM_STRESS_EXPOSURES (default 200; a long run takes thousands).
// The host also misuses the library now and then: a second detCapture while
// an exposure is active, given a buffer of its own or the running
// exposure's first index; exposures started in a state other than IDLE; an
// index put twice on the raw stream, in a row or as the first buffer's; and
// a second detDescramble of a source while the first is under way, and a
// stale detDescramble, once the host is idle, of a buffer that the library
// gave back to the pool, any number of exposures ago. The audit
// holds the library to the same pool invariant (DETM_STRESS_MISUSE=0 leaves
// the misuse out).
// No time limit decides a hang: the tasks may wait as long as the machine
// makes them, and a watchdog fails the run only when no task has made a
// service call for a while and every thread sleeps, printing each task's
// state and stack.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "detCmnds.h"
#include "hostFixture.h"
#include "hostTasks.h"
#include "simController.h"
#include "simGuard.h"
#include "taskWatchdog.h"

namespace {

constexpr int kBuffers = 8;
// One more host buffer, outside the pool: the misusing second capture's.
constexpr long kSpare = kBuffers;
// A whole read-out as the descrambler lays it out: 2048 rows of 4224.
constexpr std::size_t kBufferBytes = 2048u * 4224u * 4u;

long envLong(const char *name, long dflt) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : dflt;
}

bool startsWith(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

// The host's own queue and semaphore calls (hostAdd, hostFixture.h):
// injected faults pass them by.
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
        return {.buffers = kBuffers + 1, .bufferBytes = kBufferBytes, .bufferSource = &sim::kGuardedBuffers};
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
        resetPool();  // the spare buffer stays out of it
    }

    // ---- The host's tasks ------------------------------------------------------
    // The saving side: the tasks descramble and save; this one may take its
    // time over each buffer.
    class Saver : public tasks::Saver {
    public:
        std::atomic<int> delayMs{0};
        std::atomic<long> arrivedIdx{-1};  // the buffer being saved
        // Per buffer: 1 while the library was the last to give it back to
        // the pool (a descrambled source, a raw frame), 0 once the host has
        // (a saved buffer) or its way is not known (after a fault).
        std::atomic<int> libraryGave[kBuffers] = {};
        void arrived(long idx) override { arrivedIdx = idx; }
        tasks::Saved save(const tasks::BufferRecord &f) override {
            if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            if (f.idx >= 0 && f.idx < kBuffers) libraryGave[f.idx] = 0;
            if (f.descrambled && f.source >= 0 && f.source < kBuffers) libraryGave[f.source] = 1;
            return {};
        }
    };
    Saver saver_;

    static tasks::Options hostOptions() {
        tasks::Options o;
        o.tidy = false;  // the run audits the pool itself, then resets it
        o.hostCalls = [](const std::function<void()> &f) {
            sim::FaultExempt ex;
            f();
        };
        return o;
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
        const ulong state = tasks::panState();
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
        tasks::setPanState(PAN_IDLE);
        sim::clearAbort();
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

    // The run's own choices come from rng, so that a seed repeats the same
    // exposures whatever the modes below add; these draw from their own.
    std::mt19937 more(seed * 7919u + 1u);
    auto pickMore = [&more](int n) { return static_cast<int>(more() % static_cast<unsigned>(n)); };
    const bool misuse = envLong("DETM_STRESS_MISUSE", 1) != 0;

    std::string what;  // the exposure under way, for the watchdog
    std::mutex whatLock;
    tasks::Tasks *running = nullptr;
    watch::HangWatch watchdog([&] {
        {
            std::lock_guard<std::mutex> lk(whatLock);
            std::printf("exposure: %s\n", what.c_str());
        }
        std::printf("panState %lu; semaphores empty %d raw %d finished %d trigger %d\n", tasks::panState(),
                    sim::semCount(emptyBufferSem), sim::semCount(fullRawBufSem), sim::semCount(fullFinBufSem),
                    sim::semCount(expTrigGoSem));
        for (queue *q : {&_panMemP->emptyBufferQ, &_panMemP->fullRawBufQ, &_panMemP->fullFinBufQ}) {
            std::printf("%s:", sim::queueName(q).c_str());
            for (long i : sim::queueIndices(q)) std::printf(" %ld", i);
            std::printf("\n");
        }
        if (running != nullptr) {
            const tasks::Run r = running->current();
            std::printf("exposure %d of the tasks: first buffer %ld, capture %ld \"%s\", process %ld\n", r.number,
                        r.firstIdx, r.captureStatus, r.captureReply.c_str(), r.processStatus);
        }
    });

    // Misuse of this exposure, chosen below: the second capture at read
    // rogueAt, with the spare buffer or the running exposure's first index;
    // a repeated raw index at raw add dupAt, the same index or the first
    // buffer's; a second descramble of the source under way.
    std::atomic<long> rogueAt{-1}, readsSeen{0}, rogueCalls{0}, dupAt{-1}, rawAdds{0}, dups{0},
        secondDescrambles{0}, firstRaw{-1}, staleDescrambles{0};
    std::atomic<bool> rogueOwn{false}, dupFirst{false}, descrambleTwice{false};
    sim::setCallHook([&](const std::string &line) {
        watchdog.progress();
        if (!misuse) return;
        thread_local bool inside = false;
        if (inside) return;
        inside = true;
        if (line.rfind("dheUtilGetData ", 0) == 0) {
            if (readsSeen++ == rogueAt && tasks::panState() == PAN_EXP_ACTIVE) {
                const long idx = rogueOwn ? running->current().firstIdx : kSpare;
                long st2 = 0;
                char r2[RESP_SIZE] = {};
                detCapture(&st2, r2, idx);
                ++rogueCalls;
                EXPECT_TRUE(st2 == -1023 || st2 == -1202) << "second capture of " << idx << ": " << st2 << " " << r2;
            }
        } else if (line.rfind("queUtilQueueAdd fullRawBufQ ", 0) == 0) {
            const long idx = std::strtol(line.c_str() + 28, nullptr, 10);
            if (idx >= 0) {
                if (idx < kBuffers) saver_.libraryGave[idx] = 1;
                if (rawAdds == 0) firstRaw = idx;
                if (rawAdds++ == dupAt) {
                    hostAdd(&_panMemP->fullRawBufQ, fullRawBufSem, dupFirst ? firstRaw.load() : idx);
                    ++dups;
                }
            }
        } else if (line == "rdAttribute imageCols" && descrambleTwice && saver_.arrivedIdx >= 0) {
            // The saving side's descramble has claimed its source: a second
            // one on another thread, meanwhile, is refused and takes nothing.
            const long src = saver_.arrivedIdx;
            long st2 = 0, dest = -2;
            char r2[RESP_SIZE] = {};
            std::thread t([&] {
                sim::FaultExempt ex;
                sim::ReserveTaker rt;
                detDescramble(&st2, r2, src, 4, &dest, 4);
            });
            t.join();
            ++secondDescrambles;
            EXPECT_EQ(st2, -1) << "second descramble of " << src << ": " << r2;
            EXPECT_EQ(dest, src) << r2;
        }
        inside = false;
    });
    long slowSaves = 0, notIdle = 0;
    tasks::Tasks host({detExpParams, detCapture, detProcess, detDescramble, detSpecificSave}, saver_,
                      hostOptions());
    running = &host;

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

        std::ostringstream desc;
        desc << "exposure " << e << " seed " << seed << " mode " << mode << " fSamples " << fs
             << " frmsPerRdOut " << frms << " coadds " << coadds << (full ? " full rows" : "");
        const long hitsBefore = sim::faultHitCount();
        const bool faultGiven = pick(3) == 0;
        if (faultGiven) {
            const FaultKind &f = kFaults[pick(sizeof kFaults / sizeof kFaults[0])];
            sim::injectFault({.service = f.service, .key = f.key, .status = f.status,
                              .text = std::string(f.service) + " failed", .after = pick(fs * frms * coadds + 1)});
            desc << " fault " << f.service << " " << f.key << " " << f.status;
        }
        // A saving side slower than the read-out, for SEP frames of whole
        // rows: the pool runs dry unless a buffer is kept for it.
        saver_.delayMs = full && mode == PROC_SEP && pickMore(2) == 0 ? 1 + pickMore(5) : 0;
        if (saver_.delayMs > 0) {
            ++slowSaves;
            desc << " slow saving " << saver_.delayMs << " ms";
        }
        readsSeen = 0;
        rawAdds = 0;
        rogueAt = misuse && pickMore(4) == 0 ? pickMore(fs * frms * coadds) : -1;
        rogueOwn = pickMore(2) == 0;
        if (rogueAt >= 0)
            desc << " second detCapture at read " << rogueAt << (rogueOwn ? " of the first index" : " of a spare buffer");
        // Not beside an injected fault: a processing loop that fails leaves
        // the rest of the raw stream to the host, which would give the
        // repeated index back twice itself.
        const long dupWhere = pickMore(fs * frms * coadds);
        dupAt = misuse && pickMore(6) == 0 && !faultGiven ? dupWhere : -1;
        dupFirst = pickMore(2) == 0;
        if (dupAt >= 0) desc << " raw index repeated at add " << dupAt << (dupFirst ? " (the first's)" : " (in a row)");
        descrambleTwice = misuse && pickMore(6) == 0;
        if (descrambleTwice) desc << " second descramble";
        saver_.arrivedIdx = -1;
        {
            std::lock_guard<std::mutex> lk(whatLock);
            what = desc.str();
        }
        bool startedNotIdle = false;
        if (misuse && pickMore(6) == 0) {
            startedNotIdle = true;
            const ulong state = pickMore(2) ? PAN_EXP_COMPLETE : PAN_ABORTING;
            tasks::setPanState(state);
            ++notIdle;
            desc << " started in state " << state;
        }

        long s = 0;
        if (pick(10) == 0)
            detStartExp(&s, r);
        else
            detArmExpTrigger(&s, r);
        const bool begun = s >= 0;
        if (begun) {
            ++started;
            host.noteStart();
            const int action = pick(4);
            std::this_thread::sleep_for(std::chrono::microseconds(pick(20000)));
            s = 0;
            if (action == 0) {
                detAbortExp(&s, r);
                ++aborts;
                desc << " abort";
            } else if (action == 1) {
                detStopExp(&s, r);
                ++stops;
                desc << " stop";
            }
            // However long the machine takes: the watchdog tells a hang.
            host.waitIdle(0);
        }
        const long hit = sim::faultHitCount() - hitsBefore;
        hits += hit;
        if (hit > 0) ++faulted;
        {
            // A stream closed twice shows as a count running ahead.
            const tasks::Counts n = host.counts();
            EXPECT_EQ(n.captured, started) << desc.str();
            EXPECT_EQ(n.processed, started) << desc.str() << ": an extra index on the raw stream";
            EXPECT_EQ(n.endsSaved, started) << desc.str() << ": an extra End-Of-Data index reached the saving side";
        }
        // A refused capture's first buffer and a fault's leave buffers
        // that the host gave back itself, which a descramble may take.
        if (hit > 0 || startedNotIdle)
            for (auto &g : saver_.libraryGave) g = 0;
        if (misuse && hit == 0 && pickMore(3) == 0) {
            const int from = pickMore(kBuffers);
            for (int k = 0; k < kBuffers; ++k) {
                const long idx = (from + k) % kBuffers;
                if (saver_.libraryGave[idx] == 0) continue;
                descrambleTwice = false;
                long st2 = 0, dest = -2;
                char r2[RESP_SIZE] = {};
                {
                    sim::FaultExempt ex;
                    detDescramble(&st2, r2, idx, 4, &dest, 4);
                }
                ++staleDescrambles;
                EXPECT_EQ(st2, -1) << desc.str() << ": stale descramble of " << idx << ": " << r2;
                EXPECT_EQ(dest, idx) << r2;
                desc << " stale descramble of " << idx;
                break;
            }
        }
        audit({e, hit > 0, desc.str()});
        sim::clearCallLog();
        sim::clearFaults();
        resetPool();
    }

    const tasks::Counts n = host.counts();
    sim::setCallHook(nullptr);
    std::printf("stress: seed %u: %ld exposures, %ld started, %ld aborts, %ld stops, %ld faults given "
                "in %ld exposures, host closed %ld raw and %ld finished streams, %ld with slow saving, "
                "%ld second captures, %ld started when not IDLE, %ld repeated raw indices, %ld second "
                "descrambles, %ld stale descrambles; longest wait without a call %.2f s\n",
                seed, exposures, started, aborts, stops, hits, faulted, n.rawClosedByHost, n.finClosedByHost,
                slowSaves, rogueCalls.load(), notIdle, dups.load(), secondDescrambles.load(),
                staleDescrambles.load(), watchdog.longestStall());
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

namespace {

// The watchdog tells a hang from a slow run: each case runs in a child
// process (this program, filtered to the case's body, which does nothing
// outside such a child) and is judged by its exit status and output.
bool inWatchChild() { return std::getenv("DETM_WATCH_CHILD") != nullptr; }

// Every thread asleep and no progress: a hang, reported with the stacks.
TEST(WatchdogChild, Hangs) {
    if (!inWatchChild()) GTEST_SKIP() << "runs as a child of Watchdog.TellsAHangFromASlowRun";
    watch::HangWatch w([] { std::printf("tasks: one waiter\n"); }, 0.3);
    std::mutex m;
    std::condition_variable cv;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [] { return false; });
    });
    waiter.join();
}

// No progress for as long, but a thread is busy (as on a loaded machine,
// runnable): no hang.
TEST(WatchdogChild, IsSlow) {
    if (!inWatchChild()) GTEST_SKIP() << "runs as a child of Watchdog.TellsAHangFromASlowRun";
    watch::HangWatch w(nullptr, 0.3);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        volatile unsigned long n = 0;
        while (!stop) n = n + 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    busy.join();
    std::printf("slow run ended\n");
}

TEST(Watchdog, TellsAHangFromASlowRun) {
    const struct {
        const char *child;
        int status;
        std::vector<std::string> said;
    } cases[] = {
        {"Hangs", 3, {"every thread sleeps: the run hangs", "tasks: one waiter", "--- stack of thread"}},
        {"IsSlow", 0, {"slow run ended"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.child);
        const std::string cmd = std::string("DETM_WATCH_CHILD=1 /proc/") + std::to_string(getpid()) +
                                "/exe --gtest_filter=WatchdogChild." + c.child + " 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int st = pclose(p);
        ASSERT_TRUE(WIFEXITED(st)) << out;
        EXPECT_EQ(WEXITSTATUS(st), c.status) << out;
        for (const std::string &s : c.said) EXPECT_NE(out.find(s), std::string::npos) << s << " in:\n" << out;
    }
}

}  // namespace
