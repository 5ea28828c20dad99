// SPDX-License-Identifier: BSD-3-Clause
// The voltage health check, its tolerance test, and the relay of
// asynchronous controller messages.
#include <algorithm>
#include <cmath>

#include "detCmnds.h"
#include "hostFixture.h"

namespace {

// Runs the voltage check against a simulated host whose voltages all start at nominal, then shifts
// single values or makes their reads fail and compares status, reply and printed lines exactly.
// The check reads telemetry and set value per voltage and array, prints a line for each problem
// and ends with one summary that is also the reply. chkVoltage is tested alone for its limit and
// its odd inputs. The Async tests follow a vector from the asyncVector attribute through
// detAsyncResp into asyncResponse.
const std::string kTag = "detGetState(QUILMAR): ";
const std::string kFailed = "detGetState(QUILMAR): Failed. \\\\";
const std::string kIncorrect = "At least one voltage is incorrectly set (see rudUvivov xterm or log)";
const std::string kReadback = "At least one voltage readback failed (see rudUvivov xterm or log)";

struct Voltage {
    const char *name;
    double nominal;
};
// The voltages the check covers, in its order.
const Voltage kChecked[] = {{"VddOut", -1.5},     {"Vi_SlewRef", -2.0}, {"VnCol", -4.0},
                            {"VnRow", -6.8},      {"VddCl", -4.0},      {"VddUc", -4.0},
                            {"Vi_IdleRef", -2.0}, {"VggCl", -3.4},      {"Vi_CmExt", 2.5},
                            {"VssExt", 2.5}};

class Health : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        defineVoltages();
    }
    // Values changed by one case must not reach the next, so the host is built anew. The voltages
    // have to be defined after createHost, since they belong to the host it makes.
    void freshHost() {
        sim::createHost();
        defineVoltages();
        clearLines();
    }
    // Defines 40 attributes: ten voltages, two arrays, and a set value and a telemetry reading for
    // each.
    void defineVoltages() {
        // Every set value at its nominal value, every telemetry at its set value.
        for (const Voltage &v : kChecked) {
            for (int a = 1; a <= 2; ++a) {
                sim::defineAttr({.name = setName(v.name, a), .value = v.nominal});
                sim::defineAttr({.name = telName(v.name, a), .value = v.nominal});
            }
        }
        // Tests compare the whole call log, so it has to start empty after the setup.
        sim::clearCallLog();
    }
    // The two name patterns place the underscore differently: VddOut on array 1 is set through
    // "VddOut_Ary1" and read back through "VddOutAry1_Tel". A voltage whose own name holds an
    // underscore keeps it, as in "Vi_CmExtAry2_Tel".
    static std::string setName(const std::string &v, int a) {
        return v + "_Ary" + std::to_string(a);
    }
    static std::string telName(const std::string &v, int a) {
        return v + "Ary" + std::to_string(a) + "_Tel";
    }
};

TEST_F(Health, AllInRange) {
    detGetState(&st, resp, nullptr);
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(resp, "All voltages check in Range.");
    EXPECT_EQ(lines(), okLine("detGetState(QUILMAR): Success. \\\\", "All voltages check in Range."));

    // Telemetry first, then the set value, array 1 before array 2.
    std::vector<std::string> order;
    // The whole log is compared, so an extra, missing or reordered read fails the test, even if
    // the reply is right.
    for (const Voltage &v : kChecked) {
        for (int a = 1; a <= 2; ++a) {
            order.push_back("rdAttribute " + telName(v.name, a));
            order.push_back("rdAttribute " + setName(v.name, a));
        }
    }
    EXPECT_EQ(sim::callLog(), order);
}

