// SPDX-License-Identifier: BSD-3-Clause
// Simple attributes: typed values in host memory and controller registers
// converted by their law, in and out of simulation.
#include <cstring>

#include "methodFixture.h"

namespace {

// Runs setSimple and getSimple over PAN attributes, whose typed value stays in host memory, and
// DHE attributes, whose value passes through the range test, a conversion law and a controller
// register. A DHE set leaves its counts in dValue and the register; a read converts them back into
// the double view of pValue and formats val and resp. The table loops build a fresh host per row
// because each row defines "x" anew. Further tests cover simulation, failures, text capacity and
// traces.
class Simple : public MethodTest {};

// read and readHex are the same reading in two orders, decimal first or hex first; bit 0x08 of
// creg picks the second.
struct PanCase {
    char letter;
    double min, max;
    const char *value;
    const char *setReply;
    const char *read;     // flag clear
    const char *readHex;  // flag set
};

TEST_F(Simple, PanSetAndReadByLetter) {
    // Whole-number letters drop the fraction toward zero, so -3.9 is stored as -3. For d and f the
    // hex part is the truncated value: -2.5 shows fffffffe, which is -2. Set replies write 0x with
    // a zero but readings write Ox with the letter O, so the two texts are not interchangeable. T
    // has no hex form and reads the same with and without the flag.
    const PanCase cases[] = {
        {'I', 0, 100, "12.7", "x set to 12<0x0000000c>", "x=12<Ox0000000c>", "x=Ox0000000c<12>"},
        {'I', -100, 100, "-3.9", "x set to -3<0xfffffffd>", "x=-3<Oxfffffffd>", "x=Oxfffffffd<-3>"},
        {'i', 0, 1000, "200", "x set to 200<0x000000c8>", "x=200<Ox000000c8>", "x=Ox000000c8<200>"},
        {'S', -1000, 1000, "300", "x set to 0x012c<300>", "x=300<Ox012c>", "x=Ox012c<300>"},
        {'s', 0, 1000, "0x10", "x set to 0x0010<16>", "x=16<Ox0010>", "x=Ox0010<16>"},
        {'C', -100, 100, "65", "x set to 0x41<A>", "x=65<Ox0041>", "x=Ox0041<65>"},
        {'c', 0, 200, "66.6", "x set to 0x42<B>", "x=66<Ox0042>", "x=Ox0042<66>"},
        {'L', 0, 100, "7", "x set to 7<0x00000007>", "x=7<Ox00000007>", "x=Ox00000007<7>"},
        {'l', 0, 100, "9", "x set to 9<0x00000009>", "x=9<Ox00000009>", "x=Ox00000009<9>"},
        {'d', 0, 10, "2.5", "x set to 2.500", "x=2.500<Ox00000002>", "x=Ox00000002<2.500>"},
        {'f', -10, 10, "-2.5", "x set to -2.500", "x=-2.500<Oxfffffffe>", "x=Oxfffffffe<-2.500>"},
        {'T', 0, 0, "hello world", "x set to \"hello world\"", "x=\"hello world\"", "x=\"hello world\""},
    };
    for (const auto &c : cases)
        for (bool hex : {false, true}) {
            SCOPED_TRACE(std::string("letter ") + c.letter + (hex ? ", hex first" : ""));
            sim::createHost();
            sim::defineAttr({.name = "x", .setMthd = 1, .getMthd = 1, .panType = c.letter, .min = c.min,
                             .max = c.max, .creg = hex ? 0x08u : 0u});
            call(setSimple, SET, "x", c.value);
            EXPECT_EQ(st, 0) << c.letter;
            EXPECT_STREQ(resp, c.setReply) << c.letter;
            call(getSimple, GET, "x", "");
            const char *want = hex ? c.readHex : c.read;
            EXPECT_EQ(st, 0);
            EXPECT_STREQ(val, want) << c.letter << " hex " << hex;
            EXPECT_EQ(std::string(resp), std::string(want) + " ") << c.letter;
            EXPECT_TRUE(sim::callLog().empty()) << "a PAN attribute touches no controller";
        }
}

TEST_F(Simple, PanValuesLandInTheLettersView) {
    sim::defineAttr({.name = "s", .panType = 'S', .min = -1000, .max = 1000});
    sim::defineAttr({.name = "d", .panType = 'd', .min = -10, .max = 10});
    sim::defineAttr({.name = "t", .panType = 'T'});
    // The views of pValue share their bytes, so filling them first proves that the short checked
    // below comes from the set.
    ent("s").pValue.data.d = 1e300;  // stray bytes beyond the view stay
    call(setSimple, SET, "s", "-300");
    EXPECT_EQ(ent("s").pValue.data.s[0], -300);
    call(setSimple, SET, "d", "-7.25");
    EXPECT_EQ(ent("d").pValue.data.d, -7.25);
    std::string longText(1100, 'q');
    call(setSimple, SET, "t", longText);  // the value text holds 1023 of them
    EXPECT_EQ(std::string(ent("t").sValue), longText.substr(0, 1023));
}

// One set and read of a controller attribute: counts is what the register has to hold, and
// readBack is the value converted from it.
struct DheCase {
    char letter;
    unsigned funcID;
    float c1, c2;
    char size;
    const char *value;
    unsigned long counts;
    const char *setReply;
    double readBack;
    const char *read;
    const char *readHex;
};

TEST_F(Simple, DheSetWritesCountsAndReadConverts) {
    // In the first row 1.7 * 2 + 100 = 103.4 is written as 103 and reads back as (103 - 100) / 2 =
    // 1.5, so a reading may differ from the value set. In the S row -2 is cut to 16 bits, 0xfffe,
    // and the read restores the sign; with hex first the bracket shows that -2 as unsigned,
    // 4294967294.
    const DheCase cases[] = {
        {'d', 0, 2, 100, 4, "1.7", 103, "x set to 1.700<103>", 1.5, "x=1.500<0x00000067>", "x=0x00000067<1.500>"},
        {'I', 0, 1, 0, 4, "-2", 0xfffffffe, "x set to -2.000<-2>", -2, "x=-2<Oxfffffffe>", "x=Oxfffffffe<4294967294>"},
        {'i', 2, 1, 0, 4, "5.9", 5, "x set to 5.900<5>", 5, "x=5<Ox00000005>", "x=Ox00000005<5>"},
        {'S', 0, 1, 0, 6, "-2", 0xfffe, "x set to -2.000<65534>", -2, "x=-2<Ox0000fffe>", "x=Ox0000fffe<4294967294>"},
        {'s', 0, 1, 0, 7, "65534", 0xfffe, "x set to 65534.000<65534>", 65534, "x=65534<Ox0000fffe>", "x=Ox0000fffe<65534>"},
        {'F', 0, 4, 0, 0, "3.5", 14, "x set to 3.500<14>", 3.5, "x=3.500<0x0000000e>", "x=0x0000000e<3.500>"},
    };
    for (const auto &c : cases)
        for (bool hex : {false, true}) {
            SCOPED_TRACE(std::string("letter ") + c.letter + (hex ? ", hex first" : ""));
            sim::createHost();
            sim::defineAttr({.name = "x", .panType = c.letter, .dheSize = c.size, .coef1 = c.c1,
                             .coef2 = c.c2, .funcID = c.funcID, .min = -100000, .max = 100000,
                             .addr = 0x120, .creg = hex ? 0x08u : 0u});
            sim::clearCallLog();
            call(setSimple, SET, "x", c.value);
            EXPECT_EQ(st, 0) << c.letter << " " << resp;
            EXPECT_STREQ(resp, c.setReply) << c.letter;
            EXPECT_EQ(sim::reg(0x120), c.counts) << c.letter;
            EXPECT_EQ(ent("x").dValue.data.ul, c.counts);
            call(getSimple, GET, "x", "");
            const char *want = hex ? c.readHex : c.read;
            EXPECT_EQ(st, 0);
            EXPECT_STREQ(val, want) << c.letter << " hex " << hex;
            EXPECT_EQ(std::string(resp), std::string(want) + " ");
            // This holds for the integer letters too: after a read of a DHE attribute its value is
            // in the double view, not in the letter's own.
            EXPECT_EQ(ent("x").pValue.data.d, c.readBack) << "a read leaves the double view";
            EXPECT_EQ(ent("x").dValue.data.ul, c.counts);
        }
}

TEST_F(Simple, DheSetKeepsTheLettersViewUntilARead) {
    sim::defineAttr({.name = "x", .panType = 'I', .funcID = 0, .min = -10, .max = 10, .addr = 0x8});
    call(setSimple, SET, "x", "7.8");
    // A set, unlike a read, stores through the letter's view, so 7.8 leaves 7 in the int view.
    EXPECT_EQ(ent("x").pValue.data.i, 7);
    EXPECT_EQ(sim::attrValue("x"), 7) << "the host's store sees the register";
}

TEST_F(Simple, SimulationUsesDValueAndNoController) {
    sim::createHost({.simulation = true});
    sim::defineAttr({.name = "x", .panType = 'd', .coef1 = 2, .coef2 = 100, .funcID = 0, .min = 0,
                     .max = 10, .addr = 0x44, .value = 1});
    // The register is sampled first because the attribute's initial value may already have given
    // it counts.
    const ulong regBefore = sim::reg(0x44);
    sim::clearCallLog();
    call(setSimple, SET, "x", "1.7");
    EXPECT_EQ(st, 0);
    // dValue alone carries the counts from the set to the read: 103.4 is cut to 103 and later
    // gives 1.5.
    EXPECT_EQ(ent("x").dValue.data.ul, 103u);
    call(getSimple, GET, "x", "");
    EXPECT_STREQ(val, "x=1.500<0x00000067>");
    EXPECT_TRUE(sim::callLog().empty());
    EXPECT_EQ(sim::reg(0x44), regBefore);
}

TEST_F(Simple, DheFailures) {
    sim::defineAttr({.name = "x", .panType = 'd', .funcID = 2, .min = 0, .max = 100, .addr = 0x30, .value = 4});
    sim::defineAttr({.name = "t", .panType = 'T', .addr = 0x34});
    // Copies taken before the faults, to show that a failed call leaves the entry as it was.
    const hData_t p0 = ent("x").pValue, d0 = ent("x").dValue;

    sim::injectFault({"writeValue", "x", -55, "link down"});
    call(setSimple, SET, "x", "9");
    EXPECT_EQ(st, -55);
    EXPECT_STREQ(resp, "link down");
    // A failed service call adds an ERROR line under the inner function's tag here, whereas the
    // masked methods pass the same kind of failure on without one.
    EXPECT_EQ(lines(), errorLine(tag("_dheSetSimple"), "link down"));
    EXPECT_EQ(ent("x").pValue.data.d, p0.data.d);
    EXPECT_EQ(ent("x").dValue.data.ul, d0.data.ul);

    clearLines();
    sim::injectFault({"readValue", "x", -56, "no answer"});
    call(getSimple, GET, "x", "before");
    EXPECT_EQ(st, -56);
    EXPECT_STREQ(resp, "no answer");
    EXPECT_STREQ(val, "before");
    EXPECT_EQ(lines(), errorLine(tag("_dheGetSimple"), "no answer"));
    EXPECT_EQ(ent("x").dValue.data.ul, d0.data.ul);

    clearLines();
    call(setSimple, SET, "x", "101");
    EXPECT_EQ(st, -1);
    const std::string range = "101.000<101> is out of range for x,  (0.000 to 100.000 allowed)";
    EXPECT_EQ(std::string(resp), range);
    EXPECT_EQ(lines(), errorLine("chkRange(generic): ", range));
    // These are still the counts of the initial value 4: neither the failed write of 9 nor the
    // refused 101 reached the register.
    EXPECT_EQ(sim::reg(0x30), 4u);

    clearLines();
    // Letter T can be read from a PAN attribute but is refused for one with a controller address.
    // The tag of this refusal has no leading underscore, unlike that of the failed read above.
    call(getSimple, GET, "t", "before");
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "Invalid panType T");
    EXPECT_STREQ(val, "before");
    EXPECT_EQ(lines(), errorLine(tag("dheGetSimple"), "Invalid panType T"));
}

