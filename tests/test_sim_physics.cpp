// SPDX-License-Identifier: BSD-3-Clause
// The simulated controller's physics, measured on its frames as an
// instrument scientist would: the photon transfer curve, CDS and Fowler
// sampling against reset and read noise, co-adds, the full well, reference
// columns against correlated noise, cosmic rays and the read-out's own time.
// The read-out's own noise is measured per output in time order: 1/f
// spectra, correlation between outputs, the alternating column noise's
// peak, the outputs' offsets and the reference samples' noise.
// Fixed seeds: every figure repeats exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "frameStats.h"
#include "simController.h"
#include "simHost.h"

namespace {

constexpr long kReadoutRows = 32;            // 64 rows of each half in pixel order
constexpr long kPixels = 4224 * kReadoutRows;
using framestats::Frame;
using framestats::isImage;
using framestats::kCols;
using framestats::kImageCols;
using framestats::minus;
using framestats::Stats;
using framestats::stats;

// A quiet array: no fixed pattern, no noise, one count per electron.
sim::FrameModel quietArray(long readTimeMs, uint64_t seed) {
    sim::FrameModel m;
    m.biasSpread = 0;
    m.dark = 0;
    m.darkSpread = 0;
    m.readNoise = 0;
    m.readTimeMs = readTimeMs;
    m.seed = seed;
    m.scene = [](long, long) { return 0.0; };
    return m;
}

class Physics : public ::testing::Test {
protected:
    sim::ScopedHost host{{.buffers = 1, .bufferBytes = kPixels * 4}};

    static sim::FrameModel quiet() { return quietArray(100, 11); }
    static std::function<double(long, long)> flat(double rate) {
        return [rate](long, long) { return rate; };
    }

    // One exposure: a read after each delay (ms; the first one's is the
    // reset sweeps' time), frames in pixel order.
    std::vector<Frame> expose(const std::vector<long> &delays, long pxlSize = 4) {
        sim::resetExposure();
        const sim::FrameGeom g = sim::frameGeom(kPixels);
        std::vector<Frame> out;
        for (long d : delays) {
            long st = 0, n = kPixels;
            char resp[RESP_SIZE] = {};
            dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, pxlSize, out.empty() ? -d : d, 0);
            EXPECT_EQ(st, 0) << resp;
            Frame f(static_cast<std::size_t>(kPixels));
            for (long q = 0; q < kPixels; ++q) {
                double v = pxlSize == 4 ? static_cast<int32_t>(reinterpret_cast<uint32_t *>(memBuffers[0])[q])
                                        : reinterpret_cast<uint16_t *>(memBuffers[0])[q];
                f[static_cast<std::size_t>(sim::pixelAt(g, q))] = v;
            }
            out.push_back(std::move(f));
        }
        return out;
    }
};

// Variance against mean of pair differences at several levels: the slope
// is 1 / gain.
TEST_F(Physics, PhotonTransferCurveGivesTheGain) {
    sim::FrameModel m = quiet();
    m.gain = 2.5;
    m.shotNoise = true;
    m.readNoise = 5.0;
    m.resetNoise = 25.0;
    m.biasSpread = 300;   // fixed pattern, removed by the pair differences
    m.darkSpread = 0.5;
    m.dark = 1.0;
    m.scene = [](long row, long col) { return 900.0 + 200.0 * ((row + col) % 2); };
    sim::setFrameModel(m);
    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
    for (long ms : {500L, 2000L, 5000L, 10000L}) {
        SCOPED_TRACE(ms);
        std::vector<Frame> a = expose({0, ms}), b = expose({0, ms});
        Frame cdsA = minus(a[1], a[0]), cdsB = minus(b[1], b[0]);
        double mean = (stats(cdsA).mean + stats(cdsB).mean) / 2;
        double var = std::pow(stats(minus(cdsA, cdsB)).sd, 2) / 2;
        sx += mean;
        sy += var;
        sxx += mean * mean;
        sxy += mean * var;
        n += 1;
    }
    double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    EXPECT_NEAR(1.0 / slope, m.gain, 0.03 * m.gain);
}

