// SPDX-License-Identifier: BSD-3-Clause
// Masked register fields: set by read, mask and write; read by masking.
#include "methodFixture.h"

namespace {

// Checks attributes that occupy some bits of a shared register: a set reads the register, clears
// the field, merges the new counts and writes back, and a read masks the field out. field()
// rebuilds the host with one such attribute, so registers and views have to be filled after it.
// The tests then go through call() or step() and compare status and texts with the register and
// the attribute's dValue and pValue.
class Masked : public MethodTest {
protected:
    // A field described by coef1, coef2 and max, in the register at 0x50.
    void field(float c1, float c2, double max, char letter = 'd', bool simulation = false) {
        sim::createHost({.simulation = simulation});
        sim::defineAttr({.name = "gain", .setMthd = 11, .getMthd = 11, .panType = 'd', .dheSize = 4,
                         .coef1 = c1, .coef2 = c2, .funcID = 0, .min = 0, .max = max, .addr = 0x50});
        ent("gain").panType = letter;  // limits stay in the double view
    }
};

// The field covers the bits of coef1 * max, here 16 * 15 = 0xF0. A set of 5 on 0x234 first clears
// them, leaving 0x204, and then adds the counts 5 * 16 = 0x50, which makes 0x254.
TEST_F(Masked, SetKeepsTheBitsOutsideTheField) {
    // written is the whole register after the set, while the reply shows only the counts of the
    // field and the value.
    struct {
        float c1, c2;
        double max;
        ulong reg;
        const char *value;
        ulong written;
        const char *reply;
    } cases[] = {
        {16, 0, 15, 0x234, "5", 0x254, "gain set to 0x00000050<5.000>"},
        {16, 0, 15, 0xFFF, "0", 0xF0F, "gain set to 0x00000000<0.000>"},
        {16, 0, 15, 0, "15", 0xF0, "gain set to 0x000000f0<15.000>"},
        {8, 0, 1, 0xFF, "0", 0xF7, "gain set to 0x00000000<0.000>"},
        {8, 0, 1, 0, "1", 0x8, "gain set to 0x00000008<1.000>"},
        {1, 0, 255, 0xABCD00, "0x7f", 0xABCD7F, "gain set to 0x0000007f<127.000>"},
        // Counts with bits outside the field set them too.
        {16, 1, 15, 0x200, "2", 0x221, "gain set to 0x00000021<2.000>"},
        {16, 0, 12, 0, "12", 0xC0, "gain set to 0x000000c0<12.000>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        field(c.c1, c.c2, c.max);
        sim::setReg(0x50, c.reg);
        call(setRdMskWrt, SET, "gain", c.value);
        EXPECT_EQ(st, 0) << c.value << " " << resp;
        EXPECT_STREQ(resp, c.reply);
        EXPECT_EQ(sim::reg(0x50), c.written) << std::hex << c.reg;
        // After a set pValue holds the value read from the text; a later read replaces it with the
        // counts, as the next test shows.
        EXPECT_EQ(ent("gain").pValue.data.d, std::strtod(c.value, nullptr));
    }
    EXPECT_EQ(lines(), "");
}

TEST_F(Masked, ReadTakesTheFieldOut) {
    // Letters d, D and f show the counts in hex and the converted value in brackets; i and L show
    // the value in hex and the counts in decimal. From 0x254 the field is 0x50 = 80, so i shows 80
    // / 16 = 5 with 80 in brackets. The Ox of i and L starts with the letter O, not a zero.
    struct {
        char letter;
        ulong reg;
        const char *text;
    } cases[] = {
        {'d', 0x254, "gain=0x00000050<5.000>"},
        {'D', 0xF0F, "gain=0x00000000<0.000>"},
        {'f', 0xFFF, "gain=0x000000f0<15.000>"},
        {'i', 0x254, "gain=Ox00000005<80>"},
        {'L', 0x2F4, "gain=Ox0000000f<240>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        field(16, 0, 15, c.letter);
        sim::setReg(0x50, c.reg);
        call(getRdMskWrt, GET, "gain", "");
        EXPECT_EQ(st, 0);
        EXPECT_STREQ(val, c.text) << c.letter;
        EXPECT_EQ(std::string(resp), std::string(c.text) + " ");
        // 0xF0 fits every row because the loop always builds the field with coefficient 16 and
        // maximum 15.
        const ulong f = c.reg & 0xF0;
        EXPECT_EQ(ent("gain").dValue.data.ul, f);
        EXPECT_EQ(ent("gain").pValue.data.d, static_cast<double>(f)) << "the counts, not the value";
    }
}

TEST_F(Masked, SetThenReadAgreeInAndOutOfSimulation) {
    for (bool simulation : {false, true}) {
        SCOPED_TRACE(simulation ? "simulation" : "controller");
        field(16, 0, 15, 'd', simulation);
        // In simulation dValue takes the place of the register, so the same starting bits go
        // there.
        if (simulation)
            ent("gain").dValue.data.ul = 0x20F;
        else
            sim::setReg(0x50, 0x20F);
        // The values run on one host, so each set meets the bits left by the one before: going
        // from 5 to 3 turns 0x50 into 0x30 and has to clear 0x40.
        for (const char *v : {"5", "3", "15"}) {
            SCOPED_TRACE(v);
            call(setRdMskWrt, SET, "gain", v);
            ASSERT_EQ(st, 0);
            const ulong afterSet = ent("gain").dValue.data.ul;
            call(getRdMskWrt, GET, "gain", "");
            ASSERT_EQ(st, 0);
            const double x = std::strtod(v, nullptr);
            char want[64];
            std::snprintf(want, sizeof want, "gain=0x%08lx<%.3f>", static_cast<ulong>(x) * 16, x);
            EXPECT_STREQ(val, want) << "simulation " << simulation;
            EXPECT_EQ(afterSet, static_cast<ulong>(x) * 16) << "dValue holds the field's counts";
            EXPECT_EQ(ent("gain").dValue.data.ul, afterSet);
        }
        if (simulation) {
            EXPECT_EQ(sim::reg(0x50), 0u) << "no controller access";
        } else {
            EXPECT_EQ(sim::reg(0x50), 0x2FFu) << "the other bits survive";
        }
    }
}

TEST_F(Masked, Failures) {
    field(16, 0, 15);
    sim::setReg(0x50, 0x234);
    // Marks that none of the failing calls would compute, so a store on a failing path shows.
    ent("gain").dValue.data.ul = 0x99;
    ent("gain").pValue.data.d = 1.25;

    sim::clearCallLog();
    call(setRdMskWrt, SET, "gain", "16");
    EXPECT_EQ(st, -1);
    const std::string range = "16.000<16> is out of range for gain,  (0.000 to 15.000 allowed)";
    EXPECT_EQ(std::string(resp), range);
    EXPECT_EQ(lines(), errorLine("chkRange(generic): ", range));
    EXPECT_TRUE(sim::callLog().empty()) << "refused before the register is read";

    struct {
        const char *service;
        attMethod m;
    } faults[] = {{"readValue", setRdMskWrt}, {"writeValue", setRdMskWrt}, {"readValue", getRdMskWrt}};
    for (const auto &f : faults) {
        SCOPED_TRACE(f.service);
        clearLines();
        // A fault serves one call, so it is set up anew in each round; the read at the end of this
        // test gets through after the last round.
        sim::injectFault({f.service, "gain", -77, "controller busy"});
        call(f.m, SET, "gain", "5");
        EXPECT_EQ(st, -77) << f.service;
        EXPECT_STREQ(resp, "controller busy");
        EXPECT_EQ(lines(), "") << "no ERROR line of its own";
        EXPECT_EQ(sim::reg(0x50), 0x234u);
        EXPECT_EQ(ent("gain").dValue.data.ul, 0x99u);
        EXPECT_EQ(ent("gain").pValue.data.d, 1.25);
    }

    clearLines();
    // The letter is rejected only after the register has been read and masked, so dValue and
    // pValue already hold 0x234 & 0xF0 = 0x30 = 48 while val keeps its old text.
    ent("gain").panType = 'F';
    call(getRdMskWrt, GET, "gain", "before");
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "Invalid panType F");
    EXPECT_STREQ(val, "before");
    EXPECT_EQ(lines(), errorLine(tag("_dheGetRdMskWrt"), "Invalid panType F"));
    EXPECT_EQ(ent("gain").dValue.data.ul, 0x30u);
    EXPECT_EQ(ent("gain").pValue.data.d, 48.0);
}

TEST_F(Masked, AccessRules) {
    // The %s in the name would be expanded if a reply were used as a format. This attribute has no
    // address and counts as a PAN one; the next has an address and counts as a DHE one.
    sim::defineAttr({.name = "pan%s", .panType = 'd', .coef1 = 1, .funcID = 0, .min = 0, .max = 255});
    sim::defineAttr({.name = "dhe", .panType = 'd', .coef1 = 1, .funcID = 0, .min = 0, .max = 255,
                     .addr = 0x60, .creg = 0x24});
    // CHK_ACCESS returns 0 even when the answer is no: the verdict is in the text alone and no
    // ERROR line follows. A refused SET, OVRDSET or read returns -1 and prints one. In state 1 a
    // SET of the DHE attribute is refused but OVRDSET goes through; in state 4 OVRDSET is refused
    // too.
    struct {
        attMethod m;
        unsigned long func, state;
        const char *attr;
        long status;
        const char *reply;
        bool errorLine;
    } cases[] = {
        {setRdMskWrt, CHK_ACCESS, 0, "dhe", 0, "set access to >dhe< is allowed.", false},
        {setRdMskWrt, CHK_ACCESS, 3, "dhe", 0, "DHE set access to >dhe< is not allowed in state >DATAXFR_LOCK<", false},
        {getRdMskWrt, CHK_ACCESS, 4, "pan%s", 0, "PAN GET access to >pan%s< is not allowed in state >LASTXFR_LOCK<", false},
        {getRdMskWrt, CHK_ACCESS, 1, "dhe", 0, "GET access to >dhe< is allowed", false},
        {setRdMskWrt, OVRDSET, 4, "dhe", -1, "DHE attribute >dhe< cannot be OVRDSET at this time", true},
        {setRdMskWrt, SET, 3, "pan%s", -1, "PAN attribute >pan%s< cannot be SET at this time", true},
        {setRdMskWrt, SET, 1, "dhe", -1, "DHE attribute >dhe< cannot be set during an Exposure", true},
        {setRdMskWrt, OVRDSET, 1, "dhe", 0, "dhe set to 0x00000007<7.000>", false},
        {getRdMskWrt, GET, 4, "pan%s", -1, "GET access to PAN attribute >pan%s< not allowed at this time", true},
        {getRdMskWrt, SET, 3, "dhe", -1, "GET access to DHE attribute >dhe< not allowed at this time", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        clearLines();
        call(c.m, c.func, c.attr, "7", c.state);
        EXPECT_EQ(st, c.status) << c.reply;
        EXPECT_STREQ(resp, c.reply);
        // Refusals by getRdMskWrt carry the setRdMskWrt tag as well.
        EXPECT_EQ(lines(), c.errorLine ? errorLine(tag("setRdMskWrt"), c.reply) : "") << c.reply;
    }
    // The refusal's trace prints the reply as text, never as a format.
    dlibDebug = 108;
    clearLines();
    call(getRdMskWrt, GET, "pan%s", "7", 3);
    const std::string r = "GET access to PAN attribute >pan%s< not allowed at this time";
    // The trace follows the ERROR line and ends without a newline.
    EXPECT_EQ(lines(), errorLine(tag("setRdMskWrt"), r) + "\t*DBG* " + r);
}

TEST_F(Masked, SetTraces) {
    field(16, 0, 15);
    sim::setReg(0x50, 0x234);
    dlibDebug = 420;
    step(_dheSetRdMskWrt, "gain", "5");
    const std::string out = lines();
    // Each trace is searched for on its own, so neither their order nor other output is checked.
    // The numbers follow one set: 0x234 & 0xffffff0f = 0x204, then 0x204 | 0x50 = 0x254.
    for (const char *l : {"\t*DBG* dheSetRdMskWrt(generic): dheValue >0x00000234\n",
                          "\t*DBG* dheSetRdMskWrt(generic): valMask >0xffffff0f\n",
                          "\t*DBG* dheSetRdMskWrt(generic): valMask after dheValue masked >0x00000204\n",
                          "\t*DBG* dheSetRdMskWrt(generic): dValue after conversion >0x00000050\n",
                          "\t*DBG* dheSetRdMskWrt(generic): dValue to write >0x00000254\n"})
        EXPECT_NE(out.find(l), std::string::npos) << l;
}

}  // namespace
