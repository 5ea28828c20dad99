// SPDX-License-Identifier: BSD-3-Clause
// The processing loop: STARE combinations checked pixel by pixel against the
// frames the controller delivered, co-add reports, SEP processing, aborts,
// refused modes and failures, with the buffer pool intact after each.
#include <functional>
#include <memory>

#include "bufferRecord.h"
#include "dataPath.h"

namespace {

// run captures a whole exposure before any frame is processed, so the pool must hold all of it at
// once. The largest case, Fowler 4 with three co-adds, takes 2 * 4 * 3 = 24 buffers. The number
// must also stay low enough for kBuffers + 3 and kBuffers + 4 to be indices below 64 that name no
// buffer.
constexpr int kBuffers = 30;
const std::string kTag = "detProcess(QUILMAR): Failed. \\\\";
// The start of a successful reply. The two blanks after the colon and the one at the end count,
// because the text of the last co-add report follows directly.
const std::string kDone = "detProcess(QUILMAR):  Image processed ";

std::string dbg(const std::string &m) { return "\t*DBG* " + m; }

// Fixture for processing without a second task: run fills the raw stream by a complete capture and
// then calls detProcess on it, so the tests see a fixed order of frames.
class Process : public HostTest {
protected:
    // Also passed to sim::createHost by the tests that build a new host for each case, so those
    // hosts have the same pool. Buffers of 4096 bytes hold 1024 pixels of 4 bytes, which the
    // refused sizes rely on.
    sim::HostOptions options() override { return {.buffers = kBuffers, .bufferBytes = 4096}; }
    void SetUp() override {
        HostTest::SetUp();
        defineDataPathAttrs();
    }
    // Captures the whole exposure, then processes it as the host's
    // processing task does; returns the first index.
    long run(const Exposure &x, const std::function<void(expParams_t &)> &tweak = nullptr,
             const std::function<void()> &beforeProcess = nullptr) {
        sim::FrameModel m;
        m.readTimeMs = x.rdOutTime;
        sim::setFrameModel(m);
        st = 0;
        long first = takeEmpty();
        fillSlot(first, x);
        detCapture(&st, resp, first);
        EXPECT_EQ(st, 0) << resp;
        // The first index is taken off the raw stream here because detProcess receives it as an
        // argument. The stream then starts with the second frame.
        EXPECT_EQ(takeRaw(), first);
        if (tweak) tweak(_panMemP->expParams[first]);
        // Must be set before beforeProcess runs: a hook may need the first index while run has not
        // yet returned it.
        first_ = first;
        if (beforeProcess) beforeProcess();
        // Drops what the capture printed, so that lines() afterwards holds the output of
        // processing alone.
        clearLines();
        st = 0;
        detProcess(&st, resp, first);
        return first;
    }
    // Puts idx on the raw stream right after its next frame (the second of
    // the exposure, the first being the host's).
    static void strayAfterNextFrame(long idx) {
        std::vector<long> raw = rawQ();
        long s = 0, i = 0;
        char r[RESP_SIZE] = {};
        for (std::size_t k = 0; k < raw.size(); ++k) queUtilQueueRemove(&s, r, &_panMemP->fullRawBufQ, &i);
        raw.insert(raw.begin() + 1, idx);
        for (long k : raw) queUtilQueueAdd(&s, r, &_panMemP->fullRawBufQ, k);
        // The queue was refilled directly, so the semaphore count is set to match its new length.
        // With the old count one entry would have no semaphore count to announce it.
        sim::setSemCount(fullRawBufSem, static_cast<long>(raw.size()));
    }
    long first_ = -1;  // the exposure's first buffer, once run has taken it
    // The full report line as it is sent out, with time stamp and line end. The reply in resp
    // keeps the same sentence without the stamp.
    static std::string report(int n) {
        return "detProcess(QUILMAR): Coadd " + std::to_string(n) + " is Done. @ " + kStamp + "\n";
    }
};

struct StareCase {
    const char *name;
    Exposure x;
    // The factor of each frame in the final image, in order of delivery: -1 for a frame
    // subtracted, 1 for a frame added. sim::predictImage computes the expected pixels from these.
    std::vector<int> weights;  // per delivered frame
    // The last co-add is not reported, so three co-adds give 1 and 2, and a single co-add gives an
    // empty list.
    std::vector<int> reports;  // co-adds reported
    std::function<void(expParams_t &)> tweak;
};

// Weights for Fowler sampling: in each co-add the first f reads are subtracted and the next f
// added. fowler(2, 2) gives -1, -1, 1, 1, -1, -1, 1, 1.
std::vector<int> fowler(int f, int coadds) {
    std::vector<int> w;
    for (int c = 0; c < coadds; ++c) {
        w.insert(w.end(), static_cast<std::size_t>(f), -1);
        w.insert(w.end(), static_cast<std::size_t>(f), 1);
    }
    return w;
}

TEST_F(Process, StareCombinesTheDeliveredFrames) {
    const StareCase cases[] = {
        {"Fowler 2, two co-adds: s1+s2+s3+s4-p1-p2-p3-p4",
         {.fSamples = 2, .coAdds = 2}, fowler(2, 2), {1}},
        {"Fowler 4, three co-adds", {.fSamples = 4, .coAdds = 3}, fowler(4, 3), {1, 2}},
        {"pairs, three co-adds: (r1-r0)+(r3-r2)+(r5-r4)",
         {.coAdds = 3}, {-1, 1, -1, 1, -1, 1}, {1, 2}},
        {"one pair: second read minus first", {.coAdds = 1}, {-1, 1}, {}},
        {"one frame", {.frmsPerRdOut = 1}, {1}, {}},
        {"frames per read-out 0 in the slot: no co-add ends, frames add",
         {.frmsPerRdOut = 3}, {-1, 1, 1}, {},
         [](expParams_t &p) {
             p.frmsPerRdOut = 0;
             p.coAdds = 2;
         }},
    };
    for (long rawSize : {2L, 4L}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", raw size " << rawSize);
            sim::createHost(options());
            defineDataPathAttrs();
            Exposure x = c.x;
            x.rawSize = rawSize;
            long first = run(x, c.tweak);
            EXPECT_EQ(st, 0);
            ASSERT_EQ(sim::frameReads().size(), c.weights.size());
            EXPECT_EQ(pixels32(first, x.pixels), sim::predictImage(c.weights));
            // The host's record of the combination follows the same rule.
            expParams_t slot{};
            slot.fSamples = x.fSamples;
            slot.frmsPerRdOut = x.frmsPerRdOut;
            slot.coAdds = x.coAdds;
            if (c.tweak) c.tweak(slot);
            EXPECT_EQ(tasks::combination(slot.fSamples, slot.frmsPerRdOut, slot.coAdds,
                                         static_cast<long>(c.weights.size()))
                          .weights,
                      c.weights);
            EXPECT_EQ(finQ(), (std::vector<long>{first, -1}));
            EXPECT_EQ(sim::semCount(fullFinBufSem), 2);
            EXPECT_TRUE(poolIntact(kBuffers));
            std::vector<std::string> want;
            for (int n : c.reports) want.push_back(report(n));
            EXPECT_EQ(sim::reports(), want);
            std::string last = c.reports.empty()
                                   ? ""
                                   : "detProcess(QUILMAR): Coadd " +
                                         std::to_string(c.reports.back()) + " is Done.";
            EXPECT_EQ(std::string(resp), kDone + last);
            EXPECT_EQ(lines(),
                      dbg("detProcess(QUILMAR) start processing expId= 42.500000\n") +
                          dbg("(QUILMAR) processing in STARE mode rPS=" +
                              std::to_string(rawSize) + "\n") +
                          dbg("detProcess(QUILMAR): Got a End Of Data index -1\n") +
                          dbg("detProcess(QUILMAR), put processed buffer on queue expId= "
                              "42.500000\n"));
        }
    }
}

