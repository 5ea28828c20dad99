// SPDX-License-Identifier: BSD-3-Clause
// Method tables, the validation preamble of every method, the access rules
// by system state, noMethod and the ROI methods.
#include <vector>

#include "methodFixture.h"

namespace {

class Rules : public MethodTest {};

TEST_F(Rules, TablesHoldTheMethodsInTheirSlots) {
    // Expected order of both tables, slot by slot. wrtToRead belongs in slot 9 of both, and slot
    // 13 must hold a null pointer in both, so a method added or moved in the library needs the
    // same change in these two lists.
    const attMethod sets[14] = {noMethod,     setSimple,   setIntTime, setRoiCols, setRoiRows,
                                setImageName, setVOffset,  setBiasV,   setFBias,   wrtToRead,
                                setString,    setRdMskWrt, setDigAvg,  nullptr};
    const attMethod gets[14] = {noMethod,     getSimple,   getIntTime, getRoiCols, getRoiRows,
                                getImageName, getVOffset,  getBiasV,   getFBias,   wrtToRead,
                                getString,    getRdMskWrt, getDigAvg,  nullptr};
    for (int i = 0; i < 14; ++i) {
        // The cast brings the table entry to attMethod so that it compares with the expected
        // pointer. Both checks are EXPECT, so one run lists all the slots that differ.
        EXPECT_EQ(reinterpret_cast<attMethod>(setAccess[i]), sets[i]) << "setAccess slot " << i;
        EXPECT_EQ(reinterpret_cast<attMethod>(getAccess[i]), gets[i]) << "getAccess slot " << i;
    }
}

// The three families of wording in which the methods complain about a bad index or a null value
// text. badIndexWords and nullWords turn a family into the exact text.
enum Words { kStd, kBias, kDig };

// The texts are compared whole, so the blank before the full stop in the kDig wording counts. The
// default branch serves kStd and also gives the function a return on all paths.
std::string badIndexWords(Words w) {
    switch (w) {
    case kBias: return "Bad attribute structure index";
    case kDig: return "Bad input parameter attIdx is out of range .";
    default: return "Bad Parameter - attribute index out of range";
    }
}
std::string nullWords(Words w) {
    switch (w) {
    case kBias: return "attValue == NULL";
    case kDig: return "Bad input parameter attValue ptr is NULL.";
    default: return "Bad Parameter - value string ptr is NULL";
    }
}

// One row per function under test. Just one of method and stepFn is set, because the two kinds
// take different arguments, and run calls stepFn when method is null.
struct PreambleCase {
    const char *what;
    attMethod method;  // or
    attStep stepFn;
    // The name expected in the error line, which can differ from what: the getRdMskWrt row expects
    // setRdMskWrt, the getDigAvg row setDigAvg(QUILMAR) and the _dheSetRdMskWrt row
    // _dheGetRdMskWrt.
    const char *tag;
    Words words;
    // False for noMethod and getVOffset, which accept a null value text as long as the index is
    // good.
    bool needValue;
};

TEST_F(Rules, EveryMethodValidatesStatusIndexAndValueText) {
    // This entry makes index 0 valid, while 1 and -1 are the nearest indices on either side that
    // must be refused.
    sim::defineAttr({.name = "a0", .panType = 'd', .min = 0, .max = 10});
    const PreambleCase cases[] = {
        {"noMethod", noMethod, nullptr, "noMethod", kStd, false},
        {"getRoiCols", getRoiCols, nullptr, "getRoiCols", kStd, true},
        {"setRoiCols", setRoiCols, nullptr, "setRoiCols", kStd, true},
        {"getRoiRows", getRoiRows, nullptr, "getRoiRows", kStd, true},
        {"setRoiRows", setRoiRows, nullptr, "setRoiRows", kStd, true},
        {"setSimple", setSimple, nullptr, "setSimple", kStd, true},
        {"getSimple", getSimple, nullptr, "getSimple", kStd, true},
        {"setString", setString, nullptr, "setString", kStd, true},
        {"getString", getString, nullptr, "getString", kStd, true},
        {"setImageName", setImageName, nullptr, "setImageName", kStd, true},
        {"getImageName", getImageName, nullptr, "getImageName", kStd, true},
        {"setRdMskWrt", setRdMskWrt, nullptr, "setRdMskWrt", kStd, true},
        {"getRdMskWrt", getRdMskWrt, nullptr, "setRdMskWrt", kStd, true},
        {"setBiasV", setBiasV, nullptr, "setBiasV", kBias, true},
        {"getBiasV", getBiasV, nullptr, "getBiasV", kBias, true},
        {"setFBias", setFBias, nullptr, "setFBias", kStd, true},
        {"getFBias", getFBias, nullptr, "getFBias", kStd, true},
        {"setVOffset", setVOffset, nullptr, "setVOffset", kStd, true},
        {"getVOffset", getVOffset, nullptr, "getVOffset", kStd, false},
        {"wrtToRead", wrtToRead, nullptr, "wrtToRead", kStd, true},
        {"setIntTime", setIntTime, nullptr, "setIntTime", kStd, true},
        {"getIntTime", getIntTime, nullptr, "getIntTime", kStd, true},
        {"setDigAvg", setDigAvg, nullptr, "setDigAvg(QUILMAR)", kDig, true},
        {"getDigAvg", getDigAvg, nullptr, "setDigAvg(QUILMAR)", kDig, true},
        {"_chkRange", nullptr, _chkRange, "_chkRange", kStd, true},
        {"_panSetSimple", nullptr, _panSetSimple, "_panSetSimple", kStd, true},
        {"_dheSetSimple", nullptr, _dheSetSimple, "_dheSetSimple", kStd, true},
        {"_panGetSimple", nullptr, _panGetSimple, "_panGetSimple", kStd, true},
        {"_dheGetSimple", nullptr, _dheGetSimple, "_dheGetSimple", kStd, true},
        {"_dheSetRdMskWrt", nullptr, _dheSetRdMskWrt, "_dheGetRdMskWrt", kStd, true},
        {"_dheGetRdMskWrt", nullptr, _dheGetRdMskWrt, "_dheGetRdMskWrt", kStd, true},
        {"_dheSetVOffset", nullptr, _dheSetVOffset, "_dheSetVOffset", kStd, true},
    };
    char one[] = "1";
    char nm[] = "a0";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A tag with a parenthesis already carries the detector name, so it is built with the
        // two-argument form of tag. In this table that applies to the setDigAvg(QUILMAR) rows
        // alone, which is why the names are written out here.
        const std::string t =
            std::string(c.tag).find('(') == std::string::npos ? tag(c.tag) : tag("setDigAvg", "QUILMAR");
        // Gives both kinds of function one call shape. Methods get the SET code and state 0, and
        // steps take neither. The caller's status goes into st first, since the functions read it
        // on entry and write their result to it.
        auto run = [&](long status, cmdTblIdx idx, char *value) {
            st = status;
            if (c.method != nullptr)
                c.method(&st, resp, SET, nm, idx, value, 0);
            else
                c.stepFn(&st, resp, nm, idx, value);
        };
        // A failed chain on entry: nothing is written or printed.
        clearLines();
        setResp("kept");
        // Index 5 and the null text are both bad as well, so an untouched status, reply and output
        // prove that the entry status is tested before anything else.
        run(-7, 5, nullptr);
        EXPECT_EQ(st, -7) << c.what;
        EXPECT_STREQ(resp, "kept") << c.what;
        EXPECT_EQ(lines(), "") << c.what;

        struct {
            cmdTblIdx idx;
            bool nullValue;
        } bad[] = {{1, false}, {-1, false}, {-1, true}, {1, true}};
        // The rows with both faults fix which complaint wins: with index -1 and a null text the
        // reply is about the null text, not the index. This holds for noMethod and getVOffset too,
        // although a null text alone does not stop them.
        for (const auto &b : bad) {
            SCOPED_TRACE("index " + std::to_string(b.idx) + (b.nullValue ? ", null value text" : ""));
            clearLines();
            run(0, b.idx, b.nullValue ? nullptr : one);
            const std::string words = b.nullValue ? nullWords(c.words) : badIndexWords(c.words);
            EXPECT_EQ(st, -1) << c.what << " idx " << b.idx;
            EXPECT_EQ(std::string(resp), words) << c.what << " idx " << b.idx;
            EXPECT_EQ(lines(), errorLine(t, words)) << c.what << " idx " << b.idx;
        }
        // A good index with a null value text.
        clearLines();
        run(0, 0, nullptr);
        if (c.needValue) {
            EXPECT_EQ(st, -1) << c.what;
            EXPECT_EQ(std::string(resp), nullWords(c.words)) << c.what;
            EXPECT_EQ(lines(), errorLine(t, nullWords(c.words))) << c.what;
        } else {
            // The status is not checked here, because what the method does after its preamble is
            // not the subject. An empty output and a reply without "Bad" are enough to show that
            // the preamble let the call through.
            EXPECT_EQ(lines(), "") << c.what << " passes a null value text";
            EXPECT_EQ(std::string(resp).find("Bad"), std::string::npos) << c.what;
        }
    }
}

