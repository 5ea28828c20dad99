// SPDX-License-Identifier: BSD-3-Clause
// detsimConfigParse.cpp - the configuration's TOML tables read into a
// Config, each key in its type and range, with the line of what it refuses.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fitsio.h>

// Both macros must stand before the include below to take effect. The first puts the parser's
// implementation into this translation unit, so no separate library is linked; the second leaves
// out the code that writes TOML, since tables are only read here.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "detmethods.h"
#include "detsimConfigRead.h"

namespace detsim {
namespace config {

namespace {

// Method families by slot of the method tables (detmethods.h).
const char *const kSlotNames[] = DET_MTHD_NAMES;

// Pairs the name a conversion law has in the TOML file with the funcID stored in the attribute's
// definition.
struct Law {
    const char *name;
    unsigned funcID;
};
// Reader::law searches this table by name only. A law given as a number bypasses it, so a funcID
// without a name here can still be configured.
constexpr Law kLaws[] = {{"linear", 0}, {"power", 1}, {"none", 2}};

// Value type letters the library knows (detmethods.h); every other letter
// would be taken as a double without saying so.
constexpr char kTypeLetters[] = DET_TYPE_LETTERS;

// Range of an integer type letter as a 32-bit host holds it; false for the
// other letters.
bool integerRange(char letter, double *lo, double *hi) {
    // Both tables run in parallel by letter position, and L and l have no entries of their own in
    // them.
    static constexpr double kMins[] = DET_INTEGER_MINS, kMaxs[] = DET_INTEGER_MAXS;
    const char *at = std::strchr(DET_INTEGER_LETTERS, letter);
    // strchr also finds the terminating zero of its string, so without the first test a zero
    // letter would pass as an integer type and index past the letters.
    if (letter == '\0' || at == nullptr) return false;
    // The position of the letter is the table index. L stands at 6 and becomes 4, the entry of I;
    // l stands at 7 and becomes 5, the entry of i.
    long k = at - DET_INTEGER_LETTERS;
    if (k >= 6) k -= 2;  // L and l as I and i
    *lo = kMins[k];
    *hi = kMaxs[k];
    // lo and hi are written only on this path; after false they keep what the caller put there.
    return true;
}

// Typed access to TOML nodes with one way of failing: each getter returns a value of the asked
// type and range or throws ConfigError with the file and the node's line. Callers therefore never
// test a result. The object holds nothing but the file name, so one instance serves the whole
// parse.
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // [[noreturn]] is what lets the getters below end in fail() without a return value. This
    // overload takes the line from the place of a node or key.
    [[noreturn]] void fail(const toml::source_region &at, const std::string &problem) const {
        throw ConfigError(file_, static_cast<long>(at.begin.line), problem);
    }
    // For problems that have no node to point at, such as a missing key; the caller picks the
    // line.
    [[noreturn]] void fail(long line, const std::string &problem) const {
        throw ConfigError(file_, line, problem);
    }

    // Every key of t must be one of allowed.
    void keysOf(const toml::table &t, std::initializer_list<const char *> allowed,
                const std::string &where) const {
        // The error points at the key itself and not at its value. A misspelt key is refused here
        // because the optional lookups elsewhere would skip it and quietly keep the default.
        for (auto &&[k, v] : t) {
            bool ok = false;
            for (const char *a : allowed) ok = ok || k.str() == a;
            if (!ok) fail(k.source(), "unknown key '" + std::string(k.str()) + "' in " + where);
            (void)v;
        }
    }

    const toml::table *table(const toml::table &root, const char *key) const {
        const toml::node *n = root.get(key);
        // A missing table is no error: the null result tells the caller to keep its defaults. Only
        // a key of that name holding something else is refused.
        if (n == nullptr) return nullptr;
        if (!n->is_table()) fail(n->source(), std::string("'") + key + "' must be a table");
        return n->as_table();
    }

