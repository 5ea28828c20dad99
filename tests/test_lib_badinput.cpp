// SPDX-License-Identifier: BSD-3-Clause
// Bad input end to end through the host interface: indices at and beyond
// every bound, null pointers where the host may pass them, negative status
// words, value texts and attribute names that are empty, huge, not numbers,
// infinite, NaN, beyond 32 bits or full of format directives, and response
// buffers already full. Every call gets its reply or a clear error, and the
// response buffer and the value text sit against guard pages while the
// configuration and acquisition records are compared before and after, so
// that nothing outside the buffers changes.
#include <climits>
#include <cstring>
#include <vector>

#include "accessCodes.h"
#include "detCmnds.h"
#include "hostFixture.h"
#include "simGuard.h"

namespace {

struct Slot {
    unsigned n;
    const char *attr;  // an attribute served by the slot
    const char *setTag;
    const char *getTag;
    const char *badIndex;  // the slot's words for a bad index
    const char *nullValue;  // its words for a null value text ("" where it answers)
};

const char *const kStd = "Bad Parameter - attribute index out of range";
const char *const kStdNull = "Bad Parameter - value string ptr is NULL";

const Slot kSlots[] = {
    {0, "noSet", "noMethod(generic): Failed. \\\\", "noMethod(generic): Failed. \\\\", kStd, ""},
    {1, "gain", "setSimple(generic): Failed. \\\\", "getSimple(generic): Failed. \\\\", kStd, kStdNull},
    {2, "intTime", "setIntTime(generic): Failed. \\\\", "getIntTime(generic): Failed. \\\\", kStd, kStdNull},
    {3, "roiC", "setRoiCols(generic): Failed. \\\\", "getRoiCols(generic): Failed. \\\\", kStd, kStdNull},
    {4, "roiR", "setRoiRows(generic): Failed. \\\\", "getRoiRows(generic): Failed. \\\\", kStd, kStdNull},
    {5, "image", "setImageName(generic): Failed. \\\\", "getImageName(generic): Failed. \\\\", kStd, kStdNull},
    {6, "vOff", "setVOffset(generic): Failed. \\\\", "getVOffset(generic): Failed. \\\\", kStd, kStdNull},
    {7, "vBias", "setBiasV(generic): Failed. \\\\", "getBiasV(generic): Failed. \\\\",
     "Bad attribute structure index", "attValue == NULL"},
    {8, "fBias", "setFBias(generic): Failed. \\\\", "getFBias(generic): Failed. \\\\", kStd, kStdNull},
    {9, "monitor", "wrtToRead(generic): Failed. \\\\", "wrtToRead(generic): Failed. \\\\", kStd, kStdNull},
    {10, "label", "setString(generic): Failed. \\\\", "getString(generic): Failed. \\\\", kStd, kStdNull},
    {11, "field", "setRdMskWrt(generic): Failed. \\\\", "setRdMskWrt(generic): Failed. \\\\", kStd, kStdNull},
    {12, "digAvgs", "setDigAvg(QUILMAR): Failed. \\\\", "setDigAvg(QUILMAR): Failed. \\\\",
     "Bad input parameter attIdx is out of range .", "Bad input parameter attValue ptr is NULL."},
};

// What a call left behind.
struct Result {
    long st;
    std::string reply;
    std::string value;
};

class BadInput : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        def({.name = "gain", .setMthd = 1, .getMthd = 1, .panType = 'I', .min = 0, .max = 100, .value = 7});
        def({.name = "temp", .setMthd = 1, .getMthd = 1, .panType = 'd', .min = -5, .max = 5});
        def({.name = "text", .setMthd = 1, .getMthd = 1, .panType = 'T', .text = "old"});
        def({.name = "label", .setMthd = 10, .getMthd = 10, .panType = 'T', .text = "old"});
        def({.name = "image", .setMthd = 5, .getMthd = 5, .panType = 'T'});
        def({.name = "dheGain", .setMthd = 1, .getMthd = 1, .coef1 = 2, .coef2 = 100, .funcID = 0,
             .min = -1000, .max = 1000, .addr = 0x10});
        def({.name = "field", .setMthd = 11, .getMthd = 11, .coef1 = 16, .funcID = 0, .min = 0,
             .max = 15, .addr = 0x20});
        def({.name = "vOff", .setMthd = 6, .getMthd = 6, .funcID = 0, .min = -10, .max = 10, .addr = 0x30});
        def({.name = "vBias", .setMthd = 7, .getMthd = 7, .funcID = 0, .min = -10, .max = 10, .addr = 0x31});
        def({.name = "fBias", .setMthd = 8, .getMthd = 8, .funcID = 0, .min = -10, .max = 10, .addr = 0x32});
        def({.name = "monitor", .setMthd = 9, .getMthd = 9, .addr = 0x33});
        def({.name = "intTime", .setMthd = 2, .getMthd = 2, .min = 0.5, .max = 100});
        def({.name = "mcbIntTime", .setMthd = 1, .getMthd = 1, .coef1 = 1000, .funcID = 0, .min = 0,
             .max = 1e6, .addr = 0x40});
        def({.name = "actInttime"});
        def({.name = "digAvgs", .setMthd = 12, .getMthd = 12, .value = 1});
        for (const char *n : {"seqDigAvgCntr", "acq0DigAvg", "acq1DigAvg", "acq2DigAvg", "acq3DigAvg",
                              "mcbSeqDigAvgEn"})
            def({.name = n});
        def({.name = "noSet"});
        def({.name = "roiC", .setMthd = 3, .getMthd = 3});
        def({.name = "roiR", .setMthd = 4, .getMthd = 4});
        clearLines();
    }
    void def(const sim::AttrDef &d) { sim::defineAttr(d); }

    // The records as they stand, to compare after a call.
    // The table's nodes and entries, one beyond its end, and the
    // acquisition record.
    std::vector<char> records() const {
        const int n = cmdCfgMemP->nxtCmd + 1;
        std::vector<char> r;
        auto add = [&r](const void *p, std::size_t len) {
            r.insert(r.end(), static_cast<const char *>(p), static_cast<const char *>(p) + len);
        };
        add(cmdCfgMemP, offsetof(cmdSMemE, cmdSpace));
        add(cmdCfgMemP->cmdSpace, sizeof(cmdTblE) * n);
        add(cmdCfgMemP->entries, sizeof(cvEntryE) * n);
        add(_panMemP, sizeof(shMem));
        return r;
    }

    // Calls slot n of a table as the host does, with a guarded response
    // buffer holding respIn and a guarded value text (null when value is).
    Result call(bool set, unsigned n, unsigned long func, const std::string &name, cmdTblIdx idx,
                const char *value, unsigned long state = 0, long st0 = 0,
                const std::string &respIn = "stale") {
        funcPtr fp = (set ? setAccess : getAccess)[n];
        EXPECT_NE(fp, nullptr);
        std::memset(rbuf.data(), 0, RESP_SIZE);
        std::memcpy(rbuf.data(), respIn.data(), std::min<std::size_t>(respIn.size(), RESP_MAXLEN));
        std::memset(vbuf.data(), 0, ATT_VALUE_SIZE);
        if (value != nullptr) std::memcpy(vbuf.data(), value, std::min<std::size_t>(std::strlen(value), ATT_VALUE_SIZE - 1));
        std::vector<char> nameBuf(name.begin(), name.end());
        nameBuf.push_back('\0');
        Result r{st0, "", ""};
        reinterpret_cast<attMethod>(fp)(&r.st, rbuf.data(), func, nameBuf.data(), idx,
                                        value != nullptr ? vbuf.data() : nullptr, state);
        EXPECT_TRUE(rbuf.intact() && vbuf.intact()) << "canary in front of a buffer overwritten";
        EXPECT_NE(std::memchr(rbuf.data(), '\0', RESP_SIZE), nullptr);
        EXPECT_NE(std::memchr(vbuf.data(), '\0', ATT_VALUE_SIZE), nullptr);
        EXPECT_EQ(std::string(nameBuf.data()), name) << "attribute name written";
        r.reply = rbuf.data();
        r.value = vbuf.data();
        return r;
    }
    static int idx(const char *a) { return sim::attrIndex(a); }

    sim::GuardedBuffer rbuf{RESP_SIZE};
    sim::GuardedBuffer vbuf{ATT_VALUE_SIZE};
};