TEST_F(Process, SepMakesEveryFrameAFinishedBuffer) {
    long first = run({.frmsPerRdOut = 5, .procMode = PROC_SEP});
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(resp, kDone.c_str());
    auto reads = sim::frameReads();
    ASSERT_EQ(reads.size(), 5u);
    // Five frames must give six entries: the five buffers in the order they were read, starting
    // with the one passed to detProcess as an argument, and then the end index.
    std::vector<long> want;
    for (const auto &r : reads) want.push_back(r.buffer);
    want.push_back(-1);
    EXPECT_EQ(want.front(), first);
    EXPECT_EQ(finQ(), want);
    for (const auto &r : reads) {
        SCOPED_TRACE(r.read);
        EXPECT_EQ(pixels32(r.buffer, 16), sim::frameInPixelOrder(r));
        // Each finished buffer must carry the parameters of the exposure, so its slot is compared
        // with the first buffer's as raw bytes over the whole structure.
        EXPECT_EQ(std::memcmp(&_panMemP->expParams[r.buffer], &_panMemP->expParams[first],
                              sizeof(expParams_t)),
                  0);
    }
    EXPECT_TRUE(poolIntact(kBuffers));
    EXPECT_TRUE(sim::reports().empty());
}

// Sets the state ABORTING as the n-th call that begins with prefix starts.
void abortAtCall(const std::string &prefix, int n) {
    // The hook is kept by the simulator after this function returns, so the counter lives on the
    // heap and is shared by all copies of the hook. A local variable would be gone by the first
    // call.
    auto count = std::make_shared<int>(0);
    sim::setCallHook([=](const std::string &l) {
        // rfind with position 0 matches at the start of the text alone. The comparison with n sets
        // the state once, so a later change of state by the code under test is not overwritten.
        if (l.rfind(prefix, 0) == 0 && ++*count == n) _panMemP->panState = PAN_ABORTING;
    });
}

