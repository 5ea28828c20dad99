// SPDX-License-Identifier: BSD-3-Clause
// The controller's integration clock seen through "actInttime", and a stop
// that ends the integration early: the time really spent, the register, the
// reply, and a finished image that matches what was integrated.
#include <algorithm>
#include <cstdio>

#include "dataPath.h"

namespace {

constexpr ulong kIntTimeAddr = 0x1008;
constexpr long kReadMs = 100;
constexpr long kSweepMs = 40;  // two sweeps of 40 ms: the first read waits 40 ms
constexpr double kRate = 1000.0;  // counts per second: one count per ms

class Stop : public HostTest {
protected:
    sim::HostOptions options() override { return {.buffers = 12, .bufferBytes = 4096}; }
    void SetUp() override {
        HostTest::SetUp();
        defineDataPathAttrs();
        // The integration time register counts milliseconds.
        sim::defineAttr({.name = "mcbIntTime", .coef1 = 1000.0f, .funcID = 0, .addr = kIntTimeAddr});
        sim::defineAttr({.name = "actInttime", .value = 7.5});
    }
    // A noiseless model without dark current under a flat scene, so that
    // each co-add of the finished image counts the ms between its two reads.
    static sim::FrameModel model() {
        sim::FrameModel m;
        m.readTimeMs = kReadMs;
        m.readNoise = 0.0;
        m.dark = m.darkSpread = 0.0;
        m.scene = [](long, long) { return kRate; };
        return m;
    }
    static Exposure exposure(float intTime, long coAdds) {
        return {.coAdds = coAdds, .intTime = intTime, .rdOutTime = kReadMs, .sweeps = 2,
                .sweepTime = kSweepMs};
    }
    // The host's capture task and then its processing task, on this thread;
    // returns the finished buffer.
    long runExposure(const Exposure &x, const sim::FrameModel &m) {
        sim::setFrameModel(m);
        mcbIntTime(x.intTime);
        long first = takeEmpty();
        fillSlot(first, x);
        detCapture(&st, resp, first);
        EXPECT_EQ(st, 0) << resp;
        long s = 0;
        char r[RESP_SIZE] = {};
        detProcess(&s, r, takeRaw());
        EXPECT_EQ(s, 0) << r;
        return takeFin();
    }
    // The requested time, as the exposure-parameter step sets it.
    static void mcbIntTime(double seconds) {
        long s = 0;
        char r[RESP_SIZE] = {};
        setAttribute(&s, r, "mcbIntTime", &seconds);
    }
    // What each co-add cycle really integrated: its signal read began that
    // long after its pedestal read.
    static std::vector<double> integrations() {
        std::vector<double> out;
        auto reads = sim::frameReads();
        for (std::size_t k = 1; k < reads.size(); k += 2) out.push_back(reads[k].tMs - reads[k - 1].tMs);
        return out;
    }
    static std::vector<int> pairWeights(long coAdds) {
        std::vector<int> w;
        for (long k = 0; k < coAdds; ++k) w.insert(w.end(), {-1, 1});
        return w;
    }
};

// One exposure of two co-adds of 3 s: the elapsed integration at each point,
// as the clock gives it and as the attribute store reads and holds it. It
// counts from each co-add's pedestal read, on the scale of the request.
TEST_F(Stop, ElapsedIntegrationBeforeDuringAndAfter) {
    const double full = 3000;
    struct Seen {
        std::string when;
        double ms, attr, held;
    };
    std::vector<Seen> seen;
    auto look = [&](const std::string &when) {
        double attr = sim::attrValue("actInttime");
        seen.push_back({when, sim::integrationMs(), attr, sim::entry("actInttime")->pValue.data.d});
    };
    sim::FrameModel m = model();
    m.afterRead = [&](long read) { look("after read " + std::to_string(read)); };
    m.atIntegrationMs = 1200;
    m.atIntegration = [&](long read) { look("inside the delay of read " + std::to_string(read)); };

    sim::setFrameModel(m);
    look("before any exposure");
    runExposure(exposure(3.0f, 2), m);
    look("after the exposure");

    const double set = 7500;  // what was set: served until an exposure starts
    const std::vector<std::pair<std::string, double>> want = {
        {"before any exposure", set},
        {"after read 0", kReadMs},  // the pedestal read counts
        {"inside the delay of read 1", 1200},
        {"after read 1", full},
        {"after read 2", kReadMs},  // the next co-add's pedestal read
        {"inside the delay of read 3", 1200},
        {"after read 3", full},
        {"after the exposure", full},
    };
    ASSERT_EQ(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].first);
        EXPECT_EQ(seen[i].when, want[i].first);
        if (i > 0) {
            EXPECT_DOUBLE_EQ(seen[i].ms, want[i].second);
        }
        EXPECT_DOUBLE_EQ(seen[i].attr * 1000.0, want[i].second);
        EXPECT_DOUBLE_EQ(seen[i].held * 1000.0, want[i].second);
    }
}

struct StopCase {
    const char *name;
    float intTime;
    long coAdds;
    long stopRead;       // the read whose integration delay the stop reaches
    double atMs;         // elapsed integration when the stop arrives
    std::string reply;   // of detStopExp
    ulong reg;           // integration time register afterwards (ms)
    std::vector<double> integrations;  // of each co-add (ms)
};