TEST_F(Rules, ConversionsCheckTheIndexOnly) {
    sim::defineAttr({.name = "a0"});
    char nm[] = "a0";
    double f = 7;
    unsigned long counts = 7;
    // Index 1 is one past the single entry. The result variable starts at 7, so finding 7
    // afterwards shows that a refused conversion leaves the caller's variable alone. The same
    // check follows for _cnvrtToDHE with index -1.
    _cnvrtToPAN(&st, resp, nm, 1, 3, &f);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "Bad Parameter - attribute index out of range");
    EXPECT_EQ(lines(), errorLine(tag("_cnvrtToPAN"), resp));
    EXPECT_EQ(f, 7);
    clearLines();
    // st still holds -1 from the refused call. Without this reset the next expected -1 could be
    // left over instead of being that call's own result.
    st = 0;
    _cnvrtToDHE(&st, resp, nm, -1, 3, &counts);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "Bad Parameter - attribute index out of range");
    EXPECT_EQ(lines(), errorLine(tag("_cnvrtToDHE"), resp));
    EXPECT_EQ(counts, 7u);
    clearLines();
    st = 0;
    // The old text makes the empty reply below meaningful: _chkValue clears resp on a bad index,
    // and the reason appears in the printed line alone.
    setResp("old");
    _chkValue(&st, resp, nm, 1, 1.0);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "");
    EXPECT_EQ(lines(), errorLine("_chkRange(generic): Bad attribute structure index", ""));
    clearLines();
    st = 0;
    // The line expected from the next call is a *DBG* one, so the debug level is raised first. The
    // value -1e300 is far from any usual limit and still gives status 0.
    dlibDebug = 250;
    _chkValue(&st, resp, nm, 0, -1e300);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(lines(), "\t*DBG* _chkValue: function not yet implemented!!!\n");
}