// An attribute index at and beyond each end of the table: every method of
// both tables refuses it in its own words and changes nothing.
TEST_F(BadInput, IndicesAtAndBeyondTheTable) {
    const int nxt = cmdCfgMemP->nxtCmd;
    for (const Slot &s : kSlots) {
        for (bool set : {true, false}) {
            for (cmdTblIdx bad : {-1, nxt, nxt + 1, INT_MAX, INT_MIN}) {
                SCOPED_TRACE(std::string(set ? "set " : "get ") + s.attr + " index " + std::to_string(bad));
                clearLines();
                const auto before = records();
                Result r = call(set, s.n, SET, s.attr, bad, "5");
                EXPECT_EQ(r.st, -1);
                EXPECT_EQ(r.reply, s.badIndex);
                EXPECT_EQ(lines(), errorLine(set ? s.setTag : s.getTag, s.badIndex));
                EXPECT_EQ(r.value, "5");
                EXPECT_TRUE(records() == before);
            }
        }
        // The last entry of the table is in range.
        Result r = call(false, s.n, CHK_ACCESS, s.attr, nxt - 1, "5");
        EXPECT_NE(r.reply, s.badIndex) << s.attr;
    }
}

// A null value text: refused in each method's words, whatever the index;
// noMethod and getVOffset answer without one.
TEST_F(BadInput, NullValueText) {
    for (const Slot &s : kSlots) {
        for (bool set : {true, false}) {
            for (cmdTblIdx i : {idx(s.attr), -1}) {
                SCOPED_TRACE(std::string(set ? "set " : "get ") + s.attr + " index " + std::to_string(i));
                clearLines();
                const auto before = records();
                Result r = call(set, s.n, GET, s.attr, i, nullptr);
                const bool answers = i >= 0 && (s.n == 0 || (s.n == 6 && !set));
                if (answers) {
                    EXPECT_EQ(r.st, s.n == 0 ? 0 : -1);
                    EXPECT_EQ(r.reply, s.n == 0 ? "noMethod(generic): the attribute >noSet< has no direct readback."
                                                : "getVOffset(generic): vOff, GET method not yet implemented");
                    EXPECT_EQ(lines(), "");
                } else {
                    const char *words = s.n == 0 ? kStdNull : s.nullValue;
                    EXPECT_EQ(r.st, -1);
                    EXPECT_EQ(r.reply, words);
                    EXPECT_EQ(lines(), errorLine(set ? s.setTag : s.getTag, words));
                }
                EXPECT_TRUE(records() == before);
            }
        }
    }
}

