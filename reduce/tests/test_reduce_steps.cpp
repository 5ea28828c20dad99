// SPDX-License-Identifier: BSD-3-Clause
// The reduction's steps on ramps built to order, without noise: each step's
// effect shows exactly in the rate and the flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "reduce.h"

namespace {

// A ramp of one array: 4 rows of 8 image columns and 2 reference columns
// (two outputs of 4 columns), reads every 2 s from 0.5 s after the reset.
struct Built {
    long width = 10, rows = 4, dataCols = 8;
    std::vector<double> times;
    std::vector<long> coadds;
    std::vector<uint16_t> data;
    red::Ramp ramp() const {
        red::Ramp r;
        r.arrays = 1;
        r.width = width;
        r.rows = rows;
        r.dataCols = dataCols;
        r.reads = static_cast<long>(times.size());
        r.data = {data.data()};
        r.bytes = 2;
        r.times = times;
        r.coadds = coadds;
        return r;
    }
    uint16_t &at(long k, long row, long col) {
        return data[static_cast<std::size_t>((k * rows + row) * width + col)];
    }
};

// reads per co-add, co-adds; every pixel 1000 + rate * t, reference columns 1000.
Built ramp(long reads, long coadds, double rate) {
    Built b;
    for (long c = 0; c < coadds; ++c)
        for (long k = 0; k < reads; ++k) {
            b.times.push_back(0.5 + 2.0 * static_cast<double>(k));
            b.coadds.push_back(c + 1);
        }
    b.data.assign(static_cast<std::size_t>(b.width * b.rows) * b.times.size(), 1000);
    for (std::size_t k = 0; k < b.times.size(); ++k)
        for (long row = 0; row < b.rows; ++row)
            for (long col = 0; col < b.dataCols; ++col)
                b.at(static_cast<long>(k), row, col) = static_cast<uint16_t>(std::lround(1000 + rate * b.times[k]));
    return b;
}

red::Params quiet() {
    red::Params p;
    p.readNoise = 2.0;
    p.gain = 1.0;
    return p;
}

const std::size_t kPixel = 1 * 10 + 3;  // row 1, column 3

struct Case {
    const char *name;
    void (*change)(Built &b, red::Params &p);
    double rate;  // NaN: no rate
    uint32_t dq;
};

TEST(ReduceSteps, EachStepShowsInTheRateAndTheFlags) {
    const Case cases[] = {
        {"a plain ramp", [](Built &, red::Params &) {}, 100.0, 0},
        {"saturated from read 6: the first five fitted",
         [](Built &b, red::Params &p) {
             p.saturation = 3000;  // above every other pixel's reads
             for (long k = 5; k < 10; ++k) b.at(k, 1, 3) = 3000;
         },
         100.0, red::kDqSaturated},
        {"saturated from the first read: no rate",
         [](Built &b, red::Params &p) {
             p.saturation = 3000;
             for (long k = 0; k < 10; ++k) b.at(k, 1, 3) = 60000;
         },
         NAN, red::kDqSaturated | red::kDqDoNotUse | red::kDqFewReads},
        {"a per-pixel level: saturated from read 7",
         [](Built &, red::Params &p) {
             p.saturationMap = {std::vector<float>(40, 60000.0f)};
             p.saturationMap[0][kPixel] = 2200;  // between read 6 (2050) and read 7 (2250)
         },
         100.0, red::kDqSaturated},
        {"a jump of 500 after read 4: split there",
         [](Built &b, red::Params &) {
             for (long k = 4; k < 10; ++k) b.at(k, 1, 3) += 500;
         },
         100.0, red::kDqJump},
        // Without shot noise the fit is the reads' least-squares line: the
        // step adds 500 sum(t_k - mean, k >= 4) / sum((t_k - mean)^2).
        {"a jump, jump detection off: in the rate",
         [](Built &b, red::Params &p) {
             p.threshold = 0;
             p.gain = 1e9;
             for (long k = 4; k < 10; ++k) b.at(k, 1, 3) += 500;
         },
         100.0 + 500.0 * 24.0 / 330.0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built b = ramp(10, 1, 100.0);
        red::Params p = quiet();
        c.change(b, p);
        red::Result r;
        std::string why;
        ASSERT_TRUE(red::reduceRamp(b.ramp(), p, &r, &why)) << why;
        const float got = r.sci[0][kPixel];
        if (std::isnan(c.rate)) {
            EXPECT_TRUE(std::isnan(got));
            EXPECT_TRUE(std::isnan(r.err[0][kPixel]));
        } else {
            EXPECT_NEAR(got, c.rate, 1e-3 * c.rate);
            EXPECT_GT(r.err[0][kPixel], 0.0f);
        }
        EXPECT_EQ(r.dq[0][kPixel], c.dq);
        // Its neighbour is untouched, the reference columns are flagged.
        EXPECT_NEAR(r.sci[0][kPixel + 1], 100.0, 1e-2);
        EXPECT_EQ(r.dq[0][kPixel + 1], 0u);
        EXPECT_EQ(r.dq[0][8], red::kDqReference | red::kDqDoNotUse);
    }
}

// Two co-adds, each a ramp from its own reset at another level: fitted per
// co-add; across the reset the rate would be far off.
TEST(ReduceSteps, EachCoaddIsItsOwnRamp) {
    Built b = ramp(6, 2, 50.0);
    for (long k = 6; k < 12; ++k)
        for (long row = 0; row < b.rows; ++row)
            for (long col = 0; col < b.dataCols; ++col) b.at(k, row, col) -= 300;
    // The first co-add of one pixel saturates at its second read: the
    // second co-add alone gives its rate.
    red::Params p = quiet();
    p.saturation = 5000;
    for (long k = 1; k < 6; ++k) b.at(k, 2, 2) = 5000;
    red::Result r;
    std::string why;
    ASSERT_TRUE(red::reduceRamp(b.ramp(), p, &r, &why)) << why;
    EXPECT_NEAR(r.sci[0][kPixel], 50.0, 1e-3);
    EXPECT_EQ(r.dq[0][kPixel], 0u);
    EXPECT_NEAR(r.sci[0][2 * 10 + 2], 50.0, 1e-3);
    EXPECT_EQ(r.dq[0][2 * 10 + 2], red::kDqSaturated);
    // One co-add's rate has the larger variance: its own ramp only.
    EXPECT_NEAR(r.err[0][2 * 10 + 2] / r.err[0][kPixel], std::sqrt(2.0), 0.01);
}

// An offset that every sample of a read carries, drifting in time within
// the read, differs from read to read: the reference columns take it out.
TEST(ReduceSteps, ReferenceColumnsTakeOutWhatEveryOutputShares) {
    Built b = ramp(8, 1, 20.0);
    const long steps = 5;  // a row: the reference sample, then 4 columns
    for (long k = 0; k < 8; ++k) {
        const double base = 40.0 * std::sin(1.7 * static_cast<double>(k)), drift = 0.3 * static_cast<double>(k % 3);
        for (long row = 0; row < b.rows; ++row)
            for (long col = 0; col < b.width; ++col) {
                const long step = col >= b.dataCols ? 0 : col % 4 + 1;
                b.at(k, row, col) = static_cast<uint16_t>(
                    std::lround(b.at(k, row, col) + 100 + base + drift * static_cast<double>(row * steps + step)));
            }
    }
    for (bool ref : {true, false}) {
        SCOPED_TRACE(ref ? "corrected" : "not corrected");
        red::Params p = quiet();
        p.reference = ref;
        p.commonRows = 1;  // the drift is linear in time: no smoothing needed
        red::Result r;
        std::string why;
        ASSERT_TRUE(red::reduceRamp(b.ramp(), p, &r, &why)) << why;
        double worst = 0;
        for (long row = 0; row < b.rows; ++row)
            for (long col = 0; col < b.dataCols; ++col)
                worst = std::max(worst, std::fabs(r.sci[0][static_cast<std::size_t>(row * b.width + col)] - 20.0));
        if (ref) {
            EXPECT_LT(worst, 0.1);
        } else {
            EXPECT_GT(worst, 1.0);
        }
    }
}

// A response that bends (counts = q - k q^2 above the reset): the
// polynomial of its inverse, per array or per pixel, gives the rate back.
TEST(ReduceSteps, LinearityStraightensTheResponse) {
    const double k = 4e-6, rate = 2000.0;
    Built b = ramp(10, 1, 0.0);
    for (long kk = 0; kk < 10; ++kk) {
        const double q = rate * b.times[static_cast<std::size_t>(kk)];
        for (long row = 0; row < b.rows; ++row)
            for (long col = 0; col < b.dataCols; ++col)
                b.at(kk, row, col) = static_cast<uint16_t>(std::lround(1000 + q - k * q * q));
    }
    std::vector<double> measured, linear;
    for (int i = 0; i <= 100; ++i) {
        const double q = 50000.0 * i / 100;
        measured.push_back(q - k * q * q);
        linear.push_back(q);
    }
    const std::vector<double> coef = red::fitPolynomial(measured, linear, 5);
    red::Params p = quiet();
    red::Result bent;
    std::string why;
    ASSERT_TRUE(red::reduceRamp(b.ramp(), p, &bent, &why)) << why;
    EXPECT_LT(bent.sci[0][kPixel], 0.95 * rate);
    for (bool perPixel : {false, true}) {
        SCOPED_TRACE(perPixel ? "per pixel" : "per array");
        p.linearity = red::Linearity();
        p.linearity.terms = 5;
        if (perPixel) {
            const std::size_t n = static_cast<std::size_t>(b.width * b.rows);
            std::vector<float> planes(5 * n);
            for (std::size_t t = 0; t < 5; ++t)
                for (std::size_t i = 0; i < n; ++i) planes[t * n + i] = static_cast<float>(coef[t]);
            p.linearity.perPixel = {planes};
        } else {
            p.linearity.perArray = {coef};
        }
        red::Result r;
        ASSERT_TRUE(red::reduceRamp(b.ramp(), p, &r, &why)) << why;
        EXPECT_NEAR(r.sci[0][kPixel], rate, 2e-3 * rate);
    }
}

// The optimal weighting's variance: read noise alone gives the
// least-squares line's 12 sigma^2 / (N (N^2 - 1) dt^2), shot noise alone
// the rate over the charge's time, rate / (gain T).
TEST(ReduceSteps, SlopeVarianceHasItsLimits) {
    std::vector<double> t;
    for (int i = 0; i < 20; ++i) t.push_back(1.5 * i);
    const double n = 20, dt = 1.5;
    EXPECT_NEAR(red::slopeVariance(t, 5.0, 0.0, 2.0), 12 * 25.0 / (n * (n * n - 1) * dt * dt), 1e-9);
    EXPECT_NEAR(red::slopeVariance(t, 1e-4, 1000.0, 2.0), 1000.0 / (2.0 * 28.5), 1e-3);
    std::vector<double> y;
    for (double x : t) y.push_back(7 + 33.0 * x);
    double var = 0;
    EXPECT_NEAR(red::fitSlope(t, y, 5.0, 2.0, &var), 33.0, 1e-9);
    EXPECT_NEAR(var, red::slopeVariance(t, 5.0, 33.0, 2.0), 1e-12);
}

// What is no ramp is refused, with its reason.
TEST(ReduceSteps, ShapesThatAreNoRampAreRefused) {
    struct Bad {
        const char *name;
        void (*change)(red::Ramp &r);
        const char *why;
    };
    const Bad bad[] = {
        {"one read", [](red::Ramp &r) { r.reads = 1; }, "fewer than two reads (1)"},
        {"times missing", [](red::Ramp &r) { r.times.pop_back(); }, "the reads' times and co-adds disagree"},
        {"every co-add one read", [](red::Ramp &r) {
             for (std::size_t i = 0; i < r.coadds.size(); ++i) r.coadds[i] = static_cast<long>(i) + 1;
         }, "no co-add has two reads"},
        {"time running back", [](red::Ramp &r) { r.times[3] = r.times[2]; }, "read 4 is not later"},
        {"image columns past the row", [](red::Ramp &r) { r.dataCols = r.width + 1; }, "image columns outside"},
    };
    const Built b = ramp(6, 1, 10.0);
    for (const Bad &c : bad) {
        SCOPED_TRACE(c.name);
        red::Ramp r = b.ramp();
        c.change(r);
        red::Result out;
        std::string why;
        EXPECT_FALSE(red::reduceRamp(r, quiet(), &out, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_TRUE(out.sci.empty());
    }
}

}  // namespace

namespace {

// Reads of 32-bit signed values (a cube of the 32-bit converter) give the
// rates and flags of the same reads in 16 bits.
TEST(ReduceSteps, ThirtyTwoBitReadsGiveTheSameRates) {
    Built b = ramp(10, 1, 100.0);
    for (long k = 4; k < 10; ++k) b.at(k, 1, 3) += 500;
    std::vector<int32_t> wide(b.data.begin(), b.data.end());
    red::Ramp r16 = b.ramp(), r32 = b.ramp();
    r32.data = {wide.data()};
    r32.bytes = 4;
    red::Result a, c;
    std::string why;
    ASSERT_TRUE(red::reduceRamp(r16, quiet(), &a, &why)) << why;
    ASSERT_TRUE(red::reduceRamp(r32, quiet(), &c, &why)) << why;
    // Bit for bit (the reference columns' NaN included).
    ASSERT_EQ(a.sci[0].size(), c.sci[0].size());
    EXPECT_EQ(0, std::memcmp(a.sci[0].data(), c.sci[0].data(), a.sci[0].size() * sizeof(float)));
    EXPECT_EQ(a.dq, c.dq);
    EXPECT_EQ(c.dq[0][kPixel], red::kDqJump);
}

}  // namespace

namespace {

// A ramp of one array without reference columns, 8 rows of 64 columns
// whose rates rise from 0 to 4,000 counts per second across the columns,
// with Gaussian read noise of 4 counts and shot noise at a gain of 2.
red::Ramp noisyRamp(const std::vector<double> &times, const std::vector<long> &coadds, std::vector<uint16_t> *data) {
    const long width = 64, rows = 8;
    red::Ramp r;
    r.arrays = 1;
    r.width = r.dataCols = width;
    r.rows = rows;
    r.reads = static_cast<long>(times.size());
    r.bytes = 2;
    r.times = times;
    r.coadds = coadds;
    uint32_t seed = 12345;
    auto uniform = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<double>(seed >> 8) + 0.5) / 16777216.0;
    };
    auto gauss = [&uniform]() { return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); };
    data->assign(static_cast<std::size_t>(width * rows * r.reads), 0);
    for (long px = 0; px < width * rows; ++px) {
        const long col = px % width;
        const double rate = col == 0 ? 0.0 : 4000.0 * std::pow(1e-5, 1.0 - static_cast<double>(col) / (width - 1));
        double charge = 0;
        for (long k = 0; k < r.reads; ++k) {
            const std::size_t i = static_cast<std::size_t>(k);
            const bool reset = k == 0 || coadds[i] != coadds[i - 1];
            const double dt = reset ? times[i] : times[i] - times[i - 1];
            if (reset) charge = 0;
            charge += rate * dt + std::sqrt(rate * dt / 2) * gauss();
            (*data)[static_cast<std::size_t>(k * width * rows + px)] =
                static_cast<uint16_t>(std::lround(1000 + charge + 4 * gauss()));
        }
    }
    r.data = {data->data()};
    return r;
}

// Pixels with every read good are fitted from weights tabulated by rate,
// the others by the general fit (which per-pixel linearity coefficients
// always take): the two agree in rate to a small part of the error, and in
// the error, for a single ramp, co-adds and unequal read times.
TEST(ReduceSteps, UnbrokenRampsFitAsTheGeneralFitDoes) {
    struct Pattern {
        const char *name;
        std::vector<double> times;
        std::vector<long> coadds;
    };
    std::vector<Pattern> patterns(3);
    patterns[0].name = "20 reads";
    patterns[1].name = "3 co-adds of 5 reads";
    patterns[2].name = "12 reads at unequal times";
    for (int k = 0; k < 20; ++k) {
        patterns[0].times.push_back(0.75 * k);
        patterns[0].coadds.push_back(1);
    }
    for (int k = 0; k < 15; ++k) {
        patterns[1].times.push_back(0.3 + 0.75 * (k % 5));
        patterns[1].coadds.push_back(k / 5 + 1);
    }
    for (int k = 0; k < 12; ++k) {
        patterns[2].times.push_back(0.5 * k + 0.05 * k * k);
        patterns[2].coadds.push_back(1);
    }
    for (const Pattern &pat : patterns) {
        SCOPED_TRACE(pat.name);
        std::vector<uint16_t> data;
        const red::Ramp r = noisyRamp(pat.times, pat.coadds, &data);
        const std::size_t pixels = static_cast<std::size_t>(r.width * r.rows);
        red::Params tab;
        tab.gain = 2.0;
        tab.readNoise = 4.0;
        tab.threshold = 0;
        tab.linearity.terms = 3;
        tab.linearity.perArray = {{0.0, 1.0, 1e-7}};
        red::Params general = tab;
        general.linearity.perArray.clear();
        general.linearity.perPixel.assign(1, std::vector<float>(3 * pixels, 0.0f));
        for (std::size_t i = 0; i < pixels; ++i) {
            general.linearity.perPixel[0][pixels + i] = 1.0f;
            general.linearity.perPixel[0][2 * pixels + i] = 1e-7f;
        }
        red::Result a, b;
        std::string why;
        ASSERT_TRUE(red::reduceRamp(r, tab, &a, &why)) << why;
        ASSERT_TRUE(red::reduceRamp(r, general, &b, &why)) << why;
        double worstRate = 0, worstErr = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
            ASSERT_TRUE(std::isfinite(a.sci[0][i]) && std::isfinite(b.sci[0][i])) << i;
            ASSERT_EQ(a.dq[0][i], b.dq[0][i]) << i;
            worstRate = std::max(worstRate, std::fabs(static_cast<double>(a.sci[0][i]) - b.sci[0][i]) / b.err[0][i]);
            worstErr = std::max(worstErr, std::fabs(static_cast<double>(a.err[0][i]) / b.err[0][i] - 1));
        }
        EXPECT_LT(worstRate, 0.05);
        EXPECT_LT(worstErr, 0.001);
    }
}

}  // namespace