// Reset noise stays from the reset to the next: a single read shows it, the
// differences of CDS and Fowler sampling cancel it and leave the read noise,
// sigma * sqrt(2 / N) for N samples (with the rounding's 1/12 per read).
TEST_F(Physics, CdsAndFowlerCancelResetNoiseAndFollowTheFowlerLaw) {
    sim::FrameModel m = quiet();
    m.readNoise = 4.0;
    m.resetNoise = 30.0;
    sim::setFrameModel(m);
    for (long n : {1L, 2L, 4L, 8L}) {
        SCOPED_TRACE(::testing::Message() << n << " Fowler samples");
        std::vector<long> delays(static_cast<std::size_t>(2 * n), 0);
        delays[static_cast<std::size_t>(n)] = 1000;
        std::vector<Frame> f = expose(delays);
        Frame fowler(f[0].size(), 0.0);
        for (long k = 0; k < n; ++k)
            for (std::size_t i = 0; i < fowler.size(); ++i)
                fowler[i] += (f[static_cast<std::size_t>(n + k)][i] - f[static_cast<std::size_t>(k)][i]) / n;
        const double perRead = std::sqrt(m.readNoise * m.readNoise + 1.0 / 12);
        EXPECT_NEAR(stats(fowler).sd, perRead * std::sqrt(2.0 / n), 0.01 * perRead * std::sqrt(2.0 / n));
        EXPECT_NEAR(stats(f[0]).sd, std::hypot(m.resetNoise, perRead), 0.02 * m.resetNoise);
    }
}

// Each co-add starts from a reset: its pedestal is back at the reset level
// and the co-adds' sum is their number times one co-add's signal. The
// cycle is the host's fSamples x frmsPerRdOut.
TEST_F(Physics, CoaddsStartFromAResetAndScaleTheSignal) {
    sim::AttrDef a;
    a.name = "fSamples";
    a.value = 1;
    sim::defineAttr(a);
    a.name = "frmsPerRdOut";
    a.value = 2;
    sim::defineAttr(a);
    sim::FrameModel m = quiet();
    m.readNoise = 3.0;
    m.resetNoise = 10.0;
    m.shotNoise = true;
    m.gain = 2.0;
    m.scene = flat(1000.0);
    sim::setFrameModel(m);
    std::vector<Frame> f = expose({0, 2000, 0, 2000, 0, 2000});
    const double one = stats(minus(f[1], f[0])).mean;
    // The delay, one read time and the controller's own part.
    EXPECT_NEAR(one, 1000.0 * (2.1 + sim::hardwareIntegrationMs() / 1000.0), 1.0);
    Frame sum(f[0].size(), 0.0);
    for (std::size_t k = 0; k < 6; k += 2) {
        SCOPED_TRACE(k / 2);
        Frame cds = minus(f[k + 1], f[k]);
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += cds[i];
        // A pedestal holds the reset level and the read-out's own time only.
        EXPECT_NEAR(stats(f[k]).mean, stats(f[0]).mean, 0.5);
    }
    EXPECT_NEAR(stats(sum).mean, 3 * one, 0.002 * 3 * one);
}

