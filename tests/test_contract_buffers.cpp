// SPDX-License-Identifier: BSD-3-Clause
// The end of the streams and the buffers' way back, case by case, as the
// host contract states them: a host of three threads that does only what
// the contract asks of it (give back a buffer left with it, queue an
// End-Of-Data index an entry point did not queue, take the rest of a raw
// stream that processing left, give back what it saved) ends every case
// with each stream closed once and every buffer on the empty queue.
#include <functional>
#include <thread>

#include "dataPath.h"
#include "hostTasks.h"

namespace {

constexpr int kBuffers = 6;
constexpr long kRowValues = 4224;

struct Case {
    const char *name;
    long procMode;
    long coAdds;
    std::function<void(sim::FrameModel &, Exposure &)> arrange;
    long captureStatus;
    int saved;  // images the saving side wrote; -1: any number
};

std::ostream &operator<<(std::ostream &o, const Case &c) { return o << c.name; }

void put(queue *q, int sem, long idx) { EXPECT_EQ(hostAdd(q, sem, idx), 0) << idx; }

long take(queue *q, int sem) {
    sim::FaultExempt exempt;
    return takeFrom(q, sem);
}

// End-Of-Data indices taken from q since `added0` had been added to it.
long endMarksTaken(const queue *q, long added0) {
    long n = sim::queueEndMarks(q) - added0;
    for (long i : sim::queueIndices(q)) n -= i == BADBUFINDEX;
    return n;
}

// A stalled stream fails the case (the takes time out) instead of hanging it.
class ContractBuffers : public DataPathTest, public ::testing::WithParamInterface<Case> {
protected:
    sim::HostOptions options() override {
        return {.buffers = kBuffers, .bufferBytes = static_cast<std::size_t>(kRowValues) * 4, .avBlocks = 16};
    }
    void SetUp() override {
        DataPathTest::SetUp();
        // The host keeps the last free buffer for the saving side.
        sim::setSemReserve(emptyBufferSem, 1);
    }

    // The capture task: an empty buffer, its slot, the capture; the buffer
    // back when the capture left it with the host, and the raw stream closed
    // when the capture did not close it.
    void captureTask(const Exposure &x) {
        queue *raw = &_panMemP->fullRawBufQ;
        const long first = take(&_panMemP->emptyBufferQ, emptyBufferSem);
        ASSERT_GE(first, 0);
        fillSlot(first, x);
        const long ends = sim::queueEndMarks(raw);
        detCapture(&captureSt, captureResp, first);
        const std::string reply = captureResp;
        if (captureSt == -1202 || captureSt == -1023 || reply.find("giving TriggerSem.") != std::string::npos)
            put(&_panMemP->emptyBufferQ, emptyBufferSem, first);
        if (sim::queueEndMarks(raw) == ends) put(raw, fullRawBufSem, BADBUFINDEX);
    }

    // The processing task: the first raw index, the processing; the
    // finished stream closed when processing did not close it, a SEP frame
    // whose queueing failed given back, and the rest of the raw stream
    // taken up to its End-Of-Data index.
    // rawEnds and finEnds: the End-Of-Data indices added to each queue
    // before the exposure.
    void processingTask(long rawEnds, long finEnds) {
        queue *raw = &_panMemP->fullRawBufQ, *fin = &_panMemP->fullFinBufQ;
        const long first = take(raw, fullRawBufSem);
        long ps = 0;
        char reply[RESP_SIZE] = {};
        detProcess(&ps, reply, first);
        long refused = -1;
        if (std::sscanf(reply, "putting full buffer %ld on queue.", &refused) == 1 && refused >= 0)
            put(&_panMemP->emptyBufferQ, emptyBufferSem, refused);
        else if (std::strncmp(reply, "putting full buffer on queue", 28) == 0)
            put(&_panMemP->emptyBufferQ, emptyBufferSem, first);
        if (sim::queueEndMarks(fin) == finEnds) put(fin, fullFinBufSem, BADBUFINDEX);
        while (endMarksTaken(raw, rawEnds) < 1) {
            long idx = take(raw, fullRawBufSem);
            if (idx == BADBUFINDEX) break;
            ASSERT_GE(idx, 0);
            put(&_panMemP->emptyBufferQ, emptyBufferSem, idx);
        }
    }

    // The saving side, up to the finished stream's End-Of-Data index: each
    // finished buffer descrambled and the output given back once "saved";
    // a source the descrambler left with it given back as it is.
    int savingSide() {
        sim::ReserveTaker reserve;
        int saved = 0;
        for (;;) {
            const long idx = take(&_panMemP->fullFinBufQ, fullFinBufSem);
            if (idx == BADBUFINDEX) break;
            EXPECT_GE(idx, 0);
            if (idx < 0) break;
            long ds = 0, dest = -5;
            char reply[RESP_SIZE] = {};
            detDescramble(&ds, reply, idx, 4, &dest, 4);
            if (ds >= 0) {
                ++saved;
                put(&_panMemP->emptyBufferQ, emptyBufferSem, dest);
            } else {
                EXPECT_EQ(dest, idx) << reply;
                put(&_panMemP->emptyBufferQ, emptyBufferSem, idx);
            }
        }
        return saved;
    }

