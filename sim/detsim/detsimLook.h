/* SPDX-License-Identifier: BSD-3-Clause */
// detsimLook.h - a quick look at an image file: per-array statistics of the
// image and reference columns, and a PNG of every array with a zscale
// stretch, the reference columns marked and a histogram under each array.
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

// Display limits of the zscale stretch: a line fitted, with outliers
// rejected, to the sorted sample, its slope divided by contrast, around the
// median and within the sample's range. Samples at most maxSamples values,
// evenly spread. An empty input gives 0..0.
struct Limits {
    double low = 0.0, high = 0.0;
};
Limits zscale(const std::vector<double> &values, double contrast = 0.25, std::size_t maxSamples = 1000);

// One two-dimensional image extension of a file. Columns are 0-based;
// imageCols and refCols say which columns DATASEC and BIASSEC name (all
// columns are image columns without DATASEC, none are reference columns
// without BIASSEC).
struct LookArray {
    std::string name;              // EXTNAME, or "HDU n"
    long width = 0, rows = 0;
    std::vector<double> pixels;    // row after row, first FITS row first
    std::vector<char> imageCol, refCol;
};
bool readLookArrays(const std::string &fits, std::vector<LookArray> *arrays, std::string *why);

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
// the same whole factor until each is at most maxPanelWidth pixels wide.
// Above each array a strip is grey over image columns and orange over
// reference columns (which are also tinted blue); below it a histogram (log
// counts) of its image columns in grey and reference columns in orange,
// with the stretch limits as blue lines. One stretch serves all arrays, so
// that they compare. Written under a temporary name and renamed into place.
struct LookOptions {
    long maxPanelWidth = 512;
    double contrast = 0.25;
};
bool writeLook(const std::string &fits, const std::string &png, const LookOptions &opt, std::string *why);

// Both for one reading of the file: the statistics and, unless png is
// empty, the quick look with the default options.
bool lookAt(std::FILE *out, const std::string &fits, const char *indent, const std::string &png, std::string *why);

// The default name of the quick look of an image: its name with .fits (or
// .fit, .fts) replaced by .png, or .png added.
std::string lookName(const std::string &fits);

}  // namespace detsim

#endif  // DETSIMLOOK_H
