// SPDX-License-Identifier: BSD-3-Clause
// The capture loop: outcomes, what lands on each queue, delays and time-outs
// passed to the controller, time stamps and traces.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>

#include "dataPath.h"

namespace {

// The pool's indices run 0 to 19. The tests build strays from this count: kBuffers + 5 = 25 and
// kBuffers + 10 = 30 lie past the last buffer but below the bound of 64. The replies spell 25 and
// 30 out as digits, so a change here must be carried into those texts.
constexpr int kBuffers = 20;
const std::string kTag = "detCapture(QUILMAR): Failed. \\\\";
// Differs from kTag by the trailing blank alone. The exact line comparisons depend on it: a failed
// read and a bad first index are logged with the blank, the other refusals without it.
const std::string kTagBlank = "detCapture(QUILMAR): Failed. \\\\ ";
const std::string kSuccess = "detCapture(QUILMAR): Success. \\\\ got all Data. ";
const std::string kNotIdle = "startExp Failed the PAN is not Idle.";
// A refusal leaves the buffer handed in with the caller, and says so.
std::string kept(const std::string &reason, long idx) {
    // An empty reason gives the bare ending with its leading blank, which the timing test uses as
    // the suffix to look for.
    return reason + " Buffer " + std::to_string(idx) + " stays with the caller.";
}

// SetUp runs once per test, so a test that loops over cases builds a new host itself and must then
// define the data path attributes again. The status word st and the reply buffer resp persist
// across those cases, and a negative st would make the next capture return at once.
class Capture : public HostTest {
protected:
    // 4096 bytes hold exactly 1024 pixels of 4 bytes. The refusal texts for oversized frames quote
    // this size.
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
        // A model still at its default read time has just been given the slot's read-out time.
        // With a read-out time of 0 the model keeps its own value, so such a caller has to choose
        // one.
        sim::setFrameModel(m);
        // The index comes first because it selects the slot to fill. It is returned so that a test
        // can look up the slot's time stamps or account for a buffer that stays with the caller.
        long first = takeEmpty();
        fillSlot(first, x);
        detCapture(&st, resp, first);
        return first;
    }
};

// One way an exposure can end, with everything that must be seen afterwards. The texts are
// compared whole, so a changed word or blank fails the case.
struct Outcome {
    const char *name;
    // Runs on the new host just before the capture and may change the frame model, the node's
    // state or the host's services. It is null where nothing needs arranging, so it is tested
    // before the call.
    std::function<void(sim::FrameModel &)> arrange;
    long status;
    ulong state;
    // A trailing -1 is the mark that closes the stream. {-1} therefore means closed without a
    // frame, while {} means the stream was left open.
    std::vector<long> raw;  // fullRawBufQ afterwards
    bool testHoldsFirst;    // the first buffer stays with the caller
    int triggers;           // gives of expTrigGoSem
    std::string reply;
    std::string lines;
};

