// SPDX-License-Identifier: BSD-3-Clause
// Bias, fast-bias and offset voltages, and write-to-read monitors.
#include "methodFixture.h"

namespace {

// Exercises three voltage setters, their unimplemented getters and a monitor that writes all ones
// before reading back, against a simulated controller. A set passes through access and range
// tests, becomes counts by volts * coef1 + coef2, and ends in the attribute's entry and usually in
// a register. The three setters differ in replies, logging and what they leave behind on failure,
// so the tables pin each one separately. Most rows build a new host first, because entries,
// registers and injected faults would otherwise carry over; logs are cleared after that setup and
// before the call under test.
class Voltage : public MethodTest {
protected:
    // Linear law coef1 100, coef2 2048, limits -5 to 5.
    void volt(const std::string &n, ulong addr = 0x70, int simState = 0, unsigned creg = 0) {
        // A second call for the same name keeps the existing definition, so new addr or creg
        // arguments have no effect then.
        if (sim::attrIndex(n) < 0)
            sim::defineAttr({.name = n, .panType = 'd', .dheSize = 4, .coef1 = 100, .coef2 = 2048,
                             .funcID = 0, .min = -5, .max = 5, .addr = addr, .creg = creg});
        // Set outside the test above, so the simulation state changes even when the attribute
        // already exists.
        _panMemP->simState = simState;
    }
};

// The getters disagree on status: getBiasV and getFBias report 0 with their message, getVOffset
// reports -1. A code without a name, such as 6, is shown as UNKNOWN, and a null value pointer is
// accepted by getVOffset.
TEST_F(Voltage, ReadsAreNotImplemented) {
    sim::defineAttr({.name = "v"});
    struct {
        attMethod m;
        unsigned long func;
        bool nullValue;
        long status;
        const char *reply;
    } cases[] = {
        {getBiasV, CHK_ACCESS, false, 0, "getBiasV(generic): Warning: CHK_ACCESS method not implemented for v"},
        {getBiasV, OVRDSET, false, 0, "getBiasV(generic): Warning: OVRDSET method not implemented for v"},
        {getFBias, GET, false, 0, "getFBias(generic): v, GET method not yet implemented"},
        {getFBias, 6, false, 0, "getFBias(generic): v, UNKNOWN method not yet implemented"},
        {getVOffset, SET, true, -1, "getVOffset(generic): v, SET method not yet implemented"},
        {getVOffset, CHK_ACCESS, false, -1, "getVOffset(generic): v, CHK_ACCESS method not yet implemented"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        std::snprintf(name, sizeof name, "v");
        st = 0;
        // Called through the pointer directly so that a null value can be passed.
        c.m(&st, resp, c.func, name, 0, c.nullValue ? nullptr : val, 3);
        EXPECT_EQ(st, c.status) << c.reply;
        EXPECT_STREQ(resp, c.reply);
    }
    EXPECT_EQ(lines(), "");
}

// 1.5 V becomes 1.5 * 100 + 2048 = 2198 counts, or 0x896. setFBias writes them twice and leaves
// the counts in pValue, where the other two leave the volts.
TEST_F(Voltage, SetsWriteTheConvertedCounts) {
    struct {
        attMethod m;
        double pValue;
        int writes;
        const char *reply;
    } cases[] = {
        {setBiasV, 1.5, 1, "_cnvrtToDHE(generic): Success "},
        {setFBias, 2198.0, 2, "_cnvrtToDHE(generic): Success "},
        {setVOffset, 1.5, 1, "vOff set to 1.500<2198>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        sim::createHost();
        volt("vOff");
        // Cleared after the attribute is defined, so the log compared below holds the set's own
        // writes.
        sim::clearCallLog();
        call(c.m, SET, "vOff", "1.5");
        EXPECT_EQ(st, 0);
        EXPECT_STREQ(resp, c.reply);
        EXPECT_EQ(sim::reg(0x70), 2198u);
        EXPECT_EQ(ent("vOff").dValue.data.ul, 2198u);
        EXPECT_EQ(ent("vOff").pValue.data.d, c.pValue);
        EXPECT_EQ(sim::callLog(), std::vector<std::string>(c.writes, "writeValue 0x70 0x896"));
        EXPECT_EQ(lines(), "");
    }
}

// A voltage whose counts are whole but for binary rounding is written as
// those counts, and reads back as set.
TEST_F(Voltage, WholeCountsSurviveBinaryRounding) {
    // Volts become volts * 1000 + 10000. -1.3 must give 8700, yet -1.3004 gives 8699.6 and is cut
    // to 8699, so plain rounding to the nearest count would break the last row.
    sim::defineAttr({.name = "VddOut_Ary1", .setMthd = 7, .panType = 'd', .dheSize = 7, .coef1 = 1000,
                     .coef2 = 10000, .funcID = 0, .min = -10, .max = 10, .addr = 0x2010});
    struct {
        const char *value;
        ulong counts;
        const char *readBack;
    } cases[] = {
        {"-1.3", 8700, "VddOut_Ary1=-1.300<0x000021fc>"},
        {"-3.6", 6400, "VddOut_Ary1=-3.600<0x00001900>"},
        {"-1.625", 8375, "VddOut_Ary1=-1.625<0x000020b7>"},
        {"-1.3004", 8699, "VddOut_Ary1=-1.301<0x000021fb>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        call(setBiasV, SET, "VddOut_Ary1", c.value);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(sim::reg(0x2010), c.counts);
        // Reading back inverts the law from the counts, not from the text that was set: (8699 -
        // 10000) / 1000 = -1.301.
        step(_dheGetSimple, "VddOut_Ary1", "");
        EXPECT_EQ(st, 0);
        EXPECT_STREQ(val, c.readBack);
    }
}

// States 3 and 4 refuse a set whatever the code or creg. State 1 refuses SET but lets OVRDSET
// through, and creg 0x20 lifts that refusal for setVOffset though not for setBiasV. State 7
// accepts.
TEST_F(Voltage, AccessRules) {
    struct {
        attMethod m;
        const char *fn;
        unsigned long func, state;
        unsigned creg;
        const char *reply;  // empty: the set is made
    } cases[] = {
        {setBiasV, "setBiasV", OVRDSET, 3, 0, "DHE attribute >v< cannot be OVRDSET at this time"},
        {setFBias, "setFBias", SET, 4, 0, "DHE attribute >v< cannot be SET at this time"},
        {setVOffset, "setVOffset", OVRDSET, 4, 0x24, "DHE attribute >v< cannot be OVRDSET at this time"},
        {setBiasV, "setBiasV", SET, 1, 0x20, "DHE attribute >v< cannot be set during an Exposure"},
        {setFBias, "setFBias", SET, 1, 0x04, "DHE attribute >v< cannot be set during an Exposure"},
        {setVOffset, "setVOffset", SET, 1, 0, "DHE attribute >v< cannot be set during an Exposure"},
        {setVOffset, "setVOffset", SET, 1, 0x20, ""},
        {setBiasV, "setBiasV", OVRDSET, 1, 0, ""},
        {setFBias, "setFBias", SET, 7, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        sim::createHost();
        volt("v", 0x70, 0, c.creg);
        clearLines();
        call(c.m, c.func, "v", "1.5", c.state);
        // Accepted rows check status and register but not the reply text.
        if (*c.reply) {
            EXPECT_EQ(st, -1) << c.fn << " " << c.reply;
            EXPECT_STREQ(resp, c.reply);
            EXPECT_EQ(lines(), errorLine(tag(c.fn), c.reply));
            EXPECT_EQ(sim::reg(0x70), 2048u) << "nothing written";
        } else {
            EXPECT_EQ(st, 0) << c.fn;
            EXPECT_EQ(sim::reg(0x70), 2198u) << c.fn;
        }
    }
    sim::createHost();
    volt("v");
    // CHK_ACCESS answers in the response text: status stays 0 even when access is denied, so a
    // caller cannot tell from the status.
    for (attMethod m : {setBiasV, setFBias, setVOffset}) {
        call(m, CHK_ACCESS, "v", "1", 3);
        EXPECT_EQ(st, 0);
        EXPECT_STREQ(resp, "DHE set access to >v< is not allowed in state >DATAXFR_LOCK<");
        call(m, CHK_ACCESS, "v", "1", 2);
        EXPECT_STREQ(resp, "set access to >v< is allowed");
    }
}

// In simulation state 1 no setter reaches the controller, and in state 2 setVOffset alone does.
// The entry takes the new counts in every row, so it can differ from the register, which stays at
// 2048, the counts for 0 V.
TEST_F(Voltage, SimulationSkipsOrRedirectsTheWrite) {
    struct {
        attMethod m;
        int simState;
        bool controller;
    } cases[] = {
        {setBiasV, 1, false}, {setFBias, 1, false}, {setVOffset, 1, false},
        {setBiasV, 2, false}, {setFBias, 2, false}, {setVOffset, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        sim::createHost();
        volt("v", 0x70, c.simState);
        sim::clearCallLog();
        call(c.m, SET, "v", "1.5");
        EXPECT_EQ(st, 0);
        EXPECT_EQ(ent("v").dValue.data.ul, 2198u) << "entry updated";
        EXPECT_EQ(sim::reg(0x70), c.controller ? 2198u : 2048u) << c.simState;
        EXPECT_EQ(sim::callLog().empty(), !c.controller);
    }
}

// Each setter passes on the write's status -40 but treats the rest differently. setBiasV returns
// the controller's text and logs nothing, setFBias substitutes its own text and logs it, and
// setVOffset logs under _dheSetVOffset. The first two have already updated the entry when the
// write fails; setVOffset leaves it as it was.
TEST_F(Voltage, WriteFailures) {
    struct {
        attMethod m;
        long status;
        const char *reply;
        std::string errors;
        bool updated;
        double pValue;
    } cases[] = {
        {setBiasV, -40, "rejected", "", true, 1.5},
        {setFBias, -40, "could not set v", errorLine(tag("setFBias"), "could not set v"), true, 2198},
        {setVOffset, -40, "rejected", errorLine(tag("_dheSetVOffset"), "rejected"), false, -4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        sim::createHost();
        volt("v");
        // A starting value that no row would produce by setting, so an untouched pValue can be
        // told from 1.5 or 2198.
        ent("v").pValue.data.d = -4;
        // Injected after the host is created, since each row starts from a new one.
        sim::injectFault({"writeValue", "v", -40, "rejected", 0, -1});
        clearLines();
        call(c.m, SET, "v", "1.5");
        EXPECT_EQ(st, c.status);
        EXPECT_STREQ(resp, c.reply);
        EXPECT_EQ(lines(), c.errors);
        EXPECT_EQ(ent("v").dValue.data.ul, c.updated ? 2198u : 2048u);
        EXPECT_EQ(ent("v").pValue.data.d, c.pValue);
    }
}

// 6 V lies above the maximum of 5. All three return the same text, but setBiasV logs it a second
// time under its own tag after chkRange has logged it.
TEST_F(Voltage, RangeRefusals) {
    const std::string range = "6.000<6> is out of range for v,  (-5.000 to 5.000 allowed)";
    struct {
        attMethod m;
        std::string errors;
    } cases[] = {
        {setBiasV, errorLine("chkRange(generic): ", range) + errorLine(tag("setBiasV"), range)},
        {setFBias, errorLine("chkRange(generic): ", range)},
        {setVOffset, errorLine("chkRange(generic): ", range)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        sim::createHost();
        volt("v");
        clearLines();
        call(c.m, SET, "v", "6");
        EXPECT_EQ(st, -1);
        EXPECT_EQ(std::string(resp), range);
        EXPECT_EQ(lines(), c.errors);
        EXPECT_EQ(sim::reg(0x70), 2048u);
    }
}

// Uses one attribute whose address is first written and then read, with limits of 1 to 2 on the
// converted value.
class WriteToRead : public MethodTest {
protected:
    // All ones read back as -1 and become (-1 - c2) / -1 = 1 + c2.
    void monitor(float c2, unsigned creg = 0, bool simulation = false) {
        // Creating the host here gives every call of monitor empty state, so registers and faults
        // must be set up after it.
        sim::createHost({.simulation = simulation});
        sim::defineAttr({.name = "mon", .panType = 'd', .dheSize = 4, .coef1 = -1, .coef2 = c2,
                         .funcID = 0, .min = 1, .max = 2, .addr = 0x90, .creg = creg});
    }
};

// GET, SET and CHK_ACCESS behave alike, even in state 3, where the voltage setters refuse. A value
// outside the limits, such as 1 + 2.2 = 3.2, changes the reply and logs a range error but keeps
// status 0. With creg 0x08 an in-range reply puts the counts before the value; the warning keeps
// the usual order.
TEST_F(WriteToRead, EveryCodeWritesOnesAndReadsBack) {
    struct {
        float c2;
        unsigned creg;
        const char *reply;
        bool warned;
    } cases[] = {
        {0.5f, 0, "mon=1.500<0xffffffff>", false},
        {0.5f, 0x08, "mon=Oxffffffff<1.500>", false},
        {2.2f, 0x08, "Warning. \\\\ mon=3.200<0xffffffff> is out of safe range", true},
        // Tested as the reply shows it: 2.0002 is 2.000, within the limits.
        {1.0002f, 0, "mon=2.000<0xffffffff>", false},
    };
    for (const auto &c : cases)
        for (unsigned long func : {GET, SET, CHK_ACCESS}) {
            SCOPED_TRACE(::testing::Message() << "case " << (&c - cases) << " func " << func);
            monitor(c.c2, c.creg);
            // A different starting value, so that all ones in the result must come from the write.
            sim::setReg(0x90, 0x1234);
            clearLines();
            call(wrtToRead, func, "mon", "untouched", 3);
            EXPECT_EQ(st, 0);
            EXPECT_STREQ(resp, c.reply);
            EXPECT_STREQ(val, "untouched");
            EXPECT_EQ(sim::callLog(), (std::vector<std::string>{"writeValue 0x90 0xffffffff", "readValue 0x90"}));
            EXPECT_EQ(ent("mon").dValue.data.ul, 0xffffffffu);
            // Compared with a tolerance because c2 is a float and 2.2 has no exact binary form.
            EXPECT_NEAR(ent("mon").pValue.data.d, 1 + c.c2, 1e-6);
            EXPECT_EQ(lines(), c.warned ? errorLine("chkRange(generic): ",
                                                    "3.200<3.200> is out of range for mon,  (1.000 to 2.000 allowed)")
                                        : "");
        }
}

// A simulated host gives the same reply and entry as a real exchange without any controller call.
// On a real one, a failed write and a failed read look alike to the caller: status and text are
// those of the fault.
TEST_F(WriteToRead, SimulationAndFailures) {
    monitor(0.5f, 0, true);
    call(wrtToRead, GET, "mon", "");
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(resp, "mon=1.500<0xffffffff>");
    EXPECT_TRUE(sim::callLog().empty());
    EXPECT_EQ(ent("mon").dValue.data.ul, 0xffffffffu);

    for (const char *service : {"writeValue", "readValue"}) {
        SCOPED_TRACE(service);
        monitor(0.5f);
        clearLines();
        sim::injectFault({service, "mon", -9, "bus error"});
        call(wrtToRead, GET, "mon", "");
        EXPECT_EQ(st, -9);
        EXPECT_STREQ(resp, "bus error");
        EXPECT_EQ(lines(), errorLine(tag("wrtToRead"), "bus error"));
        // pValue is not converted after either failure, so it keeps its initial zero.
        EXPECT_EQ(ent("mon").pValue.data.d, 0.0) << service;
    }
}

}  // namespace
