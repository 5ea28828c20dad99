// SPDX-License-Identifier: BSD-3-Clause
// detsimStats.cpp - an image's statistics from its buffer, before it is
// saved: integer values counted in a histogram.
#include "detsimStats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "detsimLook.h"

namespace detsim {

namespace {

// Mean, median and robust sigma (1.4826 x the median absolute deviation)
// of integer values, as statistics() gives them, by counting: one pass for
// the histogram, one for the deviations. Values spread over more than
// kMaxSpan counts go to statistics()'s selection instead.
constexpr long long kMaxSpan = 1LL << 22;

// The median of the values that a histogram counts from lo on: the middle
// one, or the mean of the two middle ones.
double histogramMedian(const std::vector<uint32_t> &h, long long lo, long n) {
    const long lowRank = (n - 1) / 2, highRank = n / 2;
    long seen = 0;
    double low = 0, high = 0;
    bool haveLow = false;
    for (std::size_t v = 0; v < h.size(); ++v) {
        if (h[v] == 0) continue;
        seen += h[v];
        if (!haveLow && seen > lowRank) {
            low = static_cast<double>(lo + static_cast<long long>(v));
            haveLow = true;
        }
        if (seen > highRank) {
            high = static_cast<double>(lo + static_cast<long long>(v));
            break;
        }
    }
    return 0.5 * (low + high);
}

Stats integerStatistics(const std::vector<int32_t> &v) {
    Stats s;
    s.n = static_cast<long>(v.size());
    if (v.empty()) return s;
    auto [mn, mx] = std::minmax_element(v.begin(), v.end());
    const long long lo = *mn, span = static_cast<long long>(*mx) - lo + 1;
    if (span > kMaxSpan) return statistics(std::vector<double>(v.begin(), v.end()));
    // Kept from one image to the next, as fresh pages cost more.
    thread_local std::vector<uint32_t> h, d;
    h.assign(static_cast<std::size_t>(span), 0);
    long long sum = 0;
    for (int32_t x : v) {
        ++h[static_cast<std::size_t>(x - lo)];
        sum += x;
    }
    s.mean = static_cast<double>(sum) / static_cast<double>(v.size());
    s.median = histogramMedian(h, lo, s.n);
    // Twice the deviations are whole numbers, at most twice the span.
    const long long twiceMedian = static_cast<long long>(2 * s.median);
    d.assign(static_cast<std::size_t>(2 * span + 1), 0);
    for (int32_t x : v) ++d[static_cast<std::size_t>(std::llabs(2LL * x - twiceMedian))];
    s.sigma = 1.4826 * histogramMedian(d, 0, s.n) / 2;
    return s;
}

}  // namespace

std::vector<std::string> imageStatistics(const FitsImage &img) {
    std::vector<std::string> lines;
    const long n = img.width * img.rowsPerArray;
    thread_local std::vector<int32_t> data, ref;
    for (int a = 0; a < img.arrays; ++a) {
        data.clear();
        ref.clear();
        for (const int32_t *row = img.pixels + a * n, *end = row + n; row < end; row += img.width) {
            data.insert(data.end(), row, row + img.dataCols);
            ref.insert(ref.end(), row + img.dataCols, row + img.width);
        }
        const Stats d = integerStatistics(data), r = integerStatistics(ref);
        char b[256];
        int k = std::snprintf(b, sizeof b, "ARRAY%d  image: mean %.2f median %.2f sigma %.2f", a + 1, d.mean, d.median,
                              d.sigma);
        if (r.n > 0)
            std::snprintf(b + k, sizeof b - static_cast<std::size_t>(k), "  reference: mean %.2f median %.2f sigma %.2f",
                          r.mean, r.median, r.sigma);
        else
            std::snprintf(b + k, sizeof b - static_cast<std::size_t>(k), "  (no reference columns)");
        lines.push_back(b);
    }
    return lines;
}

}  // namespace detsim