// A negative status word on entry: every method returns at once, leaving
// the status, the reply, the value text and the records as they were.
TEST_F(BadInput, NegativeStatusWords) {
    for (const Slot &s : kSlots)
        for (bool set : {true, false})
            for (long st0 : {-1L, -1307L, LONG_MIN})
                for (unsigned long func : {GET, SET, CHK_ACCESS, OVRDSET}) {
                    SCOPED_TRACE(std::string(s.attr) + " status " + std::to_string(st0));
                    const auto before = records();
                    Result r = call(set, s.n, func, s.attr, idx(s.attr), "5", 0, st0, "earlier reply");
                    EXPECT_EQ(r.st, st0);
                    EXPECT_EQ(r.reply, "earlier reply");
                    EXPECT_EQ(r.value, "5");
                    EXPECT_TRUE(records() == before);
                }
    EXPECT_EQ(lines(), "");
}

struct TextCase {
    const char *attr;
    std::string value;
    long st;
    std::string reply;  // exact
};

// Value texts that are empty, not numbers, infinite, NaN, beyond 32 bits or
// carrying format directives, set through the simple, text and image-name
// methods: each is stored as its value reads or refused by the range test,
// and directives in it are printed as text.
TEST_F(BadInput, ValueTexts) {
    const std::string gainRange = " is out of range for gain,  (0<0x00000000> to 100<0x00000064> allowed)";
    const std::string tempRange = " is out of range for temp,  (-5.000 to 5.000 allowed)";
    const TextCase cases[] = {
        // A text that holds no number, or more than blanks after it, is out
        // of range, shown with what the conversion read.
        {"gain", "", -1, "0<>" + gainRange},
        {"gain", "abc", -1, "0<abc>" + gainRange},
        {"gain", "%s%s%n%n", -1, "0<%s%s%n%n>" + gainRange},
        {"gain", "  12.9xyz", -1, "12<  12.9xyz>" + gainRange},
        {"gain", "  12.9  ", 0, "gain set to 12<0x0000000c>"},
        {"gain", "0x64", 0, "gain set to 100<0x00000064>"},
        {"gain", "inf", -1, "inf<inf>" + gainRange},
        {"gain", "-infinity", -1, "-inf<-infinity>" + gainRange},
        {"gain", "nan", -1, "nan<nan>" + gainRange},
        {"gain", "4294967296", -1, "4294967296<4294967296>" + gainRange},
        {"gain", "4294967301", -1, "4294967301<4294967301>" + gainRange},
        {"gain", "-2147483649", -1, "-2147483649<-2147483649>" + gainRange},
        {"gain", "1e15", -1, "1000000000000000<1e15>" + gainRange},
        {"temp", "nan", -1, "nan<nan>" + tempRange},
        {"temp", "-nan", -1, "-nan<-nan>" + tempRange},
        {"temp", "inf", -1, "inf<inf>" + tempRange},
        {"temp", "%n", -1, "0.000<%n>" + tempRange},
        {"text", "%s%n%x", 0, "text set to \"%s%n%x\""},
        {"text", "", 0, "text set to \"\""},
        {"label", "%s%n %%", 0, "label set to >%s%n %%<"},
        {"image", "run%n%s", 0, "image Set to \"run%n%s\""},
        {"image", "a%", 0, "image Set to \"a%\""},
        {"image", "", 0, "image Set to \"%05d%s\""},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(std::string(c.attr) + " <- " + c.value);
        const cvEntryE before = *sim::entry(c.attr);
        clearLines();
        Result r = call(true, sim::entry(c.attr)->setMthd, SET, c.attr, idx(c.attr), c.value.c_str());
        EXPECT_EQ(r.st, c.st);
        EXPECT_EQ(r.reply, c.reply);
        if (c.st < 0) {
            EXPECT_EQ(std::memcmp(&before, sim::entry(c.attr), sizeof before), 0) << "refused value stored";
            EXPECT_EQ(lines(), errorLine("chkRange(generic): ", c.reply));
        }
    }
    // A number that would overflow a narrow letter is refused, not wrapped.
    sim::defineAttr({.name = "small", .setMthd = 1, .getMthd = 1, .panType = 'C', .min = -10, .max = 10});
    Result r = call(true, 1, SET, "small", idx("small"), "300");
    EXPECT_EQ(r.st, -1);
    EXPECT_EQ(sim::entry("small")->pValue.data.c[0], 0);
}

