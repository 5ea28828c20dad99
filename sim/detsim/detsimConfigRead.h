// SPDX-License-Identifier: BSD-3-Clause
// detsimConfigRead.h - the two steps of reading a configuration, private to
// detsim's configuration: the TOML tables read into a Config key by key
// (detsimConfigParse.cpp), then the checks of what keys say together
// (detsimConfigCheck.cpp). Applying it is detsimConfigApply.cpp.
#ifndef DETSIMCONFIGREAD_H
#define DETSIMCONFIGREAD_H

#include <string>
#include <vector>

#include "detsimConfig.h"

namespace detsim {
namespace config {

// Lines that the checks name when they refuse what several keys say
// together (an attribute's own line is in its AttrSpec).
struct Lines {
    long attributes = 1;  // the attribute array
    long readTime = 0;    // [controller] read_time_ms; 0 when not given
};

// The text's tables and keys, each in its type and range; throws
// ConfigError.
Config parseTables(const std::string &text, const std::string &file, Lines *lines);

// What the keys say together: telemetry sources, the attributes that the
// library and detsim need, the geometry and the read time; throws
// ConfigError.
void check(Config *c, const Lines &lines, const std::vector<std::string> &libraryNames);

// A number as people write it: 1000, 0.5, 1e+30.
std::string shown(double v);

}  // namespace config
}  // namespace detsim

#endif  // DETSIMCONFIGREAD_H