TEST_F(Simple, ReadsCutTheValueTextAtItsCapacity) {
    std::string longName(300, 'n');
    sim::defineAttr({.name = longName, .panType = 'T', .text = std::string(1000, 'v')});
    struct {
        char v[ATT_VALUE_SIZE];
        char canary[16];
    } b;
    // canary follows v directly, so with every byte preset a write past the end of v changes it.
    std::memset(&b, 'G', sizeof b);
    b.v[0] = '\0';
    std::snprintf(name, sizeof name, "%s", longName.c_str());
    // The direct call lets the test pass b.v as the value buffer. The full text would take 300 + 2
    // + 1000 + 1 = 1303 characters, so val and resp are both cut to 1023 and a terminating NUL.
    getSimple(&st, resp, GET, name, 0, b.v, 0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::strlen(b.v), 1023u);
    EXPECT_EQ(std::string(b.v, 302), longName + "=\"");
    EXPECT_EQ(std::string(b.canary, sizeof b.canary), std::string(16, 'G'));
    EXPECT_EQ(std::strlen(resp), 1023u);
}

TEST_F(Simple, DebugTraces) {
    sim::defineAttr({.name = "x", .panType = 'I', .min = 0, .max = 100, .value = 3});
    dlibDebug = 180;
    call(getSimple, GET, "x", "%s%n");
    EXPECT_EQ(lines(),
              "\t*DBG* getSimple attIdx=0\n"
              "\t*DBG* getSimple attName >x<\n"
              "\t*DBG* entering _panGetSimple\n"
              "\t*DBG* _panGetSimple attName >x<\n"
              "\t*DBG* _panGetSimple resp ><\n"
              "\t*DBG* leaving panGetSimple >x=3<Ox00000003> <\n");
    clearLines();
    dlibDebug = 160;
    // The text %s%n has to appear unexpanded in the traces and in the ERROR line. It reads as 0
    // and is refused although 0 lies within the limits, so the closing trace of the reply is
    // absent.
    call(setSimple, SET, "x", "%s%n");
    EXPECT_EQ(lines(),
              "\t*DBG* entering setSimple attValue >%s%n<\n"
              "\t*DBG* setSimple attValue >%s%n<\n"
              "\t*DBG* entering panSetSimple %s%n \n"
              "\t*DBG* _panSetSimple attName >x<\n"
              "\t*DBG* _panSetSimple attValue >%s%n<\n" +
                  errorLine("chkRange(generic): ",
                            "0<%s%n> is out of range for x,  (0<0x00000000> to 100<0x00000064> allowed)"));
    clearLines();
    // A trailing blank is allowed, so this set goes through, and the traces show the blank as it
    // was given.
    call(setSimple, SET, "x", "0 ");
    EXPECT_EQ(lines(),
              "\t*DBG* entering setSimple attValue >0 <\n"
              "\t*DBG* setSimple attValue >0 <\n"
              "\t*DBG* entering panSetSimple 0  \n"
              "\t*DBG* _panSetSimple attName >x<\n"
              "\t*DBG* _panSetSimple attValue >0 <\n"
              "\t*DBG* _panSetSimple resp >x set to 0<0x00000000><\n");
    clearLines();
    // One below the level used above, and a successful set already prints nothing.
    dlibDebug = 159;
    call(setSimple, SET, "x", "1");
    EXPECT_EQ(lines(), "");
}

}  // namespace