    long captureSt = 0;
    char captureResp[RESP_SIZE] = {};
};

TEST_P(ContractBuffers, EveryStreamClosedOnceAndEveryBufferBack) {
    const Case &c = GetParam();
    Exposure x{.fSamples = 1, .frmsPerRdOut = 2, .coAdds = c.coAdds, .pixels = kRowValues, .procMode = c.procMode,
               .rdOutTime = 10, .sweeps = 1};
    sim::FrameModel m;
    m.readTimeMs = x.rdOutTime;
    if (c.arrange) c.arrange(m, x);
    sim::setFrameModel(m);

    const long rawEnds = sim::queueEndMarks(&_panMemP->fullRawBufQ);
    const long finEnds = sim::queueEndMarks(&_panMemP->fullFinBufQ);
    std::thread capture([&] { captureTask(x); });
    std::thread processing([&] { processingTask(rawEnds, finEnds); });
    const int saved = savingSide();
    capture.join();
    processing.join();
    // The exposure over, the host sets the node idle.
    tasks::setPanState(PAN_IDLE);

    EXPECT_EQ(captureSt, c.captureStatus) << captureResp;
    if (c.saved >= 0) {
        EXPECT_EQ(saved, c.saved);
    }
    EXPECT_EQ(rawQ(), std::vector<long>{});
    EXPECT_EQ(finQ(), std::vector<long>{});
    EXPECT_EQ(sim::semCount(fullRawBufSem), 0);
    EXPECT_EQ(sim::semCount(fullFinBufSem), 0);
    EXPECT_EQ(sim::semCount(emptyBufferSem), kBuffers);
    EXPECT_TRUE(poolIntact(kBuffers));
}

void injected(const std::string &service, const std::string &key, int after, long status = -1) {
    sim::injectFault({.service = service, .key = key, .status = status, .after = after});
}

// Frames of one raw row; a STARE exposure of 2 co-adds reads 4 frames, a SEP
// one of 2 co-adds 4 frames too, each a finished image.
const Case kCases[] = {
    {"complete_stare", PROC_STARE, 2, nullptr, 0, 1},
    {"complete_sep", PROC_SEP, 2, nullptr, 0, 4},
    {"stopping_between_frames",
     PROC_STARE, 2,
     [](sim::FrameModel &m, Exposure &) {
         m.afterRead = [](long r) {
             if (r == 1) tasks::setPanState(PAN_STOPPING);
         };
     },
     0, 1},
    {"controller_abort_stare", PROC_STARE, 2, [](sim::FrameModel &m, Exposure &) { m.abortAtRead = 2; }, 99, 0},
    {"controller_abort_sep", PROC_SEP, 2, [](sim::FrameModel &m, Exposure &) { m.abortAtRead = 2; }, 99, -1},
    {"state_aborting_sep",
     PROC_SEP, 3,
     [](sim::FrameModel &m, Exposure &) {
         m.afterRead = [](long r) {
             if (r == 2) tasks::setPanState(PAN_ABORTING);
         };
     },
     99, -1},
    {"read_times_out", PROC_STARE, 2, [](sim::FrameModel &m, Exposure &) { m.stallRead = 2; }, DHE_TIMEOUT, 1},
    {"read_fails_sep", PROC_SEP, 2,
     [](sim::FrameModel &, Exposure &) { injected("dheUtilGetData", "", 2, -5); }, -5, 2},
    {"timing_refused", PROC_STARE, 1, [](sim::FrameModel &, Exposure &x) { x.intTime = 1e30f; }, -1202, 0},
    {"node_not_idle", PROC_STARE, 1,
     [](sim::FrameModel &, Exposure &) { _panMemP->panState = PAN_EXP_COMPLETE; }, -1023, 0},
    {"trigger_give_fails", PROC_STARE, 1,
     [](sim::FrameModel &, Exposure &) { injected("semUtilGive", "expTrigGoSem", 0); }, -1, 0},
    {"empty_take_fails_in_capture", PROC_STARE, 2,
     [](sim::FrameModel &, Exposure &) { injected("semUtilTake", "emptyBufferSem", 1); }, -1, 1},
    {"housekeeping_fails", PROC_STARE, 1,
     [](sim::FrameModel &, Exposure &) { injected("setAttribute", "expStrtTime", 0); }, -1, 1},
    {"raw_take_fails_in_processing", PROC_STARE, 2,
     [](sim::FrameModel &, Exposure &) { injected("semUtilTake", "fullRawBufSem", 0); }, 0, 0},
    {"sep_queueing_fails", PROC_SEP, 2,
     [](sim::FrameModel &, Exposure &) { injected("queUtilQueueAdd", "fullFinBufQ", 1); }, 0, 1},
    // The capture takes 3 empty buffers for a STARE exposure of 4 frames;
    // the descrambler's take is the next.
    {"descramble_take_fails", PROC_STARE, 2,
     [](sim::FrameModel &, Exposure &) { injected("semUtilTake", "emptyBufferSem", 3); }, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(ByCase, ContractBuffers, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
