// SPDX-License-Identifier: BSD-3-Clause
// An exposure's parameter slot and image size from its attributes.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "detCmnds.h"
#include "hostFixture.h"

namespace {

// The slot most tests fill. It is not the first one, so a call that ignored its index would be
// noticed.
constexpr int kIdx = 2;
const std::string kParamsTag = "detExpParams(QUILMAR): Failed. \\\\";
const std::string kPixTag = "detCalcPixels(QUILMAR): Failed. \\\\";
const std::string kBadGeometry = "Invalid number of rows or cols or Invalid Mosiac description";

// A name and value pair, used for the starting attributes, for changes to them and for expected
// published values.
struct Setting {
    const char *name;
    double value;
};

// The exposure settings, the geometry and the published values.
const Setting kSettings[] = {
    {"expID", 42.5},      {"intTime", 1.1},       {"expMode", 2},       {"captureMode", 3},
    {"expVector", 4},     {"processMode", 1},     {"mcbControl", 7},    {"coadds", 3},
    {"loopDelay", 5},     {"digAvgs", 1},         {"fSamples", 2.5},    {"sweeps", 6},
    {"sweeptime", 8},     {"frmsPerRdOut", 2},    {"rdOutTime[0]", 0.5}, {"rdOutTime[1]", 1.5},
    {"rdOutTime[2]", 2.5}, {"rdOutTime[3]", 3.5}, {"rdOutTime[4]", 4.5}, {"rdOutTime[5]", 5.5},
    {"rdOutTime[6]", 6.5}, {"refCols", 2},        {"mosaicRows", 2},    {"mosaicCols", 3},
    {"pxlRows", 4},       {"pxlCols", 6},         {"imageRows", -1},    {"imageCols", -1},
    {"mcbIntTime", -1},   {"pxlsPerImage", -1},   {"rawPxlSize", -1},   {"finPxlSize", -1},
    {"totFrames", -1},
};

// Gives each test a host with the full set of attributes and a slot filled with marks, so that a
// test changes only what it is about and can tell stored fields from untouched ones.
class Params : public HostTest {
protected:
    // The base class goes first: defineAll writes through _panMemP, which needs a host.
    void SetUp() override {
        HostTest::SetUp();
        defineAll();
    }

    // Defines the attributes of kSettings except the one named by skip, which lets a test run
    // against a host that lacks it. An empty skip matches no name and so defines them all.
    void defineAll(const std::string &skip = "") {
        for (const Setting &s : kSettings)
            if (skip != s.name) sim::defineAttr({.name = s.name, .value = s.value});
        _panMemP->arrDesc.bpRawPixel = 2;
        _panMemP->arrDesc.bpFinPixel = 4;
        // Marks for the fields a failed call must leave alone.
        expParams_t &p = slot();
        // Starts as empty, so that the tests can see the call mark the slot as in use.
        p.empty = 1;
        // -99 occurs in none of the settings, so finding it after a call means that the field was
        // not written.
        p.expID = -99.0;
        p.actualIntTime = -99;
        p.expMode = p.coAdds = p.loopDelay = p.refColPre = p.refColPost = -99;
        p.pxlsPerFrame = p.totFrames = p.xSize = p.ySize = -99;
        // Drops what the preparation itself logged, so the order checks see only the calls of the
        // function under test.
        sim::clearCallLog();
    }

    // Lets one test go through many cases: host, attributes and marks are set up again, then the
    // captured lines are dropped. The status is not reset here; loops do that themselves.
    void freshHost(const std::string &skip, int debug = 0) {
        sim::createHost({.debug = debug});
        defineAll(skip);
        clearLines();
    }

    // Goes through _panMemP at each call, so it refers to the current host's slot after freshHost
    // too.
    static expParams_t &slot(int i = kIdx) { return _panMemP->expParams[i]; }

