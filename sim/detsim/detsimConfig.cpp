// detsimConfig.cpp - reading, checking and applying the TOML configuration.
#include "detsimConfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include <fitsio.h>

#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace detsim {

ConfigError::ConfigError(const std::string &file, long line, const std::string &problem)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + problem) {}

namespace {

struct Slot {
    const char *name;
    unsigned slot;
};
// Method families by slot of the method tables.
constexpr Slot kSlots[] = {{"none", 0},      {"simple", 1},   {"intTime", 2},   {"roiCols", 3},
                           {"roiRows", 4},   {"imageName", 5}, {"vOffset", 6},  {"biasV", 7},
                           {"fBias", 8},     {"wrtToRead", 9}, {"string", 10},  {"rdMskWrt", 11},
                           {"digAvg", 12}};

struct Law {
    const char *name;
    unsigned funcID;
};
constexpr Law kLaws[] = {{"linear", 0}, {"power", 1}, {"none", 2}};

// Names detsim reads by name besides the library's: the image file name
// template.
constexpr const char *kDetsimAttributes[] = {"imageName"};

// Value type letters the library knows; every other letter would be taken
// as a double without saying so.
constexpr char kTypeLetters[] = "CcSsIiLlTdDfF";

// Range of an integer type letter; false for the other letters.
bool integerRange(char letter, double *lo, double *hi) {
    switch (letter) {
    case 'C': *lo = -128; *hi = 127; return true;
    case 'c': *lo = 0; *hi = 255; return true;
    case 'S': *lo = -32768; *hi = 32767; return true;
    case 's': *lo = 0; *hi = 65535; return true;
    case 'I':
    case 'L': *lo = -2147483648.0; *hi = 2147483647.0; return true;
    case 'i':
    case 'l': *lo = 0; *hi = 4294967295.0; return true;
    default: return false;
    }
}

// A number as people write it: 1000, 0.5, 1e+30.
std::string shown(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.15g", v);
    return b;
}

// The geometry that the descrambler's row mapping is made for: two arrays
// side by side, each 2048 rows of 2048 image and 64 reference columns.
struct Fixed {
    const char *name;
    double value;
};
constexpr Fixed kLayout[] = {{"mosaicRows", 1}, {"mosaicCols", 2}, {"pxlRows", 2048}, {"pxlCols", 2048},
                             {"refCols", 64}};

class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const toml::source_region &at, const std::string &problem) const {
        throw ConfigError(file_, static_cast<long>(at.begin.line), problem);
    }
    [[noreturn]] void fail(long line, const std::string &problem) const {
        throw ConfigError(file_, line, problem);
    }

    // Every key of t must be one of allowed.
    void keysOf(const toml::table &t, std::initializer_list<const char *> allowed,
                const std::string &where) const {
        for (auto &&[k, v] : t) {
            bool ok = false;
            for (const char *a : allowed) ok = ok || k.str() == a;
            if (!ok) fail(k.source(), "unknown key '" + std::string(k.str()) + "' in " + where);
            (void)v;
        }
    }

    const toml::table *table(const toml::table &root, const char *key) const {
        const toml::node *n = root.get(key);
        if (n == nullptr) return nullptr;
        if (!n->is_table()) fail(n->source(), std::string("'") + key + "' must be a table");
        return n->as_table();
    }

    long long integer(const toml::node &n, const std::string &what) const {
        if (auto v = n.value_exact<int64_t>()) return *v;
        fail(n.source(), what + " must be an integer");
    }
    double number(const toml::node &n, const std::string &what) const {
        if (auto v = n.value_exact<int64_t>()) return static_cast<double>(*v);
        if (auto v = n.value_exact<double>()) {
            if (!std::isfinite(*v))
                fail(n.source(), what + " must be a finite number, not " + (std::isnan(*v) ? "nan" : "inf"));
            return *v;
        }
        fail(n.source(), what + " must be a number");
    }
    // A conversion coefficient, held in single precision.
    float coefficient(const toml::node &n, const std::string &what) const {
        double v = number(n, what);
        if (std::fabs(v) > FLT_MAX) fail(n.source(), what + " is too large for single precision (at most 3.4e+38)");
        return static_cast<float>(v);
    }
    // A text of at most max characters.
    std::string text(const toml::node &n, const std::string &what, std::size_t max) const {
        std::string s = string(n, what);
        if (s.size() > max) fail(n.source(), what + " is longer than " + std::to_string(max) + " characters");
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
        if (v < lo || v > hi)
            fail(n.source(), what + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
        return static_cast<int>(v);
    }

    unsigned slot(const toml::node &n, const std::string &what) const {
        if (n.is_integer()) return static_cast<unsigned>(intIn(n, what, 0, kMethodSlotsMax));
        std::string s = string(n, what + " (a family name or a slot number)");
        for (const Slot &e : kSlots)
            if (s == e.name) return e.slot;
        fail(n.source(), "unknown method family '" + s + "' for " + what);
    }
    unsigned law(const toml::node &n, const std::string &what) const {
        if (n.is_integer()) return static_cast<unsigned>(intIn(n, what, 0, 0xffffffffLL));
        std::string s = string(n, what + " (linear, power, none or a number)");
        for (const Law &e : kLaws)
            if (s == e.name) return e.funcID;
        fail(n.source(), "unknown conversion law '" + s + "' for " + what);
    }

    static constexpr long long kMethodSlotsMax = 12;

private:
    std::string file_;
};

