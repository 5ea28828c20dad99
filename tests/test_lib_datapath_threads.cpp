// SPDX-License-Identifier: BSD-3-Clause
// Whole exposures with the host's four tasks on real threads: the command
// task starts the exposure, the capture task captures, the processing task
// processes, the saving side descrambles and saves each finished buffer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "dataPath.h"
#include "hostTasks.h"

namespace {

struct Result {
    long capture = 1, process = 1;
    bool finClosedByHost = false;
    std::vector<long> saved;  // buffers saved
    std::vector<long> held;   // of these, still held by the saving side
    std::vector<long> saveStatus;
};

// The library's entry points, with the exposure's slot filled directly
// instead of by the exposure-parameter step.
tasks::Entries entries(const Exposure &x) {
    return {[x](long *, char *, int idx) { fillSlot(idx, x); }, detCapture, detProcess, detDescramble,
            detSpecificSave};
}

// A saving side that records what it saved, keeping each buffer when keep
// is set, else giving it back as the host does once a buffer is written out.
class Recorder : public tasks::Saver {
public:
    Recorder(bool descramble, bool keep, std::function<void()> firstArrival)
        : descramble_(descramble), keep_(keep), firstArrival_(std::move(firstArrival)) {}
    bool descrambles() const override { return descramble_; }
    void arrived(long) override {
        if (firstArrival_) firstArrival_();
        firstArrival_ = nullptr;
    }
    tasks::Saved save(const tasks::BufferRecord &f) override {
        res.saved.push_back(f.idx);
        res.saveStatus.push_back(f.saveStatus);
        if (keep_) res.held.push_back(f.idx);
        return {.keep = keep_};
    }
    Result res;

private:
    bool descramble_, keep_;
    std::function<void()> firstArrival_;  // runs when the first buffer arrives
};

// Runs one exposure on the host's tasks and returns what each ended with.
// The command task runs command, if any, once it has started the exposure;
// the saving side runs firstArrival, if any, when the first buffer arrives.
Result runExposure(const Exposure &x, bool descramble, bool keep,
                   const std::function<void()> &command = nullptr,
                   const std::function<void()> &firstArrival = nullptr) {
    Recorder saver(descramble, keep, firstArrival);
    tasks::Run run;
    {
        tasks::Tasks t(entries(x), saver, {.tidy = false});
        // The command task starts the exposure.
        long s = 0;
        char r[RESP_SIZE] = {};
        semUtilGive(&s, r, expStartSem);
        t.noteStart();
        if (command) command();
        EXPECT_TRUE(t.waitIdle(120000)) << "the exposure did not end";
        std::vector<tasks::Run> runs = t.runs();
        if (!runs.empty()) run = runs.back();
    }
    Result res = saver.res;
    res.capture = run.captureStatus;
    res.process = run.processStatus;
    res.finClosedByHost = run.finClosedByHost;
    return res;
}

class Threads : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        sim::setSemTimeoutMs(60000);  // a lost index fails the test instead of hanging it
    }
    void TearDown() override {
        sim::setSemTimeoutMs(0);
        HostTest::TearDown();
    }
};

class FullFrame : public Threads {
protected:
    sim::HostOptions options() override {
        return {.buffers = 4, .bufferBytes = 4224u * 2048u * 4u};
    }
};

TEST_F(FullFrame, FinishedImageIsTheScene) {
    defineDataPathAttrs();
    sim::FrameModel m;
    m.readTimeMs = 100;
    m.timeScale = 0.01;
    m.scene = [](long row, long col) { return 20.0 + static_cast<double>((row * 7 + col) % 300); };
    sim::setFrameModel(m);
    // One pair: the finished image is the second read minus the first.
    const Exposure x{.coAdds = 1, .pixels = 4224 * 2048, .rawSize = 2, .intTime = 2.0f};
    Result res = runExposure(x, true, true);
    EXPECT_EQ(res.capture, 0);
    EXPECT_EQ(res.process, 0);
    ASSERT_EQ(res.saved.size(), 1u);
    EXPECT_EQ(res.saveStatus, std::vector<long>{0});
    EXPECT_TRUE(poolIntact(4, res.held));

    const std::vector<int> w = {-1, 1};
    const auto image = pixels32(res.saved[0], x.pixels);
    EXPECT_EQ(image, sim::predictImage(w));
    // Without the noise, the image is the dark current and the scene over
    // the integration between the two reads; reference columns cancel.
    auto reads = sim::frameReads();
    ASSERT_EQ(reads.size(), 2u);
    const double dt = (reads[1].tMs - reads[0].tMs) / 1000.0;
    EXPECT_DOUBLE_EQ(dt, 2.0);  // the request: the two reads are 2 s apart
    const double tol = 6.0 * m.readNoise * std::sqrt(2.0) + 1.0;
    for (long row : {0L, 1000L, 2047L, 2048L, 4095L}) {
        for (long col : {0L, 31L, 32L, 1234L, 2047L, 2048L, 2111L}) {
            SCOPED_TRACE(::testing::Message() << row << "," << col);
            double v = static_cast<int32_t>(image[static_cast<std::size_t>(row * 2112 + col)]);
            EXPECT_NEAR(v, sim::expectedSignal(w, row, col), tol);
            if (col < 2048)
                EXPECT_NEAR(v, sim::sceneRate(row, col) * dt, tol + 2.0 * dt);
            else
                EXPECT_NEAR(v, 0.0, tol);
        }
    }
}

