// The simulated controller's physics, measured on its frames as an
// instrument scientist would: the photon transfer curve, CDS and Fowler
// sampling against reset and read noise, co-adds, the full well, reference
// columns against correlated noise, cosmic rays and the read-out's own time.
// Fixed seeds: every figure repeats exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "simFrames.h"
#include "simHost.h"
#include "simIntegration.h"

namespace {

constexpr long kReadoutRows = 32;            // 64 rows of each half in pixel order
constexpr long kPixels = 4224 * kReadoutRows;
constexpr long kCols = 2112, kImageCols = 2048;

using Frame = std::vector<double>;  // pixel order

class Physics : public ::testing::Test {
protected:
    sim::ScopedHost host{{.buffers = 1, .bufferBytes = kPixels * 4}};

    // A quiet array: no fixed pattern, no noise, one count per electron.
    static sim::FrameModel quiet() {
        sim::FrameModel m;
        m.biasSpread = 0;
        m.dark = 0;
        m.darkSpread = 0;
        m.readNoise = 0;
        m.readTimeMs = 100;
        m.seed = 11;
        m.scene = [](long, long) { return 0.0; };
        return m;
    }
    static std::function<double(long, long)> flat(double rate) {
        return [rate](long, long) { return rate; };
    }

    // One exposure: a read after each delay (ms; the first one's is the
    // reset sweeps' time), frames in pixel order.
    std::vector<Frame> expose(const std::vector<long> &delays, long pxlSize = 4) {
        sim::resetExposure();
        std::shared_ptr<const sim::FrameTables> t = sim::frameTables(kPixels);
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
                f[t->pixelAt[static_cast<std::size_t>(q)]] = v;
            }
            out.push_back(std::move(f));
        }
        return out;
    }
};

bool isImage(std::size_t p) { return static_cast<long>(p) % kCols < kImageCols; }

Frame minus(const Frame &a, const Frame &b) {
    Frame d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

struct Stats {
    double mean = 0, sd = 0;
};
// Over the image pixels, or the reference pixels.
Stats stats(const Frame &f, bool image = true) {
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
    std::shared_ptr<const sim::FrameTables> t = sim::frameTables(kPixels);
    for (long q : {0L, 128L, kPixels / 2, kPixels - 1}) {
        SCOPED_TRACE(q);
        std::size_t p = t->pixelAt[static_cast<std::size_t>(q)];
        if (!isImage(p)) continue;
        double ms = 1000.0 * static_cast<double>(q) / kPixels;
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

}  // namespace