TEST_F(Health, OutOfToleranceVoltagesAreListed) {
    struct Change {
        const char *name;
        double value;
    };
    // Two comparisons are at work. Telemetry is held against the set value: -3.85 against -4.0 is
    // 0.15 off and gets listed. If that agrees, the set value is held against nominal: VnRow reads
    // back its -6.6 correctly but is 0.2 from -6.8. Offsets of 0.05 pass both, so that case has an
    // empty listing and expects success. A NaN reading counts as out of range.
    struct {
        std::vector<Change> changes;
        std::string listing;  // the listing lines, in order
    } cases[] = {
        {{{"VddCl_Ary2", -4.0}, {"VddClAry2_Tel", -3.85}},
         "VddCl_Ary2=-3.850 volts Out of Range, requested was -4.000\n"},
        {{{"VnRow_Ary1", -6.6}, {"VnRowAry1_Tel", -6.6}},
         "VnRow_Ary1 was set to -6.600 volts, nominal is -6.800\n"},
        // Telemetry off and set value off nominal: one line, the telemetry's.
        {{{"VggCl_Ary1", -3.0}, {"VggClAry1_Tel", -2.5}},
         "VggCl_Ary1=-2.500 volts Out of Range, requested was -3.000\n"},
        {{{"VssExtAry2_Tel", 2.65}}, "VssExt_Ary2=2.650 volts Out of Range, requested was 2.500\n"},
        {{{"VddOutAry1_Tel", -1.45}, {"Vi_CmExt_Ary2", 2.55}, {"Vi_CmExtAry2_Tel", 2.55}}, ""},
        {{{"VddOutAry1_Tel", NAN}}, "VddOut_Ary1=nan volts Out of Range, requested was -1.500\n"},
        {{{"VnColAry2_Tel", -3.8}, {"VssExt_Ary1", 2.8}, {"VssExtAry1_Tel", 2.8}},
         "VnCol_Ary2=-3.800 volts Out of Range, requested was -4.000\n"
         "VssExt_Ary1 was set to 2.800 volts, nominal is 2.500\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        freshHost();
        for (const Change &ch : c.changes) sim::setAttrValue(ch.name, ch.value);
        clearLines();
        st = 0;
        detGetState(&st, resp, nullptr);
        std::string want;
        for (size_t p = 0; p < c.listing.size();) {
            // Each listing line must end in a newline, which stays in the piece passed to
            // errorLine. Without one, find returns npos, the addition wraps to 0 and the loop
            // starts over without end.
            size_t e = c.listing.find('\n', p) + 1;
            want += errorLine(kTag, c.listing.substr(p, e - p));
            p = e;
        }
        if (c.listing.empty()) {
            EXPECT_EQ(st, 0) << c.changes[0].name;
            want = okLine("detGetState(QUILMAR): Success. \\\\", "All voltages check in Range.");
        } else {
            EXPECT_EQ(st, -1) << c.changes[0].name;
            EXPECT_EQ(resp, kIncorrect);
            // The summary comes after all the single lines and is the only part that reaches the
            // reply.
            want += errorLine(kFailed, kIncorrect);
        }
        EXPECT_EQ(lines(), want) << c.changes[0].name;
    }
}

TEST_F(Health, FailedReadsDoNotStopTheCheck) {
    const std::string outOfRange = "VddUc_Ary2=-3.000 volts Out of Range, requested was -4.000\n";
    // A failed read is reported under the set-value name even when the telemetry read failed: a
    // fault on VnColAry1_Tel is printed as VnCol_Ary1. When a readback failure and a bad voltage
    // occur together, the summary names the incorrect voltage.
    struct {
        std::vector<std::string> failing;  // attributes whose read fails
        std::vector<std::string> reported;  // set-value names in the failure lines
        bool badVoltage;
        std::string summary;
    } cases[] = {
        {{"VnColAry1_Tel"}, {"VnCol_Ary1"}, false, kReadback},
        {{"VnCol_Ary1", "VssExtAry2_Tel"}, {"VnCol_Ary1", "VssExt_Ary2"}, false, kReadback},
        {{"VnColAry1_Tel"}, {"VnCol_Ary1"}, true, kIncorrect},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        freshHost();
        for (const auto &name : c.failing)
            sim::injectFault({.service = "rdAttribute", .key = name, .status = -4, .text = "no reply"});
        if (c.badVoltage) sim::setAttrValue("VddUcAry2_Tel", -3.0);
        st = 0;
        detGetState(&st, resp, nullptr);
        EXPECT_EQ(st, -1);
        EXPECT_EQ(resp, c.summary);
        std::string want;
        for (const auto &name : c.reported)
            want += errorLine(kFailed, "voltage check failed for " + name + ". - no reply");
        // VnCol comes before VddUc in the checking order, so its failure line is printed ahead of
        // the out-of-range line.
        if (c.badVoltage) want += errorLine(kTag, outOfRange);
        want += errorLine(kFailed, c.summary);
        EXPECT_EQ(lines(), want);
        auto log = sim::callLog();
        // This is the telemetry of the last voltage on the last array, so finding it shows that no
        // earlier failure ended the loop.
        EXPECT_NE(std::find(log.begin(), log.end(), "rdAttribute VssExtAry2_Tel"), log.end())
            << "the check runs to its last voltage";
    }
}

TEST_F(Health, TracesAtLevel80) {
    sim::setAttrValue("VnRow_Ary1", -6.6);
    sim::setAttrValue("VnRowAry1_Tel", -6.6);
    dlibDebug = 79;
    detGetState(&st, resp, nullptr);
    EXPECT_EQ(lines().find("*DBG*"), std::string::npos);

    dlibDebug = 80;
    clearLines();
    st = 0;
    detGetState(&st, resp, nullptr);
    const std::string line = "VnRow_Ary1 was set to -6.600 volts, nominal is -6.800\n";
    std::string out = lines();
    // Position 0 means that the name of the first voltage is traced before anything else is
    // printed.
    EXPECT_EQ(out.find("\t*DBG* detGetState(QUILMAR): voltage name =>VddOut_Ary1<\n"), 0u);
    // The listing length is traced even while the listing is empty.
    EXPECT_NE(out.find("\t*DBG* detGetState: len=0x0 \n"), std::string::npos);
    char len[64];
    // The length is in hex and counts the trailing newline: this line has 54 characters, so the
    // trace shows 0x36.
    std::snprintf(len, sizeof len, "\t*DBG* detGetState: len=0x%zx \n", line.size());
    EXPECT_NE(out.find(len), std::string::npos);
    // The trace adds a newline of its own after the one that ends the listing.
    EXPECT_NE(out.find("\t*DBG* detGetState:\n" + line + "\n"), std::string::npos);
}

TEST_F(Health, ToleranceTest) {
    // The limit is 0.1 and belongs to the range: 0.1 from 0.0 passes and -0.100001 fails. Zero is
    // used for the edge because the subtraction then adds no rounding. NaN on either side fails,
    // and so do two equal infinities, whose difference is NaN.
    struct {
        double optimal, telem;
        int result;
    } cases[] = {
        {-4.0, -4.0, 0},   {-4.0, -3.95, 0}, {-4.0, -4.05, 0}, {2.5, 2.65, -1},
        {-4.0, -3.85, -1}, {0.0, 0.1, 0},    {0.0, -0.100001, -1}, {NAN, 1.0, -1},
        {1.0, NAN, -1},    {INFINITY, INFINITY, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        st = 5;
        setResp("old");
        EXPECT_EQ(chkVoltage(&st, resp, c.optimal, c.telem), c.result) << c.optimal << " " << c.telem;
        EXPECT_EQ(st, 5) << "the status is left alone";
        EXPECT_STREQ(resp, "");
    }
    // With a negative status the function returns 0 without comparing, although 9.0 is far from
    // 0.0. A caller therefore can't take 0 alone as proof that the voltage is good.
    st = -1;
    setResp("kept");
    EXPECT_EQ(chkVoltage(&st, resp, 0.0, 9.0), 0);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "kept");
    EXPECT_EQ(lines(), "");
}

TEST_F(Health, NegativeStatusChecksNothing) {
    st = -2;
    setResp("kept");
    detGetState(&st, resp, nullptr);
    EXPECT_EQ(st, -2);
    EXPECT_STREQ(resp, "kept");
    EXPECT_TRUE(sim::callLog().empty());
    EXPECT_EQ(lines(), "");
}

// ---- Asynchronous messages -------------------------------------------------------

class Async : public HostTest {};

// Builds the traces from entry up to the call of asyncResponse. The status and reply are those of
// the attribute read, not of the call, so callers append the later lines themselves.
std::string asyncTraces(long statusIn, ulong vector, long status, const std::string &reply) {
    char addr[32];
    // The trace contains the function's address, which differs between builds and runs, so the
    // expected text is formatted from the same pointer.
    std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void *>(&asyncResponse));
    std::string t = "\t*DBG* detAsyncResp: ";
    return t + "entering " + std::to_string(statusIn) + "\n" + t + "dheId 3\n" + t +
           "reading asyncVector_S 0\n" + t + "read asyncVector_S " + std::to_string(vector) + "\n" +
           t + "read asyncVector_S istat=" + std::to_string(status) + "\n" + t +
           "read asyncVector_S resp=>" + reply + "<\n" + t + "calling asyncResponse " + addr +
           "\n";
}