// Two descrambles of one source at the same time: the source is claimed in
// one step, so exactly one of them takes an output and gives the source
// back, and the other is refused and takes nothing.
TEST_F(FullFrame, TwoDescramblesOfOneSourceAtOnce) {
    defineDataPathAttrs();
    int won = 0;
    for (int t = 0; t < 200 && !HasFailure(); ++t) {
        long src = takeEmpty();
        _panMemP->expParams[src].pxlsPerFrame = 4224 * 2048;
        _panMemP->expParams[src].finPxlSize = 4;
        _panMemP->expParams[src].empty = 0;
        std::atomic<int> ready{0};
        long st2[2] = {0, 0}, dest[2] = {-1, -1};
        char r2[2][RESP_SIZE] = {};
        auto call = [&](int k) {
            ++ready;
            while (ready < 2) {
            }
            detDescramble(&st2[k], r2[k], src, 4, &dest[k], 4);
        };
        std::thread a(call, 0), b(call, 1);
        a.join();
        b.join();
        const int wins = (st2[0] == 0) + (st2[1] == 0);
        ASSERT_EQ(wins, 1) << "try " << t << ": " << r2[0] << " / " << r2[1];
        const int w = st2[0] == 0 ? 0 : 1;
        won += w;
        EXPECT_EQ(dest[1 - w], src);
        EXPECT_NE(dest[w], src);
        std::vector<long> pool = emptyQ();
        EXPECT_EQ(std::count(pool.begin(), pool.end(), src), 1) << "the source back once";
        long s = 0;
        char r[RESP_SIZE] = {};
        queUtilQueueAdd(&s, r, &_panMemP->emptyBufferQ, dest[w]);
        semUtilGive(&s, r, emptyBufferSem);
    }
    EXPECT_TRUE(poolIntact(4));
    EXPECT_EQ(sim::semCount(emptyBufferSem), 4);
    std::printf("descramble: the second caller won %d of 200 tries\n", won);
}

// The saving side's descramble fails at its last step, the source's give
// back: the output goes back to the pool, and so does the source (whose
// queue add failed) or its give (where only the give failed), so that the
// pool is whole.
TEST_F(FullFrame, DescramblesLastGiveFailing) {
    for (const char *service : {"queUtilQueueAdd", "semUtilGive"}) {
        SCOPED_TRACE(service);
        sim::createHost(options());
        defineDataPathAttrs();
        sim::FrameModel m;
        m.readTimeMs = 5;
        m.timeScale = 0.01;
        m.readNoise = 0.0;
        m.biasSpread = m.darkSpread = 0.0;
        sim::setFrameModel(m);
        // The second give-back to the pool of the exposure is the
        // descrambler's of its source: the processing loop's of the second
        // frame comes first.
        const bool add = std::string(service) == "queUtilQueueAdd";
        const long hits = sim::faultHitCount();
        sim::injectFault({.service = service, .key = add ? "emptyBufferQ" : "emptyBufferSem", .after = 1});
        const Exposure x{.coAdds = 1, .pixels = 4224 * 2048, .rawSize = 2, .intTime = 1.0f};
        Result res = runExposure(x, true, false);
        EXPECT_EQ(res.capture, 0);
        EXPECT_EQ(res.process, 0);
        EXPECT_TRUE(res.saved.empty()) << "nothing saved of a failed descramble";
        EXPECT_EQ(sim::faultHitCount() - hits, 1);
        EXPECT_TRUE(poolIntact(4));
        EXPECT_EQ(sim::semCount(emptyBufferSem), 4);
    }
}