// Value texts and names at their capacity: the longest fit, one more is
// refused, and the written reads stop at the buffers' ends.
TEST_F(BadInput, HugeTextsAndNames) {
    const std::string fill(ATT_VALUE_SIZE - 1, '9');
    // A number of 1023 digits reads as infinite; the reply is cut at 1023.
    Result r = call(true, 1, SET, "gain", idx("gain"), fill.c_str());
    EXPECT_EQ(r.st, -1);
    EXPECT_EQ(r.reply.size(), std::size_t{RESP_MAXLEN});
    EXPECT_EQ(r.reply.rfind("inf<999", 0), 0u);
    EXPECT_EQ(sim::entry("gain")->pValue.data.i, 7);

    const std::string text(ATT_VALUE_SIZE - 1, 'x');
    r = call(true, 10, SET, "label", idx("label"), text.c_str());
    EXPECT_EQ(r.st, 0);
    EXPECT_EQ(std::string(sim::entry("label")->sValue), text);
    // The read of 1023 characters behind a long name fills the value text
    // to its last byte and no further; the reply is cut the same way.
    const std::string longName(CMD_NAME_SIZE - 1, 'n');
    r = call(false, 10, GET, longName, idx("label"), "");
    EXPECT_EQ(r.st, 0);
    EXPECT_EQ(r.value, (longName + "=" + text).substr(0, ATT_VALUE_SIZE - 1));
    EXPECT_EQ(r.reply, r.value.substr(0, RESP_MAXLEN));

    r = call(true, 5, SET, "image", idx("image"), text.c_str());
    EXPECT_EQ(r.st, -1);
    EXPECT_EQ(r.reply, "filename string too long Len=1023");
    const std::string name1014(1014, 'f');
    r = call(true, 5, SET, longName, idx("image"), name1014.c_str());
    EXPECT_EQ(r.st, 0);
    EXPECT_EQ(r.value, name1014 + "%05d%s");
    EXPECT_EQ(r.reply.size(), std::size_t{RESP_MAXLEN});
    r = call(false, 5, GET, longName, idx("image"), "");
    EXPECT_EQ(r.value, (longName + "=\"" + name1014 + "%05d%s\"").substr(0, ATT_VALUE_SIZE - 1));

    // Every read method writing a value behind the longest name.
    for (const Slot &s : kSlots) {
        r = call(false, s.n, GET, longName, idx(s.attr), "");
        EXPECT_LE(r.value.size(), std::size_t{ATT_VALUE_SIZE - 1}) << s.attr;
    }
}