    // "service name" of every attribute service call, in order.
    static std::vector<std::string> attrCalls() {
        // Cuts each log entry before its second space, leaving the service and the attribute name.
        // An entry without a second space is kept whole, because find then returns npos.
        std::vector<std::string> out;
        for (const auto &l : sim::callLog()) {
            auto first = l.find(' ');
            auto second = l.find(' ', first + 1);
            out.push_back(l.substr(0, second));
        }
        return out;
    }
};

// ---- detExpParams -------------------------------------------------------------

TEST_F(Params, FillsTheSlotAndPublishesTheDerivedValues) {
    // A mark in the neighbouring slot, to show afterwards that only the named slot was written.
    slot(kIdx + 1).coAdds = 1234;
    detExpParams(&st, resp, kIdx);
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(resp, "detExpParams(QUILMAR): Attributes read & set.  totFrames= 15");
    EXPECT_EQ(lines(), "");

    const expParams_t &p = slot();
    EXPECT_EQ(p.empty, 0);
    EXPECT_EQ(p.expID, 42.5);
    // The slot holds a float, so the expected value is 1.1f; a comparison with the double 1.1
    // would fail. The published mcbIntTime below is compared with the double.
    EXPECT_EQ(p.intTimeSec, 1.1f);
    EXPECT_EQ(p.expMode, 2);
    EXPECT_EQ(p.capMode, 3);
    EXPECT_EQ(p.expVector, 4);
    EXPECT_EQ(p.procMode, 1);
    EXPECT_EQ(p.coAdds, 3);
    EXPECT_EQ(p.loopDelay, 5);
    EXPECT_EQ(p.digAvgs, 1);
    // The frame count does not come from this truncated field: with 2 in place of 2.5 it would be
    // 12, not 15.
    EXPECT_EQ(p.fSamples, 2) << "truncated in the slot";
    EXPECT_EQ(p.totFrames, 15) << "2.5 x 2 x 3 from the doubles";
    // The sweeps and sweeptime settings have no fields of their own name here; they end up in the
    // first two extVars.
    EXPECT_EQ(p.extVars[0], 6);
    EXPECT_EQ(p.extVars[1], 8);
    EXPECT_EQ(p.frmsPerRdOut, 2);
    // digAvgs 1 selects rdOutTime[0]; its 0.5 is stored a thousand times larger, as a whole
    // number.
    EXPECT_EQ(p.rdOutTime, 500);
    // The single refCols setting fills both reference column fields.
    EXPECT_EQ(p.refColPre, 2);
    EXPECT_EQ(p.refColPost, 2);
    EXPECT_EQ(p.rawPxlSize, 2);
    EXPECT_EQ(p.finPxlSize, 4);
    // Sizes of one array: 4 rows, and 6 columns + 2 reference columns = 8. The mosaic of 2 x 3
    // arrays makes an image of 8 x 24 = 192 pixels.
    EXPECT_EQ(p.ySize, 4);
    EXPECT_EQ(p.xSize, 8);
    EXPECT_EQ(p.pxlsPerFrame, 192);
    EXPECT_EQ(p.actualIntTime, -99) << "not this call's field";
    EXPECT_EQ(slot(kIdx + 1).coAdds, 1234) << "only the named slot";

    // These settings are kept in the shared memory's own fields as well as in the slot, except
    // mcbControl, which is checked only here.
    EXPECT_EQ(_panMemP->expMode, 2);
    EXPECT_EQ(_panMemP->capMode, 3);
    EXPECT_EQ(_panMemP->expVector, 4);
    EXPECT_EQ(_panMemP->mcbControl, 7);
    EXPECT_EQ(_panMemP->prcMode, 0) << "the process mode goes into the slot only";

    // expID is set to 0 once it has been read, while the slot keeps 42.5. The other attributes
    // started at -1, so each value here shows a write by the call.
    const Setting published[] = {{"expID", 0.0},      {"mcbIntTime", 1.1}, {"pxlsPerImage", 192},
                                 {"rawPxlSize", 2},   {"finPxlSize", 4},   {"totFrames", 15},
                                 {"imageRows", 8},    {"imageCols", 24}};
    for (const Setting &s : published) EXPECT_EQ(sim::attrValue(s.name), s.value) << s.name;

    // The exact sequence matters to the failure tests below, which rely on what is stored before a
    // given read. Only one rdOutTime element is read. refCols is read twice, the second time with
    // the geometry for the pixel count, and the image size is published before the other derived
    // values.
    const std::vector<std::string> order = {
        "rdAttribute expID",        "setAttribute expID",       "rdAttribute intTime",
        "rdAttribute expMode",      "rdAttribute captureMode",  "rdAttribute expVector",
        "rdAttribute processMode",  "rdAttribute mcbControl",   "rdAttribute coadds",
        "rdAttribute loopDelay",    "rdAttribute digAvgs",      "rdAttribute fSamples",
        "rdAttribute sweeps",       "rdAttribute sweeptime",    "rdAttribute frmsPerRdOut",
        "rdAttribute rdOutTime[0]", "rdAttribute refCols",      "rdAttribute mosaicRows",
        "rdAttribute mosaicCols",   "rdAttribute pxlRows",      "rdAttribute pxlCols",
        "rdAttribute refCols",      "setAttribute imageRows",   "setAttribute imageCols",
        "setAttribute mcbIntTime",  "setAttribute pxlsPerImage", "setAttribute rawPxlSize",
        "setAttribute finPxlSize",  "setAttribute totFrames"};
    EXPECT_EQ(attrCalls(), order);
}

// Conversion drops the fraction instead of rounding: -2.7 becomes -2 and 3.99 becomes 3. The
// read-out time is scaled first, so 0.0017 becomes 1.7 and then 1. The frame count is truncated
// only after multiplying: 2.5 x 2 x 3.9 = 19.5 gives 19.
TEST_F(Params, ValuesAreTruncatedTowardZero) {
    using Field = std::function<long(const expParams_t &)>;
    struct {
        const char *name;
        double value;
        // Picks the slot field to look at, since one setting may affect several: coadds is checked
        // both in its own field and in the frame count.
        Field field;
        long expected;
        // Zero unless a case gives another; only the refCols case does, as its fraction is refused
        // later in the same call.
        long status = 0;
    } cases[] = {
        {"expMode", -2.7, [](const expParams_t &p) { return p.expMode; }, -2},
        {"captureMode", 3.99, [](const expParams_t &p) { return p.capMode; }, 3},
        {"coadds", 3.9, [](const expParams_t &p) { return p.coAdds; }, 3},
        {"coadds", 3.9, [](const expParams_t &p) { return p.totFrames; }, 19},  // 2.5 x 2 x 3.9
        {"sweeps", 6.5, [](const expParams_t &p) { return p.extVars[0]; }, 6},
        // Stored before the pixel count refuses a fraction of a column.
        {"refCols", -1.5, [](const expParams_t &p) { return p.refColPost; }, -1, -1},
        {"rdOutTime[0]", 0.0017, [](const expParams_t &p) { return p.rdOutTime; }, 1},
        {"rdOutTime[0]", 0.9999, [](const expParams_t &p) { return p.rdOutTime; }, 999},
        // Beyond any long: held at the end of the range, never undefined.
        {"loopDelay", 1.0e300, [](const expParams_t &p) { return p.loopDelay; }, LONG_MAX},
        {"loopDelay", -1.0e300, [](const expParams_t &p) { return p.loopDelay; }, LONG_MIN},
    };
    for (const auto &c : cases) {
        freshHost("");
        sim::setAttrValue(c.name, c.value);
        st = 0;
        detExpParams(&st, resp, kIdx);
        EXPECT_EQ(st, c.status) << c.name << " " << c.value;
        EXPECT_EQ(c.field(slot()), c.expected) << c.name << " " << c.value;
    }
    // mcbControl has its value in the shared memory and not in the slot, so it does not fit the
    // table and is checked apart.
    freshHost("");
    sim::setAttrValue("mcbControl", 7.9);
    detExpParams(&st, resp, kIdx);
    EXPECT_EQ(_panMemP->mcbControl, 7);
}

// Powers of two from 1 to 64 select elements 0 to 6. Other values, such as 0, 3, 100, 128 or a
// negative one, fall back to element 0. The setting is truncated before the choice, so 16.7 counts
// as 16 and selects element 4.
TEST_F(Params, DigitalAveragesSelectTheReadOutTime) {
    struct {
        double digAvgs;
        int step;
    } cases[] = {{1, 0}, {2, 1},  {4, 2},   {8, 3},  {16, 4},   {32, 5},
                 {64, 6}, {0, 0}, {3, 0},  {100, 0}, {-4, 0}, {16.7, 4}, {128, 0}};
    for (const auto &c : cases) {
        freshHost("");
        sim::setAttrValue("digAvgs", c.digAvgs);
        st = 0;
        detExpParams(&st, resp, kIdx);
        EXPECT_EQ(st, 0);
        // Element k was defined as k + 0.5, so its stored value is 500 + 1000 x k; step 4 gives
        // 4500. The value alone identifies the element used.
        EXPECT_EQ(slot().rdOutTime, 500 + 1000 * c.step) << c.digAvgs;
        auto calls = attrCalls();
        std::string read = "rdAttribute rdOutTime[" + std::to_string(c.step) + "]";
        // The log confirms that the chosen element was read, and read once.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), read), 1) << c.digAvgs;
    }
}

TEST_F(Params, ZeroExposureIdIsReplacedByTheHostTime) {
    sim::setAttrValue("expID", 0.0);
    // The clock is read on both sides of the call, so the test needs no fixed time: the
    // replacement has to lie between the two readings.
    double before = msd();
    detExpParams(&st, resp, kIdx);
    double after = msd();
    EXPECT_EQ(st, 0);
    EXPECT_GE(slot().expID, before);
    EXPECT_LE(slot().expID, after);
    EXPECT_EQ(sim::attrValue("expID"), 0.0);
}

// Attributes are read one after another and stored as they come, so a failure leaves earlier
// fields filled and later ones at their marks. If coadds fails, expID and expMode are stored but
// coAdds is still -99.
TEST_F(Params, ReadFailureKeepsTheFieldsNotYetRead) {
    struct {
        const char *failing;
        bool expID, expMode, coAdds, refCols;  // stored before the failure
    } cases[] = {
        {"expID", false, false, false, false},
        {"expMode", true, false, false, false},
        {"coadds", true, true, false, false},
        {"refCols", true, true, true, false},
        {"rdOutTime[0]", true, true, true, false},
    };
    for (const auto &c : cases) {
        freshHost("");
        // Status and text are unlike the library's own, which shows that both are passed on: the
        // status unchanged, the text behind the step's name.
        sim::injectFault({.service = "rdAttribute", .key = c.failing, .status = -8, .text = "boom"});
        st = 0;
        detExpParams(&st, resp, kIdx);
        EXPECT_EQ(st, -8) << c.failing;
        EXPECT_STREQ(resp, "reading attributes. - boom");
        EXPECT_EQ(lines(), errorLine(kParamsTag, "reading attributes. - boom"));
        const expParams_t &p = slot();
        // The slot is marked as in use even if the very first read fails.
        EXPECT_EQ(p.empty, 0);
        EXPECT_EQ(p.expID, c.expID ? 42.5 : -99.0) << c.failing;
        EXPECT_EQ(p.expMode, c.expMode ? 2 : -99) << c.failing;
        // The shared copy follows the slot: it changes only if the read of expMode succeeded.
        EXPECT_EQ(_panMemP->expMode, c.expMode ? 2 : 0) << c.failing;
        EXPECT_EQ(p.coAdds, c.coAdds ? 3 : -99) << c.failing;
        EXPECT_EQ(p.refColPre, c.refCols ? 2 : -99) << c.failing;
        EXPECT_EQ(p.rawPxlSize, 2) << "taken from the record in any case";
        EXPECT_EQ(p.pxlsPerFrame, -99);
        EXPECT_EQ(p.totFrames, -99);
        EXPECT_EQ(sim::attrValue("imageRows"), -1.0) << "no size computed";
        EXPECT_EQ(sim::attrValue("mcbIntTime"), -1.0) << "nothing published";
    }
}

TEST_F(Params, UndefinedSettingIsAReadFailure) {
    // Here the attribute does not exist at all, unlike an injected fault. The service's own -1 and
    // message come back, and coadds, read just before, is already stored.
    freshHost("loopDelay");
    detExpParams(&st, resp, kIdx);
    const std::string reply = "reading attributes. - rdAttribute: no attribute >loopDelay< defined";
    EXPECT_EQ(st, -1);
    EXPECT_EQ(resp, reply);
    EXPECT_EQ(lines(), errorLine(kParamsTag, reply));
    EXPECT_EQ(slot().coAdds, 3);
    EXPECT_EQ(slot().loopDelay, -99);
}

TEST_F(Params, ImageSizeFailureIsPassedOn) {
    // No columns of arrays means no image, which the pixel count refuses after all the settings
    // have been read.
    sim::setAttrValue("mosaicCols", 0);
    detExpParams(&st, resp, kIdx);
    EXPECT_EQ(st, -1);
    EXPECT_EQ(resp, kBadGeometry);
    // The failure is logged twice with the same text, first by detCalcPixels and then by
    // detExpParams, each under its own tag.
    EXPECT_EQ(lines(), errorLine(kPixTag, kBadGeometry) + errorLine(kParamsTag, kBadGeometry));
    EXPECT_EQ(slot().pxlsPerFrame, -99);
    EXPECT_EQ(slot().totFrames, 15) << "the frame count comes before the test";
    EXPECT_EQ(sim::attrValue("mcbIntTime"), -1.0);
}

// An image that the host's buffers cannot hold (2049 rows of a detector
// whose read-outs fill buffers of 2048 rows) is refused before the capture
// takes any buffer, nothing published; where the host gives no buffer size
// (buffSize 0) any image goes on.
TEST_F(Params, ImageLargerThanTheHostsBuffersIsRefused) {
    constexpr long kRead = 2048L * 4224L * 4L;  // one full read-out of 32-bit pixels
    const struct {
        // Rows of one array, the size the host gives for its buffers, and the raw and finished
        // bytes per pixel. A buffer size of 0 or below sets no limit.
        double pxlRows;
        long buffSize;
        int rawSize;
        bool refused;
        int finSize = 4;
    } cases[] = {
        {2049, kRead, 2, true},  {2048, kRead, 2, false}, {2049, 0, 2, false},
        {2049, -1, 2, false},   {2048, kRead - 1, 4, true}, {2048, kRead, 8, true},
        // Buffers of 3 bytes a pixel hold the 16-bit frame but not its
        // widening to 32 bits, nor its 32-bit move to any size but 2 or 4.
        {2048, kRead / 4 * 3, 2, true, 4}, {2048, kRead / 4 * 3, 2, true, 1},
        {2048, kRead / 4 * 3, 1, true, 2}, {2048, kRead / 2, 2, false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pxlRows << " rows, buffers of " << c.buffSize << ", pixels of "
                                          << c.rawSize << " then " << c.finSize << " bytes");
        freshHost("");
        // Set after freshHost, which replaces the host and writes the usual 2 and 4 byte sizes
        // into the record.
        _panMemP->buffSize = c.buffSize;
        _panMemP->arrDesc.bpRawPixel = c.rawSize;
        _panMemP->arrDesc.bpFinPixel = c.finSize;
        // One row of two arrays of 2048 + 64 columns gives image rows of 4224, the width on which
        // kRead is based.
        for (const Setting g : {Setting{"mosaicRows", 1}, {"mosaicCols", 2}, {"pxlRows", c.pxlRows},
                                {"pxlCols", 2048}, {"refCols", 64}})
            sim::setAttrValue(g.name, g.value);
        st = 0;
        detExpParams(&st, resp, kIdx);
        // 2049 rows make 8654976 pixels, one row of 4224 more than the 8650752 of a full read-out.
        const long pixels = static_cast<long>(c.pxlRows) * 4224;
        if (c.refused) {
            // In the refused cases the reply counts at least 4 bytes a pixel, more if the raw
            // pixels are larger. 2-byte raw pixels in buffers of 25952256 bytes would need only
            // 17301504, but at 4 bytes they need 34603008 and are refused. Raw pixels of 8 bytes
            // are counted as 8.
            const long bytes = c.rawSize > 4 ? c.rawSize : 4;
            const std::string reply = "image of " + std::to_string(pixels) + " pixels of " +
                                      std::to_string(bytes) + " bytes does not fit the buffers of " +
                                      std::to_string(c.buffSize) + " bytes.";
            EXPECT_EQ(st, -1);
            EXPECT_EQ(resp, reply);
            EXPECT_EQ(lines(), errorLine(kParamsTag, reply));
            EXPECT_EQ(sim::attrValue("pxlsPerImage"), -1.0) << "nothing published";
        } else {
            EXPECT_EQ(st, 0) << resp;
            // An image that exactly fills the buffer is accepted, as in the case of 2048 rows with
            // buffers of kRead bytes.
            EXPECT_EQ(slot().pxlsPerFrame, pixels);
        }
    }
}

TEST_F(Params, SetFailureNamesThePositionOfTheAttribute) {
    // In the order the call publishes them; the index in this array is the number that the reply
    // must name.
    const char *published[] = {"mcbIntTime", "pxlsPerImage", "rawPxlSize", "finPxlSize",
                               "totFrames"};
    for (long k = 0; k < 5; ++k) {
        freshHost("");
        sim::injectFault({.service = "setAttribute", .key = published[k], .status = -7,
                          .text = "store full"});
        st = 0;
        detExpParams(&st, resp, kIdx);
        std::string reply = "setting attribute " + std::to_string(k) + ". - store full";
        EXPECT_EQ(st, -7) << published[k];
        EXPECT_EQ(resp, reply);
        EXPECT_EQ(lines(), errorLine(kParamsTag, reply));
        // Publishing stops at the first failure: attributes before position k have new values,
        // while k itself and those after it still have -1. None of the values to be published is
        // -1, so the mark is unambiguous.
        for (long j = 0; j < 5; ++j)
            EXPECT_EQ(sim::attrValue(published[j]) != -1.0, j < k) << published[k] << " " << j;
        // The slot was complete before publishing began, and a failed publication does not undo
        // it.
        EXPECT_EQ(slot().pxlsPerFrame, 192);
    }
}

TEST_F(Params, BadSlotIndexIsRefusedBeforeAnything) {
    // Slots run from 0 to 63, so 64 is the first index past the end.
    for (int idx : {-1, 64, 65}) {
        clearLines();
        sim::clearCallLog();
        st = 0;
        detExpParams(&st, resp, idx);
        std::string reply = " bad first buffer index " + std::to_string(idx) + ".";
        EXPECT_EQ(st, -1003);
        EXPECT_EQ(resp, reply);
        EXPECT_EQ(lines(), errorLine(kParamsTag, reply));
        // An empty log shows that the index is tested before any attribute is read, so expID is
        // not reset by a refused call.
        EXPECT_TRUE(sim::callLog().empty());
    }
}

TEST_F(Params, TracesAtTheirLevels) {
    // At level 160 the traces of both functions appear.
    freshHost("", 160);
    // A status that is already negative makes the call return with status and reply untouched, but
    // only after its entry trace.
    st = -2;
    setResp("kept");
    detExpParams(&st, resp, kIdx);
    EXPECT_EQ(st, -2);
    EXPECT_STREQ(resp, "kept");
    EXPECT_EQ(lines(), "\t*DBG* detExpParams(QUILMAR): Entering finIdx=2\n") << "before the test";

    clearLines();
    st = 0;
    detExpParams(&st, resp, kIdx);
    EXPECT_EQ(st, 0);
    // ySize and xSize are traced twice by detCalcPixels: first for one array, 4 and 8, then for
    // the whole image, 8 and 24. Lines and order are compared in full, so a trace added or moved
    // changes this text.
    EXPECT_EQ(lines(),
              "\t*DBG* detExpParams(QUILMAR): Entering finIdx=2\n"
              "\t*DBG* detExpParams(QUILMAR): Entering expID=42.500000\n"
              "\t*DBG* detExpParams(QUILMAR): expID in _panMemP->expParams.expID=42.500000\n"
              "\t*DBG* detExpParams(QUILMAR): detCalcPixels Next 0\n"
              "\t*DBG* detCalcPixels(QUILMAR): finIdx=2\n"
              "\t*DBG* detCalcPixels(QUILMAR): _panMemP->...ySize=4.000000\n"
              "\t*DBG* detCalcPixels(QUILMAR): _panMemP->...xSize=8.000000\n"
              "\t*DBG* detCalcPixels(QUILMAR): ySize=8.000000\n"
              "\t*DBG* detCalcPixels(QUILMAR): xSize=24.000000\n"
              "\t*DBG* detCalcPixels(QUILMAR): numpixels=192\n"
              "\t*DBG* detExpParams(QUILMAR): finIdx=2\n"
              "\t*DBG* detExpParams(QUILMAR): _panMemP->...ySize=4\n"
              "\t*DBG* detExpParams(QUILMAR): _panMemP->...xSize=8\n");
}

// ---- detCalcPixels --------------------------------------------------------------

TEST_F(Params, PixelCountFromTheGeometry) {
    // Reference columns are added to each array's columns before the mosaic multiplies them. With
    // refCols -2 a row of an array has 6 - 2 = 4 columns, the image 3 x 4 = 12, and the count is 8
    // x 12 = 96.
    struct {
        double mosaicRows, mosaicCols, pxlRows, pxlCols, refCols;
        long ySize, xSize;
        double imageRows, imageCols;
        long count;
    } cases[] = {
        {2, 3, 4, 6, 2, 4, 8, 8, 24, 192},
        {2, 3, 4, 6, 0, 4, 6, 8, 18, 144},
        {2, 3, 4, 6, -2, 4, 4, 8, 12, 96},     // negative reference columns shrink the rows
    };
    for (const auto &c : cases) {
        freshHost("");
        const Setting geometry[] = {{"mosaicRows", c.mosaicRows}, {"mosaicCols", c.mosaicCols},
                                    {"pxlRows", c.pxlRows},       {"pxlCols", c.pxlCols},
                                    {"refCols", c.refCols}};
        for (const Setting &g : geometry) sim::setAttrValue(g.name, g.value);
        long n = -1;
        st = 0;
        detCalcPixels(&st, resp, &n, kIdx);
        EXPECT_EQ(st, 0) << c.pxlRows << " " << c.pxlCols;
        EXPECT_EQ(n, c.count) << c.pxlRows << " " << c.pxlCols;
        // On success the reply carries the count, while nothing goes to the log.
        EXPECT_EQ(resp, "detCalcPixels(QUILMAR): SUCCESS: pCount = " + std::to_string(c.count));
        EXPECT_EQ(slot().ySize, c.ySize);
        EXPECT_EQ(slot().xSize, c.xSize);
        EXPECT_EQ(sim::attrValue("imageRows"), c.imageRows);
        EXPECT_EQ(sim::attrValue("imageCols"), c.imageCols);
        EXPECT_EQ(lines(), "") << "no OK line";
    }
}

TEST_F(Params, ImpossibleGeometryIsRefused) {
    struct {
        // Two changes, since some cases need a pair of settings; where one is enough it is given
        // twice, and the second write has no effect.
        Setting a, b;  // changes from the good geometry
    } cases[] = {
        {{"mosaicCols", 0}, {"mosaicCols", 0}},   {{"mosaicRows", -1}, {"mosaicRows", -1}},
        {{"pxlRows", 0}, {"pxlRows", 0}},         {{"pxlCols", -6}, {"pxlCols", -6}},
        {{"pxlRows", NAN}, {"pxlRows", NAN}},     {{"refCols", NAN}, {"refCols", NAN}},
        // Arrays or images that no long holds.
        {{"pxlRows", 1.0e10}, {"pxlCols", 1.0e10}}, {{"pxlCols", 1.0e19}, {"pxlCols", 1.0e19}},
        {{"pxlRows", 1.0e300}, {"mosaicCols", 1.0e-300}},
        // Rows and columns that each fit, an image of more than 2^32 pixels
        // that does not.
        {{"pxlRows", 65536}, {"pxlCols", 65536}},
        // Counts with a fraction: the image would hold more pixels than the
        // whole rows and columns of the slot.
        {{"pxlRows", 2048.5}, {"pxlRows", 2048.5}}, {{"pxlCols", 2048.5}, {"pxlCols", 2048.5}},
        {{"pxlRows", 0.5}, {"pxlRows", 0.5}},
        {{"pxlRows", 2.9}, {"pxlCols", 3.9}},       {{"mosaicRows", 1.5}, {"mosaicRows", 1.5}},
        {{"mosaicCols", 2.5}, {"mosaicCols", 2.5}}, {{"refCols", 0.5}, {"refCols", 0.5}},
    };
    // The pair of 1e300 rows and 1e-300 mosaic columns multiplies out to just 16 pixels, so
    // testing the product alone would accept it; rows and columns have to be tested each for
    // itself. Settings not named keep their good values, so the refusal is due to the change.
    for (const auto &c : cases) {
        freshHost("");
        sim::setAttrValue(c.a.name, c.a.value);
        sim::setAttrValue(c.b.name, c.b.value);
        long n = -1;
        st = 0;
        detCalcPixels(&st, resp, &n, kIdx);
        EXPECT_EQ(st, -1) << c.a.name << " " << c.a.value << " " << c.b.name;
        EXPECT_EQ(resp, kBadGeometry);
        EXPECT_EQ(lines(), errorLine(kPixTag, kBadGeometry));
        // The refusal comes before anything is written: the count, the slot's sizes and the
        // published rows all keep their marks.
        EXPECT_EQ(n, -1) << "nothing stored";
        EXPECT_EQ(slot().ySize, -99);
        EXPECT_EQ(slot().xSize, -99);
        EXPECT_EQ(sim::attrValue("imageRows"), -1.0);
    }
}

TEST_F(Params, PixelCountArgumentFailures) {
    // The null pointer is tested before the index, as the case with index 99 shows: its reply
    // speaks of the pointer. That failure is also logged with a tag of its own, in capitals.
    struct {
        bool nullCount;
        long idx;
        long status;
        std::string reply;
        std::string tag;
    } cases[] = {
        {true, 99, -1, "bad parameter - NULL numPixels pointer", "detCalcPixels(QUILMAR): FAILED. \\\\"},
        {true, 0, -1, "bad parameter - NULL numPixels pointer", "detCalcPixels(QUILMAR): FAILED. \\\\"},
        {false, -1, -1003, " bad first buffer index -1.", kPixTag},
        {false, 64, -1003, " bad first buffer index 64.", kPixTag},
        {false, 65, -1003, " bad first buffer index 65.", kPixTag},
    };
    for (const auto &c : cases) {
        clearLines();
        sim::clearCallLog();
        long n = -1;
        st = 0;
        detCalcPixels(&st, resp, c.nullCount ? nullptr : &n, c.idx);
        EXPECT_EQ(st, c.status) << c.idx;
        EXPECT_EQ(resp, c.reply);
        EXPECT_EQ(lines(), errorLine(c.tag, c.reply));
        // Both argument checks come before the first attribute is read.
        EXPECT_TRUE(sim::callLog().empty()) << "nothing read";
        EXPECT_EQ(n, -1);
    }
}

TEST_F(Params, PixelCountHostFailures) {
    // A geometry attribute the host does not define.
    freshHost("pxlCols");
    long n = -1;
    detCalcPixels(&st, resp, &n, kIdx);
    std::string reply = "getting required attributes - rdAttribute: no attribute >pxlCols< defined";
    EXPECT_EQ(st, -1);
    EXPECT_EQ(resp, reply);
    EXPECT_EQ(lines(), errorLine(kPixTag, reply));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(slot().ySize, -99);

    // A failed publication: the host's status, the sizes already stored.
    freshHost("");
    // imageCols is published after imageRows, so this fault strikes halfway: the count, the slot's
    // sizes and imageRows already have new values, and only imageCols still has -1. A caller may
    // thus find n filled in although the call failed.
    sim::injectFault({.service = "setAttribute", .key = "imageCols", .status = -5,
                      .text = "store full"});
    st = 0;
    detCalcPixels(&st, resp, &n, kIdx);
    reply = "setting required attributes. - store full";
    EXPECT_EQ(st, -5);
    EXPECT_EQ(resp, reply);
    EXPECT_EQ(lines(), errorLine(kPixTag, reply));
    EXPECT_EQ(n, 192);
    EXPECT_EQ(slot().xSize, 8);
    EXPECT_EQ(sim::attrValue("imageRows"), 8.0);
    EXPECT_EQ(sim::attrValue("imageCols"), -1.0);

    // A failed earlier step.
    clearLines();
    sim::clearCallLog();
    // With an earlier failure in the status the call does nothing, not even a read.
    st = -3;
    setResp("kept");
    detCalcPixels(&st, resp, &n, kIdx);
    EXPECT_EQ(st, -3);
    EXPECT_STREQ(resp, "kept");
    EXPECT_TRUE(sim::callLog().empty());
}

// Each limit is tested just below and at its level: two lines start at 16, three more at 66 and
// one more at 160.
TEST_F(Params, PixelCountTraceLevels) {
    struct {
        int level;
        int traces;
    } cases[] = {{15, 0}, {16, 2}, {65, 2}, {66, 5}, {159, 5}, {160, 6}};
    for (const auto &c : cases) {
        freshHost("", c.level);
        long n = 0;
        st = 0;
        detCalcPixels(&st, resp, &n, kIdx);
        std::string out = lines();
        // Each trace ends in a newline, so counting newlines counts traces.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.traces) << c.level;
        // Where only two lines are expected, their text is checked too: they are the sizes of one
        // array, not those of the whole image.
        if (c.traces == 2) {
            EXPECT_EQ(out, "\t*DBG* detCalcPixels(QUILMAR): _panMemP->...ySize=4.000000\n"
                           "\t*DBG* detCalcPixels(QUILMAR): _panMemP->...xSize=8.000000\n");
        }
    }
}

}  // namespace