// The response bends by the nonlinearity and stops at the full well, below
// the 16-bit clip; without a full well the 16-bit frame clips at 65535.
TEST_F(Physics, FullWellBendsAndSaturates) {
    struct Case {
        const char *name;
        double fullWell, nonlinearity, electrons;
        long pxlSize;
        double counts;  // above the bias
    };
    const double fw = 80000, nl = 0.1, gain = 2.0;
    const Case cases[] = {
        {"linear without a full well", 0, 0, 40000, 4, 20000},
        {"half full: 5% lower", fw, nl, 40000, 4, 40000 * (1 - nl * 0.5) / gain},
        {"full", fw, nl, 80000, 4, fw * (1 - nl) / gain},
        {"twice full: stays at the full well", fw, nl, 160000, 4, fw * (1 - nl) / gain},
        {"twice full in 16 bits: the full well, not the clip", fw, nl, 160000, 2, fw * (1 - nl) / gain},
        {"no full well in 16 bits: the clip", 0, 0, 160000, 2, 65535 - 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::FrameModel m = quiet();
        m.gain = gain;
        m.fullWell = c.fullWell;
        m.nonlinearity = c.nonlinearity;
        m.readTimeMs = 1;
        // 1000 s of integration (with the read-out's millisecond and the
        // controller's own part) give c.electrons.
        m.scene = flat(c.electrons / gain / (1000.001 + sim::hardwareIntegrationMs() / 1000.0));
        sim::setFrameModel(m);
        std::vector<Frame> f = expose({0, 1000000}, c.pxlSize);
        EXPECT_NEAR(stats(f[1]).mean - m.bias, c.counts, 1.0);
        EXPECT_LT(stats(f[1]).sd, 1.0);
    }
}

// Correlated noise is common to a read-out row, reference pixels included:
// subtracting each row's reference mean removes it.
TEST_F(Physics, ReferenceSubtractionRemovesCorrelatedNoise) {
    sim::FrameModel m = quiet();
    m.readNoise = 2.0;
    m.correlatedNoise = 12.0;
    sim::setFrameModel(m);
    std::vector<Frame> f = expose({0, 1000});
    Frame cds = minus(f[1], f[0]), corrected = cds;
    for (long row = 0; row < 2 * kReadoutRows; ++row) {
        double ref = 0;
        for (long col = kImageCols; col < kCols; ++col) ref += cds[static_cast<std::size_t>(row * kCols + col)];
        ref /= static_cast<double>(kCols - kImageCols);
        for (long col = 0; col < kCols; ++col) corrected[static_cast<std::size_t>(row * kCols + col)] -= ref;
    }
    const double read = std::sqrt(2 * (m.readNoise * m.readNoise + 1.0 / 12));
    EXPECT_GT(stats(cds).sd, 3 * read);
    EXPECT_NEAR(stats(corrected).sd, read * std::sqrt(1 + 1.0 / 64), 0.05 * read);
}

// Cosmic rays land between reads and stay until the next reset; hot pixels
// are the configured fraction.
TEST_F(Physics, CosmicRaysStayUntilTheResetAndHotPixelsAreTheFraction) {
    sim::FrameModel m = quiet();
    m.cosmicRate = 50.0;
    m.coaddReads = 3;
    sim::setFrameModel(m);
    // Reads 0-2 are one integration, read 3 starts the next.
    std::vector<Frame> f = expose({0, 10000, 0, 0});
    const double pixels = 2.0 * kReadoutRows * kImageCols;
    const double seconds = 10.1 + sim::hardwareIntegrationMs() / 1000.0;
    const double events = m.cosmicRate * pixels * 18e-4 * 18e-4 * seconds;  // area in cm2
    long hits = 0, other = 0, kept = 0, afterReset = 0;
    for (std::size_t i = 0; i < f[0].size(); ++i) {
        if (!isImage(i)) continue;
        double jump = f[1][i] - f[0][i];
        if (jump >= 500) ++hits;  // a deposit is 500 electrons and more
        if (jump != 0 && jump < 500) ++other;
        if (jump >= 500 && f[2][i] - f[0][i] >= jump) ++kept;
        if (f[3][i] != m.bias) ++afterReset;
    }
    EXPECT_NEAR(static_cast<double>(hits), events, 4 * std::sqrt(events));
    EXPECT_EQ(other, 0);
    EXPECT_EQ(kept, hits);
    EXPECT_EQ(afterReset, 0);

    // Hot pixels: 50 counts per second and more, against none elsewhere.
    m.cosmicRate = 0;
    m.hotPixelFraction = 0.01;
    sim::setFrameModel(m);
    f = expose({0, 10000});
    long hot = 0, cold = 0;
    for (std::size_t i = 0; i < f[0].size(); ++i) {
        if (!isImage(i)) continue;
        double jump = f[1][i] - f[0][i];
        if (jump >= 50 * seconds - 1) ++hot;
        else if (jump != 0) ++cold;
    }
    const double want = m.hotPixelFraction * pixels;
    EXPECT_NEAR(static_cast<double>(hot), want, 4 * std::sqrt(want));
    EXPECT_EQ(cold, 0);
}

// The first read after the reset takes time across the frame: each pixel
// integrated up to the moment the read-out reached it.
TEST_F(Physics, EachPixelIntegratesUntilTheReadOutReachesIt) {
    sim::FrameModel m = quiet();
    m.readTimeMs = 1000;
    m.scene = flat(1000.0);
    sim::setFrameModel(m);
    std::vector<Frame> f = expose({0, 500});
    const sim::FrameGeom g = sim::frameGeom(kPixels);
    for (long q : {0L, 128L, kPixels / 2, kPixels - 1}) {
        SCOPED_TRACE(q);
        std::size_t p = static_cast<std::size_t>(sim::pixelAt(g, q));
        if (!isImage(p)) continue;
        // The 128 outputs sample together: value q is read at step q / 128.
        double ms = 1000.0 * static_cast<double>(q / 128) / (kPixels / 128);
        EXPECT_NEAR(f[0][p] - m.bias, ms, 1.0);
        // The next read adds the same time to every pixel.
        EXPECT_NEAR(f[1][p] - f[0][p], 1500.0 + sim::hardwareIntegrationMs(), 1.0);
    }
}

// The same seed gives the same frames; another seed others.
TEST_F(Physics, TheSeedRepeatsTheFrames) {
    sim::FrameModel m = quiet();
    m.readNoise = 4;
    m.resetNoise = 20;
    m.shotNoise = true;
    m.cosmicRate = 10;
    m.correlatedNoise = 3;
    m.scene = flat(50.0);
    std::vector<Frame> runs[3];
    for (int k = 0; k < 3; ++k) {
        m.seed = k < 2 ? 5 : 6;
        sim::setFrameModel(m);
        runs[k] = expose({0, 3000});
    }
    EXPECT_TRUE(runs[0] == runs[1]);
    EXPECT_TRUE(runs[0][1] != runs[2][1]);
    // A second exposure of the same run draws new noise.
    EXPECT_TRUE(expose({0, 3000})[1] != runs[2][1]);
}

// At about 2 electrons a read interval the shot noise is exact Poisson:
// whole electrons (with 2 counts an electron, even counts only), the
// distribution's own probabilities, the variance equal to the mean.
TEST_F(Physics, FewElectronsAreWholeAndPoisson) {
    sim::FrameModel m = quiet();
    m.gain = 0.5;
    m.shotNoise = true;
    m.scene = flat(4.0);  // 0.002 electrons per ms
    sim::setFrameModel(m);
    // 1000 ms between the reads: the delay and the controller's own part.
    std::vector<Frame> f = expose({0, static_cast<long>(900 - sim::hardwareIntegrationMs())});
    Frame cds = minus(f[1], f[0]);
    std::vector<double> seen(8, 0.0);
    double n = 0, odd = 0, s = 0, s2 = 0;
    for (std::size_t i = 0; i < cds.size(); ++i) {
        if (!isImage(i)) continue;
        const double e = cds[i] / 2;  // electrons
        if (std::fmod(cds[i], 2.0) != 0) ++odd;
        if (e >= 0 && e < 8) seen[static_cast<std::size_t>(e)] += 1;
        s += e;
        s2 += e * e;
        n += 1;
    }
    EXPECT_EQ(odd, 0);
    const double mean = s / n, var = s2 / n - mean * mean;
    EXPECT_NEAR(mean, 2.0, 0.02);
    EXPECT_NEAR(var, mean, 0.03 * mean);
    double pk = std::exp(-2.0);
    for (std::size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(seen[k] / n, pk, 4 * std::sqrt(pk * (1 - pk) / n));
        pk *= 2.0 / static_cast<double>(k + 1);
    }
}

// At a small mean the number of cosmic-ray hits per read follows the
// Poisson law: counted over many read intervals of one integration.
TEST_F(Physics, CosmicHitsPerReadArePoisson) {
    sim::FrameModel m = quiet();
    m.readTimeMs = 100;
    constexpr long kSmall = 4096;  // one row of image pixels
    m.cosmicRate = 0.6 / (kSmall * 18e-4 * 18e-4);  // 0.6 hits a second on the frame
    sim::setFrameModel(m);
    sim::resetExposure();
    constexpr int kReads = 600;
    // A second between reads: the read, the delay and the controller's own part.
    const long delay = static_cast<long>(900 - sim::hardwareIntegrationMs());
    std::vector<int32_t> last(kSmall, 0);
    std::vector<double> seen(4, 0.0);
    for (int k = 0; k <= kReads; ++k) {
        long st = 0, n = kSmall;
        char resp[RESP_SIZE] = {};
        dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, 4, k == 0 ? 0 : delay, 0);
        ASSERT_EQ(st, 0) << resp;
        const auto *v = reinterpret_cast<const int32_t *>(memBuffers[0]);
        long hits = 0;
        for (long i = 0; i < kSmall; ++i) {
            if (v[i] - last[static_cast<std::size_t>(i)] >= 500) ++hits;
            last[static_cast<std::size_t>(i)] = v[i];
        }
        if (k > 0) seen[static_cast<std::size_t>(std::min(hits, 3L))] += 1;
    }
    const double mean = 0.6;
    const double p[4] = {std::exp(-mean), mean * std::exp(-mean), mean * mean / 2 * std::exp(-mean),
                         1 - (1 + mean + mean * mean / 2) * std::exp(-mean)};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(seen[static_cast<std::size_t>(k)] / kReads, p[k], 4 * std::sqrt(p[k] * (1 - p[k]) / kReads));
    }
}

