/* SPDX-License-Identifier: BSD-3-Clause */
// frameStats.h - frames of the simulated controller in pixel order, as the
// frame model's tests measure them: differences and the statistics of the
// image or reference pixels.
#ifndef FRAMESTATS_H
#define FRAMESTATS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace framestats {

constexpr long kCols = 2112, kImageCols = 2048;  // of a row in pixel order

using Frame = std::vector<double>;  // pixel order

inline bool isImage(std::size_t p) { return static_cast<long>(p) % kCols < kImageCols; }

inline Frame minus(const Frame &a, const Frame &b) {
    Frame d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

struct Stats {
    double mean = 0, sd = 0;
};
// Over the image pixels, or the reference pixels.
inline Stats stats(const Frame &f, bool image = true) {
    double s = 0, s2 = 0, n = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (isImage(i) != image) continue;
        s += f[i];
        s2 += f[i] * f[i];
        n += 1;
    }
    double mean = s / n;
    return {mean, std::sqrt(std::max(0.0, s2 / n - mean * mean))};
}

}  // namespace framestats

#endif  // FRAMESTATS_H