// Texts the host did not terminate: a value text that fills its 1024 bytes,
// an attribute name that fills an entry's 320-byte name field, and a node
// name and a text value in the records without their terminator. Each lies
// against a guard page (the records' texts against the next field), so a
// read one byte past it ends the run; every method of both tables reads
// the host's texts whole and no further, leaves the host's value text
// alone where it only reads it, and writes a terminated one where it reads
// the attribute.
TEST_F(BadInput, UnterminatedTexts) {
    sim::GuardedBuffer value(ATT_VALUE_SIZE), name(CMD_NAME_SIZE);
    const std::string name319(CMD_NAME_SIZE - 1, 'n');
    for (const Slot &sl : kSlots) {
        for (bool set : {true, false}) {
            for (unsigned long func : {GET, SET, CHK_RANGE, OVRDSET}) {
                SCOPED_TRACE(std::string(sl.attr) + (set ? " set " : " get ") + std::to_string(func));
                std::memset(value.data(), '7', ATT_VALUE_SIZE);
                std::memset(name.data(), 'n', CMD_NAME_SIZE);
                std::memset(sim::node(sl.attr)->name, 'm', CMD_NAME_SIZE);
                std::memset(sim::entry(sl.attr)->sValue, 's', CV_SVALUE_SIZE);
                std::memset(rbuf.data(), 0, RESP_SIZE);
                st = 0;
                funcPtr fp = (set ? setAccess : getAccess)[sl.n];
                reinterpret_cast<attMethod>(fp)(&st, rbuf.data(), func, name.data(), idx(sl.attr),
                                                value.data(), 0);
                EXPECT_TRUE(st == 0 || st == -1) << st;
                EXPECT_NE(std::memchr(rbuf.data(), '\0', RESP_SIZE), nullptr);
                EXPECT_TRUE(rbuf.intact() && value.intact() && name.intact());
                EXPECT_EQ(std::string(name.data(), CMD_NAME_SIZE), std::string(CMD_NAME_SIZE, 'n'))
                    << "attribute name written";
                const char *end = static_cast<const char *>(std::memchr(value.data(), '\0', ATT_VALUE_SIZE));
                if (end == nullptr) {
                    EXPECT_EQ(std::string(value.data(), ATT_VALUE_SIZE), std::string(ATT_VALUE_SIZE, '7'));
                } else {
                    // A read wrote the value: the name as the host's field holds it.
                    EXPECT_EQ(std::string(value.data(), 0, name319.size()), name319) << value.data();
                }
            }
        }
    }
    // The value text's number is read from the whole 1024 characters, its
    // last digit not cut off.
    std::memset(value.data(), ' ', ATT_VALUE_SIZE);
    value.data()[ATT_VALUE_SIZE - 2] = '9';
    value.data()[ATT_VALUE_SIZE - 1] = '9';
    st = 0;
    setSimple(&st, rbuf.data(), SET, name.data(), idx("gain"), value.data(), 0);
    EXPECT_EQ(st, 0) << rbuf.data();
    EXPECT_EQ(sim::entry("gain")->pValue.data.i, 99);
}