struct AbortCase {
    const char *name;
    Exposure x;
    std::function<void()> arrange;
    std::vector<long> fin;  // fullFinBufQ afterwards, by read number (-1 stays -1)
};

TEST_F(Process, AbortsDropFinishedBuffersBackIntoThePool) {
    // For the aborts during the loop, STARE is stopped at its second give-back and must hand on no
    // image. SEP is stopped as the second finished buffer is queued: that call still completes, so
    // reads 0 and 1 stay on the queue before the end index.
    const AbortCase cases[] = {
        {"STARE, abort during the loop",
         {.frmsPerRdOut = 6},
         [] { abortAtCall("queUtilQueueAdd emptyBufferQ", 2); },
         {-1}},
        {"STARE, ABORTING at entry", {.frmsPerRdOut = 4},
         [] { _panMemP->panState = PAN_ABORTING; }, {-1}},
        {"SEP, abort during the loop",
         {.frmsPerRdOut = 5, .procMode = PROC_SEP},
         [] { abortAtCall("queUtilQueueAdd fullFinBufQ", 2); },
         {0, 1, -1}},
        {"SEP, ABORTING at entry", {.frmsPerRdOut = 3, .procMode = PROC_SEP},
         [] { _panMemP->panState = PAN_ABORTING; }, {-1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::createHost(options());
        defineDataPathAttrs();
        run(c.x, nullptr, c.arrange);
        // An abort is not a failure: the status stays 0 and the reply is the same as after a
        // normal run.
        EXPECT_EQ(st, 0);
        EXPECT_STREQ(resp, kDone.c_str());
        auto reads = sim::frameReads();
        std::vector<long> want;
        // The table names frames by read number because the buffer numbers are known only after
        // the capture. They are looked up here, and -1 is passed through as the end index.
        for (long r : c.fin) want.push_back(r < 0 ? -1 : reads[static_cast<std::size_t>(r)].buffer);
        EXPECT_EQ(finQ(), want);
        // The raw stream is drained to its End-Of-Data index in every case,
        // so that no frame is left for the next exposure.
        EXPECT_TRUE(rawQ().empty());
        EXPECT_TRUE(poolIntact(kBuffers));
    }
}

struct RefusedCase {
    const char *name;
    Exposure x;
    std::string reply;
    std::function<void(expParams_t &)> tweak;
};

TEST_F(Process, RefusedModesDrainTheRawStream) {
    // The size cases fail by one pixel: 1025 * 4 = 4100 and 2049 * 2 = 4098 bytes, both above
    // 4096. The sizes are changed after the capture, so the raw frames themselves are normal and
    // it is processing that refuses.
    const RefusedCase cases[] = {
        {"process mode 2", {.frmsPerRdOut = 3, .procMode = 2}, "process mode 2 is not supported"},
        {"process mode 7", {.frmsPerRdOut = 3, .procMode = 7}, "process mode 7 is not supported"},
        {"STARE with 16-bit finished pixels", {.frmsPerRdOut = 3, .finSize = 2},
         "STARE processing needs 4-byte finished pixels, not 2"},
        // A frame the host's buffers of 4096 bytes cannot hold once widened.
        {"frame larger than the buffers", {.frmsPerRdOut = 3},
         "frame of 1025 pixels of 4 bytes does not fit the buffers of 4096 bytes",
         [](expParams_t &p) { p.pxlsPerFrame = 1025; }},
        {"SEP frame larger than the buffers", {.frmsPerRdOut = 3, .procMode = PROC_SEP},
         "frame of 2049 pixels of 2 bytes does not fit the buffers of 4096 bytes",
         [](expParams_t &p) {
             p.pxlsPerFrame = 2049;
             p.finPxlSize = 2;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::createHost(options());
        defineDataPathAttrs();
        run(c.x, c.tweak);
        EXPECT_EQ(st, -1);
        EXPECT_EQ(std::string(resp), c.reply);
        // The order matters: the refusal is printed first and the End Of Data line after it, which
        // shows that the stream was read to its end once the mode had been refused.
        EXPECT_EQ(lines(), dbg("detProcess(QUILMAR) start processing expId= 42.500000\n") +
                               errorLine(kTag, c.reply) +
                               dbg("detProcess(QUILMAR): Got a End Of Data index -1\n"));
        EXPECT_EQ(finQ(), std::vector<long>{-1});
        EXPECT_TRUE(rawQ().empty());
        // All 30 buffers are back on the empty queue, including the first one, which had already
        // been taken off the raw stream.
        EXPECT_EQ(emptyQ().size(), static_cast<std::size_t>(kBuffers));
        EXPECT_TRUE(poolIntact(kBuffers));
    }
}

TEST_F(Process, FirstIndexEndOfDataOrOutOfRange) {
    // An end index in place of a first frame is a valid, empty exposure: status 0, and the end is
    // passed on to the finished queue.
    detProcess(&st, resp, -1);
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(resp, kDone.c_str());
    EXPECT_EQ(finQ(), std::vector<long>{-1});
    EXPECT_EQ(lines(), dbg("detProcess(generic_CCD): Got a End Of Data index First\n"));

    // A new host clears the -1 that the first part left on the finished queue. The bad indices
    // below must leave that queue empty, without even an end index.
    sim::createHost(options());
    clearLines();
    st = 0;
    detProcess(&st, resp, 64);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "bad first Buffer index 64");
    EXPECT_EQ(lines(), errorLine("detProcess(QUILMAR) Failed. \\\\", "bad first Buffer index 64"));
    EXPECT_TRUE(finQ().empty());

    // An index of the range that names no host buffer.
    clearLines();
    st = 0;
    detProcess(&st, resp, kBuffers + 3);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "first buffer 33 names no host buffer.");
    EXPECT_EQ(lines(), errorLine(kTag, "first buffer 33 names no host buffer."));
    EXPECT_TRUE(finQ().empty());
    EXPECT_TRUE(poolIntact(kBuffers));

    clearLines();
    dlibDebug = 80;
    // A failed status on entry must come back unchanged together with the reply. The raised debug
    // level shows that the entry line is printed even so.
    st = -3;
    setResp("kept");
    detProcess(&st, resp, 5);
    EXPECT_EQ(st, -3);
    EXPECT_STREQ(resp, "kept");
    EXPECT_EQ(lines(), dbg("detProcess(QUILMAR) Entering buffer Index 5\n"));
}

// Raw indices that are no new frame are passed over: indices that name no
// buffer, the STARE image's own (or in SEP the first buffer's, already
// handed on), and a frame's index twice in a row. The stream is drained to
// its end, every real frame goes back or on once, and the exposure fails.
// The odd index arrives right after the second frame.
TEST_F(Process, RawIndexThatIsNoNewFrame) {
    struct Stray {
        const char *name;
        // A function rather than a number, because two of the strays are buffers of the exposure
        // and are known only once it has been captured.
        std::function<long(long first, long second)> index;
        std::string why;
    };
    const Stray strays[] = {
        {"beyond the host's buffers", [](long, long) { return kBuffers + 4L; }, "names no host buffer"},
        {"64", [](long, long) { return 64L; }, "names no host buffer"},
        {"-7", [](long, long) { return -7L; }, "names no host buffer"},
        {"the first buffer's", [](long first, long) { return first; }, "repeated"},
        {"the second frame's again", [](long, long second) { return second; }, "repeated"},
    };
    for (long mode : {PROC_STARE, PROC_SEP}) {
        for (const Stray &c : strays) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ", index " << c.name);
            sim::createHost(options());
            defineDataPathAttrs();
            long stray = 0;
            long first = run({.frmsPerRdOut = 3, .procMode = mode}, nullptr, [&] {
                // run has not returned yet, so first is not set and first_ is used instead. The
                // front of the raw queue is the second frame, since the first was already taken
                // off.
                stray = c.index(first_, rawQ().front());
                strayAfterNextFrame(stray);
            });
            const std::string skipped = "raw buffer index " + std::to_string(stray) + " " + c.why + ": skipped.";
            EXPECT_EQ(st, -1);
            // The reply is the general one. The reason for the skip appears in the printed lines
            // alone, which are searched rather than compared whole.
            EXPECT_STREQ(resp, "Error in image processing.");
            const std::string l = lines();
            EXPECT_NE(l.find(errorLine(kTag, skipped)), std::string::npos) << l;
            EXPECT_NE(l.find(errorLine(kTag, "Error in image processing.")), std::string::npos);
            EXPECT_TRUE(rawQ().empty());
            std::vector<long> fin = finQ();
            // Fatal, because back() and front() below may not be called on an empty vector.
            ASSERT_FALSE(fin.empty());
            EXPECT_EQ(fin.back(), BADBUFINDEX);
            if (mode == PROC_SEP) {
                EXPECT_EQ(fin.size(), 4u) << "three frames and the end";
                EXPECT_EQ(fin.front(), first);
            } else {
                EXPECT_EQ(fin.size(), 1u) << "no finished image of a frame short";
            }
            EXPECT_TRUE(poolIntact(kBuffers));
        }
    }
}

