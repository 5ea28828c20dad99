// SPDX-License-Identifier: BSD-3-Clause
// The integration time attribute and its controller copy "mcbIntTime".
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "methodFixture.h"

namespace {

// Sends request texts through setIntTime and checks the stored value, the reply, the rewritten
// value text and what reaches the controller copy mcbIntTime. A request is checked against the
// elapsed time where the state calls for it, then against the limits of intTime, then stored and
// passed on rounded to three decimals. Storing comes before passing on, so a controller failure
// leaves the new value in intTime and the old one in the register.
class IntTime : public MethodTest {
protected:
    void SetUp() override {
        MethodTest::SetUp();
        sim::defineAttr({.name = "intTime", .setMthd = 2, .getMthd = 2, .panType = 'd', .min = 0.5, .max = 100});
        // The coefficient of 1000 turns 2.5 into register value 2500. The maximum of 60 is below
        // the 100 of intTime, so a request such as 61 passes the first range check and fails the
        // second.
        sim::defineAttr({.name = "mcbIntTime", .panType = 'd', .coef1 = 1000, .funcID = 0, .min = 0,
                         .max = 60, .addr = 0x200});
        sim::defineAttr({.name = "actInttime", .panType = 'd', .min = 0, .max = 1e6});
    }
    void set(const std::string &value, unsigned long func = SET) {
        // The log and printed lines are cleared before the call, so whatever a test finds
        // afterwards comes from this one request.
        sim::clearCallLog();
        clearLines();
        call(setIntTime, func, "intTime", value, 5);
    }
};

TEST_F(IntTime, SetStoresAndPassesTheTimeOn) {
    // The function code makes no difference here: GET and the CHK codes store a value just as SET
    // does. For 59.9999 the stored double stays unrounded and its whole part is 59, while reply
    // and register use the rounded 60.000, which is still within the controller's limit. A number
    // below the minimum is raised to 0.5 with status 0, but an error line is printed.
    struct {
        const char *value;
        unsigned long func;
        const char *reply;
        double stored;
        long whole;
        ulong reg;
        std::string errors;
    } cases[] = {
        {"2.5", SET, "intTime set to 2.500<2>", 2.5, 2, 2500, ""},
        {"3.75", CHK_ACCESS, "intTime set to 3.750<3>", 3.75, 3, 3750, ""},
        {"59.9999", CHK_RANGE, "intTime set to 60.000<59>", 59.9999, 59, 60000, ""},
        {"0.1", GET, "intTime set to 0.500<0>", 0.5, 0, 500,
         errorLine("chkRange(generic): ", "0.100<0.1> is out of range for intTime,  (0.500 to 100.000 allowed)")},
        {" 0.2 ", SET, "intTime set to 0.500<0>", 0.5, 0, 500,
         errorLine("chkRange(generic): ", "0.200< 0.2 > is out of range for intTime,  (0.500 to 100.000 allowed)")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        set(c.value, c.func);
        EXPECT_EQ(st, 0) << resp;
        EXPECT_STREQ(resp, c.reply);
        EXPECT_EQ(ent("intTime").pValue.data.d, c.stored);
        EXPECT_EQ(ent("intTime").dValue.data.l, c.whole);
        EXPECT_EQ(sim::reg(0x200), c.reg);
        char three[32];
        std::snprintf(three, sizeof three, "%.3f", c.stored);
        EXPECT_STREQ(val, three) << "the caller's value text is rewritten";
        EXPECT_EQ(lines(), c.errors);
        call(getIntTime, CHK_ACCESS, "intTime", "", 3);
        EXPECT_EQ(std::string(val), std::string("intTime=") + three);
        EXPECT_EQ(std::string(resp), std::string("intTime=") + three + " ");
    }
}

TEST_F(IntTime, ElapsedTimeCheckDuringAnExposure) {
    sim::setAttrValue("actInttime", 12.5);
    // Only states 1 and 2 read actInttime. With 12.5 elapsed, a request for 12.5 is accepted and
    // 12.4 is refused; in states 0, 3 and 7 even a request for 1 goes through unchecked.
    struct {
        unsigned long panState;
        const char *value;
        bool done;
        bool readsElapsed;
    } cases[] = {
        {1, "10", false, true}, {1, "12.5", true, true}, {2, "12.4", false, true}, {2, "13", true, true},
        {0, "1", true, false},  {3, "1", true, false},   {7, "1", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("panState " + std::to_string(c.panState) + " request " + c.value);
        _panMemP->panState = c.panState;
        // The value 99 matches none of the requests, so finding it afterwards proves that nothing
        // was stored.
        ent("intTime").pValue.data.d = 99;
        set(c.value);
        bool read = false;
        for (const auto &l : sim::callLog()) read = read || l == "rdAttribute actInttime";
        EXPECT_EQ(read, c.readsElapsed);
        if (c.done) {
            EXPECT_EQ(st, 0);
            EXPECT_EQ(ent("intTime").pValue.data.d, std::strtod(c.value, nullptr));
        } else {
            const std::string r = "requested integration time already passed. use zidStop to read out now.";
            EXPECT_EQ(st, -1);
            EXPECT_EQ(std::string(resp), r);
            EXPECT_EQ(lines(), errorLine(tag("intTime"), r));
            EXPECT_EQ(ent("intTime").pValue.data.d, 99) << "nothing stored";
        }
    }
}

TEST_F(IntTime, Failures) {
    const std::string tg = tag("intTime");
    const std::string limits = " is out of range for intTime,  (0.500 to 100.000 allowed)";
    const std::string above = "200.000<200> is out of range for intTime,  (0.500 to 100.000 allowed)";
    const std::string mcbAbove = "61.000<61.000> is out of range for mcbIntTime,  (0.000 to 60.000 allowed)";
    // The stored column shows how far a request got. It stays 7 when the request is refused before
    // storing, and becomes 5 or 61 when only the controller step fails. A failed attribute read
    // gives -1 and a fixed text, whereas a failed lookup passes on its own status and text. Above
    // the maximum a request is refused, not lowered to it. The controller's message quotes
    // <61.000>, because it receives the formatted text and not the caller's "61".
    struct {
        sim::Fault fault;
        unsigned long panState;
        const char *value;
        long status;
        std::string reply;
        std::string errors;
        double stored;
    } cases[] = {
        {{"rdAttribute", "actInttime", -20, "no such"}, 1, "5", -1,
         "Could not find or read mcbIntTime or actIntTime attribute",
         errorLine(tg, "Could not find or read mcbIntTime or actIntTime attribute"), 7},
        {{"rdAttribute", "mcbIntTime", -20, "no such"}, 2, "5", -1,
         "Could not find or read mcbIntTime or actIntTime attribute",
         errorLine(tg, "Could not find or read mcbIntTime or actIntTime attribute"), 7},
        {{"cmdFindNameByIndex", "", -33, "lookup failed"}, 0, "5", -33, "lookup failed",
         errorLine(tg, "lookup failed"), 7},
        {{"none", "", 0, ""}, 0, "200", -1, above, errorLine("chkRange(generic): ", above) + errorLine(tg, above), 7},
        // A text that holds no number is refused, never raised to the minimum.
        {{"none", "", 0, ""}, 0, "abc", -1, "0.000<abc>" + limits,
         errorLine("chkRange(generic): ", "0.000<abc>" + limits) + errorLine(tg, "0.000<abc>" + limits), 7},
        {{"none", "", 0, ""}, 0, "", -1, "0.000<>" + limits,
         errorLine("chkRange(generic): ", "0.000<>" + limits) + errorLine(tg, "0.000<>" + limits), 7},
        {{"none", "", 0, ""}, 0, "0.2 s", -1, "0.200<0.2 s>" + limits,
         errorLine("chkRange(generic): ", "0.200<0.2 s>" + limits) + errorLine(tg, "0.200<0.2 s>" + limits), 7},
        {{"none", "", 0, ""}, 0, "2 junk", -1, "2.000<2 junk>" + limits,
         errorLine("chkRange(generic): ", "2.000<2 junk>" + limits) + errorLine(tg, "2.000<2 junk>" + limits), 7},
        {{"writeValue", "mcbIntTime", -44, "timeout"}, 0, "5", -44, "setting intTime - timeout",
         errorLine(tag("_dheSetSimple"), "timeout") + errorLine(tg, "setting intTime - timeout"), 5},
        {{"none", "", 0, ""}, 0, "61", -1, "setting intTime - " + mcbAbove,
         errorLine("chkRange(generic): ", mcbAbove) + errorLine(tg, "setting intTime - " + mcbAbove), 61},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("request \"") + c.value + "\", fault in " + c.fault.service);
        // Without this, the fault of the previous case would still be in place. A case that needs
        // none names the service "none".
        sim::clearFaults();
        sim::injectFault(c.fault);
        _panMemP->panState = c.panState;
        ent("intTime").pValue.data.d = 7;
        // The register starts at 7000, the counterpart of the stored 7, so any write to the
        // controller would show.
        sim::setReg(0x200, 7000);
        set(c.value);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(std::string(resp), c.reply);
        EXPECT_EQ(lines(), c.errors);
        EXPECT_EQ(ent("intTime").pValue.data.d, c.stored);
        EXPECT_EQ(sim::reg(0x200), 7000u) << "controller unchanged";
    }
}

// The controller gets exactly the value of the "%.3f" text that the host
// gets back: the rounding to three decimals matches the text-to-double
// reading of that text to the last bit, for values that round either way,
// ties, negative and large values.
TEST_F(IntTime, ControllerGetsTheValueOfTheTextReturned) {
    for (const char *a : {"intTime", "mcbIntTime"}) {
        // The limits are opened on both attributes, since either range check would otherwise raise
        // or refuse most of these values.
        ent(a).min.data.d = -1e300;
        ent(a).max.data.d = 1e300;
    }
    // Binary fractions such as 0.0625 are exact ties, which go to the even digit: 0.0625 gives
    // 0.062 and 0.1875 gives 0.188. Decimals such as 0.0005 only look like ties, because the
    // nearest double lies slightly to one side.
    std::vector<double> values = {0.0625, 0.1875, 1.0625, 2.5625, -0.0625, 0.0005, 1.0005, 2.0005,
                                  -1.0005, 1234.5675, 0.0004999, -0.0001, 0.0, -0.0, 59.9999,
                                  4398046511104.0009765625, 4398046511104.0029296875,
                                  8796093022207.9990234375, 8796093022208.001953125, 1e15 + 0.125,
                                  4503599627370.4965, 1e-300, 4.9406564584124654e-324, 1e300};
    // The seed is fixed, so a failing value turns up again on the next run.
    std::mt19937_64 rng(12);
    for (int i = 0; i < 3000; ++i) {
        // Multiples of a power of two (exact ties among them) and decimals
        // of every magnitude up to 2^44.
        const double m = static_cast<double>(rng() % 2000000001) - 1000000000.0;
        values.push_back(std::ldexp(m, -static_cast<int>(rng() % 24)));
        values.push_back(m * std::pow(10.0, static_cast<int>(rng() % 9) - 13) *
                         static_cast<double>(rng() % 100000));
    }
    for (double t : values) {
        char text[64];
        // Seventeen significant digits are enough for the text to read back as exactly the same
        // double.
        std::snprintf(text, sizeof text, "%.17g", t);
        SCOPED_TRACE(text);
        set(text);
        ASSERT_EQ(st, 0) << resp;
        // In this format 1e300 needs 301 digits before the point, so a short buffer would cut it
        // off.
        char three[400];
        std::snprintf(three, sizeof three, "%.3f", t);
        EXPECT_STREQ(val, three);
        const double want = std::strtod(three, nullptr);
        const double got = ent("mcbIntTime").pValue.data.d;
        // The bytes are compared because == treats 0.0 and -0.0 as equal. For -0.0001 the text is
        // "-0.000", and the controller's value must keep that sign.
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " against " << want;
    }
}

}  // namespace
