// SPDX-License-Identifier: BSD-3-Clause
// simAttributes.cpp - the host's attribute store over the configuration
// record, and the attribute services by name. Values that the controller
// measures (telemetry, the elapsed integration) are asked of it.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "controller.h"
#include "detmethods.h"
#include "simHost.h"
#include "simInternal.h"

namespace sim {

namespace {
// The attribute in which the host shows the controller's elapsed integration.
constexpr char kElapsedIntegration[] = "actInttime";

// Attribute name to its index, which is the same in cmdSpace and in entries.
std::unordered_map<std::string, int> g_names;
// Guards the name map and the adding of entries. Values in the entries are read and written
// without it in this file. It is not recursive: a thread that holds it through hostLock must not
// call attrIndex, entry, node or defineAttr.
std::mutex g_lock;

// Truncation toward zero into [lo, hi], with NaN as 0, so that no value
// reaches an out-of-range conversion.
double truncClamp(double v, double lo, double hi) {
    // NaN fails both comparisons below and would otherwise reach the caller's integer cast.
    if (std::isnan(v)) return 0.0;
    v = std::trunc(v);
    return v < lo ? lo : (v > hi ? hi : v);
}

// The register size codes as the library defines them (detmethods.h).
constexpr uint32_t kSizeMasks[DET_NUM_SIZE_CODES] = DET_SIZE_MASKS;
constexpr uint32_t kSizeSignBits[DET_NUM_SIZE_CODES] = DET_SIZE_SIGN_BITS;

uint32_t sizeMask(char size) {
    // A size code outside the table selects the whole 32-bit word.
    return size >= 0 && size < DET_NUM_SIZE_CODES ? kSizeMasks[static_cast<int>(size)] : 0xffffffffu;
}

// A read of a register: the size code's bits, the sign extended from its
// sign bit; the whole word reads as a signed 32-bit value.
long signExtend(ulong counts, char size) {
    const uint32_t mask = sizeMask(size);
    const uint32_t sign = size >= 0 && size < DET_NUM_SIZE_CODES ? kSizeSignBits[static_cast<int>(size)] : 0u;
    const uint32_t c = static_cast<uint32_t>(counts) & mask;
    // With a sign bit of 0x8000 under a 16-bit mask, 0xFFFE becomes 0x7FFE after the exclusive or,
    // and subtracting 0x8000 gives -2. A value with the sign bit clear comes out unchanged.
    if (sign != 0) return static_cast<long>(static_cast<int32_t>((c ^ sign) - sign));
    return mask == 0xffffffffu ? static_cast<long>(static_cast<int32_t>(c)) : static_cast<long>(c);
}

// The caller holds g_lock. Returns -1 for an unknown name.
int lookup(const std::string &name) {
    auto it = g_names.find(name);
    return it == g_names.end() ? -1 : it->second;
}

// Address 0 marks an attribute that lives in the host only and has no register.
bool isDhe(const cvEntryE &e) { return e.addr != 0; }

// While simState is 1 the counts come from the entry's own copy and the controller is not asked;
// setValueOf skips its poke in the same state, so reads and writes agree.
ulong readCounts(const cvEntryE &e) {
    if (_panMemP != nullptr && _panMemP->simState == 1) return e.dValue.data.ul;
    return controller::peek(e.addr);
}
}  // namespace

std::mutex &hostLock() { return g_lock; }

// Forgets the names only; the table's entries and its nxtCmd counter are left as they are.
void resetAttributes() {
    std::lock_guard<std::mutex> lk(g_lock);
    g_names.clear();
}

// The type letter selects which member of the union is valid. Text is parsed as a number and gives
// 0 when it does not start with one.
double heldValue(const cvEntryE &e, const hData_t &h) {
    switch (e.panType) {
    case 'C': return h.data.c[0];
    case 'c': return h.data.uc[0];
    case 'S': return h.data.s[0];
    case 's': return h.data.us[0];
    case 'I': return h.data.i;
    case 'i': return h.data.ui;
    case 'L': return static_cast<double>(h.data.l);
    case 'l': return static_cast<double>(h.data.ul);
    case 'T': return std::strtod(e.sValue, nullptr);
    default: return h.data.d;
    }
}

// Integer types drop the fraction and stop at the ends of their range instead of wrapping. Nothing
// is stored for 'T', whose text is kept in sValue.
void storeHeld(const cvEntryE &e, hData_t &h, double v) {
    // The integer letters' ranges (C c S s I i, detmethods.h); L and l as
    // I and i.
    static constexpr double kMins[] = DET_INTEGER_MINS, kMaxs[] = DET_INTEGER_MAXS;
    auto held = [&](int k) { return truncClamp(v, kMins[k], kMaxs[k]); };
    switch (e.panType) {
    case 'C': h.data.c[0] = static_cast<char>(held(0)); break;
    case 'c': h.data.uc[0] = static_cast<unsigned char>(held(1)); break;
    case 'S': h.data.s[0] = static_cast<short>(held(2)); break;
    case 's': h.data.us[0] = static_cast<unsigned short>(held(3)); break;
    case 'I': h.data.i = static_cast<int>(held(4)); break;
    case 'i': h.data.ui = static_cast<unsigned>(held(5)); break;
    case 'L': h.data.l = static_cast<long>(held(4)); break;
    case 'l': h.data.ul = static_cast<ulong>(held(5)); break;
    case 'T': break;
    default: h.data.d = v; break;
    }
}

// The reverse of the scaling in valueToCounts: with coef1 2 and coef2 100, 300 counts read as (300
// - 100) / 2 = 100. For funcID 1 and 2 the value is the unsigned word itself, without coefficients
// or sign.
double countsToValue(const cvEntryE &e, ulong counts) {
    if (e.funcID == 1 || e.funcID == 2) return static_cast<double>(static_cast<uint32_t>(counts));
    // A zero coefficient counts as 1 here, which keeps the division defined.
    double c1 = e.coef1 == 0.0f ? 1.0 : static_cast<double>(e.coef1);
    return (static_cast<double>(signExtend(counts, e.dheSize)) - static_cast<double>(e.coef2)) / c1;
}

ulong valueToCounts(const cvEntryE &e, double v) {
    double c = (e.funcID == 1 || e.funcID == 2)
                   ? v
                   : v * static_cast<double>(e.coef1) + static_cast<double>(e.coef2);
    // Clamped as a signed 32-bit number first, then cut to the register's size, so a negative
    // value is stored in two's complement: -2 in 16 bits is 0xFFFE, which signExtend turns back
    // into -2.
    long n = static_cast<long>(truncClamp(c, -2147483648.0, 2147483647.0));
    return static_cast<ulong>(static_cast<uint32_t>(n) & sizeMask(e.dheSize));
}

// Appends one attribute to the table and returns its index. Every check that throws comes before
// the first write, so a refused definition leaves the table and the names unchanged.
int defineAttr(const AttrDef &d) {
    if (cmdCfgMemP == nullptr) throw std::logic_error("defineAttr: no host");
    std::lock_guard<std::mutex> lk(g_lock);
    // The name must fit with its terminating null; a shortened copy in the table would differ from
    // the key in g_names.
    if (d.name.empty() || d.name.size() >= CMD_NAME_SIZE)
        throw std::invalid_argument("attribute name empty or too long: " + d.name);
    if (g_names.count(d.name)) throw std::invalid_argument("attribute defined twice: " + d.name);
    int idx = cmdCfgMemP->nxtCmd;
    if (idx >= CMD_MAX_ENTRIES || idx >= hostOptions().avBlocks)
        throw std::length_error("configuration table full at " + d.name);
    cmdTblE &n = cmdCfgMemP->cmdSpace[idx];
    cvEntryE &e = cmdCfgMemP->entries[idx];
    std::memset(&n, 0, sizeof n);
    std::memset(&e, 0, sizeof e);
    std::snprintf(n.name, sizeof n.name, "%s", d.name.c_str());
    std::snprintf(n.help, sizeof n.help, "%s", d.help.c_str());
    n.attribCReg = d.creg;
    n.cvEntry = &e;
    std::snprintf(e.dheName, sizeof e.dheName, "%s", d.name.c_str());
    std::snprintf(e.units, sizeof e.units, "%s", d.units.c_str());
    e.addr = d.addr;
    e.setMthd = d.setMthd;
    e.getMthd = d.getMthd;
    // storeHeld chooses the union member by this letter, so it must be set before min, max and the
    // value are stored.
    e.panType = d.panType;
    e.dheSize = d.dheSize;
    e.coef1 = d.coef1;
    e.coef2 = d.coef2;
    e.funcID = d.funcID;
    storeHeld(e, e.min, d.min);
    storeHeld(e, e.max, d.max);
    if (d.panType == 'T')
        std::snprintf(e.sValue, sizeof e.sValue, "%s", d.text.c_str());
    else
        storeHeld(e, e.pValue, d.value);
    // The conversion relies on the size, coefficients and funcID filled in above. The counts go
    // both to the entry and to the controller, so the first read agrees whichever of the two
    // readCounts uses.
    if (isDhe(e) && d.panType != 'T') {
        ulong counts = valueToCounts(e, d.value);
        e.dValue.data.ul = counts;
        controller::poke(e.addr, counts);
    }
    if (d.name == kElapsedIntegration) controller::bindElapsedIntegration(&e);
    // The counters move only once the entry is complete; attrAtAddr walks up to nxtCmd without
    // taking the lock.
    cmdCfgMemP->nxtCmd = idx + 1;
    cmdCfgMemP->nxtEntry = idx + 1;
    g_names.emplace(d.name, idx);
    return idx;
}

int attrIndex(const std::string &name) {
    std::lock_guard<std::mutex> lk(g_lock);
    return lookup(name);
}

// The lock covers only the search. The pointer leads into the table itself, so changes made
// through it change the attribute.
cvEntryE *entry(const std::string &name) {
    int i = attrIndex(name);
    return i < 0 ? nullptr : &cmdCfgMemP->entries[i];
}

cmdTblE *node(const std::string &name) {
    int i = attrIndex(name);
    return i < 0 ? nullptr : &cmdCfgMemP->cmdSpace[i];
}

// When several attributes share an address, the one defined first is returned. Address 0 gives an
// empty name, since it stands for having no register.
std::string attrAtAddr(unsigned long addr) {
    if (cmdCfgMemP == nullptr || addr == 0) return std::string();
    for (int i = 0; i < cmdCfgMemP->nxtCmd; ++i)
        if (cmdCfgMemP->entries[i].addr == addr) return cmdCfgMemP->cmdSpace[i].name;
    return std::string();
}

namespace {
// The order matters: a value the controller measures comes first, then the register's counts, and
// the held value only for what has neither. A text attribute skips the register even when it has
// an address.
double valueOf(const cvEntryE &e) {
    double measured = 0.0;
    if (controller::attributeValue(e, &measured)) return measured;
    if (isDhe(e) && e.panType != 'T') return countsToValue(e, readCounts(e));
    return heldValue(e, e.pValue);
}

// A register attribute keeps the value twice, as given in pValue and as counts, and valueOf reads
// the counts. With coef1 2 and coef2 0, setting 1.3 stores 2 counts, which read back as 1.
void setValueOf(cvEntryE &e, double v) {
    if (e.panType == 'T') {
        // 17 significant digits let strtod in heldValue recover the same double.
        std::snprintf(e.sValue, sizeof e.sValue, "%.17g", v);
        return;
    }
    storeHeld(e, e.pValue, v);
    if (isDhe(e)) {
        ulong counts = valueToCounts(e, v);
        e.dValue.data.ul = counts;
        if (_panMemP == nullptr || _panMemP->simState != 1) controller::poke(e.addr, counts);
    }
}
}  // namespace

double storeValue(const cvEntryE &e) { return valueOf(e); }
void storeMeasured(cvEntryE &e, double value) { setValueOf(e, value); }

double attrValue(const std::string &name) {
    cvEntryE *e = entry(name);
    if (e == nullptr) throw std::invalid_argument("no attribute " + name);
    return valueOf(*e);
}

std::string attrText(const std::string &name) {
    cvEntryE *e = entry(name);
    if (e == nullptr) throw std::invalid_argument("no attribute " + name);
    return e->sValue;
}

void setAttrValue(const std::string &name, double v) {
    cvEntryE *e = entry(name);
    if (e == nullptr) throw std::invalid_argument("no attribute " + name);
    setValueOf(*e, v);
}

}  // namespace sim

