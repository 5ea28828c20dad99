// The descrambler over full-width frames, its refusals and failures, and the
// save hook.
#include <cmath>

#include "dataPath.h"

namespace {

constexpr long kRows = 2048, kCols = 4224, kOut = 2112;
constexpr long kPixels = kRows * kCols;
const std::string kTag = "detDescramble(QUILMAR): Failed. \\\\";

class Descramble : public HostTest {
protected:
    sim::HostOptions options() override {
        return {.buffers = 3, .bufferBytes = static_cast<std::size_t>(kPixels) * 4, .avBlocks = 8};
    }
    void SetUp() override {
        HostTest::SetUp();
        defineDataPathAttrs();
        sim::setSemTimeoutMs(5000);
    }
    void TearDown() override {
        sim::setSemTimeoutMs(0);
        HostTest::TearDown();
    }
    uint32_t *buf(long i) { return reinterpret_cast<uint32_t *>(memBuffers[i]); }
};

TEST_F(Descramble, ClosedFormOnColumnNumbers) {
    long src = takeEmpty();
    for (long y = 0; y < kRows; ++y)
        for (long c = 0; c < kCols; ++c) buf(src)[y * kCols + c] = static_cast<uint32_t>(c);
    _panMemP->expParams[src].expID = 7.25;
    _panMemP->expParams[src].coAdds = 3;
    for (int k = 0; k < cmdCfgMemP->nxtCmd; ++k) {
        std::snprintf(avFinBufS[src][k].avName, 32, "S%d", k);
        std::snprintf(avFinBufE[src][k].avValue, 32, "E%d", k);
    }
    long dest = -5;
    detDescramble(&st, resp, src, 4, &dest, 4);
    ASSERT_EQ(st, 0);
    EXPECT_STREQ(resp, "");
    EXPECT_EQ(lines(), "");
    ASSERT_GE(dest, 0);
    ASSERT_NE(dest, src);
    const uint32_t *o = buf(dest);
    EXPECT_EQ(o[0], 128u);
    EXPECT_EQ(o[1], 256u);
    EXPECT_EQ(o[31], 4096u);
    EXPECT_EQ(o[32], 129u);
    EXPECT_EQ(o[2048], 0u);
    EXPECT_EQ(o[2111], 63u);
    EXPECT_EQ(o[2048 * kOut], 192u);
    EXPECT_EQ(o[2048 * kOut + 31], 4160u);
    EXPECT_EQ(o[2048 * kOut + 32], 193u);
    EXPECT_EQ(o[2048 * kOut + 2111], 127u);
    for (long h = 0; h < 2; ++h)
        for (long y = 0; y < kRows; y += 511)
            for (long x = 0; x < kOut; ++x) {
                uint32_t want = x < 2048 ? 128 * (x % 32 + 1) + 64 * h + x / 32
                                         : 64 * h + (x - 2048);
                ASSERT_EQ(o[(y + kRows * h) * kOut + x], want) << h << " " << y << " " << x;
            }
    EXPECT_EQ(std::memcmp(&_panMemP->expParams[dest], &_panMemP->expParams[src],
                          sizeof(expParams_t)),
              0);
    const std::size_t avBytes = sizeof(avBlock_t) * static_cast<std::size_t>(cmdCfgMemP->nxtCmd);
    EXPECT_EQ(std::memcmp(avFinBufS[dest], avFinBufS[src], avBytes), 0);
    EXPECT_EQ(std::memcmp(avFinBufE[dest], avFinBufE[src], avBytes), 0);
    EXPECT_EQ(emptyQ().back(), src);
    EXPECT_TRUE(poolIntact(3, {dest}));
}

// A frame as the controller delivers it comes out in pixel order.
TEST_F(Descramble, UndoesTheControllersReadOutOrder) {
    long src = takeEmpty();
    long n = kPixels;
    long s = 0;
    char r[RESP_SIZE] = {};
    dheUtilGetData(&s, r, dheId, memBuffers[src], &n, 4, 0, 1000);
    ASSERT_EQ(s, 0) << r;
    long dest = -1;
    detDescramble(&st, resp, src, 4, &dest, 4);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(pixels32(dest, kPixels), sim::frameInPixelOrder(sim::frameReads().at(0)));
}

struct Refusal {
    const char *name;
    std::function<void()> arrange;
    long srcIdx;
    bool nullDest;
    long status;
    std::string reply;
    bool errorLine;
};

TEST_F(Descramble, RefusalsTakeNoBufferAndLeaveTheSource) {
    const Refusal cases[] = {
        {"source index 64", nullptr, 64, false, -1, "Bad Source Buffer Index 64.", true},
        {"source index -1", nullptr, -1, false, -1, "Bad Source Buffer Index -1.", true},
        {"null destination pointer", nullptr, 0, true, -1, "NULL destIdxP pointer", true},
        {"imageCols read fails",
         [] { sim::injectFault({.service = "rdAttribute", .key = "imageCols", .status = -4}); },
         0, false, -4, "reading imageCols. - simulated failure", true},
        {"row narrower than the layout", [] { sim::setAttrValue("imageCols", 4223); }, 0, false,
         -1, "imageCols 4223 is not the 4224 of the row layout.", true},
        {"row wider than the layout", [] { sim::setAttrValue("imageCols", 4896); }, 0, false,
         -1, "imageCols 4896 is not the 4224 of the row layout.", true},
        {"row width no number", [] { sim::setAttrValue("imageCols", std::nan("")); }, 0, false,
         -1, "imageCols 0 is not the 4224 of the row layout.", true},
        {"row width beyond a long", [] { sim::setAttrValue("imageCols", -1e300); }, 0, false,
         -1, "imageCols 0 is not the 4224 of the row layout.", true},
        {"no empty buffer to take",
         [] { sim::injectFault({.service = "queUtilQueueRemove", .key = "emptyBufferQ"}); }, 0,
         false, -1, "getting buffer. - simulated failure", true},
        {"status negative on entry", [] {}, 0, false, -9, "kept", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::createHost(options());
        defineDataPathAttrs();
        long src = takeEmpty();
        ASSERT_EQ(src, 0);
        buf(src)[5] = 12345;
        if (c.arrange) c.arrange();
        clearLines();
        st = c.status == -9 ? -9 : 0;
        setResp("kept");
        long dest = -77;
        detDescramble(&st, resp, c.srcIdx, 4, c.nullDest ? nullptr : &dest, 4);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(std::string(resp), c.reply);
        EXPECT_EQ(lines(), c.errorLine ? errorLine(kTag, c.reply) : "");
        bool reachedTake = c.reply.rfind("getting", 0) == 0 || c.reply.rfind("imageCols", 0) == 0 ||
                           c.reply.rfind("reading", 0) == 0;
        EXPECT_EQ(dest, reachedTake ? src : -77);
        EXPECT_EQ(buf(src)[5], 12345u);
        if (c.reply.rfind("getting", 0) != 0) {
            // Nothing taken: the source is the caller's, the rest in the pool.
            EXPECT_TRUE(poolIntact(3, {src}));
        }
    }
}

TEST_F(Descramble, FailedGiveBackOfTheSource) {
    long src = takeEmpty();
    sim::injectFault({.service = "queUtilQueueAdd", .key = "emptyBufferQ"});
    long dest = -1;
    detDescramble(&st, resp, src, 4, &dest, 4);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "giving empty buffer. - simulated failure");
    EXPECT_EQ(lines(), errorLine(kTag, "giving empty buffer. - simulated failure"));
    EXPECT_GE(dest, 0);
    EXPECT_NE(dest, src);
}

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
    sim::setTimeStamp("");
}

}  // namespace