AttrSpec readAttribute(const Reader &r, const toml::table &t) {
    AttrSpec a;
    a.line = static_cast<long>(t.source().begin.line);
    r.keysOf(t,
             {"name", "methods", "set", "get", "type", "size", "law", "coef1", "coef2", "min",
              "max", "addr", "creg", "value", "units", "help", "telemetry_of", "drift"},
             "an attribute");
    const toml::node *name = t.get("name");
    if (name == nullptr) r.fail(a.line, "attribute without a name");
    sim::AttrDef &d = a.def;
    d.name = r.string(*name, "name");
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
    if (const toml::node *n = t.get("methods")) d.setMthd = d.getMthd = r.slot(*n, "methods" + of);
    if (const toml::node *n = t.get("set")) d.setMthd = r.slot(*n, "set" + of);
    if (const toml::node *n = t.get("get")) d.getMthd = r.slot(*n, "get" + of);
    if (const toml::node *n = t.get("size")) d.dheSize = static_cast<char>(r.intIn(*n, "size" + of, 0, 9));
    if (const toml::node *n = t.get("law")) d.funcID = r.law(*n, "law" + of);
    if (const toml::node *n = t.get("coef1")) d.coef1 = r.coefficient(*n, "coef1" + of);
    if (const toml::node *n = t.get("coef2")) d.coef2 = r.coefficient(*n, "coef2" + of);
    double lo = 0, hi = 0;
    const bool integer = integerRange(d.panType, &lo, &hi);
    // An integer letter holds whole numbers of its own range.
    auto numeric = [&](const toml::node &n, const std::string &what) {
        double v = r.number(n, what);
        if (!integer) return v;
        const std::string type = " (type " + std::string(1, d.panType) + ")";
        if (std::trunc(v) != v) r.fail(n.source(), what + " must be a whole number" + type + ", not " + shown(v));
        if (v < lo || v > hi)
            r.fail(n.source(), what + " must be " + shown(lo) + " to " + shown(hi) + type + ", not " + shown(v));
        return v;
    };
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
            if (d.text.size() >= CV_SVALUE_SIZE)
                r.fail(value->source(), "value" + of + " is longer than 1023 characters");
        } else {
            d.value = numeric(*value, "value" + of);
        }
    }
    if (d.panType != 'T' && d.min > d.max) r.fail(a.line, "min" + of + " is above its max");
    if (const toml::node *n = t.get("telemetry_of")) a.telemetryOf = r.string(*n, "telemetry_of" + of);
    // The initial value lies within the attribute's own limits (a telemetry
    // read-back without a value takes its source's).
    if (d.panType != 'T' && (value != nullptr || a.telemetryOf.empty())) {
        const long at = value != nullptr ? static_cast<long>(value->source().begin.line) : a.line;
        const std::string is = value != nullptr ? "value" + of + " is " + shown(d.value) + ","
                                                : "value" + of + " is not given, and " + shown(d.value) + " is";
        if (d.value < d.min) r.fail(at, is + " below its min " + shown(d.min));
        if (d.value > d.max) r.fail(at, is + " above its max " + shown(d.max));
    }
    if (const toml::node *n = t.get("drift")) {
        if (a.telemetryOf.empty()) r.fail(n->source(), "drift" + of + " needs telemetry_of");
        a.drift = r.number(*n, "drift" + of);
    }
    return a;
}

