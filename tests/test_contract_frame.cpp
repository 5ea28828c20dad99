// SPDX-License-Identifier: BSD-3-Clause
// What the host contract says about the raw frame's order, the descrambled
// buffer's layout, the geometry the library publishes and the attribute
// entry's views, checked against the library: a frame written from the
// contract's rule alone must come out where the contract says.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dataPath.h"
#include "methodFixture.h"

namespace {

constexpr long kRowValues = 4224, kOutCols = 2112, kFullRows = 2048;

// The contract's rule for a raw row: position p holds, of array (1 or 2),
// the array column returned. Written from the document, not the code.
long arrayColumn(long p, int *array) {
    const long step = p / 128, inStep = p % 128;
    *array = inStep < 64 ? 1 : 2;
    const long output = inStep % 64;
    return step == 0 ? 2048 + output : 32 * output + step - 1;
}

// A value that names array, row and column, unique over a full frame.
uint32_t code(int array, long row, long col) {
    return static_cast<uint32_t>(array) << 24 | static_cast<uint32_t>(row) << 12 | static_cast<uint32_t>(col);
}

// The contract's place of (array, row, column) in a buffer of R raw rows.
long bufferIndex(int array, long row, long col, long rows) { return ((array - 1) * rows + row) * kOutCols + col; }

class ContractFrame : public DataPathTest {
protected:
    sim::HostOptions options() override {
        return {.buffers = 3, .bufferBytes = static_cast<std::size_t>(kFullRows * kRowValues) * 4, .avBlocks = 16};
    }
    // A finished buffer of R raw rows, written by fill(position, row).
    template <class Fill>
    long frame(long rows, Fill fill) {
        long i = takeEmpty();
        _panMemP->expParams[i].pxlsPerFrame = rows * kRowValues;
        _panMemP->expParams[i].finPxlSize = 4;
        for (long y = 0; y < rows; ++y)
            for (long p = 0; p < kRowValues; ++p) buf(i)[y * kRowValues + p] = fill(p, y);
        return i;
    }
    long descramble(long src) {
        long dest = -5;
        detDescramble(&st, resp, src, 4, &dest, 4);
        return dest;
    }
};

// Every position of a frame, written by the contract's rule, lands at the
// contract's place of its array, row and column: a full frame, and frames
// of a few raw rows (the example host's size).
TEST_F(ContractFrame, FramesInTheDocumentedOrderComeOutInTheDocumentedLayout) {
    for (long rows : {kFullRows, 1L, 2L, 5L}) {
        SCOPED_TRACE(rows);
        long src = frame(rows, [](long p, long y) {
            int a = 0;
            long x = arrayColumn(p, &a);
            return code(a, y, x);
        });
        long dest = descramble(src);
        ASSERT_EQ(st, 0) << resp;
        ASSERT_NE(dest, src);
        const uint32_t *o = buf(dest);
        long wrong = 0;
        for (int a = 1; a <= 2; ++a)
            for (long y = 0; y < rows; ++y)
                for (long x = 0; x < kOutCols; ++x) wrong += o[bufferIndex(a, y, x, rows)] != code(a, y, x);
        EXPECT_EQ(wrong, 0);
        // The host gives the descrambled buffer back once it is saved.
        ASSERT_EQ(hostAdd(&_panMemP->emptyBufferQ, emptyBufferSem, dest), 0);
    }
}

// The example lines of the contract's frame-order table, each against the
// descrambler on a frame of one raw row.
TEST_F(ContractFrame, TheDocumentsExamplesHold) {
    std::ifstream in(DETM_CONTRACT_DOC);
    ASSERT_TRUE(in) << DETM_CONTRACT_DOC;
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    const std::string begin = "<!-- frame order:", end = "<!-- end of frame order -->";
    const std::size_t from = doc.find(begin), to = doc.find(end);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::istringstream table(doc.substr(from, to - from));
    long src = frame(1, [](long p, long) { return static_cast<uint32_t>(p); });
    long dest = descramble(src);
    ASSERT_EQ(st, 0) << resp;
    int examples = 0;
    for (std::string line; std::getline(table, line);) {
        long p = 0, col = 0;
        int array = 0;
        char tail = 0;
        if (std::sscanf(line.c_str(), "| %ld | %d | %ld %c", &p, &array, &col, &tail) != 4 || tail != '|') continue;
        SCOPED_TRACE(line);
        int ruleArray = 0;
        EXPECT_EQ(arrayColumn(p, &ruleArray), col);
        EXPECT_EQ(ruleArray, array);
        EXPECT_EQ(buf(dest)[bufferIndex(array, 0, col, 1)], static_cast<uint32_t>(p));
        ++examples;
    }
    EXPECT_GE(examples, 8);
}

// What imageCols, imageRows and the pixel count count for this detector's
// geometry: a raw row of both arrays, the raw rows, and a frame that is as
// many pixels as the two arrays' rows of 2112.
TEST_F(ContractFrame, GeometryTheLibraryPublishes) {
    for (auto [name, v] : {std::pair{"mosaicRows", 1.0}, {"mosaicCols", 2.0}, {"pxlRows", 2048.0},
                           {"pxlCols", 2048.0}, {"refCols", 64.0}})
        sim::defineAttr({.name = name, .value = v});
    sim::defineAttr({.name = "imageRows"});
    long pixels = 0;
    detCalcPixels(&st, resp, &pixels, 3);
    ASSERT_EQ(st, 0) << resp;
    double cols = 0, rows = 0;
    long s = 0;
    rdAttribute(&s, resp, "imageCols", &cols);
    rdAttribute(&s, resp, "imageRows", &rows);
    ASSERT_EQ(s, 0);
    EXPECT_EQ(cols, 4224.0);
    EXPECT_EQ(rows, 2048.0);
    EXPECT_EQ(pixels, 8650752);
    EXPECT_EQ(pixels, 2 * kFullRows * kOutCols);
    EXPECT_EQ(_panMemP->expParams[3].xSize, 2112);
    EXPECT_EQ(_panMemP->expParams[3].ySize, 2048);
}

// Refusals leave the source with the caller and take no output buffer.
TEST_F(ContractFrame, RefusalsTakeNothing) {
    struct Case {
        const char *what;
        double imageCols;
        long pixels;
        long finSize;
        const char *reply;
    } cases[] = {
        {"imageCols of one array", 2112, kRowValues, 4, "imageCols 2112 is not the 4224 of the row layout."},
        {"imageCols one short", 4223, kRowValues, 4, "imageCols 4223 is not the 4224 of the row layout."},
        {"not whole rows", 4224, kRowValues + 1, 4, "is not whole rows of 4224"},
        {"2-byte finished pixels", 4224, kRowValues, 2, "is not whole rows of 4224"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::entry("imageCols")->pValue.data.d = c.imageCols;
        long src = takeEmpty();
        _panMemP->expParams[src].pxlsPerFrame = c.pixels;
        _panMemP->expParams[src].finPxlSize = c.finSize;
        const std::vector<long> before = emptyQ();
        st = 0;
        long dest = descramble(src);
        EXPECT_EQ(st, -1);
        EXPECT_NE(std::string(resp).find(c.reply), std::string::npos) << resp;
        EXPECT_EQ(dest, src);
        EXPECT_EQ(emptyQ(), before);
        EXPECT_TRUE(poolIntact(3, {src}));
        ASSERT_EQ(hostAdd(&_panMemP->emptyBufferQ, emptyBufferSem, src), 0);
        clearLines();
    }
}

// The set methods store the engineering value in the entry's pValue, in
// the view of its type letter: the value a host's rdAttribute must return.
class ContractAttributes : public MethodTest {};

TEST_F(ContractAttributes, SetMethodsStoreInTheViewOfTheTypeLetter) {
    struct Case {
        char letter;
        const char *text;
        double want;
        double (*view)(const hData_t &);
    } cases[] = {
        {'C', "-7", -7, [](const hData_t &h) { return double(h.data.c[0]); }},
        {'c', "200", 200, [](const hData_t &h) { return double(h.data.uc[0]); }},
        {'S', "-300", -300, [](const hData_t &h) { return double(h.data.s[0]); }},
        {'s', "60000", 60000, [](const hData_t &h) { return double(h.data.us[0]); }},
        {'I', "-70000", -70000, [](const hData_t &h) { return double(h.data.i); }},
        {'i', "3000000000", 3000000000.0, [](const hData_t &h) { return double(h.data.ui); }},
        {'L', "-5", -5, [](const hData_t &h) { return double(h.data.l); }},
        {'l', "7", 7, [](const hData_t &h) { return double(h.data.ul); }},
        {'d', "2.5", 2.5, [](const hData_t &h) { return h.data.d; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.letter);
        const std::string attr = std::string("a_") + (c.letter >= 'a' ? "lower_" : "upper_") + c.letter;
        sim::AttrDef d{.name = attr, .setMthd = DET_MTHD_SIMPLE, .getMthd = DET_MTHD_SIMPLE, .panType = c.letter};
        d.min = c.letter == 'c' || c.letter == 's' || c.letter == 'i' || c.letter == 'l' ? 0 : -100000;
        d.max = c.letter == 'C' ? 127 : c.letter == 'c' ? 255 : 4e9;
        if (c.letter == 'S') d.max = 32767;
        if (c.letter == 's') d.max = 65535;
        if (c.letter == 'I' || c.letter == 'L') d.max = 2147483647;
        sim::defineAttr(d);
        call(reinterpret_cast<attMethod>(setAccess[DET_MTHD_SIMPLE]), DET_SET, attr, c.text);
        ASSERT_EQ(st, 0) << resp;
        EXPECT_EQ(c.view(ent(attr).pValue), c.want);
        // The simulated host's rdAttribute reads that view.
        double v = 0;
        long s = 0;
        rdAttribute(&s, resp, attr.c_str(), &v);
        EXPECT_EQ(v, c.want);
        clearLines();
    }
}

}  // namespace