// The STARE image's own buffer is never a frame of its exposure, even when
// it comes back marked as refilled by the capture loop: combining it would
// add the image to itself.
TEST_F(Process, TheStareImageComingBackRefilledIsNoFrame) {
    const long first = run({.frmsPerRdOut = 3}, nullptr, [this] {
        strayAfterNextFrame(first_);
        const long image = first_;
        sim::setCallHook([image](const std::string &line) {
            if (line.rfind("queUtilQueueRemove fullRawBufQ", 0) == 0)
                detm::setSlotFlag(image, detm::kSlotRawFrame);
        });
    });
    sim::setCallHook(nullptr);
    const std::string skipped = "raw buffer index " + std::to_string(first) + " repeated: skipped.";
    EXPECT_EQ(st, -1);
    EXPECT_NE(lines().find(errorLine(kTag, skipped)), std::string::npos) << lines();
    EXPECT_EQ(finQ(), std::vector<long>{BADBUFINDEX}) << "no image of a frame short";
    EXPECT_TRUE(poolIntact(kBuffers));
}

// A buffer that the library gave back to the pool is no longer the host's
// image: a stale descramble of it is refused after any number of cycles in
// which exposures took it up again as a raw frame, and the pool keeps each
// buffer once.
TEST_F(Process, StaleDescrambleOfACycledBufferIsRefused) {
    constexpr int kPool = 4;
    sim::createHost({.buffers = kPool, .bufferBytes = 4224 * 4, .avBlocks = 8});
    defineDataPathAttrs();
    const Exposure x{.frmsPerRdOut = 3, .pixels = 4224};
    const long image = run(x);
    ASSERT_EQ(st, 0) << resp;
    ASSERT_EQ(takeFin(), image);
    ASSERT_EQ(takeFin(), BADBUFINDEX);
    long dest = -1;
    st = 0;
    detDescramble(&st, resp, image, 4, &dest, 4);
    ASSERT_EQ(st, 0) << resp;
    const std::string refusal =
        "Source buffer " + std::to_string(image) + " is empty: already given back or being descrambled.";
    int staleCalls = 0;
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(::testing::Message() << "cycle " << cycle);
        _panMemP->panState = PAN_IDLE;
        const long first = run(x);
        ASSERT_EQ(st, 0) << resp;
        ASSERT_EQ(takeFin(), first);
        ASSERT_EQ(takeFin(), BADBUFINDEX);
        if (first != image) {
            const std::vector<long> pool = emptyQ();
            long again = -1;
            clearLines();
            st = 0;
            detDescramble(&st, resp, image, 4, &again, 4);
            EXPECT_EQ(st, -1);
            EXPECT_EQ(std::string(resp), refusal);
            EXPECT_EQ(again, image);
            EXPECT_EQ(emptyQ(), pool);
            ++staleCalls;
        }
        EXPECT_TRUE(poolIntact(kPool, {dest, first}));
        // The host has saved the image and gives it back itself.
        long s = 0;
        queUtilQueueAdd(&s, resp, &_panMemP->emptyBufferQ, first);
        semUtilGive(&s, resp, emptyBufferSem);
    }
    EXPECT_EQ(staleCalls, 2) << "the buffer went round as a raw frame twice, then as the image";
}

