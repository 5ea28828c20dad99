// SPDX-License-Identifier: BSD-3-Clause
// detsimConfig.cpp - reading a configuration: the file's text, its tables
// (detsimConfigParse.cpp) and their checks (detsimConfigCheck.cpp).
#include "detsimConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "detsimConfigRead.h"

namespace detsim {

ConfigError::ConfigError(const std::string &file, long line, const std::string &problem)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + problem) {}

std::string config::shown(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.15g", v);
    return b;
}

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

namespace {

// Where a text stops being UTF-8: the line and column (from 1) of the
// first byte that is not; false when it all is. Overlong forms, surrogates
// and code points past U+10FFFF are not UTF-8.
bool notUtf8(const std::string &t, long *line, long *column) {
    *line = 1;
    *column = 1;
    for (std::size_t i = 0; i < t.size();) {
        const auto b = static_cast<unsigned char>(t[i]);
        std::size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
        if (n == 0 || i + n > t.size()) return true;
        unsigned long cp = n == 1 ? b : b & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(t[i + k]);
            if ((c & 0xc0) != 0x80) return true;
            cp = (cp << 6) | (c & 0x3f);
        }
        static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return true;
        if (b == '\n') {
            ++*line;
            *column = 0;
        }
        ++*column;
        i += n;
    }
    return false;
}

// Where a byte that is not ASCII stands outside a string or a comment (a
// bare key, say, which TOML makes of ASCII letters, digits, '_' and '-'
// alone, and which toml++ does not refuse cleanly): its line and column;
// false when there is none. The text is UTF-8.
bool bareNotAscii(const std::string &t, long *line, long *column) {
    enum { code, comment, basic, literal, basic3, literal3 } in = code;
    *line = 1;
    *column = 1;
    auto at = [&](std::size_t i, const char *s) { return t.compare(i, std::strlen(s), s) == 0; };
    for (std::size_t i = 0; i < t.size(); ++i, ++*column) {
        const char ch = t[i];
        if (ch == '\n') {
            ++*line;
            *column = 0;
            if (in == comment || in == basic || in == literal) in = code;  // single-line forms end here
            continue;
        }
        // Columns count characters: continuation bytes do not.
        if ((static_cast<unsigned char>(ch) & 0xc0) == 0x80) --*column;
        switch (in) {
        case code:
            if (static_cast<unsigned char>(ch) >= 0x80) return true;
            if (ch == '#') in = comment;
            else if (at(i, "\"\"\"")) in = basic3, i += 2, *column += 2;
            else if (at(i, "'''")) in = literal3, i += 2, *column += 2;
            else if (ch == '"') in = basic;
            else if (ch == '\'') in = literal;
            break;
        case basic:
        case basic3:
            if (ch == '\\') ++i, ++*column;  // an escaped character, a quote say
            else if (in == basic && ch == '"') in = code;
            else if (in == basic3 && at(i, "\"\"\"")) in = code, i += 2, *column += 2;
            break;
        case literal:
            if (ch == '\'') in = code;
            break;
        case literal3:
            if (at(i, "'''")) in = code, i += 2, *column += 2;
            break;
        case comment:
            break;
        }
    }
    return false;
}

std::string tooLarge(std::size_t bytes, bool atLeast) {
    return std::string("is ") + (atLeast ? "more than " : "") + std::to_string(bytes) +
           " bytes; a configuration has at most " + std::to_string(kMaxConfigBytes) + " (4 MiB)";
}

}  // namespace

Config parseConfig(const std::string &text, const std::string &file,
                   const std::vector<std::string> &libraryNames) {
    long line = 0, column = 0;
    if (notUtf8(text, &line, &column))
        throw ConfigError(file, line, "column " + std::to_string(column) + ": the text is not UTF-8");
    if (bareNotAscii(text, &line, &column))
        throw ConfigError(file, line, "column " + std::to_string(column) +
                                          ": a character that is not ASCII outside quotes (keys without quotes "
                                          "are ASCII letters, digits, '_' and '-')");
    config::Lines lines;
    Config c = config::parseTables(text, file, &lines);
    config::check(&c, lines, libraryNames);
    return c;
}

Config loadConfig(const std::string &path, const std::vector<std::string> &libraryNames) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ConfigError(path, 0, std::string("cannot read: ") + std::strerror(errno));
    std::string text;
    std::string problem;
    struct stat sb;
    if (::fstat(fd, &sb) != 0)
        problem = std::string("cannot read: ") + std::strerror(errno);
    else if (S_ISDIR(sb.st_mode))
        problem = "is a folder, not a configuration file";
    else if (S_ISREG(sb.st_mode) && static_cast<unsigned long long>(sb.st_size) > kMaxConfigBytes)
        problem = tooLarge(static_cast<std::size_t>(sb.st_size), false);
    // A FIFO or a device is read up to the limit.
    char buf[65536];
    while (problem.empty()) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) problem = std::string("cannot read: ") + std::strerror(errno);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxConfigBytes) problem = tooLarge(kMaxConfigBytes, true);
    }
    ::close(fd);
    if (!problem.empty()) throw ConfigError(path, 0, problem);
    return parseConfig(text, path, libraryNames);
}

}  // namespace detsim
