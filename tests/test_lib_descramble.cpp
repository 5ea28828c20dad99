// SPDX-License-Identifier: BSD-3-Clause
// The descrambler over full-width frames, its refusals and failures, and the
// save hook.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dataPath.h"
#include "simGuard.h"

namespace {

// One input row of 4224 pixels gives one output row of 2112 in each of two halves, so the output
// is 4096 rows of kOut with the same 8650752 pixels in all.
constexpr long kRows = 2048, kCols = 4224, kOut = 2112;
constexpr long kPixels = kRows * kCols;
// The literal ends in two backslash characters. errorLine joins this prefix to the reply to give
// the log line a failed call is expected to leave.
const std::string kTag = "detDescramble(QUILMAR): Failed. \\\\";

class Descramble : public DataPathTest {
protected:
    // Each buffer holds exactly one full frame, 8650752 x 4 = 34603008 bytes, which is the size
    // the refusal replies quote. One row more therefore no longer fits.
    sim::HostOptions options() override {
        return {.buffers = 3, .bufferBytes = static_cast<std::size_t>(kPixels) * 4, .avBlocks = 8};
    }
    // Takes an empty buffer as the saving side gets a finished one: its slot
    // describes a full frame of 4-byte pixels.
    static long source(long pixels = kPixels) {
        // The buffer has left the empty queue and belongs to the test from here on. Tests that
        // check the pool must list it, or the output that replaces it, as being out.
        long i = takeEmpty();
        _panMemP->expParams[i].pxlsPerFrame = pixels;
        _panMemP->expParams[i].finPxlSize = 4;
        return i;
    }
};

// Each source pixel holds its own column number, so an output value tells directly which column it
// came from. All rows are alike here; row order is checked by the tests below whose pixels differ
// from row to row.
TEST_F(Descramble, ClosedFormOnColumnNumbers) {
    long src = source();
    for (long y = 0; y < kRows; ++y)
        for (long c = 0; c < kCols; ++c) buf(src)[y * kCols + c] = static_cast<uint32_t>(c);
    // Values set apart from the other fields, so that the comparison of the whole record further
    // down notices if they are not carried to the output's slot.
    _panMemP->expParams[src].expID = 7.25;
    _panMemP->expParams[src].coAdds = 3;
    // Each attribute/value block in use gets its own text, so a block copied to the wrong position
    // shows up as well as one not copied.
    for (int k = 0; k < cmdCfgMemP->nxtCmd; ++k) {
        std::snprintf(avFinBufS[src][k].avName, 32, "S%d", k);
        std::snprintf(avFinBufE[src][k].avValue, 32, "E%d", k);
    }
    // The copy is made before the call because the call marks the source's slot empty. The
    // output's slot must equal the record as it was while the source was still in use.
    const expParams_t params = _panMemP->expParams[src];
    // No valid index, so the check for dest >= 0 below proves that the call stored one.
    long dest = -5;
    detDescramble(&st, resp, src, 4, &dest, 4);
    ASSERT_EQ(st, 0);
    EXPECT_STREQ(resp, "");
    EXPECT_EQ(lines(), "");
    ASSERT_GE(dest, 0);
    ASSERT_NE(dest, src);
    const uint32_t *o = buf(dest);
    // In the first 2048 columns of an output row, neighbours lie 128 source columns apart: x = 0
    // gives 128, x = 31 gives 128 x 32 = 4096, and x = 32 starts over one column on, at 129. The
    // last 64 output columns take source columns 0 to 63.
    EXPECT_EQ(o[0], 128u);
    EXPECT_EQ(o[1], 256u);
    EXPECT_EQ(o[31], 4096u);
    EXPECT_EQ(o[32], 129u);
    EXPECT_EQ(o[2048], 0u);
    EXPECT_EQ(o[2111], 63u);
    // The second half begins at output row 2048 and reads 64 columns further on: 128 + 64 = 192,
    // 4096 + 64 = 4160, and for the last column 64 + 63 = 127.
    EXPECT_EQ(o[2048 * kOut], 192u);
    EXPECT_EQ(o[2048 * kOut + 31], 4160u);
    EXPECT_EQ(o[2048 * kOut + 32], 193u);
    EXPECT_EQ(o[2048 * kOut + 2111], 127u);
    // Steps of 511 sample rows 0, 511, 1022, 1533 and 2044 of each half, over their full width.
    for (long h = 0; h < 2; ++h)
        for (long y = 0; y < kRows; y += 511)
            for (long x = 0; x < kOut; ++x) {
                // x % 32 picks the block of 128 source columns, h its lower or upper 64, and x /
                // 32 the column in it. The largest case, h = 1 and x = 2047, gives 4096 + 64 + 63
                // = 4223, the last source column. Source columns 0 to 127 appear only in the last
                // 64 output columns of the two halves.
                uint32_t want = x < 2048 ? 128 * (x % 32 + 1) + 64 * h + x / 32
                                         : 64 * h + (x - 2048);
                ASSERT_EQ(o[(y + kRows * h) * kOut + x], want) << h << " " << y << " " << x;
            }
    EXPECT_EQ(std::memcmp(&_panMemP->expParams[dest], &params, sizeof(expParams_t)), 0);
    // The source, back in the pool, is marked empty.
    EXPECT_EQ(_panMemP->expParams[src].empty, 1);
    // Only the first nxtCmd blocks are compared, the ones filled above.
    const std::size_t avBytes = sizeof(avBlock_t) * static_cast<std::size_t>(cmdCfgMemP->nxtCmd);
    EXPECT_EQ(std::memcmp(avFinBufS[dest], avFinBufS[src], avBytes), 0);
    EXPECT_EQ(std::memcmp(avFinBufE[dest], avFinBufE[src], avBytes), 0);
    // The source went to the back of the empty queue, so with three buffers only the output is
    // still out.
    EXPECT_EQ(emptyQ().back(), src);
    EXPECT_TRUE(poolIntact(3, {dest}));
}

// A frame as the controller delivers it comes out in pixel order.
TEST_F(Descramble, UndoesTheControllersReadOutOrder) {
    long src = source();
    long n = kPixels;
    long s = 0;
    char r[RESP_SIZE] = {};
    // Fills the source through the data call with a status and reply of its own, so that a failure
    // here is not taken for one of the descrambler.
    dheUtilGetData(&s, r, dheId, memBuffers[src], &n, 4, 0, 1000);
    ASSERT_EQ(s, 0) << r;
    long dest = -1;
    detDescramble(&st, resp, src, 4, &dest, 4);
    ASSERT_EQ(st, 0);
    // The expected order comes from the simulator's record of the first frame read, not from the
    // column formula used in the other tests.
    EXPECT_EQ(pixels32(dest, kPixels), sim::frameInPixelOrder(sim::frameReads().at(0)));
}

// A frame of fewer rows than the full 2048 (one row of one array, say)
// comes out as its own rows of each half, in buffers of just its size that
// end at a guard page, at any alignment: nothing is written past the frame.
TEST(DescrambleRows, FramesOfAnyNumberOfRows) {
    // As each buffer ends at a guard page, extra bytes move its start: 4 bytes keep the pixels
    // aligned to 4, while 2 bytes put each 32-bit pixel at an address off that alignment.
    struct {
        long rows;
        std::size_t extra;  // buffer bytes beyond the frame; shifts its alignment
    } cases[] = {{1, 0}, {1, 4}, {3, 2}, {5, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.extra << " bytes beyond");
        const long pixels = c.rows * kCols;
        const std::size_t bytes = static_cast<std::size_t>(pixels) * 4 + c.extra;
        // Two buffers only: with the source taken, the output can only be the other one, which is
        // why dest must be 1 - src.
        sim::ScopedHost host({.buffers = 2, .bufferBytes = bytes, .avBlocks = 3,
                              .bufferSource = &sim::kGuardedBuffers});
        defineDataPathAttrs();
        long src = takeEmpty();
        _panMemP->expParams[src].pxlsPerFrame = pixels;
        _panMemP->expParams[src].finPxlSize = 4;
        auto *in = reinterpret_cast<uint8_t *>(memBuffers[src]);
        for (long y = 0; y < c.rows; ++y)
            for (long x = 0; x < kCols; ++x) {
                // Columns stay below 10000, so row and column can both be read from the value: row
                // 4, column 17 is 40017.
                const uint32_t v = static_cast<uint32_t>(y * 10000 + x);
                // Copied bytewise because in the case of 2 extra bytes the pixel's address is not
                // one a uint32_t may be read or written through.
                std::memcpy(in + 4 * (y * kCols + x), &v, 4);
            }
        long st = 0, dest = -1;
        char resp[RESP_SIZE] = {};
        detDescramble(&st, resp, src, 4, &dest, 4);
        ASSERT_EQ(st, 0) << resp;
        ASSERT_EQ(dest, 1 - src);
        const auto *out = reinterpret_cast<const uint8_t *>(memBuffers[dest]);
        for (long h = 0; h < 2; ++h)
            for (long y = 0; y < c.rows; ++y)
                for (long x = 0; x < kOut; ++x) {
                    // The column mapping is that of the full frame, but the second half starts at
                    // output row c.rows instead of 2048. For 3 rows, row 1 of the second half is
                    // output row 4.
                    const long col = x < 2048 ? 128 * (x % 32 + 1) + 64 * h + x / 32
                                              : 64 * h + (x - 2048);
                    uint32_t got = 0;
                    std::memcpy(&got, out + 4 * ((y + c.rows * h) * kOut + x), 4);
                    ASSERT_EQ(got, static_cast<uint32_t>(y * 10000 + col)) << h << " " << y << " " << x;
                }
        // Bytes past the last pixel must still be zero. For 3 rows and 2 extra bytes these are
        // bytes 50688 and 50689.
        for (std::size_t b = static_cast<std::size_t>(pixels) * 4; b < bytes; ++b)
            EXPECT_EQ(out[b], 0) << "byte " << b << " beyond the frame";
        EXPECT_TRUE(sim::pixelGuardsIntact());
    }
}

// Puts idx in front of the empty queue, as a host that gives it next.
void giveNext(long idx) {
    // The queue adds at its end, so it is drained and refilled with idx first: {1, 2} with idx 0
    // becomes {0, 1, 2}. The semaphore is then set to the new length, here 3, to match the
    // entries.
    std::vector<long> rest = emptyQ();
    long s = 0, i = 0;
    char r[RESP_SIZE] = {};
    for (std::size_t k = 0; k < rest.size(); ++k) queUtilQueueRemove(&s, r, &_panMemP->emptyBufferQ, &i);
    queUtilQueueAdd(&s, r, &_panMemP->emptyBufferQ, idx);
    for (long k : rest) queUtilQueueAdd(&s, r, &_panMemP->emptyBufferQ, k);
    sim::setSemCount(emptyBufferSem, static_cast<long>(rest.size()) + 1);
}

// One refused call: what to arrange beforehand, the arguments that differ, and what must be seen
// afterwards. An empty arrange changes nothing.
struct Refusal {
    const char *name;
    std::function<void(long src)> arrange;
    long srcIdx;  // -2: the source taken
    bool nullDest;
    // The expected status; -9 also makes the loop enter the call with that status already set.
    long status;
    std::string reply;
    bool errorLine;
    bool destIsSource;  // *destIdxP reports the source kept by the caller
};

// Every refusal leaves the source with the caller and the pool as it was:
// nothing is taken, or what was taken is given back.
TEST_F(Descramble, RefusalsTakeNoBufferAndLeaveTheSource) {
    // Cases with a bad index or a null pointer leave *destIdxP alone; the later checks report the
    // source index through it. A width of NaN or -1e300 appears as 0 in the reply. One row too
    // many is 8650752 + 4224 = 8654976 pixels.
    const Refusal cases[] = {
        {"source index 64", nullptr, 64, false, -1, "Bad Source Buffer Index 64.", true, false},
        {"source index -1", nullptr, -1, false, -1, "Bad Source Buffer Index -1.", true, false},
        {"null destination pointer", nullptr, -2, true, -1, "NULL destIdxP pointer", true, false},
        {"imageCols read fails",
         [](long) { sim::injectFault({.service = "rdAttribute", .key = "imageCols", .status = -4}); },
         -2, false, -4, "reading imageCols. - simulated failure", true, true},
        {"row narrower than the layout", [](long) { sim::setAttrValue("imageCols", 4223); }, -2,
         false, -1, "imageCols 4223 is not the 4224 of the row layout.", true, true},
        {"row wider than the layout", [](long) { sim::setAttrValue("imageCols", 4896); }, -2,
         false, -1, "imageCols 4896 is not the 4224 of the row layout.", true, true},
        {"row width no number", [](long) { sim::setAttrValue("imageCols", std::nan("")); }, -2,
         false, -1, "imageCols 0 is not the 4224 of the row layout.", true, true},
        {"row width beyond a long", [](long) { sim::setAttrValue("imageCols", -1e300); }, -2,
         false, -1, "imageCols 0 is not the 4224 of the row layout.", true, true},
        {"frame not whole rows",
         [](long src) { _panMemP->expParams[src].pxlsPerFrame = kPixels - 1; }, -2, false, -1,
         "frame of 8650751 pixels of 4 bytes is not whole rows of 4224 4-byte pixels.", true,
         true},
        {"frame of a row more than the buffers hold",
         [](long src) { _panMemP->expParams[src].pxlsPerFrame = kPixels + kCols; }, -2, false, -1,
         "frame of 8654976 pixels of 4 bytes does not fit the buffers of 34603008 bytes.", true,
         true},
        {"frame of no pixels", [](long src) { _panMemP->expParams[src].pxlsPerFrame = 0; }, -2,
         false, -1, "frame of 0 pixels of 4 bytes is not whole rows of 4224 4-byte pixels.", true,
         true},
        {"finished pixels of 2 bytes",
         [](long src) { _panMemP->expParams[src].finPxlSize = 2; }, -2, false, -1,
         "frame of 8650752 pixels of 2 bytes is not whole rows of 4224 4-byte pixels.", true,
         true},
        {"source names no host buffer", nullptr, 10, false, -1,
         "Source buffer 10 names no host buffer.", true, true},
        {"source without attribute/value blocks", [](long src) { avFinBufE[src] = nullptr; }, -2,
         false, -1, "Source buffer 0 names no host buffer.", true, true},
        {"no empty buffer to take",
         [](long) { sim::injectFault({.service = "queUtilQueueRemove", .key = "emptyBufferQ"}); },
         -2, false, -1, "getting buffer. - simulated failure", true, true},
        {"the empty buffer taken is the source", [](long src) { giveNext(src); }, -2, false, -1,
         "empty buffer 0 taken is the source buffer: given back.", true, true},
        {"the empty buffer taken names no host buffer", [](long) { giveNext(40); }, -2, false, -1,
         "empty buffer 40 taken names no host buffer: given back.", true, true},
        {"status negative on entry", [](long) {}, -2, false, -9, "kept", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // With a new host for each case the source taken is buffer 0, as asserted below; the
        // expected replies name that number.
        sim::createHost(options());
        defineDataPathAttrs();
        long src = source();
        ASSERT_EQ(src, 0);
        buf(src)[5] = 12345;
        // One case sets this pointer to null. It is kept here and put back right after the call.
        avBlock_t *blocksE = avFinBufE[src];
        if (c.arrange) c.arrange(src);
        // Taken after arrange, since giveNext changes both the queue and the count.
        const std::vector<long> emptyBefore = emptyQ();
        const int semBefore = sim::semCount(emptyBufferSem);
        clearLines();
        st = c.status == -9 ? -9 : 0;
        setResp("kept");
        long dest = -77;
        // -2 stands for the source taken, because -1 is itself one of the indexes under test.
        const long srcIdx = c.srcIdx == -2 ? src : c.srcIdx;
        detDescramble(&st, resp, srcIdx, 4, c.nullDest ? nullptr : &dest, 4);
        avFinBufE[src] = blocksE;
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(std::string(resp), c.reply);
        EXPECT_EQ(lines(), c.errorLine ? errorLine(kTag, c.reply) : "");
        EXPECT_EQ(dest, c.destIsSource ? srcIdx : -77);
        EXPECT_EQ(buf(src)[5], 12345u);
        EXPECT_EQ(_panMemP->expParams[src].empty, 0);
        // What was taken went back, to the queue's end.
        std::vector<long> emptyAfter = emptyQ(), want = emptyBefore;
        // A rejected output was removed from the front and added at the end, so the expected queue
        // is turned by one: {0, 1, 2} becomes {1, 2, 0}. Other refusals must leave the order
        // unchanged.
        if (!want.empty() && c.reply.rfind("empty buffer", 0) == 0)
            std::rotate(want.begin(), want.begin() + 1, want.end());
        EXPECT_EQ(emptyAfter, want);
        // The count is compared except where the queue removal itself was made to fail.
        if (c.reply.rfind("getting", 0) != 0) {
            EXPECT_EQ(sim::semCount(emptyBufferSem), semBefore);
        }
    }
}

// The source goes back to the pool once: a second call on it is refused.
TEST_F(Descramble, SecondCallOnOneSourceIsRefused) {
    long src = source();
    long dest = -1;
    detDescramble(&st, resp, src, 4, &dest, 4);
    ASSERT_EQ(st, 0);
    ASSERT_NE(dest, src);
    // The pool after the first call is the reference: the refused call must neither add the source
    // again nor take another output.
    std::vector<long> pool = emptyQ();
    ASSERT_EQ(pool.back(), src);
    clearLines();
    long again = -1;
    detDescramble(&st, resp, src, 4, &again, 4);
    const std::string reply = "Source buffer 0 is empty: already given back or being descrambled.";
    EXPECT_EQ(st, -1);
    EXPECT_EQ(std::string(resp), reply);
    EXPECT_EQ(lines(), errorLine(kTag, reply));
    // Even when refused, the call reports the source index through the pointer.
    EXPECT_EQ(again, src);
    EXPECT_EQ(emptyQ(), pool);
    EXPECT_TRUE(poolIntact(3, {dest}));
    // The output is a finished buffer of its own, which may be descrambled.
    st = 0;
    detDescramble(&st, resp, dest, 4, &again, 4);
    EXPECT_EQ(st, 0) << resp;
}

// A failed give-back to the pool is reported with where each buffer is:
// the source's queue add failing (the output is the caller's, and so is the
// source), its semaphore give failing (the source is on the queue), or an
// unusable output taken (the source stays with the caller, the index is in
// no queue).
TEST_F(Descramble, FailedGiveBack) {
    const struct {
        const char *name;
        bool unusable;
        const char *service;
        std::string reply;
        bool sourceOnQueue;
    } cases[] = {
        {"source's add", false, "queUtilQueueAdd",
         "giving empty buffer. - simulated failure Source buffer 0 stays with the caller.", false},
        {"source's give", false, "semUtilGive",
         "giving empty buffer. - simulated failure Source buffer 0 is on the empty queue without "
         "its give.",
         true},
        {"unusable output", true, "queUtilQueueAdd", "giving back empty buffer 0. - simulated failure",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::createHost(options());
        defineDataPathAttrs();
        clearLines();
        long src = source();
        // Makes the source the next buffer handed out, so the call takes its own source as output
        // and has to give it back.
        if (c.unusable) giveNext(src);
        const int semBefore = sim::semCount(emptyBufferSem);
        // Injected only after giveNext, which itself uses queUtilQueueAdd and would otherwise meet
        // the fault. The key is the semaphore's name for the give and the queue's name for the
        // add.
        sim::injectFault({.service = c.service, .key = std::string(c.service) == "semUtilGive" ? "emptyBufferSem" : "emptyBufferQ"});
        long dest = -1;
        st = 0;
        detDescramble(&st, resp, src, 4, &dest, 4);
        EXPECT_EQ(st, -1);
        EXPECT_EQ(std::string(resp), c.reply);
        EXPECT_EQ(lines(), errorLine(kTag, c.reply));
        if (c.unusable) {
            EXPECT_EQ(dest, src);
            EXPECT_TRUE(poolIntact(3, {src}));
        } else {
            EXPECT_GE(dest, 0);
            EXPECT_NE(dest, src);
            // Once the source is back on the queue only the output is out; if its add failed, both
            // buffers are.
            EXPECT_TRUE(poolIntact(3, c.sourceOnQueue ? std::vector<long>{dest} : std::vector<long>{dest, src}));
            // The output was taken; the source's give did not happen.
            EXPECT_EQ(sim::semCount(emptyBufferSem), semBefore - 1);
        }
    }
}

// Indexes 0 to 63 pass. The entry trace appears at debug level 80 but not at 79, and comes before
// the status test, so it is printed for status -5 too. The line for a bad index appears at level 0
// but not at -1, while the reply is the same kind in both.
TEST(SpecificSave, ValidatesTheIndex) {
    sim::ScopedHost host;
    sim::StderrCapture err;
    sim::setTimeStamp(kStamp);
    struct {
        long statusIn;
        long index;
        int debug;
        long statusOut;
        std::string reply;
        std::string lines;
    } cases[] = {
        {0, 63, 79, 0, "", ""},
        {0, 0, 80, 0, "", "\t*DBG* detSpecificSave: Entering *istat=0\n"},
        {0, 64, 0, -1, "detSpecificSave(generic): bad parameter: invalid buf Index 64",
         "\t*DBG* detSpecificSave(generic):  Bad buf Index 64\n"},
        {0, -1, -1, -1, "detSpecificSave(generic): bad parameter: invalid buf Index -1", ""},
        {-5, 3, 80, -5, "kept", "\t*DBG* detSpecificSave: Entering *istat=-5\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        err.clear();
        dlibDebug = c.debug;
        long st = c.statusIn;
        char resp[RESP_SIZE] = "kept";
        detSpecificSave(&st, resp, 11, 2.5, c.index);
        EXPECT_EQ(st, c.statusOut);
        EXPECT_EQ(std::string(resp), c.reply);
        EXPECT_EQ(err.text(), c.lines);
    }
    // The stamp was set for this test's captured lines; it is reset so that it does not carry over
    // into later tests.
    sim::setTimeStamp("");
}

}  // namespace
