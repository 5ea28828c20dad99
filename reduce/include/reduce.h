// SPDX-License-Identifier: BSD-3-Clause
// reduce.h - from ramp to rate: the reduction of an up-the-ramp exposure
// (every read kept, each co-add a ramp from its reset) to a rate image, its
// one-sigma uncertainty and its quality flags. The steps, in the order the
// field's pipelines run them:
//   saturation  a read at or above the level (a floor, or a map per pixel)
//               and every later read of its co-add are not used;
//   reference   per output, the reference sample of each row, its common
//               part (the array's outputs share its electronics) and its
//               own part smoothed over rows, interpolated linearly to each
//               pixel's moment between its row's sample and the next row's,
//               subtracted (this removes the output's offset too);
//   linearity   a polynomial in the signal above the reset level, per array
//               or per pixel;
//   jumps       two-point differences against their expected read and shot
//               noise: a difference beyond the threshold (sigma) from the
//               median rate is a jump, and the ramp is split there;
//   slope       the differences of every segment of every co-add fitted at
//               once by generalised least squares with the covariance that
//               read noise and shot noise give (optimal weighting): the
//               segments and co-adds are combined by their variances.
// Arrays in (the caller's, only read), arrays out (the Result's). Files are
// read and written by reduceFits.h.
#ifndef REDUCE_H
#define REDUCE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace red {

// Quality bits, with the values of the JWST convention.
constexpr uint32_t kDqDoNotUse = 1u;           // no rate: do not use
constexpr uint32_t kDqSaturated = 2u;          // a read saturated
constexpr uint32_t kDqJump = 4u;               // a jump (cosmic ray) split the ramp
constexpr uint32_t kDqFewReads = 1u << 24;     // fewer than two good reads in every co-add
constexpr uint32_t kDqReference = 1u << 31;    // a reference pixel (no rate)

// One exposure's reads of every array of a mosaic.
struct Ramp {
    int arrays = 0;
    long width = 0;       // values per row, reference columns included
    long rows = 0;        // rows of one array
    long dataCols = 0;    // image columns; columns from dataCols on are reference columns
    long reads = 0;
    // data[a]: array a's reads, plane after plane (read, row, column).
    // bytes 2: unsigned 16-bit values (the converter's); 4: signed 32-bit.
    std::vector<const void *> data;
    int bytes = 2;
    std::vector<double> times;  // per read: seconds from its co-add's reset to its start
    std::vector<long> coadds;   // per read: its co-add (reads of a co-add follow each other)
    double readSeconds = 0.0;   // time of one read-out (a pixel's moment within a read); 0: not known
};

// Where the ramp's shape is wrong; empty when it is sound.
std::string checkRamp(const Ramp &r);

// The linearity correction: corrected = sum of coefficient[i] * signal^i,
// signal in counts above the reset level. Per array (terms values each) or
// per pixel (terms planes of width x rows each).
struct Linearity {
    int terms = 0;  // 0: no correction
    std::vector<std::vector<double>> perArray;   // [array][term]
    std::vector<std::vector<float>> perPixel;    // [array][term * width * rows + pixel]
    std::string source;                          // the calibration's name, for the header
};

struct Params {
    double gain = 1.0;             // electrons per count
    double readNoise = -1.0;       // counts of one read; < 0: measured from the ramps
    double saturation = 0.0;       // raw counts; 0: no floor
    std::vector<std::vector<float>> saturationMap;  // [array][pixel]; overrides the floor when given
    double threshold = 5.0;        // jumps, sigma; <= 0: no jump detection
    bool reference = true;         // reference correction (when there are reference columns)
    // Rows smoothed (odd) in the reference's common part and in each
    // output's own: the figures that remove the most of the simulated
    // read-out's correlated noise, net of the reference samples' own noise.
    long commonRows = 3;
    long outputRows = 255;
    bool interpolate = true;       // to each pixel's moment; false: each row's own sample
    Linearity linearity;
    int threads = 1;               // over rows
    // Called now and then with the rows done and the rows of all arrays.
    std::function<void(long done, long total)> progress;
};

// An allocator whose new elements are left uninitialised: the reduction
// writes every pixel of its images, so their pages are first touched by the
// threads that fill them instead of being cleared beforehand on one.
template <class T>
struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <class U>
    Uninitialised(const Uninitialised<U> &) noexcept {}
    template <class U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using Image = std::vector<float, Uninitialised<float>>;
using Flags = std::vector<uint32_t, Uninitialised<uint32_t>>;

struct Result {
    // [array][pixel], width x rows each (reference columns included).
    std::vector<Image> sci, err;  // counts per second, one sigma
    std::vector<Flags> dq;
    std::vector<double> readNoise;  // per array, counts of one read, as used
    long jumps = 0;                 // pixels with a jump
    long saturated = 0;             // pixels with a saturated read
    long unusable = 0;              // pixels without a rate (reference columns aside)
    // Working memory (the reference correction of every read), kept for
    // the next reduction into the same Result.
    Image work;
};

// Reduces the ramp; false with the reason in *why when its shape is wrong
// (nothing is written then).
bool reduceRamp(const Ramp &ramp, const Params &p, Result *out, std::string *why);

// ---- The steps' parts, for tests and tools ------------------------------------

// The variance of a rate fitted by optimal weighting to reads at times t (one
// ramp) with read noise sigma (counts) and a rate (counts per second) of
// shot noise at gain (electrons per count).
double slopeVariance(const std::vector<double> &t, double sigma, double rate, double gain);

// Fits the rate of one ramp of values y at times t by the same weighting;
// its variance in *var.
double fitSlope(const std::vector<double> &t, const std::vector<double> &y, double sigma, double gain, double *var);

// A polynomial of `terms` coefficients (constant first) fitted by least
// squares to y(x).
std::vector<double> fitPolynomial(const std::vector<double> &x, const std::vector<double> &y, int terms);

}  // namespace red

#endif  // REDUCE_H
