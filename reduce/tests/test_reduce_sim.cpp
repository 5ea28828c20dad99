// SPDX-License-Identifier: BSD-3-Clause
// The reduction of the simulated detector's own ramps, every noise
// component on (shot, reset and read noise, the read-out's 1/f noise and
// output offsets, the picture frame, hot pixels, the full well and its
// non-linearity, cosmic rays), against the model's truth: the rates, their
// uncertainties, the jumps and the saturated pixels. Frames of 2 x 32 rows
// of the full width, so that each exposure takes a moment, and of 2 x 512
// rows where the rates' accuracy is measured; fixed seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "detsimCards.h"
#include "detsimReduce.h"
#include "gatherRecord.h"
#include "reduce.h"
#include "simController.h"
#include "simHost.h"

namespace {

constexpr long kWidth = 2112, kDataCols = 2048;
constexpr long kRows = 32;       // each array's rows in most tests
constexpr long kTallRows = 512;  // and where the rates' accuracy is measured
constexpr double kBands[] = {1, 10, 100, 1000, 5000};  // scene, counts per second

// The band of an image column: 5 bands of 400 columns (48 left over).
int bandOf(long col) { return col < 2000 ? static_cast<int>(col / 400) : -1; }

sim::FrameModel everything(uint64_t seed) {
    sim::FrameModel m;
    sim::setInfraredDefaults(m);
    m.seed = seed;
    m.scene = [](long, long col) {
        const int b = bandOf(col % kWidth);
        return b < 0 ? 0.0 : kBands[b];
    };
    return m;
}

// Every component but the picture frame: a pattern rising to the arrays'
// edges, its amplitude wandering from row to row and read to read, on the
// reference columns as on the last image column. Subtracting the reference
// leaves each pixel its pattern less the edge's, and the part of the
// amplitude's wander linear in time is a rate to any fit of the ramps:
// up to 0.4 count per second over a 15 s ramp, nearly common to the image.
sim::FrameModel withoutPictureFrame(uint64_t seed) {
    sim::FrameModel m = everything(seed);
    m.pictureFrame = 0;
    return m;
}

// In frames of 32 rows each output's reference per read is the mean of
// 32 reference samples: their white noise moves the rates of the output's
// pixels together, by up to 0.025 count per second in a band's median over
// a 15 s ramp (under 0.008 with reference samples without noise). Medians
// of such frames are allowed it beside their 0.3%; frames of 512 rows need
// no allowance.
constexpr double kShortFrameRate = 0.03;

// One exposure of the model's reads: each array's planes, the reads'
// times and co-adds as a cube gives them, and each pixel's true rate.
struct Sim {
    std::vector<std::vector<uint16_t>> data;
    std::vector<double> times;
    std::vector<long> coadds;
    std::vector<std::vector<double>> truth;  // counts per second
    double readSeconds = 0;
    long rows = kRows;  // each array's
    red::Ramp ramp() const {
        red::Ramp r;
        r.arrays = 2;
        r.width = kWidth;
        r.rows = rows;
        r.dataCols = kDataCols;
        r.reads = static_cast<long>(times.size());
        for (const auto &d : data) r.data.push_back(d.data());
        r.bytes = 2;
        r.times = times;
        r.coadds = coadds;
        r.readSeconds = readSeconds;
        return r;
    }
    uint16_t &at(int a, long k, std::size_t pixel) {
        return data[static_cast<std::size_t>(a)][static_cast<std::size_t>(k * kWidth * rows) + pixel];
    }
};

class ReduceSim : public ::testing::Test {
protected:
    sim::ScopedHost host{{.buffers = 1, .bufferBytes = 4224 * kTallRows * 2}};

