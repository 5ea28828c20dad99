// detsimConfig.cpp - reading a configuration: the file's text, its tables
// (detsimConfigParse.cpp) and their checks (detsimConfigCheck.cpp).
#include "detsimConfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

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

Config parseConfig(const std::string &text, const std::string &file,
                   const std::vector<std::string> &libraryNames) {
    config::Lines lines;
    Config c = config::parseTables(text, file, &lines);
    config::check(&c, lines, libraryNames);
    return c;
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

}  // namespace detsim
