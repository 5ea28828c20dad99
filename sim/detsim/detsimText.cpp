// SPDX-License-Identifier: BSD-3-Clause
// detsimText.cpp - texts and times as FITS headers hold them.
#include "detsimText.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace detsim {

namespace {
// Latin-1 letters U+00C0 to U+00FF as plain ones ('\0': two letters below).
const char kLatin1[] = "AAAAAA\0CEEEEIIII" "DNOOOOOxOUUUUY\0\0" "aaaaaa\0ceeeeiiii" "dnooooo/ouuuuy\0y";

// Serves code points from U+0080 up. The five cases are letters that need two plain ones; the
// table holds '\0' at their places, so the last test passes them over. Whatever lies outside
// U+00C0 to U+00FF becomes '?'.
std::string latin1(unsigned cp) {
    switch (cp) {
    case 0xC6: return "AE";
    case 0xDE: return "TH";
    case 0xDF: return "ss";
    case 0xE6: return "ae";
    case 0xFE: return "th";
    default: break;
    }
    // The table starts at U+00C0: é is U+00E9, so index 41, which holds 'e'.
    if (cp >= 0xC0 && cp <= 0xFF && kLatin1[cp - 0xC0] != '\0') return std::string(1, kLatin1[cp - 0xC0]);
    return "?";
}
}  // namespace

std::string asciiText(const std::string &utf8) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const std::size_t n = utf8.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char b = p[i];
        if (b < 0x80) {
            // Control characters, tab and newline included, and DEL are not printable and become
            // '?'.
            out += b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '?';
            ++i;
            continue;
        }
        // A multi-byte sequence: its code point, or '?' when it is broken.
        std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        unsigned cp = len == 2 ? b & 0x1Fu : len == 3 ? b & 0x0Fu : b & 0x07u;
        // The length test comes first, so a sequence cut off at the end of the text is never read
        // past it.
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
        }
        if (!ok) {
            out += '?';
            ++i;
            continue;
        }
        out += latin1(cp);
        i += len;
    }
    return out;
}

// 40587 is the Modified Julian Date of 1 January 1970; 43200 seconds give 40587.5.
double mjdOf(double unixSeconds) { return unixSeconds / 86400.0 + 40587.0; }

std::string isoTime(double t) {
    // Rounding down rather than toward zero keeps the fraction positive before 1970: -0.25 becomes
    // second -1 and 750 ms.
    double whole = std::floor(t);
    std::time_t s = static_cast<std::time_t>(whole);
    int ms = static_cast<int>((t - whole) * 1000.0);
    // Milliseconds are cut, not rounded, so they never carry into the seconds. For a tiny negative
    // time the subtraction can round to a full second, which this holds at 999.
    if (ms > 999) ms = 999;
    std::tm tmv;
    gmtime_r(&s, &tmv);
    char b[40] = {};
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tmv);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d", b, ms % 1000);
    return out;
}

const std::vector<std::string> &imageTypes() {
    static const std::vector<std::string> types = {"object", "dark", "flat", "bias", "zero", "test"};
    return types;
}

// The match is exact, case included.
bool imageTypeValid(const std::string &type) {
    for (const std::string &t : imageTypes())
        if (type == t) return true;
    return false;
}

// The rate outranks the scene: a "flat" scene with rate 0 gives "dark". The negated comparison
// sends NaN there too.
std::string defaultImageType(double sceneRate, const std::string &scene) {
    if (!(sceneRate > 0) || scene == "dark") return "dark";
    if (scene == "flat") return "flat";
    if (scene == "pattern") return "test";
    return "object";
}

}  // namespace detsim