// [faults]: read_timeout, read_failed, register_silent or abort, each
// { once = N } (the N-th call fails) or { every = N }.
void readFaults(const Reader &r, const toml::table &t, std::vector<sim::ControllerFaultPlan> *out) {
    r.keysOf(t, {"read_timeout", "read_failed", "register_silent", "abort"}, "[faults]");
    for (auto &&[k, v] : t) {
        std::string key(k.str()), name = key;
        for (char &c : name) c = c == '_' ? '-' : c;
        sim::ControllerFaultPlan p;
        sim::controllerFaultByName(name, &p.kind);
        const toml::table *plan = v.as_table();
        if (plan == nullptr || plan->size() != 1)
            r.fail(v.source(), key + " must be { once = N } or { every = N }");
        r.keysOf(*plan, {"once", "every"}, key);
        p.repeat = plan->contains("every");
        p.n = r.intIn(plan->cbegin()->second, key + (p.repeat ? ".every" : ".once"), 1, 1000000);
        out->push_back(p);
    }
}

// The [controller] table: the simulated controller's frame model. Every
// number must be finite and in its range; a scene file is read here, so
// that a missing or bad file is named with its line.
void readController(const Reader &r, const toml::table &root, const std::string &file, Config &c) {
    sim::FrameModel &f = c.model;
    // Defaults of a 2048 x 2048 infrared array (see the README), with a new
    // seed for each run.
    sim::setInfraredDefaults(f);
    f.seed = 0;
    const toml::table *m = r.table(root, "controller");
    if (m == nullptr) return;
    r.keysOf(*m,
             {"bias", "bias_spread", "dark", "dark_spread", "read_noise", "seed", "read_time_ms",
              "time_scale", "scene", "scene_rate", "scene_file", "scene_unit", "gain", "shot_noise",
              "reset_noise", "full_well", "nonlinearity", "correlated_noise", "hot_pixel_fraction",
              "cosmic_rate"},
             "[controller]");
    // A finite number from lo to hi (hi excluded when open).
    auto number = [&](const char *key, double *out, double lo, double hi, bool open = false) {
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
    number("nonlinearity", &f.nonlinearity, 0, 0.5, true);
    number("correlated_noise", &f.correlatedNoise, 0, 1e6);
    number("hot_pixel_fraction", &f.hotPixelFraction, 0, 1);
    number("cosmic_rate", &f.cosmicRate, 0, 1e6);
    if (const toml::node *n = m->get("gain")) {
        number("gain", &f.gain, 0, 1e6);
        if (f.gain <= 0) r.fail(n->source(), "gain must be above 0");
    }
    if (auto *n = m->get("shot_noise")) f.shotNoise = r.boolean(*n, "shot_noise");
    if (auto *n = m->get("seed")) f.seed = static_cast<uint64_t>(r.intIn(*n, "seed", 0, 0x7fffffffLL));
    if (auto *n = m->get("read_time_ms")) f.readTimeMs = r.intIn(*n, "read_time_ms", 1, 3600000);
    const toml::node *scene = m->get("scene");
    if (scene != nullptr) {
        c.scene = r.string(*scene, "scene");
        if (c.scene != "pattern" && c.scene != "flat" && c.scene != "gradient" && c.scene != "file")
            r.fail(scene->source(), "scene must be pattern, flat, gradient or file");
    }
    if (auto *n = m->get("scene_unit")) {
        c.sceneUnit = r.string(*n, "scene_unit");
        if (c.sceneUnit != "counts" && c.sceneUnit != "electrons")
            r.fail(n->source(), "scene_unit must be counts or electrons");
    }
    const toml::node *sf = m->get("scene_file");
    if (sf != nullptr) c.sceneFile = r.string(*sf, "scene_file");
    if (c.scene != "file") return;
    if (sf == nullptr) r.fail(scene->source(), "scene \"file\" needs scene_file");
    // A relative name is taken from the configuration's folder.
    std::string path = c.sceneFile;
    std::size_t slash = file.rfind('/');
    if (!path.empty() && path[0] != '/' && slash != std::string::npos) path = file.substr(0, slash + 1) + path;
    fitsfile *fp = nullptr;
    int st = 0, naxis = 0;
    long size[2] = {0, 0};
    if (fits_open_image(&fp, path.c_str(), READONLY, &st) == 0 && fits_get_img_dim(fp, &naxis, &st) == 0 &&
        naxis == 2 && fits_get_img_size(fp, 2, size, &st) == 0 && size[0] > 0 && size[1] > 0) {
        c.sceneWidth = size[0];
        c.sceneHeight = size[1];
        c.sceneImage.assign(static_cast<std::size_t>(size[0] * size[1]), 0.0f);
        int nulls = 0;
        fits_read_img(fp, TFLOAT, 1, size[0] * size[1], nullptr, c.sceneImage.data(), &nulls, &st);
    } else if (st == 0) {
        r.fail(sf->source(), "scene_file " + c.sceneFile + " holds no two-dimensional image");
    }
    if (fp != nullptr) {
        int closing = 0;
        fits_close_file(fp, &closing);
    }
    if (st != 0) {
        char why[FLEN_STATUS] = {};
        fits_get_errstatus(st, why);
        r.fail(sf->source(), "scene_file " + c.sceneFile + ": " + why);
    }
    for (float v : c.sceneImage)
        if (!std::isfinite(v) || v < 0)
            r.fail(sf->source(), "scene_file " + c.sceneFile + " holds a rate that is negative or no number");
}

// The read time is the value of rdOutTime[0], which the library's capture
// reads for its time-outs; the controller reads a frame in that time (750 ms
// when it is 0, as the capture then assumes). read_time_ms may repeat it but
// not contradict it.
void readTimeOnce(const Reader &r, const toml::node *given, Config *c) {
    const AttrSpec *a = c->find("rdOutTime[0]");
    const double ms = std::trunc(1000.0 * a->def.value);
    const long derived = ms > 0 ? static_cast<long>(ms) : 750L;
    if (given != nullptr && c->model.readTimeMs != derived)
        r.fail(given->source(), "read_time_ms = " + std::to_string(c->model.readTimeMs) +
                                    " disagrees with rdOutTime[0] = " + shown(a->def.value) + " s (line " +
                                    std::to_string(a->line) + "): the read time is rdOutTime[0]'s value; " +
                                    "leave read_time_ms out or make it " + std::to_string(derived));
    c->model.readTimeMs = derived;
}

Config parse(const toml::table &root, const std::string &file, const Reader &r,
             const std::vector<std::string> &libraryNames) {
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
        if (auto *n = d->get("name")) c.arrayName = r.text(*n, "name", sizeof(geomDesc_t::arrName) - 1);
        if (auto *n = d->get("instrument")) c.instrument = r.text(*n, "instrument", 68);
        if (auto *n = d->get("raw_pixel_bytes")) {
            c.rawPixelBytes = static_cast<int>(r.integer(*n, "raw_pixel_bytes"));
            if (c.rawPixelBytes != 2 && c.rawPixelBytes != 4) r.fail(n->source(), "raw_pixel_bytes must be 2 or 4");
        }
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
    // read_time_ms, when given, may only repeat rdOutTime[0]'s read time.
    const toml::node *readTime = root["controller"]["read_time_ms"].node();
    long attrLine = 1;
    if (root.get("attribute") == nullptr)
        r.fail(1, "no attributes: a configuration lists them as attribute = [ { name = ... }, ... ]");
    if (const toml::node *n = root.get("attribute")) {
        attrLine = static_cast<long>(n->source().begin.line);
        const toml::array *arr = n->as_array();
        if (arr == nullptr) r.fail(n->source(), "'attribute' must be an array of tables");
        for (const toml::node &e : *arr) {
            if (!e.is_table()) r.fail(e.source(), "each attribute must be a table");
            AttrSpec a = readAttribute(r, *e.as_table());
            if (c.find(a.def.name) != nullptr)
                r.fail(a.line, "attribute '" + a.def.name + "' defined twice");
            c.attrs.push_back(std::move(a));
        }
    }
    if (c.attrs.size() > static_cast<std::size_t>(CMD_MAX_ENTRIES))
        r.fail(attrLine, "more than 6000 attributes");
    for (const AttrSpec &a : c.attrs) {
        if (a.telemetryOf.empty()) continue;
        const AttrSpec *s = c.find(a.telemetryOf);
        if (s == nullptr)
            r.fail(a.line, "telemetry_of of " + a.def.name + " names no attribute: " + a.telemetryOf);
        if (!s->telemetryOf.empty() || s == &a)
            r.fail(a.line, "telemetry_of of " + a.def.name + " names a telemetry attribute");
        if (a.def.panType == 'T' || s->def.panType == 'T')
            r.fail(a.line, "telemetry " + a.def.name + " must be numeric, as its source");
    }
    std::vector<std::string> required = libraryNames;
    required.insert(required.end(), std::begin(kDetsimAttributes), std::end(kDetsimAttributes));
    for (const std::string &need : required)
        if (c.find(need) == nullptr)
            r.fail(attrLine, "missing attribute '" + need + "' that the library needs");
    for (const char *g : {"mosaicRows", "mosaicCols", "pxlRows", "pxlCols", "refCols"}) {
        const AttrSpec *s = c.find(g);
        const double least = std::strcmp(g, "refCols") == 0 ? 0 : 1;
        if (s->def.panType == 'T' || s->def.value < least || s->def.value > 65536)
            r.fail(s->line, std::string(g) + " must be a number from " + shown(least) + " to 65536");
    }
    for (const Fixed &g : kLayout) {
        const AttrSpec *s = c.find(g.name);
        if (s->def.value != g.value)
            r.fail(s->line, std::string(g.name) + " is " + shown(s->def.value) + ", but the descrambler's layout needs " +
                                g.name + " = " + shown(g.value) +
                                ": two arrays side by side (mosaicRows 1, mosaicCols 2), each 2048 rows "
                                "(pxlRows) of 2048 image columns (pxlCols) and 64 reference columns (refCols)");
    }
    readTimeOnce(r, readTime, &c);
    const AttrSpec *img = c.find("imageName");
    if (img->def.panType != 'T') r.fail(img->line, "imageName must be a text attribute (type T)");
    return c;
}

}  // namespace

