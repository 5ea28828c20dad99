// SPDX-License-Identifier: BSD-3-Clause
// detsimConfigCheck.cpp - the checks of what a configuration's keys say
// together, once every key has been read.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "detmethods.h"
#include "detsimConfigRead.h"

namespace detsim {
namespace config {

namespace {

// Names detsim reads by name besides the library's: the image file name
// template.
constexpr const char *kDetsimAttributes[] = {"imageName"};

// The geometry that the descrambler's row mapping is made for: two arrays
// side by side, each 2048 rows of 2048 image and 64 reference columns.
struct Fixed {
    const char *name;
    double value;
};
constexpr Fixed kLayout[] = {{"mosaicRows", 1},
                             {"mosaicCols", 2},
                             {"pxlRows", DET_IMAGE_COLS},
                             {"pxlCols", DET_IMAGE_COLS},
                             {"refCols", DET_REF_COLS}};

// The read time is the value of rdOutTime[0], which the library's capture
// reads for its time-outs; the controller reads a frame in that time (750 ms
// when it is 0, as the capture then assumes). read_time_ms may repeat it but
// not contradict it.
void readTimeOnce(long given, Config *c) {
    const AttrSpec *a = c->find("rdOutTime[0]");
    const double ms = std::trunc(1000.0 * a->def.value);
    const long derived = ms > 0 ? static_cast<long>(ms) : 750L;
    if (given != 0 && c->model.readTimeMs != derived)
        throw ConfigError(c->file, given, "read_time_ms = " + std::to_string(c->model.readTimeMs) +
                                    " disagrees with rdOutTime[0] = " + shown(a->def.value) + " s (line " +
                                    std::to_string(a->line) + "): the read time is rdOutTime[0]'s value; " +
                                    "leave read_time_ms out or make it " + std::to_string(derived));
    c->model.readTimeMs = derived;
}

}  // namespace

}  // namespace config

std::string headerTextProblem(const std::string &text) {
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b <= 0x7e) continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", b);
        return std::string("image headers hold printable ASCII alone, and byte ") + hex + " is " +
               (b < 0x20 || b == 0x7f ? "a control character" : "not ASCII");
    }
    return std::string();
}

std::string fileNameProblem(const std::string &name) {
    for (char ch : name) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7f)
            return b == '\t' ? "a file name holds no tab" : "a file name holds no control character";
    }
    const std::size_t slash = name.rfind('/');
    if (name.compare(0, 1, "-") == 0 || name.compare(slash == std::string::npos ? 0 : slash + 1, 1, "-") == 0)
        return "a file name does not begin with '-'";
    return std::string();
}

namespace config {

void check(Config *c, const Lines &lines, const std::vector<std::string> &libraryNames) {
    auto fail = [c](long line, const std::string &problem) { throw ConfigError(c->file, line, problem); };
    if (c->attrs.size() > static_cast<std::size_t>(CMD_MAX_ENTRIES))
        fail(lines.attributes, "more than 6000 attributes");
    for (const AttrSpec &a : c->attrs) {
        if (a.telemetryOf.empty()) continue;
        const AttrSpec *s = c->find(a.telemetryOf);
        if (s == nullptr)
            fail(a.line, "telemetry_of of " + a.def.name + " names no attribute: " + a.telemetryOf);
        if (!s->telemetryOf.empty() || s == &a)
            fail(a.line, "telemetry_of of " + a.def.name + " names a telemetry attribute");
        if (a.def.panType == 'T' || s->def.panType == 'T')
            fail(a.line, "telemetry " + a.def.name + " must be numeric, as its source");
    }
    std::vector<std::string> required = libraryNames;
    required.insert(required.end(), std::begin(kDetsimAttributes), std::end(kDetsimAttributes));
    for (const std::string &need : required)
        if (c->find(need) == nullptr)
            fail(lines.attributes, "missing attribute '" + need + "' that the library needs");
    for (const char *g : {"mosaicRows", "mosaicCols", "pxlRows", "pxlCols", "refCols"}) {
        const AttrSpec *s = c->find(g);
        const double least = std::strcmp(g, "refCols") == 0 ? 0 : 1;
        if (s->def.panType == 'T' || s->def.value < least || s->def.value > 65536)
            fail(s->line, std::string(g) + " must be a number from " + shown(least) + " to 65536");
    }
    for (const Fixed &g : kLayout) {
        const AttrSpec *s = c->find(g.name);
        if (s->def.value != g.value)
            fail(s->line, std::string(g.name) + " is " + shown(s->def.value) + ", but the descrambler's layout needs " +
                                g.name + " = " + shown(g.value) +
                                ": two arrays side by side (mosaicRows 1, mosaicCols 2), each 2048 rows "
                                "(pxlRows) of 2048 image columns (pxlCols) and 64 reference columns (refCols)");
    }
    readTimeOnce(lines.readTime, c);
    const AttrSpec *img = c->find("imageName");
    if (img->def.panType != 'T') fail(img->line, "imageName must be a text attribute (type T)");
    if (std::string why = fileNameProblem(img->def.text); !why.empty()) fail(img->line, "value of imageName: " + why);
}


}  // namespace config
}  // namespace detsim