using sim::controller::reply;

namespace {
std::string nameOf(const char *name) { return name != nullptr ? name : "(null)"; }

// On failure the status and reply are already set, so the services just return on null.
cvEntryE *findOrFail(long *istat, char *resp, const char *service, const char *name) {
    cvEntryE *e = name != nullptr ? sim::entry(name) : nullptr;
    if (e == nullptr) {
        *istat = -1;
        reply(resp, std::string(service) + ": no attribute >" + nameOf(name) + "< defined");
    }
    return e;
}
}  // namespace

namespace sim {
namespace {
// When set, rdAttribute delivers a 32-bit unsigned integer in place of a double.
std::atomic<bool> g_reads32{false};
}
void setReads32(bool on) { g_reads32 = on; }
}  // namespace sim

extern "C" void rdAttribute(long *istat, char *resp, const char *name, double *value) {
    // A negative status from an earlier call is passed on untouched, so a chain of calls stops at
    // its first failure. The services below do the same.
    if (*istat < 0) return;
    // When observe returns true the service ends here, leaving the output unwritten.
    if (sim::observe("rdAttribute", nameOf(name), "rdAttribute " + nameOf(name), istat, resp)) return;
    cvEntryE *e = findOrFail(istat, resp, "rdAttribute", name);
    if (e == nullptr) return;
    // A read-back the controller measures comes over its bus: a silent
    // register fails the read.
    double measured = 0.0;
    // A failed read leaves *value as it was. In 32-bit mode a successful one goes on to the
    // conversion below, which fetches the value again through valueOf.
    if (sim::controller::readMeasured(istat, resp, *e, &measured)) {
        if (*istat < 0) return;
        if (!sim::g_reads32) {
            *value = measured;
            return;
        }
    }
    if (sim::g_reads32) {
        // Negative values read as 0 and fractions are dropped: 65535.9 gives 65535.
        const uint32_t v = static_cast<uint32_t>(sim::truncClamp(sim::valueOf(*e), 0.0, 4294967295.0));
        // Only the first four bytes of *value are written; the caller must read them as a 32-bit
        // integer.
        std::memcpy(value, &v, sizeof v);
        return;
    }
    *value = sim::valueOf(*e);
}