    long long integer(const toml::node &n, const std::string &what) const {
        // value_exact does no conversion, so 3.0 or "3" is refused where 3 is expected.
        if (auto v = n.value_exact<int64_t>()) return *v;
        fail(n.source(), what + " must be an integer");
    }
    double number(const toml::node &n, const std::string &what) const {
        // Whole numbers are accepted too, so 5 and 5.0 give the same value. The integer test is
        // needed because the exact double lookup does not match an integer node.
        if (auto v = n.value_exact<int64_t>()) return static_cast<double>(*v);
        if (auto v = n.value_exact<double>()) {
            // TOML has literals for inf and nan. A nan would slip through the range checks of the
            // callers, as each comparison with it is false.
            if (!std::isfinite(*v))
                fail(n.source(), what + " must be a finite number, not " + (std::isnan(*v) ? "nan" : "inf"));
            return *v;
        }
        fail(n.source(), what + " must be a number");
    }
    // A conversion coefficient, held in single precision.
    float coefficient(const toml::node &n, const std::string &what) const {
        double v = number(n, what);
        // Tested in double before the cast, because converting a value beyond the float range is
        // undefined. 1e39 is refused; 1e-50 passes and becomes 0.
        if (std::fabs(v) > FLT_MAX) fail(n.source(), what + " is too large for single precision (at most 3.4e+38)");
        return static_cast<float>(v);
    }
    // A text of at most max characters.
    std::string text(const toml::node &n, const std::string &what, std::size_t max) const {
        std::string s = string(n, what);
        if (s.size() > max) fail(n.source(), what + " is longer than " + std::to_string(max) + " characters");
        return s;
    }
    // A text of the image headers: printable ASCII.
    std::string headerText(const toml::node &n, const std::string &what, std::size_t max) const {
        std::string s = text(n, what, max);
        // The length is already checked by text(), so of two problems the length is the one
        // reported.
        if (std::string why = headerTextProblem(s); !why.empty()) fail(n.source(), what + ": " + why);
        return s;
    }
    std::string string(const toml::node &n, const std::string &what) const {
        if (auto v = n.value_exact<std::string>()) return *v;
        fail(n.source(), what + " must be a string");
    }
    bool boolean(const toml::node &n, const std::string &what) const {
        if (auto v = n.value_exact<bool>()) return *v;
        fail(n.source(), what + " must be true or false");
    }
    int intIn(const toml::node &n, const std::string &what, long long lo, long long hi) const {
        long long v = integer(n, what);
        // Compared as long long before narrowing; otherwise 4294967296 would wrap to 0 and pass.
        // Bounds that fit an int are the caller's duty, with law() the one exception.
        if (v < lo || v > hi)
            fail(n.source(), what + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
        return static_cast<int>(v);
    }

    unsigned slot(const toml::node &n, const std::string &what) const {
        // An integer node is taken as the slot itself, anything else must be a family name. The
        // index of the name in kSlotNames is the slot, so the order of DET_MTHD_NAMES matters.
        if (n.is_integer()) return static_cast<unsigned>(intIn(n, what, 0, kMethodSlotsMax));
        std::string s = string(n, what + " (a family name or a slot number)");
        for (unsigned k = 0; k < sizeof kSlotNames / sizeof kSlotNames[0]; ++k)
            if (s == kSlotNames[k]) return k;
        fail(n.source(), "unknown method family '" + s + "' for " + what);
    }
    unsigned law(const toml::node &n, const std::string &what) const {
        // The range is the full 32 bits although intIn returns an int: 4294967295 passes through
        // as -1 and the cast to unsigned restores it.
        if (n.is_integer()) return static_cast<unsigned>(intIn(n, what, 0, 0xffffffffLL));
        std::string s = string(n, what + " (linear, power, none or a number)");
        for (const Law &e : kLaws)
            if (s == e.name) return e.funcID;
        fail(n.source(), "unknown conversion law '" + s + "' for " + what);
    }

    static constexpr long long kMethodSlotsMax = DET_MTHD_DIGAVG;  // the last slot with a family

private:
    std::string file_;
};

// Turns one attribute table into an AttrSpec, checking it on its own; what needs other attributes
// (duplicates, the source of telemetry) is left to readTables and check(). Order matters here: the
// name comes first because each later message uses it, and the type precedes min, max and value
// because it decides how they are checked. Keys not given keep the defaults of AttrDef.
AttrSpec readAttribute(const Reader &r, const toml::table &t) {
    AttrSpec a;
    // The line where the attribute's table starts, kept for messages about it here and later in
    // check().
    a.line = static_cast<long>(t.source().begin.line);
    r.keysOf(t,
             {"name", "methods", "set", "get", "type", "size", "law", "coef1", "coef2", "min",
              "max", "addr", "creg", "value", "units", "help", "telemetry_of", "drift"},
             "an attribute");
    const toml::node *name = t.get("name");
    if (name == nullptr) r.fail(a.line, "attribute without a name");
    sim::AttrDef &d = a.def;
    d.name = r.string(*name, "name");
    // The name must leave room for a terminating zero within CMD_NAME_SIZE, hence >= and not >.
    if (d.name.empty() || d.name.size() >= CMD_NAME_SIZE)
        r.fail(name->source(), "attribute name must have 1 to 319 characters");
    const std::string of = " of " + d.name;
    if (const toml::node *n = t.get("type")) {
        std::string s = r.string(*n, "type" + of);
        if (s.size() != 1) r.fail(n->source(), "type" + of + " must be one letter");
        if (std::strchr(kTypeLetters, s[0]) == nullptr)
            r.fail(n->source(), "type" + of + " is '" + s +
                                    "', not a type letter: C c S s I i L l (integers), T (text), d D f F (double)");
        d.panType = s[0];
    }
    // "methods" fills both directions and must be read before "set" and "get", which then override
    // one side each. With methods and get given, the write side keeps the family of methods.
    if (const toml::node *n = t.get("methods")) d.setMthd = d.getMthd = r.slot(*n, "methods" + of);
    if (const toml::node *n = t.get("set")) d.setMthd = r.slot(*n, "set" + of);
    if (const toml::node *n = t.get("get")) d.getMthd = r.slot(*n, "get" + of);
    // Stored as the small number itself, not as the digit's character.
    if (const toml::node *n = t.get("size")) d.dheSize = static_cast<char>(r.intIn(*n, "size" + of, 0, 9));
    if (const toml::node *n = t.get("law")) d.funcID = r.law(*n, "law" + of);
    if (const toml::node *n = t.get("coef1")) d.coef1 = r.coefficient(*n, "coef1" + of);
    if (const toml::node *n = t.get("coef2")) d.coef2 = r.coefficient(*n, "coef2" + of);
    double lo = 0, hi = 0;
    // lo and hi mean something only when integer is true; the lambda below reads them only then.
    const bool integer = integerRange(d.panType, &lo, &hi);
    // An integer letter holds whole numbers of its own range.
    auto numeric = [&](const toml::node &n, const std::string &what) {
        double v = r.number(n, what);
        if (!integer) return v;
        const std::string type = " (type " + std::string(1, d.panType) + ")";
        // For an integer letter 3.0 is accepted and 3.5 refused: the value counts, not how it is
        // written.
        if (std::trunc(v) != v) r.fail(n.source(), what + " must be a whole number" + type + ", not " + shown(v));
        if (v < lo || v > hi)
            r.fail(n.source(), what + " must be " + shown(lo) + " to " + shown(hi) + type + ", not " + shown(v));
        return v;
    };
    // The limits go through the same check as the value, so an integer attribute cannot have a
    // limit outside its type's range.
    if (const toml::node *n = t.get("min")) d.min = numeric(*n, "min" + of);
    if (const toml::node *n = t.get("max")) d.max = numeric(*n, "max" + of);
    if (const toml::node *n = t.get("addr"))
        d.addr = static_cast<ulong>(r.intIn(*n, "addr" + of, 0, 0x7fffffffLL));
    if (const toml::node *n = t.get("creg"))
        d.creg = static_cast<unsigned>(r.intIn(*n, "creg" + of, 0, 0x7fffffffLL));
    if (const toml::node *n = t.get("units")) d.units = r.text(*n, "units" + of, CV_UNITS_SIZE - 1);
    if (const toml::node *n = t.get("help")) d.help = r.text(*n, "help" + of, CMD_HELP_SIZE - 1);
    const toml::node *value = t.get("value");
    if (value != nullptr) {
        if (d.panType == 'T') {
            d.text = r.string(*value, "value" + of + " (a text attribute)");
            // One place of CV_SVALUE_SIZE is kept for the terminating zero.
            if (d.text.size() >= CV_SVALUE_SIZE)
                r.fail(value->source(), "value" + of + " is longer than 1023 characters");
            if (std::string why = headerTextProblem(d.text); !why.empty()) r.fail(value->source(), "value" + of + ": " + why);
        } else {
            d.value = numeric(*value, "value" + of);
        }
    }
    // Tested before the value, since with crossed limits no value could satisfy both and the
    // message would blame the value.
    if (d.panType != 'T' && d.min > d.max) r.fail(a.line, "min" + of + " is above its max");
    if (const toml::node *n = t.get("telemetry_of")) a.telemetryOf = r.string(*n, "telemetry_of" + of);
    // The initial value lies within the attribute's own limits (a telemetry
    // read-back without a value takes its source's).
    if (d.panType != 'T' && (value != nullptr || a.telemetryOf.empty())) {
        // Without a value key the default in d.value is tested against the limits, so an attribute
        // whose min lies above that default must state a value. The message then points at the
        // attribute's own line.
        const long at = value != nullptr ? static_cast<long>(value->source().begin.line) : a.line;
        const std::string is = value != nullptr ? "value" + of + " is " + shown(d.value) + ","
                                                : "value" + of + " is not given, and " + shown(d.value) + " is";
        if (d.value < d.min) r.fail(at, is + " below its min " + shown(d.min));
        if (d.value > d.max) r.fail(at, is + " above its max " + shown(d.max));
    }
    if (const toml::node *n = t.get("drift")) {
        // A drift is added to a read-back, so it has no meaning without a source and is refused
        // rather than ignored.
        if (a.telemetryOf.empty()) r.fail(n->source(), "drift" + of + " needs telemetry_of");
        a.drift = r.number(*n, "drift" + of);
    }
    return a;
}

// [faults]: read_timeout, read_failed, register_silent or abort, each
// { once = N } (the N-th call fails) or { every = N }.
void readFaults(const Reader &r, const toml::table &t, std::vector<sim::ControllerFaultPlan> *out) {
    // This check also guards the name lookup below, whose result is not tested: a new fault needs
    // its key in this list and a name controllerFaultByName knows.
    r.keysOf(t, {"read_timeout", "read_failed", "register_silent", "abort"}, "[faults]");
    for (auto &&[k, v] : t) {
        std::string key(k.str()), name = key;
        // The keys use underscores and the fault names hyphens: read_timeout becomes read-timeout.
        for (char &c : name) c = c == '_' ? '-' : c;
        sim::ControllerFaultPlan p;
        sim::controllerFaultByName(name, &p.kind);
        const toml::table *plan = v.as_table();
        // Exactly one entry is required, so giving once and every together is refused, and
        // cbegin() below is sure to be that entry.
        if (plan == nullptr || plan->size() != 1)
            r.fail(v.source(), key + " must be { once = N } or { every = N }");
        r.keysOf(*plan, {"once", "every"}, key);
        // { every = 3 } gives repeat true and n 3; { once = 3 } gives repeat false and n 3.
        // Counting starts at 1, so 0 is refused.
        p.repeat = plan->contains("every");
        p.n = r.intIn(plan->cbegin()->second, key + (p.repeat ? ".every" : ".once"), 1, 1000000);
        out->push_back(p);
    }
}

// The device's signal-effect keys of [controller] (0 turns an effect off)
// with their ranges. Defaults are setInfraredDefaults'; units and laws are
// in detsim.toml(5) and docs/detector-model.md.
struct DeviceKey {
    const char *key;
    // A pointer to member, so that one loop in readController can fill each field through
    // f.*field.
    double sim::FrameModel::*field;
    double lo, hi;
};
// A key added here must also be added to the keysOf list of [controller], or it is refused as
// unknown before this table is used. Both ends of each range are allowed.
constexpr DeviceKey kDeviceKeys[] = {
    {"persistence", &sim::FrameModel::persistence, 0, 1e6},
    {"persistence_threshold", &sim::FrameModel::persistenceThreshold, 0, 1},
    {"persistence_alpha", &sim::FrameModel::persistenceAlpha, 0, 5},
    {"ipc", &sim::FrameModel::ipc, 0, 0.2},
    {"flat_spread", &sim::FrameModel::flatSpread, 0, 1},
    {"rtn_fraction", &sim::FrameModel::rtnFraction, 0, 1},
    {"rtn_amplitude", &sim::FrameModel::rtnAmplitude, 0, 1e6},
    {"rtn_dwell_ms", &sim::FrameModel::rtnDwellMs, 1, 1e9},
};
// The largest seed that survives intIn's int result.
constexpr long long kSeedMax = 0x7fffffffLL;

// The [controller] table: the simulated controller's frame model. Every
// number must be finite and in its range; a scene file is read here, so
// that a missing or bad file is named with its line.
void readController(const Reader &r, const toml::table &root, const std::string &file, Config &c) {
    // f refers into c, and the defaults are set before the table is looked up, so a configuration
    // without [controller] still gets a complete frame model.
    sim::FrameModel &f = c.model;
    // Defaults of a 2048 x 2048 infrared array (see the README), with a new
    // seed for each run.
    sim::setInfraredDefaults(f);
    // With 0 left here, frameModelOf draws a seed from 1 to 2147483647 when the configuration is
    // applied.
    f.seed = 0;  // the noise: new each run
    f.deviceSeed = 1;
    f.threads = 4;
    const toml::table *m = r.table(root, "controller");
    if (m == nullptr) return;
    r.keysOf(*m,
             {"bias", "bias_spread", "dark", "dark_spread", "read_noise", "seed", "read_time_ms",
              "time_scale", "scene", "scene_rate", "scene_file", "scene_unit", "scene_repeat", "gain", "shot_noise",
              "reset_noise", "full_well", "nonlinearity", "correlated_noise", "hot_pixel_fraction",
              "cosmic_rate", "pink_uncorrelated", "pink_correlated", "alternating_column", "output_offset",
              "reference_noise_ratio", "picture_frame", "row_overhead", "frame_overhead", "threads",
              "device_seed", "noise_seed", "pink_correlated_shared", "persistence", "persistence_threshold",
              "persistence_alpha", "ipc", "flat_spread", "rtn_fraction", "rtn_amplitude", "rtn_dwell_ms"},
             "[controller]");
    // A finite number from lo to hi (hi excluded when open).
    auto number = [&](const char *key, double *out, double lo, double hi, bool open = false) {
        // A missing key leaves *out alone, so the default set above stands. The target is written
        // only after the range check.
        const toml::node *n = m->get(key);
        if (n == nullptr) return;
        double v = r.number(*n, key);
        char range[96];
        std::snprintf(range, sizeof range, "%s must be %g to %g%s", key, lo, hi, open ? " (not reached)" : "");
        if (v < lo || v > hi || (open && v >= hi)) r.fail(n->source(), range);
        *out = v;
    };
    number("bias", &f.bias, 0, 1e9);
    number("bias_spread", &f.biasSpread, 0, 1e9);
    number("dark", &f.dark, 0, 1e9);
    number("dark_spread", &f.darkSpread, 0, 1e9);
    number("read_noise", &f.readNoise, 0, 1e6);
    number("time_scale", &f.timeScale, 0, 1000);
    number("scene_rate", &c.sceneRate, 0, 1e9);
    number("reset_noise", &f.resetNoise, 0, 1e6);
    number("full_well", &f.fullWell, 0, 1e9);
    // Open at the top: 0.499 is accepted, 0.5 is not.
    number("nonlinearity", &f.nonlinearity, 0, 0.5, true);
    number("correlated_noise", &f.correlatedNoise, 0, 1e6);
    number("hot_pixel_fraction", &f.hotPixelFraction, 0, 1);
    number("cosmic_rate", &f.cosmicRate, 0, 1e6);
    number("pink_uncorrelated", &f.pinkUncorrelated, 0, 1e6);
    number("pink_correlated", &f.pinkCorrelated, 0, 1e6);
    number("alternating_column", &f.alternatingColumn, 0, 1e6);
    number("output_offset", &f.outputOffset, 0, 1e6);
    number("reference_noise_ratio", &f.referenceNoiseRatio, 0, 100);
    number("picture_frame", &f.pictureFrame, 0, 1e6);
    for (const DeviceKey &k : kDeviceKeys) number(k.key, &(f.*k.field), k.lo, k.hi);
    if (auto *n = m->get("pink_correlated_shared")) f.pinkCorrelatedShared = r.boolean(*n, "pink_correlated_shared");
    if (auto *n = m->get("row_overhead")) f.rowOverhead = r.intIn(*n, "row_overhead", 0, 10000);
    if (auto *n = m->get("frame_overhead")) f.frameOverhead = r.intIn(*n, "frame_overhead", 0, 10000000);
    if (auto *n = m->get("threads")) f.threads = static_cast<int>(r.intIn(*n, "threads", 1, 4));
    // number() allows its lower end, so zero needs a test of its own. Scene rates in electrons are
    // later divided by the gain.
    if (const toml::node *n = m->get("gain")) {
        number("gain", &f.gain, 0, 1e6);
        if (f.gain <= 0) r.fail(n->source(), "gain must be above 0");
    }
    if (auto *n = m->get("shot_noise")) f.shotNoise = r.boolean(*n, "shot_noise");
    if (auto *n = m->get("scene_repeat")) c.sceneRepeat = r.boolean(*n, "scene_repeat");
    // The single seed excludes the two separate ones, whichever order they have in the file. Both
    // fields are set to 0 here, which also removes the default device seed of 1.
    if (auto *n = m->get("seed")) {
        if (m->contains("device_seed") || m->contains("noise_seed"))
            r.fail(n->source(), "seed gives both device_seed and noise_seed: not with either");
        f.seed = static_cast<uint64_t>(r.intIn(*n, "seed", 0, kSeedMax));
        f.deviceSeed = f.noiseSeed = 0;
    }
    // Starts at 1, as 0 is the value the seed key puts in this field.
    if (auto *n = m->get("device_seed")) f.deviceSeed = static_cast<uint64_t>(r.intIn(*n, "device_seed", 1, kSeedMax));
    if (auto *n = m->get("noise_seed")) f.noiseSeed = static_cast<uint64_t>(r.intIn(*n, "noise_seed", 0, kSeedMax));
    // Only a provisional value: check() compares it with rdOutTime[0] and then stores the time
    // derived from there. With rdOutTime[0] = 1.5, only 1500 is accepted.
    if (auto *n = m->get("read_time_ms")) f.readTimeMs = r.intIn(*n, "read_time_ms", 1, 3600000);
    const toml::node *scene = m->get("scene");
    if (scene != nullptr) {
        c.scene = r.string(*scene, "scene");
        if (!sceneKnown(c.scene))
            r.fail(scene->source(), "scene must be pattern, flat, gradient, stars, dark or file");
    }
    if (auto *n = m->get("scene_unit")) {
        c.sceneUnit = r.string(*n, "scene_unit");
        if (c.sceneUnit != "counts" && c.sceneUnit != "electrons")
            r.fail(n->source(), "scene_unit must be counts or electrons");
    }
    const toml::node *sf = m->get("scene_file");
    if (sf != nullptr) c.sceneFile = r.string(*sf, "scene_file");
    // For other scenes a scene_file is remembered but not opened, so it may name a file that does
    // not exist.
    if (c.scene != "file") return;
    // scene cannot be null here: the default is "pattern", so "file" can only have come from the
    // key.
    if (sf == nullptr) r.fail(scene->source(), "scene \"file\" needs scene_file");
    // A relative name is taken from the configuration's folder.
    std::string path = c.sceneFile;
    // With a configuration at conf/a.toml, sky.fits is opened as conf/sky.fits. An absolute name,
    // or a configuration named without a folder, leaves the name as written.
    std::size_t slash = file.rfind('/');
    if (!path.empty() && path[0] != '/' && slash != std::string::npos) path = file.substr(0, slash + 1) + path;
    const std::string problem = readSceneFile(path, &c);
    // The message shows the name as the user wrote it, not the joined path, and readSceneFile's
    // text continues the sentence.
    if (!problem.empty()) r.fail(sf->source(), "scene_file " + c.sceneFile + problem);
}

// Walks the top-level tables into a Config that starts with its defaults, so host, detector,
// output, controller and faults may be absent while attribute may not. Lines receives the places
// that check() needs later for messages about missing attributes and the read time.
Config readTables(const toml::table &root, const std::string &file, const Reader &r, Lines *lines) {
    Config c;
    c.file = file;
    r.keysOf(root, {"host", "detector", "output", "controller", "faults", "attribute"}, "the configuration");
    if (const toml::table *f = r.table(root, "faults")) readFaults(r, *f, &c.faults);
    if (const toml::table *h = r.table(root, "host")) {
        r.keysOf(*h, {"buffers", "debug", "simulation"}, "[host]");
        if (auto *n = h->get("buffers")) c.buffers = r.intIn(*n, "buffers", 3, MAX_BUFFERS);
        if (auto *n = h->get("debug")) c.debug = r.intIn(*n, "debug", -1, 100000);
        if (auto *n = h->get("simulation")) c.simulation = r.boolean(*n, "simulation");
    }
    if (const toml::table *d = r.table(root, "detector")) {
        r.keysOf(*d, {"name", "instrument", "raw_pixel_bytes", "fin_pixel_bytes"}, "[detector]");
        // The limit leaves room for the terminating zero in arrName; applyConfig copies with
        // snprintf, which would cut a longer name without notice.
        if (auto *n = d->get("name")) c.arrayName = r.headerText(*n, "name", sizeof(geomDesc_t::arrName) - 1);
        if (auto *n = d->get("instrument")) c.instrument = r.headerText(*n, "instrument", 68);
        if (auto *n = d->get("raw_pixel_bytes")) {
            c.rawPixelBytes = static_cast<int>(r.integer(*n, "raw_pixel_bytes"));
            if (c.rawPixelBytes != 2 && c.rawPixelBytes != 4) r.fail(n->source(), "raw_pixel_bytes must be 2 or 4");
        }
        // The key is only verified and not stored, as finPixelBytes is already 4 by default.
        if (auto *n = d->get("fin_pixel_bytes")) {
            // Processing always makes 32-bit pixels.
            if (r.integer(*n, "fin_pixel_bytes") != 4) r.fail(n->source(), "fin_pixel_bytes must be 4");
        }
    }
    if (const toml::table *o = r.table(root, "output")) {
        r.keysOf(*o, {"folder", "file_per_read"}, "[output]");
        if (auto *n = o->get("file_per_read")) c.filePerRead = r.boolean(*n, "file_per_read");
        if (auto *n = o->get("folder")) {
            c.folder = r.string(*n, "folder");
            if (c.folder.empty()) r.fail(n->source(), "folder must not be empty (\".\" is the current folder)");
        }
    }
    readController(r, root, file, c);
    // The chained lookup gives a null node when the table or key is absent. The line then stays
    // unset, which is how readTimeOnce tells a given read_time_ms from a default one.
    if (const toml::node *n = root["controller"]["read_time_ms"].node())
        lines->readTime = static_cast<long>(n->source().begin.line);
    if (root.get("attribute") == nullptr)
        r.fail(1, "no attributes: a configuration lists them as attribute = [ { name = ... }, ... ]");
    if (const toml::node *n = root.get("attribute")) {
        lines->attributes = static_cast<long>(n->source().begin.line);
        const toml::array *arr = n->as_array();
        if (arr == nullptr) r.fail(n->source(), "'attribute' must be an array of tables");
        for (const toml::node &e : *arr) {
            if (!e.is_table()) r.fail(e.source(), "each attribute must be a table");
            AttrSpec a = readAttribute(r, *e.as_table());
            // Compared with the attributes already read, so the second definition is the one
            // reported. find() returns pointers into attrs, which the push_back below may
            // invalidate: keep none across this loop.
            if (c.find(a.def.name) != nullptr)
                r.fail(a.line, "attribute '" + a.def.name + "' defined twice");
            c.attrs.push_back(std::move(a));
        }
    }
    return c;
}

}  // namespace

// Entry point of the parse: the text becomes a TOML tree, which readTables turns into a Config.
// The result has each key checked by itself; how keys fit together is for check() to decide
// afterwards.
Config parseTables(const std::string &text, const std::string &file, Lines *lines) {
    Reader r(file);
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error &e) {
        // A syntax error is rethrown as ConfigError, so callers handle one exception type with one
        // "FILE:LINE: problem" form.
        r.fail(e.source(), std::string(e.description()));
    }
    return readTables(root, file, r, lines);
}

}  // namespace config

