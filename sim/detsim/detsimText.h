/* SPDX-License-Identifier: BSD-3-Clause */
// detsimText.h - texts and times as FITS headers hold them.
#ifndef DETSIMTEXT_H
#define DETSIMTEXT_H

#include <string>
#include <vector>

namespace detsim {

// Text fit for a FITS header: printable ASCII, other characters
// transliterated where a plain letter stands for them (accents dropped,
// ß as ss, æ as ae, ...), else '?'.
std::string asciiText(const std::string &utf8);

// Modified Julian Date of a time in seconds since the epoch.
double mjdOf(double unixSeconds);

// IMAGETYP values, and the default for a scene of that rate and kind.
bool imageTypeValid(const std::string &type);
const std::vector<std::string> &imageTypes();
std::string defaultImageType(double sceneRate, const std::string &scene);

// ISO 8601 UTC text of a host time (seconds since the epoch).
std::string isoTime(double t);

}  // namespace detsim

#endif  // DETSIMTEXT_H
