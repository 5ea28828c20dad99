// SPDX-License-Identifier: BSD-3-Clause
// fuzz_methods - every attribute method of both tables, called the way the
// host calls it, with an attribute description, a value text, a name, an
// access code, states, control bits and failing host services that the
// input chooses.
#include <climits>
#include <cstring>

#include "detCmnds.h"
#include "fuzzInput.h"
#include "simTestkit.h"

namespace {

// defineHost() defines "fuzzAttr" before the other attributes so that it takes entry 0; describe()
// then writes that entry and its node directly.
constexpr int kFuzzIdx = 0;
constexpr ulong kMcbAddr = 0x40;
constexpr const char *kServices[] = {"readValue", "writeValue", "setAttribute", "rdAttribute",
                                     "cmdFindNameByIndex"};
// The array also holds the terminating zero, so describe() picks below sizeof kLetters - 1.
constexpr char kLetters[] = DET_TYPE_LETTERS "x";  // and a letter of none
constexpr unsigned long kCodes[] = {0, 1, 2, 3, 4, 15};

// Number of table entries once defineHost() is done, and so also the first index past them:
// chooseIndex() offers it as a bad index, and the last check of each run looks at that entry.
int g_nxtCmd = 0;

void defineHost() {
    sim::createHost({.buffers = 0, .avBlocks = 64});
    sim::defineAttr({.name = "fuzzAttr"});
    sim::defineAttr({.name = "mcbIntTime", .setMthd = 1, .getMthd = 1, .coef1 = 1000.0f,
                     .funcID = 0, .min = 0.0, .max = 1.0e6, .addr = kMcbAddr});
    sim::defineAttr({.name = "actInttime"});
    for (const char *n : {"seqDigAvgCntr", "acq0DigAvg", "acq1DigAvg", "acq2DigAvg", "acq3DigAvg",
                          "mcbSeqDigAvgEn"})
        sim::defineAttr({.name = n});
    g_nxtCmd = cmdCfgMemP->nxtCmd;
}

// The fuzzed attribute's entry and node, as the input describes them.
void describe(fz::Input &in) {
    cvEntryE &e = cmdCfgMemP->entries[kFuzzIdx];
    cmdTblE &n = cmdCfgMemP->cmdSpace[kFuzzIdx];
    // Setting the lowest bit keeps the second choice from being zero, so the flag alone decides
    // whether the entry has an address.
    e.addr = in.flag() ? 0 : (in.u32() | 1u);
    e.panType = in.flag() ? kLetters[in.pick(sizeof kLetters - 1)] : static_cast<char>(in.u8());
    e.dheSize = static_cast<char>(in.u8() % 12);
    e.coef1 = in.flag() ? static_cast<float>(in.number()) : in.raw<float>();
    e.coef2 = in.flag() ? static_cast<float>(in.number()) : in.raw<float>();
    e.funcID = in.pick(4);
    for (hData_t *h : {&e.min, &e.max, &e.pValue, &e.dValue}) {
        if (in.flag())
            h->data.d = in.number();
        else
            *h = in.raw<hData_t>();
    }
    // The entry outlives the run, so the whole field is cleared first; that removes the previous
    // input's text and leaves a terminator after at most CV_SVALUE_SIZE - 1 characters.
    std::string sv = in.text(CV_SVALUE_SIZE - 1);
    std::memset(e.sValue, 0, sizeof e.sValue);
    std::memcpy(e.sValue, sv.data(), sv.size());
    n.attribCReg = in.u8();
    n.cvEntry = in.pick(8) == 0 ? nullptr : &e;
    std::string nm = in.text(CMD_NAME_SIZE - 1);
    std::memset(n.name, 0, sizeof n.name);
    std::memcpy(n.name, nm.data(), nm.size());
}

cmdTblIdx chooseIndex(fz::Input &in) {
    switch (in.pick(10)) {
    case 0: return -1;
    case 1: return g_nxtCmd;
    case 2: return INT_MIN;
    case 3: return INT_MAX;
    case 4: return CMD_MAX_ENTRIES - 1;
    // Skips entry 0: with the nine attributes of defineHost(), pick(8) gives 0 to 7 and the index
    // runs from 1 to 8.
    case 5: return 1 + static_cast<int>(in.pick(g_nxtCmd - 1));  // a helper attribute
    default: return kFuzzIdx;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    defineHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    // The host is built once per process, so faults, logged calls and the helper attributes'
    // values left by the previous input are reset before anything is chosen.
    sim::clearFaults();
    sim::clearCallLog();
    sim::setAttrValue("mcbIntTime", 10.0);
    sim::setAttrValue("actInttime", in.number());
    describe(in);

    const bool isSet = in.flag();
    const unsigned slot = in.pick(13);
    const unsigned long func = in.pick(4) == 0 ? in.u32() : kCodes[in.pick(6)];
    const unsigned long sysState = in.pick(8) == 0 ? in.u32() : in.pick(10);
    _panMemP->panState = in.pick(10);
    _panMemP->simState = static_cast<int>(in.pick(3));
    dlibDebug = in.pick(4) == 0 ? 1000 : 0;
    const cmdTblIdx idx = chooseIndex(in);
    if (in.pick(4) == 0) {
        sim::Fault f;
        f.service = kServices[in.pick(5)];
        f.after = static_cast<int>(in.pick(4));
        f.times = in.flag() ? 1 : -1;
        // The final status check accepts just these two failure codes beside 0, so a new code here
        // has to be added there too.
        f.status = in.flag() ? -1 : -1307;
        f.text = in.text(2000);
        sim::injectFault(f);
    }
    long istat = 0;
    switch (in.pick(6)) {
    case 0: istat = -1; break;
    case 1: istat = LONG_MIN; break;
    // A positive status on entry is no failure: the method has to run and replace the 7, which the
    // final status check would reject.
    case 2: istat = 7; break;
    default: break;
    }
    fz::Text resp(RESP_SIZE);
    switch (in.pick(3)) {
    case 0: resp.fill('R'); break;  // already full
    case 1: resp.set(in.text(RESP_MAXLEN)); break;
    default: resp.set(""); break;
    }
    // Now and then the host leaves a text unterminated: a name filling an
    // entry's name field, a value text filling its buffer, each against a
    // guard page.
    const bool openName = in.pick(8) == 0, openValue = in.pick(8) == 0;
    std::string name = in.text(CMD_NAME_SIZE - 1);
    // Padding to the full field size leaves no room for a terminator; otherwise the buffer is
    // exactly the name plus its zero, so reading past either end meets the guard.
    if (openName) name.resize(CMD_NAME_SIZE, 'n');
    fz::Text attName(openName ? CMD_NAME_SIZE : name.size() + 1);
    if (openName)
        std::memcpy(attName.p(), name.data(), CMD_NAME_SIZE);
    else
        attName.set(name);
    const bool nullValue = in.pick(10) == 0;
    fz::Text value(ATT_VALUE_SIZE);
    value.set(in.rest(ATT_VALUE_SIZE - 1));
    // Overwrites from the old terminator to the end of the buffer: "12" becomes "12555..." with no
    // zero byte left.
    if (openValue) {
        const std::size_t n = std::strlen(value.p());
        std::memset(value.p() + n, '5', ATT_VALUE_SIZE - n);
    }

    // Whole buffers are saved, not strings, because the value may have no terminator and bytes
    // behind one must also stay as they were.
    char respBefore[RESP_SIZE], valueBefore[ATT_VALUE_SIZE];
    std::memcpy(respBefore, resp.p(), RESP_SIZE);
    std::memcpy(valueBefore, value.p(), ATT_VALUE_SIZE);
    const long istatBefore = istat;

    // Both tables are indexed by the same slot, 0 to 12, and their entries are cast to the one
    // signature that get and set methods share.
    funcPtr fp = (isSet ? setAccess : getAccess)[slot];
    fz::check(fp != nullptr, "a slot below 13 holds a method");
    reinterpret_cast<attMethod>(fp)(&istat, resp.p(), func, attName.p(), idx,
                                    nullValue ? nullptr : value.p(), sysState);

    fz::check(resp.sound(), "response buffer overrun or unterminated");
    // An unterminated value is accepted only if the method left every byte alone, as may happen
    // when openValue removed the terminator.
    fz::check(value.sound() || (value.buf.intact() && std::memcmp(valueBefore, value.p(), ATT_VALUE_SIZE) == 0),
              "value text overrun, or written and unterminated");
    // Compares name.size() bytes without the terminator, since an open name has none.
    fz::check(attName.buf.intact() && std::memcmp(attName.p(), name.data(), name.size()) == 0,
              "attribute name changed");
    if (istatBefore < 0) {
        fz::check(istat == istatBefore, "negative status changed");
        fz::check(std::memcmp(respBefore, resp.p(), RESP_SIZE) == 0, "reply written after a failure");
        fz::check(std::memcmp(valueBefore, value.p(), ATT_VALUE_SIZE) == 0,
                  "value text written after a failure");
    } else {
        fz::check(istat == 0 || istat == -1 || istat == -1307, "status outside 0, -1 and the host's");
    }
    // Nothing beyond the table's last entry is touched.
    static const cvEntryE zeroEntry{};
    // A static object is zeroed before use, padding included, so memcmp can compare whole entries.
    fz::check(std::memcmp(&cmdCfgMemP->entries[g_nxtCmd], &zeroEntry, sizeof zeroEntry) == 0,
              "entry beyond the table written");
    return 0;
}