    // reads back to back (the first after the reset), 2-byte values.
    Sim expose(const sim::FrameModel &m, long reads, long rows = kRows) {
        sim::setFrameModel(m);
        sim::resetExposure();
        const long pixels = 4224 * rows;
        const sim::FrameGeom g = sim::frameGeom(pixels);
        Sim s;
        s.rows = rows;
        s.data.assign(2, std::vector<uint16_t>(static_cast<std::size_t>(kWidth * rows * reads)));
        for (long k = 0; k < reads; ++k) {
            long st = 0, n = pixels;
            char resp[RESP_SIZE] = {};
            dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, 2, 0, 0);
            EXPECT_EQ(st, 0) << resp;
            const uint16_t *v = reinterpret_cast<const uint16_t *>(memBuffers[0]);
            for (long q = 0; q < pixels; ++q) {
                const long p = sim::pixelAt(g, q);
                const int a = static_cast<int>(p / (kWidth * rows));
                s.at(a, k, static_cast<std::size_t>(p % (kWidth * rows))) = v[q];
            }
        }
        long coadd = 0;
        for (const sim::ReadRecord &r : sim::frameReads()) {
            if (r.reset || coadd == 0) ++coadd;
            s.times.push_back(r.intMs / 1000.0);
            s.coadds.push_back(coadd);
        }
        s.readSeconds = static_cast<double>(m.readTimeMs) / 1000.0;
        s.truth.assign(2, std::vector<double>(static_cast<std::size_t>(kWidth * rows), 0.0));
        for (long q = 0; q < pixels; ++q) {
            const sim::PixelTruth t = sim::pixelTruth(pixels, q);
            s.truth[static_cast<std::size_t>(t.pixel / (kWidth * rows))]
                   [static_cast<std::size_t>(t.pixel % (kWidth * rows))] = t.electronsPerMs * 1000.0 / m.gain;
        }
        return s;
    }

