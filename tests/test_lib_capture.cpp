// The capture loop: outcomes, what lands on each queue, delays and time-outs
// passed to the controller, time stamps and traces.
#include <cstdio>
#include <functional>

#include "dataPath.h"

namespace {

constexpr int kBuffers = 20;
const std::string kTag = "detCapture(QUILMAR): Failed. \\\\";
const std::string kTagBlank = "detCapture(QUILMAR): Failed. \\\\ ";
const std::string kSuccess = "detCapture(QUILMAR): Success. \\\\ got all Data. ";

class Capture : public HostTest {
protected:
    sim::HostOptions options() override { return {.buffers = kBuffers, .bufferBytes = 4096}; }
    void SetUp() override {
        HostTest::SetUp();
        defineDataPathAttrs();
    }
    // The host's capture task: takes the first buffer, fills its slot and
    // captures.
    long capture(const Exposure &x, sim::FrameModel m = {}) {
        // The controller reads a frame in the exposure's read-out time.
        if (m.readTimeMs == sim::FrameModel().readTimeMs && x.rdOutTime != 0)
            m.readTimeMs = x.rdOutTime;
        sim::setFrameModel(m);
        long first = takeEmpty();
        fillSlot(first, x);
        detCapture(&st, resp, first);
        return first;
    }
};

struct Outcome {
    const char *name;
    std::function<void(sim::FrameModel &)> arrange;
    long status;
    ulong state;
    std::vector<long> raw;  // fullRawBufQ afterwards
    bool testHoldsFirst;    // the first buffer stays with the caller
    int triggers;           // gives of expTrigGoSem
    std::string reply;
    std::string lines;
};

TEST_F(Capture, OutcomesAndWhatLandsOnEachQueue) {
    const std::string timedOut = "dheUtilGetData: no data within 650 ms";
    const Outcome cases[] = {
        {"complete", nullptr, 0, PAN_EXP_COMPLETE, {0, 1, 2, 3, -1}, false, 1, kSuccess, ""},
        {"controller abort at frame 2", [](sim::FrameModel &m) { m.abortAtRead = 2; }, 99,
         PAN_ABORTING, {0, 1, -1}, false, 1,
         "detCapture(dirirAVE): Aborting Exposure. Aborting Exposure at frame 2",
         okLine("detCapture(QUILMAR): Success. \\\\", "Aborting Exposure at frame 2")},
        {"state ABORTING after the read of frame 1",
         [](sim::FrameModel &m) {
             m.afterRead = [](long r) {
                 if (r == 1) _panMemP->panState = PAN_ABORTING;
             };
         },
         99, PAN_ABORTING, {0, -1}, false, 1,
         "detCapture(dirirAVE): Aborting Exposure. Aborting Exposure at frame 1",
         okLine("detCapture(QUILMAR): Success. \\\\", "Aborting Exposure at frame 1")},
        {"abort just after the last frame was queued",
         [](sim::FrameModel &) {
             auto gives = std::make_shared<int>(0);
             sim::setCallHook([gives](const std::string &l) {
                 if (l == "semUtilGive fullRawBufSem" && ++*gives == 4)
                     _panMemP->panState = PAN_ABORTING;
             });
         },
         99, PAN_ABORTING, {0, 1, 2, 3, -1}, false, 1, "detCapture(dirirAVE): Aborting Exposure. ",
         ""},
        {"time-out on the first read", [](sim::FrameModel &m) { m.stallRead = 0; }, -1307,
         PAN_IDLE, {-1}, false, 1, "data capture timed out. - " + timedOut,
         errorLine(kTagBlank, timedOut) + errorLine(kTag, "data capture timed out. - " + timedOut)},
        {"failed read of frame 2",
         [](sim::FrameModel &) {
             sim::injectFault({.service = "dheUtilGetData", .status = -5, .after = 2});
         },
         -5, PAN_IDLE, {0, 1, -1}, false, 1, "simulated failure",
         errorLine(kTagBlank, "simulated failure")},
        {"state STOPPING after frame 1 ends as complete",
         [](sim::FrameModel &m) {
             m.afterRead = [](long r) {
                 if (r == 1) _panMemP->panState = PAN_STOPPING;
             };
         },
         0, PAN_EXP_COMPLETE, {0, 1, -1}, false, 1, kSuccess, ""},
        {"not IDLE: EXP_ACTIVE", [](sim::FrameModel &) { _panMemP->panState = PAN_EXP_ACTIVE; },
         -1023, PAN_IDLE, {}, true, 0, "giving TriggerSem. - ",
         errorLine(kTag, "giving TriggerSem. - ")},
        {"not IDLE: EXP_COMPLETE",
         [](sim::FrameModel &) { _panMemP->panState = PAN_EXP_COMPLETE; }, -1023,
         PAN_EXP_COMPLETE, {}, true, 0, "Post-loop housekeeping. - ",
         errorLine(kTag, "startExp Failed the PAN is not Idle.") +
             errorLine(kTag, "Post-loop housekeeping. - ")},
        {"not IDLE: ABORTING", [](sim::FrameModel &) { _panMemP->panState = PAN_ABORTING; },
         -1023, PAN_ABORTING, {}, true, 0, "Post-loop housekeeping. - ",
         errorLine(kTag, "Post-loop housekeeping. - ")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::createHost(options());
        defineDataPathAttrs();
        clearLines();
        st = 0;
        sim::FrameModel m;
        if (c.arrange) c.arrange(m);
        long first = capture(Exposure{.coAdds = 2}, m);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(_panMemP->panState, c.state);
        EXPECT_EQ(rawQ(), c.raw);
        EXPECT_EQ(finQ(), std::vector<long>{});
        EXPECT_TRUE(poolIntact(kBuffers, c.testHoldsFirst ? std::vector<long>{first}
                                                           : std::vector<long>{}));
        EXPECT_EQ(sim::semCount(fullRawBufSem), static_cast<int>(c.raw.size()));
        EXPECT_EQ(sim::semCount(emptyBufferSem), static_cast<int>(emptyQ().size()));
        EXPECT_EQ(sim::semCount(expTrigGoSem), c.triggers);
        EXPECT_EQ(std::string(resp), c.reply);
        EXPECT_EQ(lines(), c.lines);
    }
}

TEST_F(Capture, ExposureOfNoFramesGivesItsFirstBufferBack) {
    long first = capture(Exposure{.coAdds = 0});
    EXPECT_EQ(st, 0);
    EXPECT_EQ(_panMemP->panState, PAN_EXP_COMPLETE);
    EXPECT_EQ(rawQ(), std::vector<long>{-1});
    EXPECT_EQ(emptyQ().back(), first);
    EXPECT_TRUE(poolIntact(kBuffers));
    EXPECT_EQ(sim::semCount(expTrigGoSem), 0);
    EXPECT_TRUE(sim::frameReads().empty());
    EXPECT_STREQ(resp, kSuccess.c_str());
}

TEST_F(Capture, BadFirstIndex) {
    for (long idx : {-1L, 64L}) {
        clearLines();
        st = 0;
        detCapture(&st, resp, idx);
        EXPECT_EQ(st, -1202);
        EXPECT_STREQ(resp, "Bad first buffer index.");
        EXPECT_EQ(lines(), errorLine(kTagBlank, "Bad first buffer index."));
        EXPECT_EQ(_panMemP->panState, PAN_IDLE);
        EXPECT_TRUE(rawQ().empty());
    }
    st = -7;
    setResp("kept");
    detCapture(&st, resp, 0);
    EXPECT_EQ(st, -7);
    EXPECT_STREQ(resp, "kept");
}

struct Timing {
    const char *name;
    Exposure x;
    std::vector<long> delays;  // per read
    long timeout;
};

TEST_F(Capture, DelaysAndTimeOutPassedToTheController) {
    const Timing cases[] = {
        {"Fowler 4, two read-outs, two co-adds",
         {.fSamples = 4, .coAdds = 2, .intTime = 3.0f, .rdOutTime = 100, .sweeps = 3,
          .sweepTime = 40},
         {-80, 0, 0, 0, 2350, 0, 0, 0, 0, 0, 0, 0, 2350, 0, 0, 0},
         650},
        {"read-out time 0 means 750 ms; whole seconds only; one sweep",
         {.coAdds = 2, .intTime = 2.5f, .rdOutTime = 0, .sweeps = 1, .sweepTime = 40},
         {0, 1000, 0, 1000},
         1625},
        {"integration shorter than the pedestal reads; no sweep",
         {.fSamples = 2, .intTime = 0.9f, .rdOutTime = 100, .sweeps = 0, .sweepTime = 40},
         {40, 0, 0, 0},
         650},
        {"single frame", {.frmsPerRdOut = 1, .rdOutTime = 100, .sweeps = 5, .sweepTime = 10},
         {-40}, 650},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::createHost(options());
        defineDataPathAttrs();
        sim::FrameModel m;
        m.readTimeMs = c.x.rdOutTime != 0 ? c.x.rdOutTime : 750;
        st = 0;
        long first = capture(c.x, m);
        ASSERT_EQ(st, 0);
        auto reads = sim::frameReads();
        ASSERT_EQ(reads.size(), c.delays.size());
        double simulated = 0;
        for (std::size_t k = 0; k < reads.size(); ++k) {
            EXPECT_EQ(reads[k].delay, c.delays[k]) << "read " << k;
            EXPECT_EQ(reads[k].timeout, c.timeout) << "read " << k;
            EXPECT_EQ(reads[k].pixels, c.x.pixels);
            EXPECT_EQ(reads[k].pxlSize, c.x.rawSize);
            EXPECT_EQ(reads[k].buffer, rawQ()[k]);
            simulated += std::labs(reads[k].delay) + m.readTimeMs;
        }
        const expParams_t &p = _panMemP->expParams[first];
        EXPECT_EQ(sim::attrValue("expStrtTime"), p.expStart);
        EXPECT_EQ(sim::attrValue("expEndTime"), p.expEnd);
        // The host clock runs on with the simulated controller time.
        EXPECT_GE(p.expEnd - p.expStart, simulated / 1000.0);
        EXPECT_LT(p.expEnd - p.expStart, simulated / 1000.0 + 1.0);
    }
}

TEST_F(Capture, TracesByDebugLevel) {
    dlibDebug = 75;
    long first = capture(Exposure{.coAdds = 2});
    ASSERT_EQ(st, 0);
    char addr[64];
    std::snprintf(addr, sizeof addr, "%p", static_cast<void *>(memBuffers[first]));
    EXPECT_EQ(lines(), std::string("\t*DBG* detCapture(QUILMAR) rdTime = 100\n"
                                   "\t*DBG* detCapture(QUILMAR) trdTime = 100\n"
                                   "\t*DBG* detCapture(QUILMAR) delay = 2650\n"
                                   "\t*DBG* detCapture(QUILMAR) timeout = 650\n"
                                   "\t*DBG* detCapture(QUILMAR) got rawBuf addr ") +
                           addr +
                           "\n"
                           "\t*DBG* detCapture(QUILMAR) after integration frames = 1\n"
                           "\t*DBG* detCapture(QUILMAR) after integration frames = 3\n"
                           "\t*DBG* detCapture(QUILMAR): in Success panState=1\n");
}

}  // namespace