// A saving side slower than the read-out for more than a pool's worth of
// SEP frames (four frames, three buffers): the capture loop takes every buffer it can while the saving
// side's descrambler waits for a destination. The last free buffer is kept
// for the saving side, so the descrambler always gets one and the capture
// loop waits for the buffers it gives back.
class FullFramesFew : public Threads {
protected:
    sim::HostOptions options() override { return {.buffers = 3, .bufferBytes = 4224u * 2048u * 4u}; }
};

TEST_F(FullFramesFew, SavingSlowerThanTheReadOut) {
    defineDataPathAttrs();
    sim::setSemTimeoutMs(5000);  // without the kept buffer, the takes time out here
    sim::FrameModel m;
    m.readTimeMs = 5;
    m.timeScale = 0.01;
    m.readNoise = 0.0;  // the pixels do not matter here
    m.biasSpread = m.darkSpread = 0.0;
    sim::setFrameModel(m);
    const Exposure x{.frmsPerRdOut = 4, .pixels = 4224 * 2048, .procMode = PROC_SEP};
    // The saving side starts on its first buffer only once the capture
    // loop has run as far ahead as the pool lets it: its last call, a take
    // of an empty buffer, has waited 200 ms.
    std::mutex hookLock;
    std::thread::id reader;
    std::string last;
    auto lastAt = std::chrono::steady_clock::now();
    sim::setCallHook([&](const std::string &line) {
        std::lock_guard<std::mutex> lk(hookLock);
        if (line.rfind("dheUtilGetData", 0) == 0) reader = std::this_thread::get_id();
        if (std::this_thread::get_id() != reader) return;
        last = line;
        lastAt = std::chrono::steady_clock::now();
    });
    auto slow = [&] {
        for (int k = 0; k < 2000; ++k) {
            {
                std::lock_guard<std::mutex> lk(hookLock);
                if (last == "semUtilTake emptyBufferSem" &&
                    std::chrono::steady_clock::now() - lastAt > std::chrono::milliseconds(200))
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    Result res = runExposure(x, true, false, nullptr, slow);
    sim::setCallHook(nullptr);
    EXPECT_EQ(res.capture, 0);
    EXPECT_EQ(res.process, 0);
    EXPECT_EQ(res.saved.size(), 4u);
    EXPECT_EQ(res.saveStatus, std::vector<long>(4, 0));
    EXPECT_EQ(sim::frameReads().size(), 4u);
    EXPECT_TRUE(poolIntact(3));
    EXPECT_TRUE(rawQ().empty());
    EXPECT_TRUE(finQ().empty());
    EXPECT_EQ(lines().find("timed out"), std::string::npos) << lines();
}

class SmallFrames : public Threads {
protected:
    sim::HostOptions options() override {
        sim::HostOptions o;
        o.buffers = 5;  // fewer than the frames: capture waits for processing
        o.bufferBytes = 4096;
        return o;
    }
};

struct RunCase {
    const char *name;
    Exposure x;
    long abortAtRead;
    long captureStatus;
    std::size_t saved;
};

TEST_F(SmallFrames, EveryBufferComesBack) {
    const RunCase cases[] = {
        {"STARE, Fowler 2, 6 co-adds", {.fSamples = 2, .coAdds = 6, .intTime = 1.0f}, -1, 0, 1},
        {"STARE, controller abort at read 9", {.fSamples = 2, .coAdds = 6, .intTime = 1.0f}, 9, 99, 0},
        {"SEP, 12 frames", {.frmsPerRdOut = 12, .procMode = PROC_SEP}, -1, 0, 12},
        {"STARE, time-out at read 4", {.coAdds = 6, .intTime = 1.0f}, -1, -1307, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::createHost(options());
        defineDataPathAttrs();
        sim::FrameModel m;
        m.readTimeMs = 5;
        m.timeScale = 0.05;
        m.abortAtRead = c.abortAtRead;
        if (c.captureStatus == -1307) m.stallRead = 4;
        sim::setFrameModel(m);
        Result res = runExposure(c.x, false, false);
        EXPECT_EQ(res.capture, c.captureStatus);
        EXPECT_EQ(res.process, 0);
        EXPECT_EQ(res.saved.size(), c.saved);
        EXPECT_TRUE(poolIntact(5));
        EXPECT_TRUE(rawQ().empty());
        EXPECT_TRUE(finQ().empty());
    }
}

// A host whose tasks leave slowly after their wake-ups leaves none of the
// wakes behind: each stream's semaphore counts no more than its queue
// holds, no start is pending, and the next host starts no exposure of its
// own.
TEST_F(SmallFrames, AHostEndingLeavesNoWakeBehind) {
    defineDataPathAttrs();
    Recorder saver(false, false, nullptr);
    const std::thread::id lead = std::this_thread::get_id();
    tasks::Options slow;
    slow.tidy = false;
    // The tasks' host calls return late, so the wakes come round again.
    slow.hostCalls = [lead](const std::function<void()> &f) {
        f();
        if (std::this_thread::get_id() != lead) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    { tasks::Tasks t(entries({}), saver, slow); }
    EXPECT_EQ(sim::semCount(expStartSem), 0);
    EXPECT_LE(sim::semCount(fullRawBufSem), static_cast<int>(rawQ().size()));
    EXPECT_LE(sim::semCount(fullFinBufSem), static_cast<int>(finQ().size()));
    EXPECT_LE(sim::semCount(emptyBufferSem), static_cast<int>(emptyQ().size()));
    tasks::Tasks next(entries({}), saver, {.tidy = false});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(next.runs().empty());
}

// The processing loop fails to queue a SEP frame and returns without the
// End-Of-Data index: the host closes the finished stream itself, so the
// saving side sees the exposure end.
TEST_F(SmallFrames, ProcessingEndingWithoutTheEndIsClosedByTheHost) {
    defineDataPathAttrs();
    sim::FrameModel m;
    m.readTimeMs = 5;
    m.timeScale = 0.05;
    sim::setFrameModel(m);
    sim::injectFault({.service = "queUtilQueueAdd", .key = "fullFinBufQ"});
    Result res = runExposure({.frmsPerRdOut = 3, .procMode = PROC_SEP}, false, false);
    EXPECT_EQ(res.capture, 0);
    EXPECT_EQ(res.process, -1);
    EXPECT_TRUE(res.finClosedByHost);
    EXPECT_TRUE(res.saved.empty());
    EXPECT_TRUE(rawQ().empty());
    EXPECT_TRUE(finQ().empty());
}

// The command task stops the exposure while the capture task waits in the
// integration of the first of two co-adds: both integrate the elapsed time
// plus two seconds, and the finished image is what was integrated.
TEST_F(SmallFrames, StopDuringTheIntegration) {
    defineDataPathAttrs();
    constexpr ulong kIntTimeAddr = 0x1008;
    sim::defineAttr({.name = "mcbIntTime", .coef1 = 1000.0f, .funcID = 0, .addr = kIntTimeAddr,
                     .value = 60.0});
    sim::defineAttr({.name = "actInttime"});
    sim::FrameModel m;
    m.readTimeMs = 5;
    m.timeScale = 0.02;  // the 60 s integration would take 1.2 s
    sim::setFrameModel(m);
    const Exposure x{.coAdds = 2, .intTime = 60.0f};
    long stopStatus = 1;
    std::string stopReply;
    Result res = runExposure(x, false, true, [&] {
        while (sim::integrationMs() < 1000.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        long s = 0;
        char r[RESP_SIZE] = {};
        detStopExp(&s, r);
        stopStatus = s;
        stopReply = r;
    });
    EXPECT_EQ(res.capture, 0);
    EXPECT_EQ(res.process, 0);
    EXPECT_EQ(stopStatus, 0);
    const std::string head = "stopExp: integration time set to ";
    ASSERT_EQ(stopReply.rfind(head, 0), 0u) << stopReply;
    const long msec = std::atol(stopReply.c_str() + head.size());
    EXPECT_EQ(stopReply, head + std::to_string(msec) + " ms");
    EXPECT_GE(msec, 3000);
    EXPECT_LT(msec, 60000);
    EXPECT_EQ(sim::reg(kIntTimeAddr), static_cast<ulong>(msec));
    auto reads = sim::frameReads();
    ASSERT_EQ(reads.size(), 4u);
    for (std::size_t k : {1u, 3u})
        EXPECT_DOUBLE_EQ(reads[k].tMs - reads[k - 1].tMs, static_cast<double>(msec)) << k;
    EXPECT_DOUBLE_EQ(sim::attrValue("actInttime"), static_cast<double>(msec) / 1000.0);
    ASSERT_EQ(res.saved.size(), 1u);
    EXPECT_EQ(pixels32(res.saved[0], x.pixels), sim::predictImage({-1, 1, -1, 1}));
    EXPECT_TRUE(poolIntact(5, res.held));
}

}  // namespace