    // The parameters that detsim reduce takes from a cube of the model.
    static red::Params paramsOf(const sim::FrameModel &m, bool linearity = true) {
        red::Params p;
        p.gain = m.gain;
        detsim::Combination oneRead;
        oneRead.keptReads = 1;
        p.saturation = detsim::saturation(tasks::converterOf(m), 2, oneRead).level;
        p.threads = 2;
        if (linearity) {
            double top = 0;
            p.linearity.terms = 5;
            p.linearity.perArray.assign(2, detsim::linearityOf(m, &top));
        }
        return p;
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double robustSigma(std::vector<double> v) {
    const double m = median(v);
    for (double &x : v) x = std::fabs(x - m);
    return 1.4826 * median(v);
}

// The image pixels of each band of arrays of so many rows: their index
// and array.
template <class F>
void eachBand(long rows, F f) {
    for (int b = 0; b < 5; ++b) {
        std::vector<std::pair<int, std::size_t>> px;
        for (int a = 0; a < 2; ++a)
            for (long row = 0; row < rows; ++row)
                for (long col = b * 400; col < (b + 1) * 400; ++col)
                    px.push_back({a, static_cast<std::size_t>(row * kWidth + col)});
        f(b, px);
    }
}

// The bands of two exposures' rates against their truths (see below).
void checkBands(const Sim &e1, const Sim &e2, const red::Result &r1, const red::Result &r2, const red::Result &bent,
                const sim::FrameModel &m1, bool frame) {
    eachBand(e1.rows, [&](int b, const std::vector<std::pair<int, std::size_t>> &px) {
        SCOPED_TRACE(kBands[b]);
        std::vector<double> off, offBent, diff, err, truth;
        long saturated = 0;
        for (auto [a, i] : px) {
            const double t = e1.truth[static_cast<std::size_t>(a)][i];
            truth.push_back(t);
            off.push_back(r1.sci[static_cast<std::size_t>(a)][i] - t);
            offBent.push_back(bent.sci[static_cast<std::size_t>(a)][i] - t);
            // Each exposure's own detector (its seed): against its own truth.
            diff.push_back((r1.sci[static_cast<std::size_t>(a)][i] - t -
                            (r2.sci[static_cast<std::size_t>(a)][i] - e2.truth[static_cast<std::size_t>(a)][i])) /
                           std::sqrt(2.0));
            const double e = r1.err[static_cast<std::size_t>(a)][i], f = r2.err[static_cast<std::size_t>(a)][i];
            err.push_back((e * e + f * f) / 2);
            saturated += (r1.dq[static_cast<std::size_t>(a)][i] & red::kDqSaturated) != 0;
        }
        const double rate = median(truth);
        const double scatter = robustSigma(diff), errRms = std::sqrt(median(err));
        const double predicted =
            std::sqrt(red::slopeVariance(e1.times, m1.readNoise, rate, m1.gain));
        std::printf("  band %6.0f: truth %8.2f  median off %+.4f (%.3f%%, %+.3f%% without linearity)  scatter %.4f  ERR %.4f"
                    "  predicted %.4f  saturated %ld\n",
                    kBands[b], rate, median(off), 100 * median(off) / rate, 100 * median(offBent) / rate, scatter,
                    errRms, predicted, saturated);
        EXPECT_NEAR(errRms / scatter, 1.0, 0.1);
        if (frame) return;
        EXPECT_LT(std::fabs(median(off)), 0.003 * rate);
        if (b < 4) {
            EXPECT_NEAR(scatter / predicted, 1.0, 0.1);
        }
        if (b == 4) {
            // The brightest saturate before the last read: flagged, fitted
            // from their unsaturated reads; the linearity matters there.
            EXPECT_GT(saturated, static_cast<long>(px.size()) * 9 / 10);
            EXPECT_GT(std::fabs(median(offBent)), 0.01 * rate);
        } else {
            EXPECT_LT(saturated, static_cast<long>(px.size()) / 100);
        }
    });
}

// From 1 to 5,000 counts per second (the brightest saturating half way), in
// frames of 2 x 512 rows:
// the median rate within 0.3% of the truth after linearity, which the
// brightest need; ERR within 10% of the scatter between two exposures, and
// that scatter within 10% of what optimal weighting predicts for the reads
// with the model's read noise. The rates and their noise without the
// picture frame, whose drift no fit removes; ERR against the scatter with
// it too.
TEST_F(ReduceSim, RatesErrorsAndNoiseFrom1To5000CountsPerSecond) {
    for (bool frame : {false, true}) {
        SCOPED_TRACE(frame ? "picture frame on" : "picture frame off");
        const sim::FrameModel m1 = frame ? everything(3) : withoutPictureFrame(3),
                              m2 = frame ? everything(4) : withoutPictureFrame(4);
        const Sim e1 = expose(m1, 20, kTallRows), e2 = expose(m2, 20, kTallRows);
        red::Result r1, r2, bent;
        std::string why;
        ASSERT_TRUE(red::reduceRamp(e1.ramp(), paramsOf(m1), &r1, &why)) << why;
        ASSERT_TRUE(red::reduceRamp(e2.ramp(), paramsOf(m2), &r2, &why)) << why;
        ASSERT_TRUE(red::reduceRamp(e1.ramp(), paramsOf(m1, false), &bent, &why)) << why;
        std::printf("%s: read noise measured %.3f %.3f counts\n", frame ? "picture frame on" : "picture frame off",
                    r1.readNoise[0], r1.readNoise[1]);
        checkBands(e1, e2, r1, r2, bent, m1, frame);
    }
}

// Cosmic rays: the same exposure with and without them (the same seed
// draws the same noise) shows each hit. At least 99% of the hits above 10
// sigma are flagged, and at most 0.1% of the pixels without a hit.
TEST_F(ReduceSim, JumpsAreTheCosmicRays) {
    sim::FrameModel m = everything(5);
    m.cosmicRate = 300.0;
    const Sim hit = expose(m, 20);
    m.cosmicRate = 0.0;
    const Sim clean = expose(m, 20);
    red::Result r;
    std::string why;
    ASSERT_TRUE(red::reduceRamp(hit.ramp(), paramsOf(m), &r, &why)) << why;
    const double sigma = r.readNoise[0];
    long hits = 0, big = 0, bigFlagged = 0, falseFlags = 0, others = 0;
    for (int a = 0; a < 2; ++a)
        for (long row = 0; row < kRows; ++row)
            for (long col = 0; col < kDataCols; ++col) {
                const std::size_t i = static_cast<std::size_t>(row * kWidth + col);
                // The largest step a hit adds between two reads, and that
                // step's noise.
                double step = 0, noise = 1;
                for (long k = 1; k < 20; ++k) {
                    const double d = (hit.data[static_cast<std::size_t>(a)][static_cast<std::size_t>(k * kWidth * kRows) + i] -
                                      clean.data[static_cast<std::size_t>(a)][static_cast<std::size_t>(k * kWidth * kRows) + i]) -
                                     (hit.data[static_cast<std::size_t>(a)][static_cast<std::size_t>((k - 1) * kWidth * kRows) + i] -
                                      clean.data[static_cast<std::size_t>(a)][static_cast<std::size_t>((k - 1) * kWidth * kRows) + i]);
                    const double dt = hit.times[static_cast<std::size_t>(k)] - hit.times[static_cast<std::size_t>(k - 1)];
                    const double n = std::sqrt(2 * sigma * sigma + hit.truth[static_cast<std::size_t>(a)][i] * dt / m.gain);
                    if (d / n > step / noise) {
                        step = d;
                        noise = n;
                    }
                }
                const bool flagged = (r.dq[static_cast<std::size_t>(a)][i] & red::kDqJump) != 0;
                const bool saturated = (r.dq[static_cast<std::size_t>(a)][i] & red::kDqSaturated) != 0;
                if (step > 0) {
                    ++hits;
                    // A hit after the pixel saturated is no jump of its ramp.
                    if (step > 10 * noise && !saturated) {
                        ++big;
                        bigFlagged += flagged;
                    }
                } else {
                    ++others;
                    falseFlags += flagged;
                }
            }
    std::printf("hits %ld (%ld above 10 sigma, %ld of them flagged); %ld of %ld pixels without a hit flagged\n", hits,
                big, bigFlagged, falseFlags, others);
    ASSERT_GT(big, 500);
    EXPECT_GE(static_cast<double>(bigFlagged), 0.99 * static_cast<double>(big));
    EXPECT_LE(static_cast<double>(falseFlags), 0.001 * static_cast<double>(others));
}

// Two co-adds of ten reads, each from its reset: fitted per co-add and
// combined; the rate as good as one exposure's, its error smaller by
// about the root of two than one co-add's.
TEST_F(ReduceSim, CoaddsWithAResetBetweenAreFittedEach) {
    sim::FrameModel m = withoutPictureFrame(6);
    m.coaddReads = 10;
    const Sim e = expose(m, 20);
    ASSERT_EQ(e.coadds.front(), 1);
    ASSERT_EQ(e.coadds.back(), 2);
    red::Result both, first;
    std::string why;
    ASSERT_TRUE(red::reduceRamp(e.ramp(), paramsOf(m), &both, &why)) << why;
    red::Ramp one = e.ramp();
    one.reads = 10;
    one.times.resize(10);
    one.coadds.resize(10);
    ASSERT_TRUE(red::reduceRamp(one, paramsOf(m), &first, &why)) << why;
    eachBand(e.rows, [&](int b, const std::vector<std::pair<int, std::size_t>> &px) {
        if (b == 4) return;  // saturates in each co-add alike
        SCOPED_TRACE(kBands[b]);
        std::vector<double> off, ratio;
        for (auto [a, i] : px) {
            off.push_back(both.sci[static_cast<std::size_t>(a)][i] - e.truth[static_cast<std::size_t>(a)][i]);
            ratio.push_back(first.err[static_cast<std::size_t>(a)][i] / both.err[static_cast<std::size_t>(a)][i]);
        }
        const double rate = kBands[b] + m.dark;
        EXPECT_LT(std::fabs(median(off)), 0.003 * rate + kShortFrameRate);
        EXPECT_NEAR(median(ratio), std::sqrt(2.0), 0.1);
    });
}

// Threads over rows give the same image as one thread.
TEST_F(ReduceSim, ThreadsChangeNothing) {
    const sim::FrameModel m = everything(7);
    const Sim e = expose(m, 6);
    red::Params p = paramsOf(m);
    red::Result one, four;
    std::string why;
    p.threads = 1;
    ASSERT_TRUE(red::reduceRamp(e.ramp(), p, &one, &why)) << why;
    p.threads = 4;
    long calls = 0;
    p.progress = [&](long done, long total) {
        EXPECT_LE(done, total);
        ++calls;
    };
    ASSERT_TRUE(red::reduceRamp(e.ramp(), p, &four, &why)) << why;
    EXPECT_GT(calls, 0);
    for (int a = 0; a < 2; ++a) {
        EXPECT_EQ(0, std::memcmp(one.sci[a].data(), four.sci[a].data(), one.sci[a].size() * sizeof(float)));
        EXPECT_EQ(one.dq[a], four.dq[a]);
    }
}

}  // namespace

namespace {

// The reference correction on full frames of the read-out's own noise
// (white read noise, the 1/f noise common to all outputs and each
// output's own, the alternating column noise, the outputs' offsets and the
// reference samples' own white noise): the share of the correlated noise
// of a pair of reads that it removes, net of the noise it adds, against a
// row-by-row mean of the reference samples (and each output's offset)
// subtracted from the whole row.
TEST(ReduceReference, RemovesMostOfTheCorrelatedNoise) {
    constexpr long kFull = 4224 * 2048;
    sim::ScopedHost host{{.buffers = 1, .bufferBytes = kFull * 2}};
    sim::FrameModel m;
    sim::setInfraredDefaults(m);
    m.shotNoise = false;
    m.resetNoise = 0;
    m.hotPixelFraction = 0;
    m.cosmicRate = 0;
    m.pictureFrame = 0;
    m.biasSpread = 0;
    m.darkSpread = 0;
    m.dark = 0;
    m.fullWell = 0;
    m.scene = [](long, long) { return 0.0; };
    m.seed = 21;
    sim::setFrameModel(m);
    sim::resetExposure();
    const sim::FrameGeom g = sim::frameGeom(kFull);
    const std::size_t plane = 2112 * 2048;
    std::vector<std::vector<uint16_t>> data(2, std::vector<uint16_t>(2 * plane));
    for (long k = 0; k < 2; ++k) {
        long st = 0, n = kFull;
        char resp[RESP_SIZE] = {};
        dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, 2, 0, 0);
        ASSERT_EQ(st, 0) << resp;
        const uint16_t *v = reinterpret_cast<const uint16_t *>(memBuffers[0]);
        for (long q = 0; q < kFull; ++q) {
            const long p = sim::pixelAt(g, q);
            data[static_cast<std::size_t>(p / static_cast<long>(plane))][static_cast<std::size_t>(k) * plane +
                                                                        static_cast<std::size_t>(p) % plane] = v[q];
        }
    }
    red::Ramp r;
    r.arrays = 2;
    r.width = 2112;
    r.rows = 2048;
    r.dataCols = 2048;
    r.reads = 2;
    r.data = {data[0].data(), data[1].data()};
    r.times = {0.0, 1.0};
    r.coadds = {1, 1};
    // The variance of the pairs' differences over the image pixels.
    auto pairVariance = [&](bool ref, long commonRows, long outputRows, bool interpolate = true) {
        red::Params p;
        p.gain = m.gain;
        p.readNoise = m.readNoise;
        p.threshold = 0;
        p.reference = ref;
        p.commonRows = commonRows;
        p.outputRows = outputRows;
        p.interpolate = interpolate;
        p.threads = 2;
        red::Result out;
        std::string why;
        EXPECT_TRUE(red::reduceRamp(r, p, &out, &why)) << why;
        double s = 0, s2 = 0, n = 0;
        for (int a = 0; a < 2; ++a)
            for (std::size_t i = 0; i < plane; ++i)
                if (static_cast<long>(i % 2112) < 2048) {
                    const double d = out.sci[static_cast<std::size_t>(a)][i];
                    s += d;
                    s2 += d * d;
                    n += 1;
                }
        return s2 / n - (s / n) * (s / n);
    };
    const double white = 2 * m.readNoise * m.readNoise;
    const double none = pairVariance(false, 1, 1) - white;
    const double rowMean = pairVariance(true, 1, 4095, false) - white;
    const red::Params defaults;
    const double ours = pairVariance(true, defaults.commonRows, defaults.outputRows) - white;
    std::printf("correlated noise of a pair: %.3f counts^2; removed by a row-by-row reference mean %.0f%%, "
                "by the time-interpolated per-output correction %.0f%%\n",
                none, 100 * (1 - rowMean / none), 100 * (1 - ours / none));
    EXPECT_GT(1 - ours / none, 0.45);
    EXPECT_GT(1 - ours / none, 1 - rowMean / none + 0.15);
}

}  // namespace