// The rates of a scene file into c; what is wrong with it (to follow its
// name), or empty.
std::string readSceneFile(const std::string &path, Config *c) {
    // CFITSIO calls report through st, which stays 0 while all goes well. The result is written
    // straight into c, even when the file then turns out bad, so a caller must not use c after a
    // non-empty answer.
    fitsfile *fp = nullptr;
    int st = 0, naxis = 0;
    long size[2] = {0, 0};
    std::string problem;
    if (fits_open_image(&fp, path.c_str(), READONLY, &st) == 0 && fits_get_img_dim(fp, &naxis, &st) == 0 &&
        naxis == 2 && fits_get_img_size(fp, 2, size, &st) == 0 && size[0] > 0 && size[1] > 0) {
        // The first FITS axis varies fastest and is the width, so the pixel at row y and column x
        // is at y * sceneWidth + x in sceneImage.
        c->sceneWidth = size[0];
        c->sceneHeight = size[1];
        c->sceneImage.assign(static_cast<std::size_t>(size[0] * size[1]), 0.0f);
        int nulls = 0;
        // The null pointer for the null value turns off CFITSIO's replacement of undefined pixels;
        // in a floating-point image they arrive as NaN and are refused by the loop at the end.
        fits_read_img(fp, TFLOAT, 1, size[0] * size[1], nullptr, c->sceneImage.data(), &nulls, &st);
    } else if (st == 0) {
        // Reached with st still 0, when the file opened well but its image has one or three axes,
        // or an empty one.
        problem = " holds no two-dimensional image";
    }
    if (fp != nullptr) {
        // A status of its own, so that closing neither inherits an earlier error nor overwrites
        // the one to be reported.
        int closing = 0;
        fits_close_file(fp, &closing);
    }
    // A CFITSIO error goes first, including one from reading the pixels, so a partly read image
    // never gets as far as the check of its rates.
    if (st != 0) {
        char why[FLEN_STATUS] = {};
        fits_get_errstatus(st, why);
        return std::string(": ") + why;
    }
    // Zero is a valid rate. One bad pixel refuses the whole file, because the frame model uses
    // these rates without testing them again.
    for (float v : c->sceneImage)
        if (!std::isfinite(v) || v < 0) return " holds a rate that is negative or no number";
    return problem;
}

}  // namespace detsim