// Cosmic rays land on image pixels only: no reference column, not even
// the first (2048), changes under ten thousand hits.
TEST_F(Physics, NoCosmicRayOnAReferenceColumn) {
    sim::FrameModel m = quiet();
    m.cosmicRate = 24000.0;  // about 10000 hits in the read interval
    sim::setFrameModel(m);
    std::vector<Frame> f = expose({0, 900});
    long hits = 0, reference = 0, first = 0;
    for (std::size_t i = 0; i < f[0].size(); ++i) {
        const double jump = f[1][i] - f[0][i];
        if (jump == 0) continue;
        if (isImage(i)) ++hits;
        else ++reference;
        if (static_cast<long>(i) % kCols == kImageCols) ++first;
    }
    EXPECT_GT(hits, 8000);
    EXPECT_EQ(reference, 0);
    EXPECT_EQ(first, 0);
}

// A frame of no pixels reads as nothing: no write, no fault.
TEST_F(Physics, AFrameOfNoPixelsReadsAsNothing) {
    sim::FrameModel m = quiet();
    m.resetNoise = 5;
    m.cosmicRate = 100;
    sim::setFrameModel(m);
    sim::resetExposure();
    std::memset(memBuffers[0], 0x5a, 64);
    for (long delay : {0L, 100L}) {
        long st = 7, n = 0;
        char resp[RESP_SIZE] = {};
        dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, 4, delay, 0);
        EXPECT_EQ(st, 7) << resp;  // untouched: the read succeeded
    }
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(memBuffers[0])[0], 0x5a);
    ASSERT_EQ(sim::frameReads().size(), 2u);
    EXPECT_TRUE(sim::frameReads()[1].filled);
}