// Two co-adds give four frames here, so an undisturbed run queues buffers 0 to 3 and then -1. The
// other cases show where a disturbance cuts that list and whether the end mark still follows.
TEST_F(Capture, OutcomesAndWhatLandsOnEachQueue) {
    // 650 ms belongs to a read-out time of 100 ms. Both time-outs expected in the delays test fit
    // one and a half read-out times plus 500 ms: 150 + 500 = 650 and 1125 + 500 = 1625.
    const std::string timedOut = "dheUtilGetData: no data within 650 ms";
    const Outcome cases[] = {
        {"complete", nullptr, 0, PAN_EXP_COMPLETE, {0, 1, 2, 3, -1}, false, 1, kSuccess, ""},
        {"controller abort at frame 2", [](sim::FrameModel &m) { m.abortAtRead = 2; }, 99,
         PAN_ABORTING, {0, 1, -1}, false, 1,
         "detCapture(dirirAVE): Aborting Exposure. Aborting Exposure at frame 2",
         okLine("detCapture(QUILMAR): Success. \\\\", "Aborting Exposure at frame 2")},
        {"state ABORTING after the read of frame 1",
         [](sim::FrameModel &m) {
             // The state changes once frame 1 has been read but before it is queued. An abort
             // drops that frame, leaving {0, -1}, and its buffer must be back in the pool;
             // STOPPING at the same point still queues it, leaving {0, 1, -1}.
             m.afterRead = [](long r) {
                 if (r == 1) _panMemP->panState = PAN_ABORTING;
             };
         },
         99, PAN_ABORTING, {0, -1}, false, 1,
         "detCapture(dirirAVE): Aborting Exposure. Aborting Exposure at frame 1",
         okLine("detCapture(QUILMAR): Success. \\\\", "Aborting Exposure at frame 1")},
        {"abort just after the last frame was queued",
         [](sim::FrameModel &) {
             // The count is shared because the hook is a copy that outlives this function, and a
             // lambda that is not mutable could not change a plain captured int.
             auto gives = std::make_shared<int>(0);
             sim::setCallHook([gives](const std::string &l) {
                 // The count moves on only for a matching call. Each queued frame gives the
                 // semaphore once, so the fourth give belongs to the last frame, and the give for
                 // the end mark would be the fifth. The comparison with 4 lets the state change
                 // happen once.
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
             // Two reads succeed and the third, frame 2, fails. Buffers 0 and 1 are already on the
             // stream, the end mark follows them, and the injected status -5 reaches the caller
             // unchanged.
             sim::injectFault({.service = "dheUtilGetData", .status = -5, .after = 2});
         },
         -5, PAN_IDLE, {0, 1, -1}, false, 1, "simulated failure",
         errorLine(kTagBlank, "simulated failure")},
        {"state STOPPING after frame 1 ends as complete",
         [](sim::FrameModel &m) {
             // Stopping is a normal end: frame 1 is kept, the remaining two frames are not read,
             // and the status stays 0 with the success reply.
             m.afterRead = [](long r) {
                 if (r == 1) _panMemP->panState = PAN_STOPPING;
             };
         },
         0, PAN_EXP_COMPLETE, {0, 1, -1}, false, 1, kSuccess, ""},
        // A call that finds the node busy is refused: the state stays, the
        // buffer handed in stays with the caller on no queue; the stream is
        // closed only where no exposure of its own may still run.
        {"not IDLE: EXP_ACTIVE", [](sim::FrameModel &) { _panMemP->panState = PAN_EXP_ACTIVE; },
         -1023, PAN_EXP_ACTIVE, {}, true, 0, kept(kNotIdle, 0), errorLine(kTag, kept(kNotIdle, 0))},
        {"not IDLE: EXP_COMPLETE",
         [](sim::FrameModel &) { _panMemP->panState = PAN_EXP_COMPLETE; }, -1023,
         PAN_EXP_COMPLETE, {-1}, true, 0, kept(kNotIdle, 0), errorLine(kTag, kept(kNotIdle, 0))},
        {"not IDLE: ABORTING", [](sim::FrameModel &) { _panMemP->panState = PAN_ABORTING; },
         -1023, PAN_ABORTING, {}, true, 0, kept(kNotIdle, 0), errorLine(kTag, kept(kNotIdle, 0))},
        {"not IDLE: STOPPING", [](sim::FrameModel &) { _panMemP->panState = PAN_STOPPING; },
         -1023, PAN_STOPPING, {}, true, 0, kept(kNotIdle, 0), errorLine(kTag, kept(kNotIdle, 0))},
        {"not IDLE: ERROR", [](sim::FrameModel &) { _panMemP->panState = PAN_ERROR; }, -1023,
         PAN_ERROR, {-1}, true, 0, kept(kNotIdle, 0), errorLine(kTag, kept(kNotIdle, 0))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without a new host a case would start with the state, queues and semaphore counts of the
        // one before, and its expected indices starting at 0 would not hold.
        sim::createHost(options());
        defineDataPathAttrs();
        clearLines();
        st = 0;
        sim::FrameModel m;
        // This must follow createHost, because several arrangements write the state into the node
        // record that the new host provides.
        if (c.arrange) c.arrange(m);
        long first = capture(Exposure{.coAdds = 2}, m);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(_panMemP->panState, c.state);
        EXPECT_EQ(rawQ(), c.raw);
        EXPECT_EQ(finQ(), std::vector<long>{});
        // Every index has to be in one place: the pool, the raw stream or the caller's hand. A
        // buffer lost or queued twice on an error path shows up here.
        EXPECT_TRUE(poolIntact(kBuffers, c.testHoldsFirst ? std::vector<long>{first}
                                                           : std::vector<long>{}));
        // Count and queue length must agree with the end mark included: a complete run has four
        // frames and the mark, so 5. A difference would leave a reader waiting for an entry that
        // exists, or waking for one that does not.
        EXPECT_EQ(sim::semCount(fullRawBufSem), static_cast<int>(c.raw.size()));
        EXPECT_EQ(sim::semCount(emptyBufferSem), static_cast<int>(emptyQ().size()));
        EXPECT_EQ(sim::semCount(expTrigGoSem), c.triggers);
        EXPECT_EQ(std::string(resp), c.reply);
        EXPECT_EQ(lines(), c.lines);
    }
}

// With no frames the loop has nothing to put the first buffer into, so capture itself must return
// it, here to the tail of the empty queue. The stream is still closed and the exposure counts as
// complete, but the trigger is not given.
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

// Index 25 gets different words from -1 and 64: it passes the bound of 64 but lies past the last
// of 20 buffers. Unlike the timing and frame size refusals, these leave the raw stream open and
// say nothing of a buffer staying with the caller.
TEST_F(Capture, BadFirstIndex) {
    struct {
        long idx;
        std::string reply;
    } cases[] = {{-1, "Bad first buffer index."},
                 {64, "Bad first buffer index."},
                 {kBuffers + 5, "First buffer 25 names no host buffer."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.idx);
        clearLines();
        st = 0;
        detCapture(&st, resp, c.idx);
        EXPECT_EQ(st, -1202);
        EXPECT_EQ(std::string(resp), c.reply);
        EXPECT_EQ(lines(), errorLine(kTagBlank, c.reply));
        EXPECT_EQ(_panMemP->panState, PAN_IDLE);
        EXPECT_TRUE(rawQ().empty());
        EXPECT_TRUE(poolIntact(kBuffers));
    }
    // A negative status on entry makes the call return before it looks at the index, so status and
    // reply stay as they were, even though index 0 would be acceptable.
    st = -7;
    setResp("kept");
    detCapture(&st, resp, 0);
    EXPECT_EQ(st, -7);
    EXPECT_STREQ(resp, "kept");
}

// An index on the empty queue that names no buffer is not read into: it
// goes back, and the capture ends as after a failed read.
TEST_F(Capture, TakenIndexThatNamesNoBuffer) {
    long first = takeEmpty();
    // The snapshot serves twice: to rebuild the queue behind the stray index, and to prove at the
    // end that no other buffer was taken.
    std::vector<long> rest = emptyQ();
    long s = 0, idx = 0;
    char r[RESP_SIZE] = {};
    // The queue adds at its tail, so it is emptied first to let the stray index stand at the
    // front, where the capture takes it next.
    for (std::size_t k = 0; k < rest.size(); ++k) queUtilQueueRemove(&s, r, &_panMemP->emptyBufferQ, &idx);
    const long stray = kBuffers + 10;
    queUtilQueueAdd(&s, r, &_panMemP->emptyBufferQ, stray);
    for (long i : rest) queUtilQueueAdd(&s, r, &_panMemP->emptyBufferQ, i);
    ASSERT_EQ(s, 0);
    // The queue was edited directly, so the count is set to match it: the remaining indices plus
    // the stray one.
    sim::setSemCount(emptyBufferSem, static_cast<long>(rest.size()) + 1);
    const Exposure x{.coAdds = 2};
    sim::FrameModel m;
    m.readTimeMs = x.rdOutTime;
    sim::setFrameModel(m);
    fillSlot(first, x);
    clearLines();
    // Called directly, since the fixture's capture() would take the stray index as its first
    // buffer.
    detCapture(&st, resp, first);
    const std::string reply = "new buffer 30 names no host buffer: given back.";
    EXPECT_EQ(st, -1);
    EXPECT_EQ(std::string(resp), reply);
    EXPECT_EQ(lines(), errorLine(kTag, reply));
    EXPECT_EQ(_panMemP->panState, PAN_IDLE);
    // Frame 0 went into the first buffer and was queued before the stray index was taken, so one
    // read and one frame precede the end mark.
    EXPECT_EQ(rawQ(), (std::vector<long>{first, -1}));
    EXPECT_EQ(sim::frameReads().size(), 1u);
    std::vector<long> empty = emptyQ();
    // The stray index comes back at the tail. Once it is removed, the queue must equal the
    // snapshot in order as well as content.
    EXPECT_EQ(empty.back(), stray);
    empty.pop_back();
    EXPECT_EQ(empty, rest);
    EXPECT_EQ(sim::semCount(emptyBufferSem), static_cast<int>(rest.size()) + 1);
}

// A second call while an exposure runs is refused and leaves the running
// one alone: it captures all its frames, and its stream has one end. The
// index the second call was given goes on no queue, whether it is a buffer
// the caller took from the pool (the caller keeps it) or one the running
// exposure holds: its own first buffer, already on the raw stream.
TEST_F(Capture, SecondCallDuringAnExposure) {
    for (bool ownIndex : {false, true}) {
        SCOPED_TRACE(ownIndex ? "the running exposure's first index" : "a buffer of the pool");
        sim::createHost(options());
        defineDataPathAttrs();
        clearLines();
        st = 0;
        const Exposure x{.coAdds = 5};
        long second = -1, secondStatus = 0, first = -1;
        std::string secondReply;
        sim::FrameModel m;
        // The hook runs inside the running detCapture, which makes the second call a nested one.
        // It captures by reference, so it sees the value that first receives further down, and
        // those locals outlive the capture.
        m.afterRead = [&](long read) {
            // Acting on one read only keeps it to a single second call, made with frames both
            // behind and ahead of it.
            if (read != 2) return;
            if (ownIndex) {
                second = first;
            } else {
                second = takeEmpty();
                fillSlot(second, x);
            }
            // The second call has its own reply buffer and status, so its refusal cannot disturb
            // those of the running exposure.
            char r[RESP_SIZE] = {};
            detCapture(&secondStatus, r, second);
            secondReply = r;
            EXPECT_EQ(_panMemP->panState, PAN_EXP_ACTIVE);
        };
        m.readTimeMs = x.rdOutTime;
        sim::setFrameModel(m);
        first = takeEmpty();
        fillSlot(first, x);
        detCapture(&st, resp, first);
        EXPECT_EQ(secondStatus, -1023);
        EXPECT_EQ(secondReply, kept(kNotIdle, second));
        EXPECT_EQ(st, 0);
        EXPECT_EQ(_panMemP->panState, PAN_EXP_COMPLETE);
        std::vector<long> raw = rawQ();
        // Five co-adds of two frames make ten entries, and the end mark is the eleventh. The
        // assertion stops the test before front() and back() could be used on an empty list.
        ASSERT_EQ(raw.size(), 11u);
        EXPECT_EQ(raw.front(), first);
        EXPECT_EQ(std::count(raw.begin(), raw.end(), BADBUFINDEX), 1);
        EXPECT_EQ(raw.back(), BADBUFINDEX);
        // The running exposure queued its own first index once, with its first frame. A count of 2
        // would mean that the refused call had queued it again.
        EXPECT_EQ(std::count(raw.begin(), raw.end(), second), ownIndex ? 1 : 0);
        // Every index in one place: the pool's, the raw stream's or, for a
        // pool buffer, the caller's hand.
        EXPECT_TRUE(poolIntact(kBuffers, ownIndex ? std::vector<long>{} : std::vector<long>{second}));
        EXPECT_EQ(lines(), errorLine(kTag, kept(kNotIdle, second)));
    }
}

// Slots whose timing leaves the range of a long, or whose integration time
// is no number, are refused before the exposure starts with the bad-buffer
// status: nothing is read, the buffer stays with the caller and the stream
// is closed.
TEST_F(Capture, TimingOutOfRangeIsRefused) {
    // Each case drives one calculation out of range. 2147484 s is 2147484000 ms, above 2147483647;
    // 3000000 reads of 1000 ms make 3000000000 ms; 2e6 s less a pedestal time of -1000000000 ms
    // also comes to 3000000000. With sweeps at the lowest long, sweeps - 1 already overflows. With
    // 2 sweeps the product (2 - 1) * LONG_MIN still fits, but its negation does not.
    struct {
        const char *name;
        std::function<void(expParams_t &)> arrange;
    } cases[] = {
        {"integration time 1e30", [](expParams_t &p) { p.intTimeSec = 1e30f; }},
        {"integration time NaN", [](expParams_t &p) { p.intTimeSec = std::nanf(""); }},
        {"integration time of 2^31 ms", [](expParams_t &p) { p.intTimeSec = 2147484.0f; }},
        {"pedestal reads", [](expParams_t &p) { p.fSamples = 3000000; p.rdOutTime = 1000; }},
        {"sweeps at the lowest long", [](expParams_t &p) { p.extVars[0] = LONG_MIN; }},
        {"sweep delay", [](expParams_t &p) { p.extVars[0] = 100000; p.extVars[1] = 100000; }},
        {"sweep delay of the lowest long",
         [](expParams_t &p) { p.extVars[0] = 0; p.extVars[1] = LONG_MIN; }},
        {"first delay the lowest long, whose negation overflows",
         [](expParams_t &p) { p.extVars[0] = 2; p.extVars[1] = LONG_MIN; }},
        {"integration beyond the pedestal reads' negative time",
         [](expParams_t &p) { p.intTimeSec = 2e6f; p.fSamples = -1; p.rdOutTime = 1000000000; }},
        {"frames per cycle",
         [](expParams_t &p) { p.fSamples = 70000; p.frmsPerRdOut = 70000; p.rdOutTime = 1; }},
        {"time-out", [](expParams_t &p) { p.rdOutTime = LONG_MAX; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::createHost(options());
        defineDataPathAttrs();
        clearLines();
        long first = takeEmpty();
        fillSlot(first, Exposure{.frmsPerRdOut = 1, .intTime = 1.0f});
        // The slot is filled with usable values first and then spoiled in one respect, so the
        // refusal can be put down to that case alone.
        c.arrange(_panMemP->expParams[first]);
        st = 0;
        detCapture(&st, resp, first);
        EXPECT_EQ(st, -1202);
        const std::string reply = resp;
        // The beginning and the end of the reply are fixed, while the middle, which differs from
        // case to case, is left unchecked.
        EXPECT_EQ(reply.rfind("exposure timing out of range: ", 0), 0u) << reply;
        const std::string suffix = kept("", first);
        // The length is tested first because the subtraction is unsigned and would wrap for a
        // reply shorter than the suffix.
        EXPECT_TRUE(reply.size() > suffix.size() &&
                    reply.compare(reply.size() - suffix.size(), suffix.size(), suffix) == 0)
            << reply;
        EXPECT_EQ(lines(), errorLine(kTag, resp));
        EXPECT_EQ(_panMemP->panState, PAN_IDLE);
        EXPECT_EQ(rawQ(), std::vector<long>{-1});
        EXPECT_TRUE(poolIntact(kBuffers, {first}));
        EXPECT_TRUE(sim::frameReads().empty());
        EXPECT_EQ(sim::semCount(expTrigGoSem), 0);
    }
}

// A frame that the host's buffers cannot hold, as read or widened in place,
// is refused before the exposure begins: nothing read into the buffer, which
// stays with the caller.
TEST_F(Capture, FrameLargerThanTheBuffersIsRefused) {
    // The expected replies count equal sizes as they are and unequal ones as at least 4 bytes a
    // pixel. 1025 * 4 = 4100 and 2049 * 2 = 4098 just miss 4096. 1365 pixels would fit at 3 bytes
    // (4095) but need 5460 at 4, even where neither size is 4.
    const struct {
        long pixels, raw, fin;
        const char *reply;
    } cases[] = {
        {1025, 2, 4, "frame of 1025 pixels of 4 bytes does not fit the buffers of 4096 bytes."},
        {1024, 8, 4, "frame of 1024 pixels of 8 bytes does not fit the buffers of 4096 bytes."},
        {2049, 2, 2, "frame of 2049 pixels of 2 bytes does not fit the buffers of 4096 bytes."},
        // Buffers of 3 bytes a pixel: the 16-bit frame fits, its widening
        // or 32-bit move does not.
        {1365, 2, 4, "frame of 1365 pixels of 4 bytes does not fit the buffers of 4096 bytes."},
        {1365, 2, 1, "frame of 1365 pixels of 4 bytes does not fit the buffers of 4096 bytes."},
        {1365, 1, 2, "frame of 1365 pixels of 4 bytes does not fit the buffers of 4096 bytes."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        sim::createHost(options());
        defineDataPathAttrs();
        clearLines();
        long first = takeEmpty();
        fillSlot(first, Exposure{.pixels = c.pixels, .rawSize = c.raw, .finSize = c.fin});
        st = 0;
        detCapture(&st, resp, first);
        const std::string reply = kept(c.reply, first);
        EXPECT_EQ(st, -1202);
        EXPECT_EQ(std::string(resp), reply);
        EXPECT_EQ(lines(), errorLine(kTag, reply));
        EXPECT_EQ(_panMemP->panState, PAN_IDLE);
        EXPECT_TRUE(sim::frameReads().empty());
        // The end mark is queued even though no frame was read, so a reader of the stream does not
        // wait for this exposure.
        EXPECT_EQ(rawQ(), std::vector<long>{-1});
        EXPECT_TRUE(poolIntact(kBuffers, {first}));
    }
}

// A slot of no Fowler samples has cycles of no frames: there is no
// integration frame to wait for, and every frame is read.
TEST_F(Capture, NoFowlerSamplesReadsEveryFrame) {
    long first = takeEmpty();
    fillSlot(first, Exposure{.fSamples = 0});
    // Set after fillSlot so that this value stands. Three frames must give three reads and, with
    // the end mark, four entries on the raw stream.
    _panMemP->expParams[first].totFrames = 3;
    sim::FrameModel m;
    m.readTimeMs = 100;
    sim::setFrameModel(m);
    detCapture(&st, resp, first);
    EXPECT_EQ(st, 0) << resp;
    EXPECT_EQ(sim::frameReads().size(), 3u);
    EXPECT_EQ(rawQ().size(), 4u);
    EXPECT_EQ(rawQ().back(), BADBUFINDEX);
    // An integration wait would be a positive delay; a sweep delay before the first read may be
    // negative, so zero is not demanded.
    for (const auto &r : sim::frameReads()) EXPECT_LE(r.delay, 0) << "no integration delay";
}

// An exposure and the arguments that the controller must receive for it. The list holds one delay
// for each read, so its length also fixes the number of frames.
struct Timing {
    const char *name;
    Exposure x;
    std::vector<long> delays;  // per read
    long timeout;
};

TEST_F(Capture, DelaysAndTimeOutPassedToTheController) {
    // The first delay is -(sweeps - 1) * sweepTime: 3 sweeps of 40 give -80, and 0 sweeps give
    // +40. The first read after each integration waits for the whole seconds in ms, less fSamples
    // read-outs, less 250: 3000 - 4 * 100 - 250 = 2350, and 2.5 s counts as 2000 - 750 - 250 =
    // 1000. With 0.9 s the result is negative and becomes 0. A second co-add starts without a
    // sweep delay.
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
        // The fixture copies only a read-out time other than 0 into the model, so the 750 ms that
        // 0 stands for is supplied here.
        m.readTimeMs = c.x.rdOutTime != 0 ? c.x.rdOutTime : 750;
        st = 0;
        long first = capture(c.x, m);
        ASSERT_EQ(st, 0);
        auto reads = sim::frameReads();
        // Checked with an assertion because the loop below indexes the expected delays by read
        // number.
        ASSERT_EQ(reads.size(), c.delays.size());
        double simulated = 0;
        for (std::size_t k = 0; k < reads.size(); ++k) {
            EXPECT_EQ(reads[k].delay, c.delays[k]) << "read " << k;
            EXPECT_EQ(reads[k].timeout, c.timeout) << "read " << k;
            EXPECT_EQ(reads[k].pixels, c.x.pixels);
            EXPECT_EQ(reads[k].pxlSize, c.x.rawSize);
            // Frame k must sit at position k of the raw stream, so the frames are queued in the
            // order they were read.
            EXPECT_EQ(reads[k].buffer, rawQ()[k]);
            // A negative delay takes time too, hence the absolute value. The first case adds up to
            // 80 + 2 * 2350 + 16 * 100 = 6380 ms, so its stamps must lie at least 6.38 s and less
            // than 7.38 s apart.
            simulated += std::labs(reads[k].delay) + m.readTimeMs;
        }
        const expParams_t &p = _panMemP->expParams[first];
        // The attributes and the exposure's slot must carry the same stamps, compared exactly and
        // not within a tolerance.
        EXPECT_EQ(sim::attrValue("expStrtTime"), p.expStart);
        EXPECT_EQ(sim::attrValue("expEndTime"), p.expEnd);
        // The host clock runs on with the simulated controller time.
        EXPECT_GE(p.expEnd - p.expStart, simulated / 1000.0);
        EXPECT_LT(p.expEnd - p.expStart, simulated / 1000.0 + 1.0);
    }
}

// The whole output is compared, so an added, dropped or reordered trace at this level fails the
// test. The buffer address is traced once although four frames are read, and frames 1 and 3 are
// the ones that follow the integration in two cycles of two frames.
TEST_F(Capture, TracesByDebugLevel) {
    dlibDebug = 75;
    long first = capture(Exposure{.coAdds = 2});
    ASSERT_EQ(st, 0);
    char addr[64];
    // The address differs from run to run, so the expected text is built from the first buffer's
    // actual pointer.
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
