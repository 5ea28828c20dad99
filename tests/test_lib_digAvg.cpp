// SPDX-License-Identifier: BSD-3-Clause
// The number of digital averages and the five attributes it sets.
#include "methodFixture.h"

namespace {

// The order is the order of the expected vectors below: first the number itself, then four places
// for its power of two, and last the enable. Changing it means changing every expected row.
const char *const kTargets[] = {"seqDigAvgCntr", "acq0DigAvg", "acq1DigAvg", "acq2DigAvg",
                                "acq3DigAvg",    "mcbSeqDigAvgEn"};

// Sets up the digAvgs entry and the attributes its set method writes, so that a test can call the
// method through call() and read the outcome with targets().
class DigAvg : public MethodTest {
protected:
    void SetUp() override {
        MethodTest::SetUp();
        sim::defineAttr({.name = "digAvgs", .setMthd = 12, .getMthd = 12, .panType = 'I', .value = 4});
        // -1 is a value none of the valid numbers leads to, so a target that still holds it was
        // not written.
        for (const char *t : kTargets) sim::defineAttr({.name = t, .value = -1});
    }
    std::vector<double> targets() {
        std::vector<double> v;
        for (const char *t : kTargets) v.push_back(sim::attrValue(t));
        return v;
    }
};

// The number is stored with its exponent: 8 gives 3, since 2 to the power 3 is 8. The enable is 0
// for a single average and 1 for more. Function code and state vary from row to row to show that
// they do not change the outcome, and the texts cover decimal, exponent and hexadecimal forms with
// blanks on either side.
TEST_F(DigAvg, ValidNumbersSetTheFiveAttributes) {
    struct {
        const char *value;
        unsigned long func, state;
        double n, k, enable;
    } cases[] = {
        {"1", SET, 0, 1, 0, 0},       {"2", GET, 1, 2, 1, 1},          {"4", CHK_ACCESS, 3, 4, 2, 1},
        {"8", CHK_RANGE, 4, 8, 3, 1}, {"16.0", OVRDSET, 0, 16, 4, 1}, {"1.6e1", SET, 0, 16, 4, 1},
        {"32", SET, 0, 32, 5, 1},     {"0x40", SET, 0, 64, 6, 1},      {" 64.0", SET, 0, 64, 6, 1},
        {"8 ", SET, 0, 8, 3, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        call(setDigAvg, c.func, "digAvgs", c.value, c.state);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(targets(), (std::vector<double>{c.n, c.k, c.k, c.k, c.k, c.enable}));
        char text[64];
        std::snprintf(text, sizeof text, "digAvgs set to %4.3f", c.n);
        EXPECT_STREQ(val, text);
        // The reply carries a trailing blank that the value text lacks, so the two are compared
        // separately.
        EXPECT_EQ(std::string(resp), std::string(text) + " ");
        // The number is kept twice in the entry, as a double and as a long, and both must follow
        // the set.
        EXPECT_EQ(ent("digAvgs").pValue.data.d, c.n);
        EXPECT_EQ(ent("digAvgs").dValue.data.l, static_cast<long>(c.n));
        // Reads the number back through the get method, whose text has an equals sign in place of
        // "set to".
        call(getDigAvg, CHK_ACCESS, "digAvgs", "", 3);
        std::snprintf(text, sizeof text, "digAvgs=%4.3f", c.n);
        EXPECT_STREQ(val, text);
        EXPECT_EQ(std::string(resp), std::string(text) + " ");
    }
    EXPECT_EQ(lines(), "");
}

TEST_F(DigAvg, OtherNumbersAreRefused) {
    // The shown column is the number as the message prints it: cut to an integer, so 2.5 shows as
    // 2 and 64.000001 as 64, and limited to 2147483647 for 1e30. A shown number may look valid, as
    // in "2 junk", because the refusal rests on the whole text.
    struct {
        const char *value;
        const char *shown;
    } cases[] = {{"3", "3"}, {"0", "0"}, {"128", "128"}, {"5", "5"}, {"2.5", "2"},
                 {"-4", "-4"}, {"64.000001", "64"}, {"abc", "0"}, {"1e30", "2147483647"},
                 // More than blanks after the number: no number at all.
                 {"2 junk", "2"}, {"8,0", "8"}, {"", "0"}, {"  ", "0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        clearLines();
        sim::clearCallLog();
        call(setDigAvg, SET, "digAvgs", c.value);
        const std::string r = std::string("requested digAvgs ") + c.shown + " not Valid";
        EXPECT_EQ(st, -1);
        EXPECT_EQ(std::string(resp), r);
        EXPECT_EQ(lines(), errorLine(tag("setDigAvg", "QUILMAR"), r));
        // The check comes before the first write, so a refused number leaves no target half set.
        EXPECT_TRUE(sim::callLog().empty()) << "nothing set";
    }
}

TEST_F(DigAvg, HostFailuresStopTheChain) {
    // Targets are written in list order and the first refusal ends the chain without undoing
    // earlier writes. With acq2DigAvg refused, the counter holds 8, the two before it hold 3, and
    // the rest stay at -1.
    struct {
        const char *refused;
        const char *reply;
        std::vector<double> after;
    } cases[] = {
        {"seqDigAvgCntr", "setting digAvg register to 8. - busy", {-1, -1, -1, -1, -1, -1}},
        {"acq2DigAvg", "setting digAvg register to 8. - busy", {8, 3, 3, -1, -1, -1}},
        {"mcbSeqDigAvgEn", "enabling digital averages = 8. - busy", {8, 3, 3, 3, 3, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("refused: ") + c.refused);
        for (const char *t : kTargets) sim::setAttrValue(t, -1);
        sim::clearFaults();
        // The host's -12 is not passed on: the method returns -1 and adds the host's text, "busy",
        // to its own message.
        sim::injectFault({"setAttribute", c.refused, -12, "busy"});
        clearLines();
        call(setDigAvg, SET, "digAvgs", "8");
        EXPECT_EQ(st, -1);
        EXPECT_STREQ(resp, c.reply);
        EXPECT_EQ(lines(), errorLine(tag("setDigAvg", "QUILMAR"), c.reply));
        EXPECT_EQ(targets(), c.after);
        // The entry takes the new number only when the whole chain has succeeded. It still holds
        // the integer 4 it was defined with.
        EXPECT_EQ(ent("digAvgs").pValue.data.i, 4) << "the entry keeps the old number";
    }
}

}  // namespace