// The rules by system state, through the Simple methods.
TEST_F(Rules, SimpleAccessByState) {
    // Apart from their names the two entries differ in addr alone. The one with a register address
    // must be answered as DHE and the one without as PAN, and the rules for GET depend on that.
    sim::defineAttr({.name = "pan", .setMthd = 1, .getMthd = 1, .panType = 'I', .min = 0,
                     .max = 100, .value = 5});
    sim::defineAttr({.name = "dhe", .setMthd = 1, .getMthd = 1, .panType = 'I', .min = 0,
                     .max = 100, .addr = 0x40, .value = 5});
    // The position in this list is the state number, so states[s] is the name the replies must
    // quote for state s.
    const char *states[] = {"IDLE",     "EXP_ACTIVE", "EXP_PAUSED",   "DATAXFR_LOCK", "LASTXFR_LOCK",
                            "ABORTING", "STOPPING",   "EXP_COMPLETE", "ERROR"};
    for (unsigned long s = 0; s < 9; ++s) {
        SCOPED_TRACE("state " + std::to_string(s));
        const bool xfr = s == PAN_DATAXFR_LOCK || s == PAN_LASTXFR_LOCK;
        for (const char *a : {"pan", "dhe"}) {
            SCOPED_TRACE(a);
            const std::string kind = std::string(a) == "pan" ? "PAN" : "DHE";
            clearLines();
            // An access check reports its verdict in the reply text. The status stays 0 even when
            // the answer is "not allowed", so a caller cannot learn of a refusal from st.
            call(setSimple, CHK_ACCESS, a, "7", s);
            EXPECT_EQ(st, 0);
            EXPECT_EQ(std::string(resp),
                      "setSimple:(generic) Success. \\\\ " +
                          (xfr ? kind + " set access to >" + a + "< is not allowed in state >" + states[s] + "<"
                               : std::string("set access to >") + a + "< is allowed"))
                << a << " state " << s;
            call(getSimple, CHK_ACCESS, a, "", s);
            EXPECT_EQ(st, 0);
            EXPECT_EQ(std::string(resp),
                      "setSimple(generic): Success. \\\\ " +
                          (xfr ? kind + " GET access to >" + a + "< is not allowed in state >" + states[s] + "<"
                               : std::string("GET access to >") + a + "< is allowed"))
                << a << " state " << s;
            EXPECT_EQ(lines(), "") << "a refusal prints no ERROR line";

            // SET: refused only during an exposure; carried out in 3 and 4.
            const hData_t before = ent(a).pValue;
            // The stored numbers differ by state and by code: in state 2, SET writes 12 and
            // OVRDSET writes 22. A value left from an earlier step therefore cannot pass for a new
            // one, and all of them stay inside the limits 0 to 100.
            call(setSimple, SET, a, std::to_string(10 + s), s);
            if (s == 1) {
                const std::string r = kind + " attribute >" + a + "< cannot be set during an Exposure";
                EXPECT_EQ(st, -1);
                EXPECT_EQ(std::string(resp), r);
                EXPECT_EQ(lines(), errorLine(tag("setSimple"), r));
                EXPECT_EQ(ent(a).pValue.data.d, before.data.d) << "value kept";
            } else {
                EXPECT_EQ(st, 0) << a << " state " << s << " " << resp;
                EXPECT_EQ(ent(a).pValue.data.i, static_cast<int>(10 + s));
            }
            // The override must also work in state 1, where the plain SET just above was refused,
            // and it sets the value that the GET below reads back.
            call(setSimple, OVRDSET, a, std::to_string(20 + s), s);
            EXPECT_EQ(st, 0) << "OVRDSET in state " << s;
            EXPECT_EQ(ent(a).pValue.data.i, static_cast<int>(20 + s));

            clearLines();
            call(getSimple, GET, a, "", s);
            // In the two transfer states a read of the DHE attribute is an error with status -1,
            // while the PAN attribute can still be read.
            if (xfr && kind == "DHE") {
                const std::string r = "GET access to DHE attribute >dhe< not allowed at this time";
                EXPECT_EQ(st, -1);
                EXPECT_EQ(std::string(resp), r);
                EXPECT_EQ(lines(), errorLine(tag("getSimple"), r));
            } else {
                EXPECT_EQ(st, 0) << a << " read in state " << s;
                char want[64];
                // The value is shown in decimal and as eight hex digits after a capital letter O,
                // not a zero. In state 2 the text for pan is pan=22<Ox00000016>, and resp holds
                // the same text with one blank added.
                std::snprintf(want, sizeof want, "%s=%lu<Ox%08lx>", a, 20 + s, 20 + s);
                EXPECT_STREQ(val, want);
                EXPECT_EQ(std::string(resp), std::string(want) + " ");
            }
        }
    }
}