// A stray index does not hide a failing host service: its status is the
// call's.
TEST_F(Process, StrayIndexAndAHostFailureReturnTheHostsStatus) {
    // Two failures meet here: the stray alone would give -1, as in the test above, and the refused
    // queue call gives -5. The host's status must win, while the reply stays the general one.
    run({.frmsPerRdOut = 3}, nullptr, [] {
        strayAfterNextFrame(64);
        // The give-back of the third frame, after the stray, fails with the
        // host's -5.
        sim::injectFault({.service = "queUtilQueueAdd", .key = "emptyBufferQ", .status = -5, .after = 1});
    });
    EXPECT_EQ(st, -5);
    EXPECT_STREQ(resp, "Error in image processing.");
}

TEST_F(Process, FailedTakeOfARawFrameStillEndsTheStream) {
    run({.frmsPerRdOut = 4}, nullptr, [] {
        // Armed after the capture, so the count covers takes by detProcess alone. Its first take
        // succeeds and the second fails, with frames still waiting on the raw stream.
        sim::injectFault({.service = "semUtilTake", .key = "fullRawBufSem", .after = 1});
    });
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "Error in image processing.");
    EXPECT_EQ(lines(), dbg("detProcess(QUILMAR) start processing expId= 42.500000\n") +
                           dbg("(QUILMAR) processing in STARE mode rPS=2\n") +
                           errorLine(kTag, "getting full raw buffer. - simulated failure") +
                           errorLine(kTag, "Error in image processing."));
    // The end index must reach the finished queue even though the loop broke off, so that a reader
    // of that queue still sees the exposure end. The unfinished image is not handed on.
    EXPECT_EQ(finQ(), std::vector<long>{-1});
    EXPECT_TRUE(poolIntact(kBuffers));
}

}  // namespace