TEST_F(Async, RelaysTheVector) {
    // The attribute is a double and the vector an unsigned integer: 7.9 loses its fraction and
    // becomes 7, -3 becomes 0 rather than wrapping, and the largest 32-bit value arrives intact.
    struct {
        double value;
        ulong vector;
    } cases[] = {{5, 5}, {7.9, 7}, {0, 0}, {-3, 0}, {4294967295.0, 4294967295ul}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        sim::createHost();
        sim::defineAttr({.name = "asyncVector", .value = c.value});
        clearLines();
        st = 0;
        // Old text must be gone from the reply after a successful relay.
        setResp("stale");
        detAsyncResp(&st, resp);
        char v[32];
        std::snprintf(v, sizeof v, "0x%lx", c.vector);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(resp, "asyncResponse: vector " + std::string(v) + " handled") << c.value;
        EXPECT_EQ(sim::callLog(),
                  (std::vector<std::string>{"rdAttribute asyncVector", "asyncResponse " + std::string(v)}));
        EXPECT_EQ(lines(), "") << "no line below level 68";
    }
}

TEST_F(Async, TracesAndFailures) {
    dlibDebug = 68;
    // A negative status on entry still prints the first two traces, then returns before the
    // attribute is read.
    st = -1;
    setResp("kept");
    detAsyncResp(&st, resp);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "kept");
    EXPECT_EQ(lines(), "\t*DBG* detAsyncResp: entering -1\n\t*DBG* detAsyncResp: dheId 3\n");
    EXPECT_TRUE(sim::callLog().empty());

    // No such attribute: the host's text comes back and the host's rule
    // keeps asyncResponse from acting on the negative status.
    clearLines();
    st = 0;
    detAsyncResp(&st, resp);
    const std::string hostText = "rdAttribute: no attribute >asyncVector< defined";
    EXPECT_EQ(st, -1);
    EXPECT_EQ(resp, hostText);
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void *>(&asyncResponse));
    EXPECT_EQ(lines(), asyncTraces(0, 0, -1, hostText) + "\t*DBG* detAsyncResp: called asyncResponse " +
                           addr + "\n\t*DBG* detAsyncResp: istat=-1\n\t*DBG* detAsyncResp: resp=>" +
                           hostText + "<\n");
    // The read is logged although it failed, while asyncResponse leaves no entry even though the
    // traces show it was called.
    EXPECT_EQ(sim::callLog(), std::vector<std::string>{"rdAttribute asyncVector"});

    // The host's failure inside asyncResponse is the caller's.
    sim::defineAttr({.name = "asyncVector", .value = 9});
    sim::injectFault({.service = "asyncResponse", .status = -30, .text = "vector unknown"});
    clearLines();
    st = 0;
    detAsyncResp(&st, resp);
    EXPECT_EQ(st, -30);
    EXPECT_STREQ(resp, "vector unknown");
    // The read succeeded, so the traces up to the call show vector 9, status 0 and an empty reply.
    // The -30 appears only in the lines after it.
    EXPECT_EQ(lines(), asyncTraces(0, 9, 0, "") + "\t*DBG* detAsyncResp: called asyncResponse " +
                           addr + "\n\t*DBG* detAsyncResp: istat=-30\n\t*DBG* detAsyncResp: resp=>" +
                           "vector unknown<\n");
}

}  // namespace