extern "C" void setAttribute(long *istat, char *resp, const char *name, double *value) {
    if (*istat < 0) return;
    char v[64];
    // *value is read before the name is looked up, so it must point to a number even when the
    // attribute may not exist.
    std::snprintf(v, sizeof v, " %.17g", *value);
    if (sim::observe("setAttribute", nameOf(name), "setAttribute " + nameOf(name) + v, istat, resp)) return;
    cvEntryE *e = findOrFail(istat, resp, "setAttribute", name);
    if (e == nullptr) return;
    sim::setValueOf(*e, *value);
}

// An attribute without a register succeeds with address 0.
extern "C" void rdAttribAddr(long *istat, char *resp, const char *name, ulong *addr) {
    if (*istat < 0) return;
    if (sim::observe("rdAttribAddr", nameOf(name), "rdAttribAddr " + nameOf(name), istat, resp)) return;
    cvEntryE *e = findOrFail(istat, resp, "rdAttribAddr", name);
    if (e == nullptr) return;
    *addr = e->addr;
}

extern "C" cmdTblIdx cmdFindNameByIndex(long *istat, char *resp, cmdTblP *node, cvEntryP *ent,
                                        const char *name, int /*byName*/) {
    if (*istat < 0) return -1;
    if (sim::observe("cmdFindNameByIndex", nameOf(name), "cmdFindNameByIndex " + nameOf(name), istat, resp))
        return -1;
    int i = name != nullptr ? sim::attrIndex(name) : -1;
    // Unlike the services above, an unknown name leaves istat and resp alone; the caller tells it
    // by the -1.
    if (i < 0) return -1;  // node and entry stay null: no such attribute
    *node = &cmdCfgMemP->cmdSpace[i];
    *ent = &cmdCfgMemP->entries[i];
    return i;
}