// ---- The read-out's own noise, per output in time order -------------------

constexpr long kNoiseRows = 512;  // read-out rows: 16896 samples of each output
constexpr long kNoisePixels = 4224 * kNoiseRows;
constexpr long kSeries = 16384;   // samples of each output's spectrum
constexpr double kRate = 65536.0; // samples per second and output

// One raw read with only the asked components on, each output's samples in
// time order (33 a row: its reference column, then its 32 columns).
class ReadoutNoise : public ::testing::Test {
protected:
    sim::ScopedHost host{{.buffers = 1, .bufferBytes = kNoisePixels * 4}};

    static sim::FrameModel quiet() { return quietArray(std::lround(kNoiseRows * 33 * 1000.0 / kRate), 21); }
    // series[output][step]
    std::vector<std::vector<double>> readSeries(const sim::FrameModel &m) {
        sim::setFrameModel(m);
        sim::resetExposure();
        long st = 0, n = kNoisePixels;
        char resp[RESP_SIZE] = {};
        dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, 4, 0, 0);
        EXPECT_EQ(st, 0) << resp;
        const auto *v = reinterpret_cast<const int32_t *>(memBuffers[0]);
        std::vector<std::vector<double>> out(128, std::vector<double>(kNoiseRows * 33));
        for (long q = 0; q < kNoisePixels; ++q) {
            const long y = q / 4224, b = q % 4224 / 128, o = q % 128;
            out[static_cast<std::size_t>(o)][static_cast<std::size_t>(y * 33 + b)] = v[q] - m.bias;
        }
        return out;
    }
};

