// SPDX-License-Identifier: BSD-3-Clause
// The range test against an attribute's limits and the conversions between
// engineering values and controller counts.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "methodFixture.h"

namespace {

// Runs the library's range test and its two conversions over tables of rows and compares status,
// reply, printed lines and results with exact expectations. A range row goes through expectRange,
// which builds a host with one attribute, calls _chkRange through the fixture and checks what
// comes back. Conversion rows build their host in the loop and call _cnvrtToDHE or _cnvrtToPAN
// directly. The fixture's st, resp and collected lines carry over between rows, so the loops reset
// what the next check depends on.
struct RangeCase {
    char letter;
    double min, max;
    const char *value;
    long status;
    const char *reply;  // "" in range: the in-range text
};

class Range : public MethodTest {
protected:
    // Range-tests the case's value text against an attribute "x" of its
    // letter and limits: status, reply want and the ERROR line of a refusal.
    void expectRange(const RangeCase &c, const std::string &want) {
        SCOPED_TRACE(std::string(1, c.letter) + " <- \"" + c.value + "\"");
        // A new host comes first because each row defines "x" again with its own letter and
        // limits.
        sim::createHost();
        sim::defineAttr({.name = "x", .panType = c.letter, .min = c.min, .max = c.max});
        clearLines();
        step(_chkRange, "x", c.value);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(std::string(resp), want);
        // A refusal has to print the same text it returns in resp, and a value in range has to
        // print nothing; the sign of the expected status picks between them.
        EXPECT_EQ(lines(), c.status < 0 ? errorLine("chkRange(generic): ", want) : "");
    }
};

// Integer letters drop the fraction toward zero before the comparison, so 10.9 passes a maximum of
// 10 and -7.9 a minimum of -7, while 12.7 becomes 12 and fails. Letter d compares the value as it
// stands: 5.0000001 fails against 5 although the reply shows it as 5.000.
TEST_F(Range, LimitsByTypeLetter) {
    // A refusal shows the number read, the caller's text in angle brackets and the limits in the
    // letter's own style. Letter i prints the number as signed, so 3000000001 appears as
    // 3000000001 - 4294967296 = -1294967295 while its limit stays unsigned.
    const RangeCase cases[] = {
        {'I', 0, 10, "12.7", -1, "12<12.7> is out of range for x,  (0<0x00000000> to 10<0x0000000a> allowed)"},
        {'I', 0, 10, "10", 0, ""},
        {'I', 0, 10, "0", 0, ""},
        {'I', -10, 10, "-10", 0, ""},
        {'I', -10, 10, "-11", -1, "-11<-11> is out of range for x,  (-10<0xfffffff6> to 10<0x0000000a> allowed)"},
        {'I', 0, 10, "10.9", 0, ""},
        {'I', -7, 10, "-7.9", 0, ""},
        {'I', 0, 10, "abc", -1, "0<abc> is out of range for x,  (0<0x00000000> to 10<0x0000000a> allowed)"},
        {'I', 1, 10, "abc", -1, "0<abc> is out of range for x,  (1<0x00000001> to 10<0x0000000a> allowed)"},
        {'i', 0, 4294967295.0, "3000000000", 0, ""},
        {'i', 0, 3000000000.0, "3000000001", -1,
         "-1294967295<3000000001> is out of range for x,  (0<0x00000000> to 3000000000<0xb2d05e00> allowed)"},
        {'s', 0, 20, "0x10", 0, ""},
        {'s', 0, 20, "0x15", -1, "21<0x15> is out of range for x,  (0x0000<0> to 0x0014<20> allowed)"},
        {'S', -300, 300, "-301", -1, "-301<-301> is out of range for x,  (0xfffffed4<-300> to 0x012c<300> allowed)"},
        {'c', 0, 100, "101", -1, "101<101> is out of range for x,  (0x00< to 0x64<d> allowed)"},
        {'C', -2, 65, "66", -1, "66<66> is out of range for x,  (0xfffffffe<\xfe> to 0x41<A> allowed)"},
        {'L', 2, 5, "6", -1, "6<6> is out of range for x,  (2<0x00000002> to 5<0x00000005> allowed)"},
        {'L', -5, 5, "-5", 0, ""},
        {'l', 0, 5, "5", 0, ""},
        {'l', 1, 5, "0", -1, "0<0> is out of range for x,  (1<0x00000001> to 5<0x00000005> allowed)"},
        {'d', -5, 5, "7", -1, "7.000<7> is out of range for x,  (-5.000 to 5.000 allowed)"},
        {'d', -5, 5, "-5", 0, ""},
        {'d', -5, 5, "5.0000001", -1, "5.000<5.0000001> is out of range for x,  (-5.000 to 5.000 allowed)"},
        {'d', -5, 5, "nan", -1, "nan<nan> is out of range for x,  (-5.000 to 5.000 allowed)"},
        {'T', 0, 0, "anything at all", 0, ""},
        // Values whose truncation no number of the letter's type holds.
        {'C', -128, 127, "300", -1, "300<300> is out of range for x,  (0xffffff80<\x80> to 0x7f<\x7f> allowed)"},
        {'i', 0, 10, "-1", -1, "-1<-1> is out of range for x,  (0<0x00000000> to 10<0x0000000a> allowed)"},
        {'I', -10, 10, "1e12", -1, "1000000000000<1e12> is out of range for x,  (-10<0xfffffff6> to 10<0x0000000a> allowed)"},
        {'I', -10, 10, "-inf", -1, "-inf<-inf> is out of range for x,  (-10<0xfffffff6> to 10<0x0000000a> allowed)"},
        {'I', -10, 10, "nan", -1, "nan<nan> is out of range for x,  (-10<0xfffffff6> to 10<0x0000000a> allowed)"},
        {'s', 0, 65535, "65536", -1, "65536<65536> is out of range for x,  (0x0000<0> to 0xffff<65535> allowed)"},
        {'l', 0, 4294967295.0, "4294967296", -1,
         "4294967296<4294967296> is out of range for x,  (0<0x00000000> to 4294967295<0xffffffff> allowed)"},
    };
    for (const auto &c : cases)
        expectRange(c, *c.reply ? c.reply : std::string(c.value) + " is in range for x");
}

// A value text is a number only when the standard conversion reads one and
// nothing but blanks follow it: any other text is out of range, shown with
// what the conversion read, for every letter but T.
TEST_F(Range, TextsWithoutAWholeNumberAreOutOfRange) {
    const std::string intLimits = " is out of range for x,  (-10<0xfffffff6> to 10<0x0000000a> allowed)";
    const std::string dLimits = " is out of range for x,  (-5.000 to 5.000 allowed)";
    // The rows leave reply empty because the loop builds the expected text; the status alone marks
    // a row as a refusal.
    const RangeCase cases[] = {
        {'I', -10, 10, "", -1, ""},
        {'I', -10, 10, "   ", -1, ""},
        {'I', -10, 10, "abc", -1, ""},
        {'I', -10, 10, "2 junk", -1, ""},
        {'I', -10, 10, "1,5", -1, ""},
        {'I', -10, 10, "0x", -1, ""},
        {'I', -10, 10, "1e", -1, ""},
        {'I', -10, 10, "+", -1, ""},
        {'d', -5, 5, "1,5", -1, ""},
        {'d', -5, 5, "", -1, ""},
        {'s', 0, 20, "7%n", -1, ""},
        // Texts that the conversion reads whole, with blanks around them.
        {'I', -10, 10, " 5", 0, ""},
        {'I', -10, 10, "5 ", 0, ""},
        {'I', -10, 10, "\t-5\t ", 0, ""},
        {'I', -10, 10, "2\n", 0, ""},
        {'I', -10, 10, "0x5", 0, ""},
        {'I', -10, 10, "+.5e1", 0, ""},
        {'d', -5, 5, "-4.5 ", 0, ""},
        // Text attributes take any text.
        {'T', 0, 0, "", 0, ""},
        {'T', 0, 0, "2 junk", 0, ""},
    };
    for (const auto &c : cases) {
        std::string want = std::string(c.value) + " is in range for x";
        if (c.status < 0) {
            // strtod stops at the first character that does not fit, which yields the number the
            // refusal has to show: "2 junk" gives 2, "1e" gives 1 and "+" gives 0.
            const double read = std::strtod(c.value, nullptr);
            char shown[64];
            if (c.letter == 'd')
                std::snprintf(shown, sizeof shown, "%.3f", read);
            else
                std::snprintf(shown, sizeof shown, "%d", static_cast<int>(read));
            want = std::string(shown) + "<" + c.value + ">" +
                   (c.letter == 'd' ? dLimits
                    : c.letter == 's' ? " is out of range for x,  (0x0000<0> to 0x0014<20> allowed)"
                                      : intLimits);
        }
        expectRange(c, want);
    }
}

TEST_F(Range, RangeTestChangesNothing) {
    // The stored 3 differs from the tested 4, so a range test that stored its argument would show
    // up below.
    sim::defineAttr({.name = "x", .panType = 'I', .min = 0, .max = 10, .value = 3});
    step(_chkRange, "x", "4");
    EXPECT_EQ(ent("x").pValue.data.i, 3);
    EXPECT_STREQ(val, "4");
}

// One conversion to counts; size is a code that sets the width of the result.
struct ToDheCase {
    unsigned funcID;
    float c1, c2;
    char size;
    double v;
    unsigned long counts;
};

// Law 0 computes c1 * V + c2 and drops the fraction toward zero: 1.7 * 2 + 100 = 103.4 gives 103.
// The rows for laws 1 and 2 ignore the coefficients, so 5.99 gives 5 even with 7 and 9.
TEST_F(Range, EngineeringValueToCounts) {
    const double big = 1e12;
    // The size code cuts the result to its low bits: 4 for code 0, 8 for 1 and 3, 16 for 6 and 7,
    // 12 for 8 and 24 for 9, so 0x13 with code 0 leaves 0x3. 2.9999999 misses 3 by about 3e-8 of
    // its size, more than the 1e-9 allowed, and gives 2. Law 2 does not round to a near count, so
    // there even 2.9999999999999996 gives 2.
    const ToDheCase cases[] = {
        {0, 2, 100, 4, 1.7, 103},
        {0, 1, 0, 4, 2.9, 2},
        {0, 1, 0, 4, -2.9, 0xfffffffeUL},
        {2, 7, 9, 4, 5.99, 5},
        {1, 7, 9, 4, 5.99, 5},
        {0, 1, 0, 0, 0x13, 0x3},
        {0, 1, 0, 1, -1, 0xff},
        {0, 1, 0, 3, 0x1ff, 0xff},
        {0, 1, 0, 6, -2, 0xfffe},
        {0, 1, 0, 7, 0x12345, 0x2345},
        {0, 1, 0, 8, 0x1fff, 0xfff},
        {0, 1, 0, 9, -1, 0xffffff},
        {0, 100, 2048, 4, 1.5, 2198},
        // A product within a relative 1e-9 of a whole count is that count:
        // -1.3 times 1000 plus 10000 is 8699.9999999999998 in binary.
        {0, 1000, 10000, 7, -1.3, 8700},
        {0, 1000, 10000, 7, -3.6, 6400},
        {0, 1000, 10000, 7, 0.7, 10700},
        {0, 1000, 10000, 7, -1.3004, 8699},
        {0, 1, 0, 4, 2.9999999, 2},
        {0, 1, 0, 4, -2.9999999, 0xfffffffeUL},
        {0, 1, 0, 4, -8699.99999999999, 0xffffde04UL},
        {2, 1, 0, 4, 2.9999999999999996, 2},
        // Counts beyond the signed 32-bit range are clamped.
        {0, 1, 0, 4, big, 0x7fffffffUL},
        {0, 1, 0, 4, -big, 0x80000000UL},
        {2, 1, 0, 4, big, 0x7fffffffUL},
        {0, 1, 0, 4, std::numeric_limits<double>::quiet_NaN(), 0},
        {0, 1, 0, 4, std::numeric_limits<double>::infinity(), 0x7fffffffUL},
    };
    for (const auto &c : cases) {
        sim::createHost();
        sim::defineAttr({.name = "x", .dheSize = c.size, .coef1 = c.c1, .coef2 = c.c2, .funcID = c.funcID});
        char nm[] = "x";
        // A start value that no row expects, so a conversion that leaves its result unwritten
        // fails the comparison.
        unsigned long counts = 12345;
        st = 0;
        SCOPED_TRACE("law " + std::to_string(c.funcID) + " size " + std::to_string(int(c.size)) + " value " +
                     std::to_string(c.v));
        _cnvrtToDHE(&st, resp, nm, 0, c.v, &counts);
        EXPECT_EQ(st, 0);
        // The whole unsigned long is compared, so bits above the attribute's width have to be
        // zero, also for negative values.
        EXPECT_EQ(counts, c.counts);
        EXPECT_STREQ(resp, "_cnvrtToDHE(generic): Success ");
    }
}

struct ToPanCase {
    unsigned funcID;
    float c1, c2;
    char size;
    unsigned long counts;
    double v;
};

// Law 0 computes (counts - c2) / c1, so 103 gives (103 - 100) / 2 = 1.5. The 1.7 that produced 103
// in the test above does not come back, because its fraction of a count was dropped.
TEST_F(Range, CountsToEngineeringValue) {
    // The size code picks the width and whether the top bit is a sign: 0x80 is -128 with code 1
    // but 128 with code 3, and 0x17f with code 2 keeps 0x7f. With code 4, 0xffffffff is -1 under
    // law 0 but 4294967295 under laws 1 and 2.
    const ToPanCase cases[] = {
        {0, 2, 100, 4, 103, 1.5},
        {0, 1, 0, 6, 0xfffe, -2},
        {0, 1, 0, 7, 0xfffe, 65534},
        {0, 1, 0, 1, 0x80, -128},
        {0, 1, 0, 2, 0x17f, 127},
        {0, 1, 0, 3, 0x80, 128},
        {0, 1, 0, 8, 0x800, -2048},
        {0, 1, 0, 9, 0xffffff, -1},
        {0, 1, 0, 4, 0xffffffffUL, -1},
        {2, 1, 0, 4, 0xffffffffUL, 4294967295.0},
        {1, 3, 5, 4, 0xffffffffUL, 4294967295.0},
        {0, 100, 2048, 4, 2198, 1.5},
    };
    for (const auto &c : cases) {
        sim::createHost();
        sim::defineAttr({.name = "x", .dheSize = c.size, .coef1 = c.c1, .coef2 = c.c2, .funcID = c.funcID});
        char nm[] = "x";
        double v = 12345;
        st = 0;
        SCOPED_TRACE("law " + std::to_string(c.funcID) + " size " + std::to_string(int(c.size)) + " counts " +
                     std::to_string(c.counts));
        _cnvrtToPAN(&st, resp, nm, 0, c.counts, &v);
        EXPECT_EQ(st, 0);
        // Exact comparison works because the expected values, 1.5 and whole numbers, have an exact
        // binary form.
        EXPECT_EQ(v, c.v);
        EXPECT_STREQ(resp, "_cnvrtToPAN(generic): Success ");
    }
}

TEST_F(Range, ConversionTraces) {
    sim::defineAttr({.name = "x", .dheSize = 6, .coef1 = 2, .coef2 = 100, .funcID = 0});
    char nm[] = "x";
    dlibDebug = 380;
    unsigned long counts = 0;
    _cnvrtToDHE(&st, resp, nm, 0, 1.7, &counts);
    // The complete output is compared, so the order and wording of the traces are fixed as well as
    // their numbers.
    EXPECT_EQ(lines(),
              "\t*DBG* _cnvrttoDHE(generic) fValue = <1.700000>\n"
              "\t*DBG* entering cnvrttoDHE attName >x<\n"
              "\t*DBG* cnvrttoDHE(generic) coef1 = <2.000000>\n"
              "\t*DBG* cnvrttoDHE(generic) coef2 = <100.000000>\n"
              "\t*DBG* cnvrttoDHE(generic) C1*V + C2 = <103.400000>\n"
              "\t*DBG* cnvrttoDHE(generic) C1*V + C2 = <103>\n"
              "\t*DBG* cnvrttoDHE(generic): result = <103>\n");
    clearLines();
    double v = 0;
    // Size code 6 takes the counts 0xfffe as -2, which gives (-2 - 100) / 2 = -51.
    _cnvrtToPAN(&st, resp, nm, 0, 0xfffe, &v);
    EXPECT_EQ(lines(),
              "\t*DBG* dValue = 0x0000fffe\n"
              "\t*DBG* entering _cnvrtToPAN attName >x<\n"
              "\t*DBG* SHORT dValue = 0x0000fffe\n"
              "\t*DBG* cnvrttoPAN(generic) dValue = <0x0000fffe>\n"
              "\t*DBG* cnvrttoPAN(generic) dVal = <0xfffffffe>\n"
              "\t*DBG* cnvrttoPAN(generic) (V - C2) /C1 = <-51.000000>\n");
    EXPECT_EQ(v, -51);
    clearLines();
    // With st already negative and the debug level lowered to 279, the call has to print nothing.
    st = -1;
    dlibDebug = 279;
    _cnvrtToDHE(&st, resp, nm, 0, 1.7, &counts);
    EXPECT_EQ(lines(), "");
}

}  // namespace