// Attribute names carrying format directives are printed as text in every
// reply, ERROR line and trace.
TEST_F(BadInput, NamesWithFormatDirectives) {
    const std::string name = "g%s%n%x%%";
    Result r = call(true, 1, SET, name, idx("gain"), "5");
    EXPECT_EQ(r.reply, name + " set to 5<0x00000005>");
    r = call(false, 1, GET, name, idx("gain"), "");
    EXPECT_EQ(r.reply, name + "=5<Ox00000005> ");
    clearLines();
    r = call(true, 1, SET, name, idx("gain"), "5", PAN_EXP_ACTIVE);
    EXPECT_EQ(r.reply, "PAN attribute >" + name + "< cannot be set during an Exposure");
    EXPECT_EQ(lines(), errorLine("setSimple(generic): Failed. \\\\", r.reply));
    r = call(true, 12, SET, name, idx("digAvgs"), "3");
    EXPECT_EQ(r.reply, "requested digAvgs 3 not Valid");
    r = call(false, 12, GET, name, idx("digAvgs"), "");
    EXPECT_EQ(r.reply, name + "=1.000 ");
    // The refusal trace of a masked field prints the reply as its message.
    dlibDebug = 108;
    clearLines();
    r = call(false, 11, GET, name, idx("field"), "", PAN_DATAXFR_LOCK);
    const std::string refusal = "GET access to DHE attribute >" + name + "< not allowed at this time";
    EXPECT_EQ(lines(), errorLine("setRdMskWrt(generic): Failed. \\\\", refusal) + "\t*DBG* " + refusal);
    // A node name with directives in a noMethod reply.
    std::snprintf(sim::node("noSet")->name, CMD_NAME_SIZE, "%s", "no%sSet%n");
    r = call(true, 0, OVRDSET, "noSet", idx("noSet"), "");
    EXPECT_EQ(r.reply, "noMethod(generic): the attribute >no%sSet%n< cannot do a OVRDSET");
    dlibDebug = 1000;
    r = call(true, 10, SET, name, idx("label"), "%s%n");
    EXPECT_EQ(r.reply, name + " set to >%s%n<");
}

// A response buffer already full on entry: emptied by the methods and the
// commands, kept behind the reply by initialisation, and never written past.
TEST_F(BadInput, FullResponseBuffer) {
    const std::string full(RESP_MAXLEN, 'R');
    Result r = call(false, 1, GET, "gain", idx("gain"), "", 0, 0, full);
    EXPECT_EQ(r.reply, "gain=7<Ox00000007> ");
    long s = 0;
    std::memcpy(rbuf.data(), full.c_str(), RESP_SIZE);
    detInit(&s, rbuf.data(), 0, nullptr);
    EXPECT_EQ(std::string(rbuf.data()),
              ("detInit(generic): Success, no action " + full).substr(0, RESP_MAXLEN));
    std::memcpy(rbuf.data(), full.c_str(), RESP_SIZE);
    detUninit(&s, rbuf.data(), 0, nullptr);
    EXPECT_EQ(std::string(rbuf.data()),
              ("detUnInit(generic): Success - no action " + full).substr(0, RESP_MAXLEN));
    std::memcpy(rbuf.data(), full.c_str(), RESP_SIZE);
    detPower(&s, rbuf.data(), 0, 0);
    EXPECT_EQ(std::string(rbuf.data()), "detPower(generic): No Power Control available ");
    EXPECT_TRUE(rbuf.intact());
}