const AttrSpec *Config::find(const std::string &name) const {
    for (const AttrSpec &a : attrs)
        if (a.def.name == name) return &a;
    return nullptr;
}

long Config::imageRows() const {
    return static_cast<long>(find("pxlRows")->def.value) * static_cast<long>(find("mosaicRows")->def.value);
}

long Config::imageCols() const {
    return (static_cast<long>(find("pxlCols")->def.value) + static_cast<long>(find("refCols")->def.value)) *
           static_cast<long>(find("mosaicCols")->def.value);
}

Config parseConfig(const std::string &text, const std::string &file,
                   const std::vector<std::string> &libraryNames) {
    Reader r(file);
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error &e) {
        r.fail(e.source(), std::string(e.description()));
    }
    return parse(root, file, r, libraryNames);
}

Config loadConfig(const std::string &path, const std::vector<std::string> &libraryNames) {
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
        throw ConfigError(path, 0, "is a folder, not a configuration file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(path, 0, std::string("cannot read: ") + std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    return parseConfig(ss.str(), path, libraryNames);
}

// The controller's frame model of a configuration: its scene over the
// image pixels of both arrays, and a new seed for each run when the seed is 0.
static sim::FrameModel frameModelOf(const Config &cfg) {
    sim::FrameModel m = cfg.model;
    if (m.seed == 0) {
        std::random_device rd;
        m.seed = 1 + rd() % 0x7fffffffu;
    }
    const double rate = cfg.sceneRate;
    const long rows = static_cast<long>(cfg.find("pxlRows")->def.value);
    const double cols = cfg.find("pxlCols")->def.value;
    if (cfg.scene == "flat") {
        m.scene = [rate](long, long) { return rate; };
    } else if (cfg.scene == "gradient") {
        m.scene = [rate, cols](long, long col) { return rate * static_cast<double>(col + 1) / cols; };
    } else if (cfg.scene == "file") {
        // Nearest image pixel, the image stretched over each array.
        auto img = std::make_shared<std::vector<float>>(cfg.sceneImage);
        const long w = cfg.sceneWidth, h = cfg.sceneHeight;
        const double unit = cfg.sceneUnit == "electrons" ? 1.0 / m.gain : 1.0;
        m.scene = [img, w, h, rows, cols, unit](long row, long col) {
            long y = (row % rows) * h / rows, x = static_cast<long>(static_cast<double>(col) * static_cast<double>(w) / cols);
            if (x >= w) x = w - 1;
            return (*img)[static_cast<std::size_t>(y * w + x)] * unit;
        };
    }
    return m;
}

void applyConfig(const Config &cfg) {
    sim::HostOptions opt;
    opt.buffers = cfg.buffers;
    opt.debug = cfg.debug;
    opt.simulation = cfg.simulation;
    int px = cfg.rawPixelBytes > cfg.finPixelBytes ? cfg.rawPixelBytes : cfg.finPixelBytes;
    opt.bufferBytes = static_cast<std::size_t>(cfg.imageRows()) * static_cast<std::size_t>(cfg.imageCols()) *
                      static_cast<std::size_t>(px);
    opt.avBlocks = static_cast<int>(cfg.attrs.size()) + 1;
    sim::createHost(opt);
    geomDesc_t &g = _panMemP->arrDesc;
    std::snprintf(g.arrName, sizeof g.arrName, "%s", cfg.arrayName.c_str());
    g.bpRawPixel = cfg.rawPixelBytes;
    g.bpFinPixel = cfg.finPixelBytes;
    g.mosaicRows = static_cast<int>(cfg.find("mosaicRows")->def.value);
    g.mosaicCols = static_cast<int>(cfg.find("mosaicCols")->def.value);
    g.pxlRows = static_cast<int>(cfg.find("pxlRows")->def.value);
    g.pxlCols = static_cast<int>(cfg.find("pxlCols")->def.value);
    sim::setFrameModel(frameModelOf(cfg));
    for (const AttrSpec &a : cfg.attrs) sim::defineAttr(a.def);
    // Masked fields share their register: it starts as all their values
    // together, not as the last one defined.
    constexpr unsigned kMaskedSlot = 11;
    for (const AttrSpec &a : cfg.attrs) {
        if (a.def.setMthd != kMaskedSlot || a.def.addr == 0) continue;
        ulong word = 0;
        for (const AttrSpec &b : cfg.attrs)
            if (b.def.setMthd == kMaskedSlot && b.def.addr == a.def.addr)
                word |= sim::valueToCounts(*sim::entry(b.def.name), b.def.value);
        sim::setReg(a.def.addr, word);
        sim::entry(a.def.name)->dValue.data.ul = word;
    }
    for (const AttrSpec &a : cfg.attrs)
        if (!a.telemetryOf.empty()) sim::deriveTelemetry(a.def.name, a.telemetryOf, a.drift);
    for (const sim::ControllerFaultPlan &p : cfg.faults) sim::injectControllerFault(p);
    // The seed the frames come from goes into every image header.
    if (sim::attrIndex("simSeed") >= 0) sim::setAttrValue("simSeed", static_cast<double>(sim::frameModel().seed));
}

}  // namespace detsim