void fft(std::vector<std::complex<double>> &a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (std::size_t k = 0; k < len / 2; ++k, wk *= w) {
                std::complex<double> x = a[i + k], y = a[i + k + len / 2] * wk;
                a[i + k] = x + y;
                a[i + k + len / 2] = x - y;
            }
        }
    }
}

// Power per frequency bin (Hann window), averaged over the outputs.
std::vector<double> spectrum(const std::vector<std::vector<double>> &series) {
    std::vector<double> p(kSeries / 2 + 1, 0.0);
    for (const std::vector<double> &x : series) {
        double mean = 0;
        for (long t = 0; t < kSeries; ++t) mean += x[static_cast<std::size_t>(t)] / kSeries;
        std::vector<std::complex<double>> a(kSeries);
        for (long t = 0; t < kSeries; ++t)
            a[static_cast<std::size_t>(t)] = (x[static_cast<std::size_t>(t)] - mean) *
                                              (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(t) / kSeries));
        fft(a);
        for (std::size_t k = 0; k < p.size(); ++k) p[k] += std::norm(a[k]) / static_cast<double>(series.size());
    }
    return p;
}

// Slope of log power against log frequency from lo to hi Hz, over bands a
// tenth of a decade wide (each band's mean power).
double slope(const std::vector<double> &p, double lo, double hi) {
    const double binHz = kRate / kSeries;
    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
    for (double f = lo; f < hi * 0.999; f *= std::pow(10.0, 0.1)) {
        const long k0 = std::lround(f / binHz), k1 = std::lround(f * std::pow(10.0, 0.1) / binHz);
        double sum = 0, fm = 0;
        for (long k = k0; k < std::max(k1, k0 + 1); ++k) {
            sum += p[static_cast<std::size_t>(k)];
            fm += std::log10(static_cast<double>(k) * binHz);
        }
        const long cnt = std::max(k1, k0 + 1) - k0;
        const double x = fm / cnt, y = std::log10(sum / cnt);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        n += 1;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// rms over the outputs of each output's standard deviation over the frame.
double rmsOf(const std::vector<std::vector<double>> &series) {
    double sum = 0;
    for (const std::vector<double> &x : series) {
        double s = 0, s2 = 0;
        for (double v : x) {
            s += v;
            s2 += v * v;
        }
        const double n = static_cast<double>(x.size());
        sum += s2 / n - (s / n) * (s / n);
    }
    return std::sqrt(sum / static_cast<double>(series.size()));
}

// Mean correlation of neighbouring outputs of one array (0 with 1, 1 with
// 2, ..., 62 with 63, 64 with 65, ...).
double neighbourCorrelation(const std::vector<std::vector<double>> &series) {
    double sum = 0, pairs = 0;
    for (std::size_t o = 0; o + 1 < series.size(); ++o) {
        if (series.size() == 128 && o == 63) continue;
        pairs += 1;
        const std::vector<double> &a = series[o], &b = series[o + 1];
        double ma = 0, mb = 0, n = static_cast<double>(a.size());
        for (std::size_t t = 0; t < a.size(); ++t) {
            ma += a[t] / n;
            mb += b[t] / n;
        }
        double sab = 0, saa = 0, sbb = 0;
        for (std::size_t t = 0; t < a.size(); ++t) {
            sab += (a[t] - ma) * (b[t] - mb);
            saa += (a[t] - ma) * (a[t] - ma);
            sbb += (b[t] - mb) * (b[t] - mb);
        }
        sum += sab / std::sqrt(saa * sbb);
    }
    return sum / pairs;
}

// Each 1/f component alone: its spectrum falls as 1/f between 20 Hz and
// 2 kHz, its rms is the key's, and the outputs share it or not.
TEST_F(ReadoutNoise, PinkComponentsAreOneOverFAndCorrelatedAsConfigured) {
    struct Case {
        const char *name;
        double sim::FrameModel::*key;
        double correlationLo, correlationHi;  // of neighbouring outputs
        int exposures;  // whose output 0 makes the spectrum (0: one read's outputs)
    };
    const Case cases[] = {
        {"pink_uncorrelated", &sim::FrameModel::pinkUncorrelated, -0.1, 0.1, 0},
        // One series for all outputs of an array: the spectrum averages exposures.
        {"pink_correlated", &sim::FrameModel::pinkCorrelated, 0.999, 1.0, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::FrameModel m = quiet();
        m.*c.key = 20.0;
        auto series = readSeries(m);
        EXPECT_NEAR(rmsOf(series), 20.0, 0.2 * 20.0);
        const double r = neighbourCorrelation(series);
        EXPECT_GE(r, c.correlationLo);
        EXPECT_LE(r, c.correlationHi);
        for (int k = 1; k < c.exposures; ++k) {
            m.seed += 1;
            series[static_cast<std::size_t>(k)] = readSeries(m)[0];
        }
        if (c.exposures > 0) series.resize(static_cast<std::size_t>(c.exposures));
        EXPECT_NEAR(slope(spectrum(series), 20, 2000), -1.0, 0.3);
    }
}

// The even and odd columns of an output carry independent 1/f offsets of
// opposite sign: a peak at the output's Nyquist frequency that 1/f noise
// alone does not have (the reference sample of each row breaks the
// alternation once a row), the rms the key's, no correlation between outputs.
TEST_F(ReadoutNoise, AlternatingColumnNoisePeaksAtNyquist) {
    // Mean power in the top 1% of the band over that from 1/8 to 1/4 of
    // the sampling rate.
    auto peak = [](const std::vector<double> &p) {
        const std::size_t n = p.size() - 1;
        double top = 0, mid = 0;
        for (std::size_t k = n - n / 100; k < n; ++k) top += p[k] / static_cast<double>(n / 100);
        for (std::size_t k = n / 4; k < n / 2; ++k) mid += p[k] / static_cast<double>(n / 4);
        return top / mid;
    };
    sim::FrameModel m = quiet();
    m.alternatingColumn = 10.0;
    auto series = readSeries(m);
    EXPECT_GT(peak(spectrum(series)), 10.0);
    EXPECT_NEAR(rmsOf(series), 10.0, 0.2 * 10.0);
    EXPECT_NEAR(neighbourCorrelation(series), 0.0, 0.1);
    // 1/f noise alone has no such peak.
    m.alternatingColumn = 0;
    m.pinkUncorrelated = 10.0;
    EXPECT_LT(peak(spectrum(readSeries(m))), 1.0);
}

// The outputs' offsets are fixed by the seed and spread by the key; the
// reference samples' white noise is the ratio of the image pixels'.
TEST_F(ReadoutNoise, OutputOffsetsAndReferenceNoise) {
    auto offsets = [&](uint64_t seed) {
        sim::FrameModel m = quiet();
        m.outputOffset = 30.0;
        m.seed = seed;
        std::vector<double> out;
        for (const auto &x : readSeries(m)) out.push_back(x[0]);
        for (const auto &x : readSeries(m)) EXPECT_EQ(x[0], x[x.size() - 1]);  // constant in time
        return out;
    };
    const std::vector<double> a = offsets(3), b = offsets(3), c = offsets(4);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    for (const std::vector<double> *o : {&a, &c}) {
        double s = 0, s2 = 0;
        for (double v : *o) {
            s += v;
            s2 += v * v;
        }
        EXPECT_NEAR(std::sqrt(s2 / 128 - (s / 128) * (s / 128)), 30.0, 0.2 * 30.0);
    }

    sim::FrameModel m = quiet();
    m.readNoise = 10.0;
    m.referenceNoiseRatio = 0.8;
    auto series = readSeries(m);
    double ref = 0, image = 0, nRef = 0, nImage = 0;
    for (const auto &x : series)
        for (std::size_t t = 0; t < x.size(); ++t) {
            if (t % 33 == 0) {
                ref += x[t] * x[t];
                nRef += 1;
            } else {
                image += x[t] * x[t];
                nImage += 1;
            }
        }
    const double want = std::sqrt((64 + 1.0 / 12) / (100 + 1.0 / 12));
    EXPECT_NEAR(std::sqrt(ref / nRef) / std::sqrt(image / nImage), want, 0.02);
}

// The picture frame: a pattern that rises towards the array's edges, its
// amplitude changing from read to read, on the reference pixels as on the
// image's last column beside them.
TEST_F(ReadoutNoise, PictureFrameRisesTowardsTheEdges) {
    sim::FrameModel m = quiet();
    m.pictureFrame = 20.0;
    std::vector<double> amplitude;
    sim::setFrameModel(m);
    sim::resetExposure();
    for (int k = 0; k < 3; ++k) {
        long st = 0, n = kNoisePixels;
        char resp[RESP_SIZE] = {};
        dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, 4, k == 0 ? 0 : 1000, 0);
        ASSERT_EQ(st, 0) << resp;
        const auto *v = reinterpret_cast<const int32_t *>(memBuffers[0]);
        const sim::FrameGeom g = sim::frameGeom(kNoisePixels);
        double edge = 0, centre = 0, ref = 0, last = 0;
        for (long q = 0; q < kNoisePixels; ++q) {
            const long p = sim::pixelAt(g, q), row = p / kCols, col = p % kCols;
            const double d = v[q] - m.bias;
            if (row == 1 && col == kImageCols) ref = d;
            else if (row == 1 && col == kImageCols - 1) last = d;
            else if (row == 0 && col == 0) edge = d;
            else if (row == kNoiseRows / 2 && col == kImageCols / 2) centre = d;
        }
        EXPECT_NEAR(ref, last, 1.0);
        EXPECT_GT(std::abs(ref), 1.0);
        EXPECT_GT(std::abs(edge), 5 * std::abs(centre) + 1);
        amplitude.push_back(edge);
    }
    EXPECT_NE(amplitude[0], amplitude[1]);
    EXPECT_NE(amplitude[1], amplitude[2]);
}

}  // namespace
