/* SPDX-License-Identifier: BSD-3-Clause */
// detsimLook.h - a quick look at an image file: per-array statistics of the
// image and reference columns, and a PNG (drawn with cairo) of every array
// with the zscale stretch, the reference columns marked, a histogram under
// each array and a colour bar with its numbers.
#ifndef DETSIMLOOK_H
#define DETSIMLOOK_H

#include <cstdio>
#include <string>
#include <vector>

namespace detsim {

// Mean, median and robust sigma (1.4826 x the median absolute deviation,
// the standard deviation for Gaussian noise) of a set of values.
struct Stats {
    long n = 0;
    double mean = 0.0, median = 0.0, sigma = 0.0;
};
Stats statistics(std::vector<double> values);

// Display limits of the zscale stretch as IRAF and DS9 compute it: at most
// maxSamples values taken at an even stride, sorted; a line fitted to them
// with iterative 2.5-sigma rejection (rejected points grown by 1% of the
// sample, at most 5 rounds, at least half the sample kept); its slope
// divided by contrast around the median, within the sample's range. Too
// few points kept gives the sample's range; an empty input 0..0.
struct Limits {
    double low = 0.0, high = 0.0;
};
Limits zscale(const std::vector<double> &values, double contrast = 0.25, std::size_t maxSamples = 1000);

// One image extension of a file, or one plane of a three-dimensional one.
// Columns are 0-based; imageCols and refCols say which columns DATASEC and
// BIASSEC name (all columns are image columns without DATASEC, none are
// reference columns without BIASSEC).
struct LookArray {
    std::string name;              // EXTNAME, or "HDU n"
    long width = 0, rows = 0;
    long plane = 1, planes = 1;    // the plane shown of NAXIS3 planes
    long step = 1;                 // every step-th column and row of the file's
    std::vector<double> pixels;    // row after row, first FITS row first
    std::vector<char> imageCol, refCol;
};
// Reads the two- and three-dimensional image extensions; of a cube the
// plane given (from 1), the last when plane is 0. Only regular files are
// read, and each size is checked before anything is allocated: an image
// whose data would reach past the end of the file, or a plane of more than
// kLookMaxPixels pixels, is refused with the reason. Only the plane shown
// of each HDU is read, and the planes together hold at most maxPixels
// pixels: where the file's hold more, every step-th column and row of each
// is read (the same step for all), the smallest step that keeps within it.
// extname, when given, chooses the HDUs before anything is read: those of
// that EXTNAME (refused when there is none), or with an empty name the SCI
// extensions where the file has any, else all.
constexpr long long kLookMaxPixels = 1LL << 25;
bool readLookArrays(const std::string &fits, std::vector<LookArray> *arrays, std::string *why, long plane = 0,
                    long long maxPixels = kLookMaxPixels, const std::string *extname = nullptr);

struct ArrayStats {
    std::string name;
    Stats image, ref;
};
std::vector<ArrayStats> arrayStatistics(const std::vector<LookArray> &arrays);

// Prints one line of statistics per array of the file, each line starting
// with indent; false with the reason in *why when the file cannot be read.
bool printStatistics(std::FILE *out, const std::string &fits, const char *indent, std::string *why);

// Writes the quick look of the file as an RGB PNG. Arrays stand side by
// side, first FITS row at the bottom as image viewers show it, shrunk by
// the same whole factor until each is at most maxPanelWidth pixels wide
// and twice that high.
// Above each array its name; under the name a strip, grey over image
// columns and orange over reference columns (which are also tinted blue);
// below the array a histogram (log counts) of its image columns in grey and
// reference columns in orange, with the stretch limits as blue lines. One
// stretch serves all arrays, so that they compare: the colour bar at the
// bottom shows it with numbers, and the line under it its limits.
// The PNG is written whole under a temporary name and then linked into
// place: an existing file is never replaced unless overwrite is set, and a
// FITS file never.
struct LookOptions {
    long maxPanelWidth = 512;
    double contrast = 0.25;
    long plane = 0;          // of a cube; 0: the last
    bool overwrite = false;  // replace an existing PNG (never a FITS file)
    std::string hdu;         // only the extensions of this EXTNAME; empty: SCI where a file has it
    int bit = -1;            // 0-31: that bit of the values (a plane of DQ), 0 or 1; -1: the values
};
// With limitsOut, the line with the zscale limits goes there first.
bool writeLook(const std::string &fits, const std::string &png, const LookOptions &opt, std::string *why,
               std::FILE *limitsOut = nullptr, const char *indent = "");

// Both for one reading of the file: the statistics, a line with the zscale
// limits and, unless png is empty, the quick look.
bool lookAt(std::FILE *out, const std::string &fits, const char *indent, const std::string &png,
            const LookOptions &opt, std::string *why);

// The default name of the quick look of an image: its name with .fits (or
// .fit, .fts) replaced by .png, or .png added.
std::string lookName(const std::string &fits);

}  // namespace detsim

#endif  // DETSIMLOOK_H