TEST_F(Stop, StopDuringTheIntegration) {
    const std::string soon = "detStopExp(generic): stopping, intime will expire in 2 seconds.";
    const StopCase cases[] = {
        {"3 s into 10 s", 10.0f, 1, 1, 3000, "stopExp: integration time set to 5000 ms", 5000, {5000}},
        {"a fraction of a ms is truncated", 10.0f, 1, 1, 500.4,
         "stopExp: integration time set to 2500 ms", 2500, {2500}},
        {"in the first of three co-adds: all three shortened", 10.0f, 3, 1, 1000,
         "stopExp: integration time set to 3000 ms", 3000, {3000, 3000, 3000}},
        {"in the second co-add: the first one stays", 10.0f, 2, 3, 4000,
         "stopExp: integration time set to 6000 ms", 6000, {10000, 6000}},
        {"less than 2 s left: nothing changes", 10.0f, 1, 1, 8500, soon, 10000, {10000}},
        {"exactly 2 s left: the stop never lengthens", 10.0f, 1, 1, 8000,
         "stopExp: integration time set to 10000 ms", 10000, {10000}},
        {"due in the pedestal read: lands as the delay begins", 10.0f, 1, 1, 50,
         "stopExp: integration time set to 2100 ms", 2100, {2100}},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        err.reset();
        SetUp();  // a fresh host for each case
        long stopStatus = 1;
        std::string stopReply;
        sim::FrameModel m = model();
        m.atIntegrationMs = c.atMs;
        // The command task's stop, landing at that point of the delay.
        m.atIntegration = [&](long read) {
            if (read != c.stopRead) return;
            long s = 0;
            char r[RESP_SIZE] = {};
            detStopExp(&s, r);
            stopStatus = s;
            stopReply = r;
        };
        const Exposure x = exposure(c.intTime, c.coAdds);
        long fin = runExposure(x, m);

        EXPECT_EQ(stopStatus, 0);
        EXPECT_EQ(stopReply, c.reply);
        char trace[64];
        std::snprintf(trace, sizeof trace, "\t*DBG* detStopExp: elapsedTime = %f\n", std::max(c.atMs, static_cast<double>(kReadMs)) / 1000.0);
        EXPECT_NE(lines().find(trace), std::string::npos) << lines();
        EXPECT_EQ(sim::reg(kIntTimeAddr), c.reg);
        EXPECT_EQ(integrations(), c.integrations);
        double integrated = 0;
        for (double d : c.integrations) integrated += d;
        // Each co-add's integration holds its pedestal read.
        EXPECT_DOUBLE_EQ(sim::simClockMs(),
                         kSweepMs + static_cast<double>(x.totFrames() * kReadMs) + integrated -
                             static_cast<double>(c.coAdds * kReadMs));
        ASSERT_GE(fin, 0);
        const auto image = pixels32(fin, x.pixels);
        EXPECT_EQ(image, sim::predictImage(pairWeights(c.coAdds)));
        // Each co-add counts its integration at one count per ms.
        const double counts = integrated;
        for (long col : {0L, 7L, 15L}) EXPECT_EQ(static_cast<double>(image[static_cast<std::size_t>(col)]), counts) << col;
        EXPECT_DOUBLE_EQ(sim::attrValue("actInttime") * 1000.0, c.integrations.back());
        // The controller's record of its cycles, and nothing left to wait.
        EXPECT_EQ(sim::cycleIntegrationsMs(), c.integrations);
        EXPECT_DOUBLE_EQ(sim::integrationLeftMs(c.coAdds, x.fSamples, c.intTime * 1000.0, false), 0.0);
        EXPECT_TRUE(poolIntact(12, {fin}));
    }
}

// A stop whose time is shorter than the pedestal reads of the cycle ends it
// as its pedestal reads end, never before: the clock never runs backwards.
// Four pedestal reads of 1 s; the stop after the first read sets 1 s + 2 s
// = 3 s.
TEST_F(Stop, StopShorterThanThePedestalReads) {
    constexpr long kSlowReadMs = 1000;
    sim::FrameModel m = model();
    m.readTimeMs = kSlowReadMs;
    // The command task's stop, as the second read is asked for.
    std::string stopReply;
    int readCalls = 0;
    sim::setCallHook([&](const std::string &line) {
        if (line.rfind("dheUtilGetData", 0) != 0 || ++readCalls != 2) return;
        long s = 0;
        char r[RESP_SIZE] = {};
        detStopExp(&s, r);
        stopReply = r;
    });
    Exposure x = exposure(10.0f, 1);
    x.fSamples = 4;
    x.rdOutTime = kSlowReadMs;
    const long fin = runExposure(x, m);
    sim::setCallHook(nullptr);
    EXPECT_EQ(stopReply, "stopExp: integration time set to 3000 ms");
    EXPECT_EQ(sim::cycleIntegrationsMs(), std::vector<double>{4.0 * kSlowReadMs});
    const auto reads = sim::frameReads();
    ASSERT_EQ(reads.size(), 8u);
    for (std::size_t k = 1; k < reads.size(); ++k) EXPECT_GE(reads[k].tMs, reads[k - 1].tMs) << "read " << k;
    EXPECT_DOUBLE_EQ(reads[4].tMs - reads[0].tMs, 4.0 * kSlowReadMs);
    EXPECT_TRUE(poolIntact(12, {fin}));
}

}  // namespace