// Host services that fail with replies as long as a response buffer: the
// library's messages that quote them stay within the caller's buffer.
TEST_F(BadInput, LongHostFailureTexts) {
    const std::string host(RESP_MAXLEN, 'h');
    sim::defineAttr({.name = "mcbSeqEnable", .value = 1});
    for (const char *g : {"mosaicRows", "mosaicCols", "pxlRows", "pxlCols", "refCols"})
        sim::defineAttr({.name = g, .value = 2});
    sim::injectFault({.service = "semUtilGive", .key = "expStartSem", .text = host});
    long s = 0;
    detStartExp(&s, rbuf.data());
    EXPECT_EQ(s, -1);
    EXPECT_EQ(std::string(rbuf.data()), ("semGive expStartSem - " + host).substr(0, RESP_MAXLEN));
    sim::injectFault({.service = "setAttribute", .key = "acq2DigAvg", .text = host});
    Result r = call(true, 12, SET, "digAvgs", idx("digAvgs"), "8");
    EXPECT_EQ(r.reply, ("setting digAvg register to 8. - " + host).substr(0, RESP_MAXLEN));
    sim::injectFault({.service = "rdAttribute", .key = "pxlRows", .text = host});
    long pixels = 0;
    s = 0;
    detCalcPixels(&s, rbuf.data(), &pixels, 0);
    EXPECT_EQ(std::string(rbuf.data()), ("getting required attributes - " + host).substr(0, RESP_MAXLEN));
    EXPECT_TRUE(rbuf.intact());
}

struct IndexCase {
    const char *what;
    void (*call)(long *, char *);
    long st;
    const char *reply;
};

// Buffer and slot indices of the entry points at and beyond their bounds,
// and the null pointers they accept.
TEST_F(BadInput, EntryPointIndices) {
    const IndexCase cases[] = {
        {"detExpParams -1", [](long *s, char *r) { detExpParams(s, r, -1); }, -1003, " bad first buffer index -1."},
        {"detExpParams 64", [](long *s, char *r) { detExpParams(s, r, 64); }, -1003, " bad first buffer index 64."},
        {"detExpParams INT_MIN", [](long *s, char *r) { detExpParams(s, r, INT_MIN); }, -1003,
         " bad first buffer index -2147483648."},
        {"detCalcPixels 64", [](long *s, char *r) { long p; detCalcPixels(s, r, &p, 64); }, -1003,
         " bad first buffer index 64."},
        {"detCalcPixels -1", [](long *s, char *r) { long p; detCalcPixels(s, r, &p, -1); }, -1003,
         " bad first buffer index -1."},
        {"detCalcPixels null", [](long *s, char *r) { detCalcPixels(s, r, nullptr, 99); }, -1,
         "bad parameter - NULL numPixels pointer"},
    };
    for (const IndexCase &c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = records();
        long s = 0;
        std::memset(rbuf.data(), 'x', RESP_MAXLEN);
        rbuf.data()[RESP_MAXLEN] = '\0';
        c.call(&s, rbuf.data());
        EXPECT_EQ(s, c.st);
        EXPECT_EQ(std::string(rbuf.data()), c.reply);
        EXPECT_TRUE(records() == before);
        EXPECT_TRUE(rbuf.intact());
    }
}

// The guards themselves: a write one byte past a guarded block, or one byte
// before it, does not go unnoticed.
TEST(Guards, OneByteOverrunsAreCaught) {
    sim::GuardedBuffer b(RESP_SIZE);
    b.data()[-1] = 'x';
    EXPECT_FALSE(b.intact());
    EXPECT_DEATH({ sim::GuardedBuffer g(RESP_SIZE); g.data()[RESP_SIZE] = 'x'; }, "");
}

}  // namespace