// All cases run in state 1, the exposure. Bit 0x20 or bit 0x04 in creg lets a plain SET through,
// bit 0x08 does not, and OVRDSET passes whatever the bits are.
TEST_F(Rules, ExposureLockExemptionBits) {
    struct {
        unsigned creg;
        unsigned long func;
        bool done;
    } cases[] = {{0x20, SET, true}, {0x04, SET, true}, {0x08, SET, false}, {0, SET, false},
                 {0x08, OVRDSET, true}, {0, OVRDSET, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        // A new host for each case puts g back to 0. Otherwise the 42 stored by the second case
        // would still be there when the third expects a refused SET to leave 0.
        sim::createHost();
        sim::defineAttr({.name = "g", .panType = 'I', .min = 0, .max = 100, .creg = c.creg});
        call(setSimple, c.func, "g", "42", 1);
        EXPECT_EQ(st, c.done ? 0 : -1) << c.creg << " " << c.func;
        EXPECT_EQ(ent("g").pValue.data.i, c.done ? 42 : 0) << c.creg << " " << c.func;
    }
}

// A setter called with GET, CHK_RANGE or the bare code 4 tests the value against the limits and
// goes no further. An out-of-range text gives -1, and its reply shows the limits in decimal and
// hex, as in 100<0x00000064>.
TEST_F(Rules, OtherCodesOnlyRangeTest) {
    sim::defineAttr({.name = "g", .panType = 'I', .min = 0, .max = 100, .addr = 0x10, .value = 1});
    struct {
        attMethod m;
        const char *value;
        long status;
        const char *reply;
    } cases[] = {
        {setSimple, "50", 0, "50 is in range for g"},
        {setSimple, "500", -1, "500<500> is out of range for g,  (0<0x00000000> to 100<0x00000064> allowed)"},
        {setRdMskWrt, "50", 0, "50 is in range for g"},
        {setBiasV, "50", 0, "50 is in range for g"},
        {setFBias, "50", 0, "50 is in range for g"},
        {setVOffset, "50", 0, "50 is in range for g"},
    };
    for (const auto &c : cases)
        for (unsigned long func : {GET, CHK_RANGE, 4UL}) {
            SCOPED_TRACE(std::string(c.value) + " func " + std::to_string(func));
            // Emptied before the call so that the empty log expected below speaks for this call
            // alone, not for the setup or the case before.
            sim::clearCallLog();
            call(c.m, func, "g", c.value, 0);
            EXPECT_EQ(st, c.status) << c.value << " func " << func;
            EXPECT_STREQ(resp, c.reply) << func;
            EXPECT_EQ(ent("g").pValue.data.i, 1) << "nothing stored";
            // The register at the attribute's address still holds the 1 given at definition, so
            // the range test did not reach the hardware side either.
            EXPECT_EQ(sim::reg(0x10), 1u);
            EXPECT_TRUE(sim::callLog().empty());
        }
}

// The call passes the name "shown" with index 1, whose table entry is nodeName, to tell two
// sources apart: the GET reply quotes the name argument, and the replies for the other named codes
// quote the table entry.
TEST_F(Rules, NoMethodReplies) {
    sim::defineAttr({.name = "a0"});
    sim::defineAttr({.name = "nodeName"});
    struct {
        unsigned long func;
        const char *reply;
    } cases[] = {
        {GET, "noMethod(generic): the attribute >shown< has no direct readback."},
        {SET, "noMethod(generic): the attribute >nodeName< cannot do a SET"},
        {CHK_ACCESS, "noMethod(generic): the attribute >nodeName< cannot do a CHK_ACCESS"},
        {CHK_RANGE, "noMethod(generic): the attribute >nodeName< cannot do a CHK_RANGE"},
        {OVRDSET, "noMethod(generic): the attribute >nodeName< cannot do a OVRDSET"},
        {4, ""},
        {7, ""},
    };
    for (const auto &c : cases)
        for (unsigned long state : {0UL, 3UL}) {
            SCOPED_TRACE("func " + std::to_string(c.func) + " state " + std::to_string(state));
            clearLines();
            std::snprintf(name, sizeof name, "shown");
            // For codes 4 and 7 the expected reply is empty. With this text in place beforehand,
            // the check shows that noMethod clears the reply even when it has nothing to say.
            setResp("old");
            st = 0;
            noMethod(&st, resp, c.func, name, 1, nullptr, state);
            EXPECT_EQ(st, 0);
            EXPECT_STREQ(resp, c.reply) << c.func;
            EXPECT_EQ(lines(), "");
        }
    dlibDebug = 180;
    callAt(noMethod, GET, "shown", 1, "v1");
    EXPECT_EQ(lines(), "\t*DBG* entering noMethod attName >shown<\n\t*DBG* entering noMethod attValue >v1<\n");
}

// Each ROI method answers with status 0 and a reply made of its own lead, the name of the function
// code and a fixed ending. The leads are not uniform: that of setRoiCols has no word "attribute".
TEST_F(Rules, RoiMethodsAreNotImplemented) {
    sim::defineAttr({.name = "roi"});
    struct {
        attMethod m;
        const char *lead;
    } cases[] = {
        {getRoiCols, "getRoiCols(generic): attribute roi, "},
        {setRoiCols, "setRoiCols(generic): roi, "},
        {getRoiRows, "getRoiRows(generic): attribute roi, "},
        {setRoiRows, "setRoiRows(generic): attribute roi, "},
    };
    // Code 9 is the example of a code without a name, for which the reply must say UNKNOWN.
    struct {
        unsigned long func;
        const char *nm;
    } codes[] = {{GET, "GET"}, {SET, "SET"}, {CHK_ACCESS, "CHK_ACCESS"}, {CHK_RANGE, "CHK_RANGE"},
                 {OVRDSET, "OVRDSET"}, {9, "UNKNOWN"}};
    for (const auto &c : cases)
        for (const auto &k : codes) {
            SCOPED_TRACE(std::string(c.lead) + k.nm);
            clearLines();
            // State 4 is a transfer state in which other methods refuse some accesses. These
            // methods give the same answer there, without a refusal or a printed line.
            call(c.m, k.func, "roi", "1", 4);
            EXPECT_EQ(st, 0);
            EXPECT_EQ(std::string(resp), std::string(c.lead) + k.nm + " method not yet implemented");
            EXPECT_EQ(lines(), "");
        }
}

}  // namespace
