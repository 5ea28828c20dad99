// SPDX-License-Identifier: BSD-3-Clause
// The simulated detector as one device over a night: the device seed fixes
// the detector and the noise seed its noise; the 1/f noise runs on over
// reads and exposures; alternating columns by column; the correlated 1/f
// of each array; persistence, inter-pixel capacitance, pixel response and
// telegraph pixels, each measured back as a pipeline would; the read-out's
// public clock and co-adds of one read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "frameStats.h"
#include "simController.h"
#include "simHost.h"

namespace {

constexpr long kRows = 32;  // read-out rows: 64 rows of pixels
constexpr long kPixels = 4224 * kRows;
using framestats::Frame;
using framestats::isImage;
using framestats::kCols;
using framestats::kImageCols;
using framestats::minus;

sim::FrameModel quietArray() {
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

double correlation(const std::vector<double> &a, const std::vector<double> &b) {
    const double n = static_cast<double>(a.size());
    const double ma = std::accumulate(a.begin(), a.end(), 0.0) / n, mb = std::accumulate(b.begin(), b.end(), 0.0) / n;
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

class Device : public ::testing::Test {
protected:
    sim::ScopedHost host{{.buffers = 1, .bufferBytes = kPixels * 4}};

    // A read after `delay` (ms; negative: the reset sweeps' time), in
    // read-out order.
    std::vector<int32_t> readRaw(long delay) {
        long st = 0, n = kPixels;
        char resp[RESP_SIZE] = {};
        dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, 4, delay, 0);
        EXPECT_EQ(st, 0) << resp;
        const auto *v = reinterpret_cast<const int32_t *>(memBuffers[0]);
        return std::vector<int32_t>(v, v + kPixels);
    }
    static Frame pixelOrder(const std::vector<int32_t> &raw) {
        const sim::FrameGeom g = sim::frameGeom(kPixels);
        Frame f(static_cast<std::size_t>(kPixels));
        for (long q = 0; q < kPixels; ++q) f[static_cast<std::size_t>(sim::pixelAt(g, q))] = raw[static_cast<std::size_t>(q)];
        return f;
    }
    // One exposure: a read after each delay (the first: the reset sweeps').
    std::vector<Frame> expose(const std::vector<long> &delays) {
        sim::resetExposure();
        std::vector<Frame> out;
        for (long d : delays) out.push_back(pixelOrder(readRaw(out.empty() ? -d : d)));
        return out;
    }
};

// Two runs of one device seed share every fixed-pattern pixel bit for bit
// (bias, offsets, dark and hot pixels, response); their noise seeds differ
// and so does their noise, independently. The old seed alone is both seeds.
TEST_F(Device, TheDeviceSeedFixesThePatternTheNoiseSeedTheNoise) {
    sim::FrameModel m = quietArray();
    sim::setInfraredDefaults(m);
    m.biasSpread = 200;
    m.darkSpread = 1;
    m.dark = 2;
    m.hotPixelFraction = 0.01;
    m.flatSpread = 0.03;
    m.readNoise = 5;
    m.scene = [](long, long) { return 200.0; };
    m.deviceSeed = 77;
    struct Run {
        std::vector<double> bias, rate;
        Frame cds;
    };
    auto run = [&](uint64_t noiseSeed) {
        m.noiseSeed = noiseSeed;
        sim::setFrameModel(m);
        Run r;
        for (long q = 0; q < kPixels; ++q) {
            sim::PixelTruth t = sim::pixelTruth(kPixels, q);
            r.bias.push_back(t.bias);
            r.rate.push_back(t.electronsPerMs);
        }
        std::vector<Frame> f = expose({0, 2000});
        r.cds = minus(f[1], f[0]);
        return r;
    };
    const Run a = run(1), b = run(2), c = run(3), d = run(4);
    EXPECT_EQ(a.bias, b.bias);
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_EQ(a.rate, d.rate);
    // The noise: two runs' difference has both runs' noise, and it does not
    // correlate with that of two other runs.
    std::vector<double> ab, cd;
    for (std::size_t p = 0; p < a.cds.size(); ++p) {
        if (!isImage(p)) continue;
        ab.push_back(a.cds[p] - b.cds[p]);
        cd.push_back(c.cds[p] - d.cds[p]);
    }
    double s2 = 0;
    for (double v : ab) s2 += v * v / static_cast<double>(ab.size());
    EXPECT_GT(std::sqrt(s2), 2 * 5.0);  // CDS of read noise 5, twice
    EXPECT_LT(std::abs(correlation(ab, cd)), 0.02);
    // A noise seed repeats its noise; another device seed is another device.
    EXPECT_EQ(run(1).cds, a.cds);
    m.deviceSeed = 78;
    EXPECT_NE(run(1).rate, a.rate);

    // The old seed alone: both seeds at once, the same frames.
    m.deviceSeed = m.noiseSeed = 0;
    m.seed = 5;
    sim::setFrameModel(m);
    std::vector<Frame> old = expose({0, 500});
    m.deviceSeed = m.noiseSeed = 5;
    m.seed = 1;
    sim::setFrameModel(m);
    EXPECT_TRUE(expose({0, 500}) == old);
}


// Each output's samples of reads back to back, in time order (33 a row).
std::vector<std::vector<double>> outputSeries(const std::vector<std::vector<int32_t>> &reads) {
    std::vector<std::vector<double>> out(128);
    for (const std::vector<int32_t> &v : reads)
        for (long y = 0; y < kRows; ++y)
            for (long b = 0; b < 33; ++b)
                for (long o = 0; o < 128; ++o)
                    out[static_cast<std::size_t>(o)].push_back(v[static_cast<std::size_t>(y * 4224 + b * 128 + o)]);
    return out;
}

// The 1/f noise runs on: across a read boundary, and from one exposure to
// the next, the one-step difference of an output's samples has the rms it
// has within a read.
TEST_F(Device, OneOverFNoiseRunsOnAcrossReadsAndExposures) {
    sim::FrameModel m = quietArray();
    m.pinkUncorrelated = 20.0;
    m.bias = 100000;
    sim::setFrameModel(m);
    struct Case {
        const char *name;
        bool newExposure;  // each read an exposure of its own
    };
    for (const Case c : {Case{"reads", false}, Case{"exposures", true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<int32_t>> reads;
        sim::resetExposure();
        for (int k = 0; k < 24; ++k) {
            if (c.newExposure && k > 0) sim::resetExposure();
            reads.push_back(readRaw(0));
        }
        const long perRead = kRows * 33;
        double within = 0, nWithin = 0, across = 0, nAcross = 0;
        for (const std::vector<double> &x : outputSeries(reads))
            for (std::size_t t = 1; t < x.size(); ++t) {
                const double d = (x[t] - x[t - 1]) * (x[t] - x[t - 1]);
                if (static_cast<long>(t) % perRead == 0) {
                    across += d;
                    nAcross += 1;
                } else {
                    within += d;
                    nWithin += 1;
                }
            }
        EXPECT_NEAR(std::sqrt(across / nAcross) / std::sqrt(within / nWithin), 1.0, 0.05);
    }
}

// Alternating columns: within each output the even columns carry one 1/f
// series and the odd ones another of opposite sign, whatever a row's step
// count, so the even-minus-odd column difference keeps its power at low
// row frequency (rows averaged in blocks), where a checkerboard has none.
// The seed's frame is pinned too: the sign of the odd columns' series
// cannot be seen in the statistics of two independent series.
TEST_F(Device, AlternatingColumnsByTheColumnsParity) {
    sim::FrameModel m = quietArray();
    m.alternatingColumn = 10.0;
    m.bias = 1000;
    m.readTimeMs = 1000;
    sim::setFrameModel(m);
    sim::resetExposure();
    const Frame f = pixelOrder(readRaw(0));
    // d[output][row]: even minus odd columns' mean over the output's 32 columns.
    double power = 0, blockPower = 0, n = 0, nBlocks = 0;
    for (long half = 0; half < 2; ++half)
        for (long k = 0; k < 64; ++k) {
            std::vector<double> d;
            for (long y = 0; y < kRows; ++y) {
                double even = 0, odd = 0;
                for (long c = 0; c < 32; ++c) {
                    const double v = f[static_cast<std::size_t>((y + half * kRows) * kCols + 32 * k + c)];
                    (c % 2 == 0 ? even : odd) += v / 16;
                }
                d.push_back(even - odd);
                power += (even - odd) * (even - odd);
                n += 1;
            }
            for (long y0 = 0; y0 < kRows; y0 += 8) {
                const double mean = std::accumulate(d.begin() + y0, d.begin() + y0 + 8, 0.0) / 8;
                blockPower += mean * mean;
                nBlocks += 1;
            }
        }
    // The two series' 1/f: most of their power lies below the row rate.
    EXPECT_NEAR(std::sqrt(power / n), 2 * 10.0, 0.3 * 2 * 10.0);
    EXPECT_GT(blockPower / nBlocks, 0.5 * power / n);
    // This seed's frame: even columns the even series, odd ones minus the odd.
    const long at[] = {0, 1, 2, 3, 33 * kCols + 1000, 33 * kCols + 1001};
    const double pinned[] = {998, 993, 998, 1000, 1002, 1005};
    for (std::size_t i = 0; i < sizeof at / sizeof at[0]; ++i)
        EXPECT_EQ(f[static_cast<std::size_t>(at[i])], pinned[i]) << at[i];
}

// The correlated 1/f noise is each array's own by default (its outputs
// share it), one series for both when shared.
TEST_F(Device, CorrelatedNoiseOfEachArrayOrShared) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        sim::FrameModel m = quietArray();
        m.pinkCorrelated = 20.0;
        m.bias = 1000;
        m.pinkCorrelatedShared = shared;
        sim::setFrameModel(m);
        sim::resetExposure();
        std::vector<std::vector<double>> x = outputSeries({readRaw(0), readRaw(0)});
        EXPECT_GT(correlation(x[0], x[63]), 0.99);
        if (shared) EXPECT_GT(correlation(x[0], x[64]), 0.99);
        else EXPECT_LT(std::abs(correlation(x[0], x[64])), 0.3);
    }
}


// Persistence: after a saturating exposure, dark exposures (the shutter
// closed) show an excess dark current in the filled pixels that falls as
// A (t / 1000 s)^-alpha, fitted back to the keys within 10%; the pixels
// that were not filled show none.
TEST_F(Device, PersistenceAfterASaturatingExposureFallsAsItsPowerLaw) {
    struct Case {
        double amplitude, alpha;
    };
    for (const Case c : {Case{0.5, 1.0}, Case{2.0, 0.8}}) {
        SCOPED_TRACE(c.alpha);
        sim::FrameModel m = quietArray();
        m.fullWell = 50000;
        m.persistence = c.amplitude;
        m.persistenceAlpha = c.alpha;
        // The left half of each array saturates, the right half sees little.
        m.scene = [](long, long col) { return col < 1024 ? 1.0e6 : 10.0; };
        sim::setFrameModel(m);
        expose({0, 1000});
        sim::setShutter(false);
        // A dark ramp from the reset that ends the fill: read pairs 50 s apart.
        const double starts[] = {100, 300, 1000, 3000};
        std::vector<long> delays = {0};
        double clock = 0;
        for (double t : starts) {
            delays.push_back(std::lround(t * 1000 - clock) - 100);  // less the read time
            delays.push_back(50000 - 100 - std::lround(sim::hardwareIntegrationMs()));
            clock = t * 1000 + 50000;
        }
        std::vector<Frame> f = expose(delays);
        const std::vector<sim::ReadRecord> reads = sim::frameReads();
        double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
        for (std::size_t k = 1; k + 1 < f.size(); k += 2) {
            const double a = reads[k].tMs / 1000, b = reads[k + 1].tMs / 1000;
            double filled = 0, unfilled = 0, nf = 0, nu = 0;
            for (std::size_t p = 0; p < f[k].size(); ++p) {
                if (!isImage(p)) continue;
                const double d = f[k + 1][p] - f[k][p];
                if (static_cast<long>(p) % kCols < 1024) {
                    filled += d;
                    nf += 1;
                } else {
                    unfilled += d;
                    nu += 1;
                }
            }
            EXPECT_EQ(unfilled, 0.0);
            // The mean rate over [a, b] is the law's rate at their logarithmic mean
            // for alpha 1, and near it for alpha near 1.
            const double rate = filled / nf / (b - a), t = (b - a) / std::log(b / a);
            sx += std::log(t / 1000);
            sy += std::log(rate);
            sxx += std::log(t / 1000) * std::log(t / 1000);
            sxy += std::log(t / 1000) * std::log(rate);
            n += 1;
        }
        const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx), at1000 = std::exp((sy - slope * sx) / n);
        EXPECT_NEAR(-slope, c.alpha, 0.1 * c.alpha);
        EXPECT_NEAR(at1000, c.amplitude, 0.1 * c.amplitude);
    }
}

// Inter-pixel capacitance: around isolated hot pixels each of the four
// neighbours shows ipc of the signal, within 10%.
TEST_F(Device, InterPixelCouplingAroundIsolatedHotPixels) {
    sim::FrameModel m = quietArray();
    m.hotPixelFraction = 0.0005;
    m.ipc = 0.015;
    sim::setFrameModel(m);
    std::vector<Frame> f = expose({0, 10000});
    const Frame d = minus(f[1], f[0]);
    double neighbours = 0, total = 0;
    long found = 0;
    for (long row = 2; row + 2 < 2 * kRows; ++row) {
        if (row % kRows < 2 || row % kRows >= kRows - 2) continue;
        for (long col = 2; col + 2 < kImageCols; ++col) {
            const double v = d[static_cast<std::size_t>(row * kCols + col)];
            if (v < 1000) continue;
            // Isolated: nothing else within two pixels.
            double around = 0, near4 = 0;
            for (long dy = -2; dy <= 2; ++dy)
                for (long dx = -2; dx <= 2; ++dx) {
                    if (dy == 0 && dx == 0) continue;
                    const double w = d[static_cast<std::size_t>((row + dy) * kCols + col + dx)];
                    if (std::abs(dy) + std::abs(dx) == 1) near4 += w;
                    else around = std::max(around, std::abs(w));
                }
            if (around > 0) continue;
            neighbours += near4 / 4;
            total += v + near4;
            ++found;
        }
    }
    ASSERT_GT(found, 20);
    EXPECT_NEAR(neighbours / total, 0.015, 0.1 * 0.015);
}

// Pixel response: each flat shows flat_spread; the ratio of two flats of
// the same device is free of it (only their shot noise is left).
TEST_F(Device, TheRatioOfTwoFlatsIsFreeOfThePixelResponse) {
    sim::FrameModel m = quietArray();
    m.shotNoise = true;
    m.flatSpread = 0.03;
    m.scene = [](long, long) { return 10000.0; };
    sim::setFrameModel(m);
    std::vector<Frame> a = expose({0, 5000}), b = expose({0, 5000});
    const Frame fa = minus(a[1], a[0]), fb = minus(b[1], b[0]);
    Frame ratio(fa.size(), 0.0);
    for (std::size_t p = 0; p < fa.size(); ++p) ratio[p] = isImage(p) ? fa[p] / fb[p] : 0.0;
    const framestats::Stats sa = framestats::stats(fa), r = framestats::stats(ratio);
    const double shot = 1 / std::sqrt(sa.mean);  // of one flat, relative
    EXPECT_NEAR(sa.sd / sa.mean, std::hypot(0.03, shot), 0.05 * 0.03);
    EXPECT_NEAR(r.sd, std::sqrt(2.0) * shot, 0.1 * std::sqrt(2.0) * shot);
    // The shutter closed: the array sees no scene.
    sim::setShutter(false);
    std::vector<Frame> dark = expose({0, 5000});
    EXPECT_EQ(framestats::stats(minus(dark[1], dark[0])).mean, 0.0);
}

// Telegraph pixels: rtn_fraction of the pixels jump between two levels
// rtn_amplitude apart; the others keep one level.
TEST_F(Device, TelegraphPixelsHaveTwoLevels) {
    sim::FrameModel m = quietArray();
    m.readNoise = 1.0;
    m.rtnFraction = 0.01;
    m.rtnAmplitude = 30.0;
    m.rtnDwellMs = 300.0;
    sim::setFrameModel(m);
    std::vector<long> delays(40, 0);
    std::vector<Frame> f = expose(delays);
    long twoLevels = 0, image = 0;
    double gap = 0;
    for (std::size_t p = 0; p < f[0].size(); ++p) {
        if (!isImage(p)) continue;
        ++image;
        double lo = 1e9, hi = -1e9;
        for (const Frame &x : f) {
            lo = std::min(lo, x[p]);
            hi = std::max(hi, x[p]);
        }
        if (hi - lo < 15) continue;
        ++twoLevels;
        // The two levels: the means above and below the middle.
        double up = 0, down = 0, nu = 0, nd = 0;
        for (const Frame &x : f) {
            if (x[p] > (lo + hi) / 2) {
                up += x[p];
                nu += 1;
            } else {
                down += x[p];
                nd += 1;
            }
        }
        gap += up / nu - down / nd;
    }
    EXPECT_NEAR(static_cast<double>(twoLevels) / static_cast<double>(image), 0.01, 0.002);
    EXPECT_NEAR(gap / static_cast<double>(twoLevels), 30.0, 1.0);
}

// The public time of each value's sample: value q of a read-out row is
// sampled at the step of its block (128 values a step).
TEST_F(Device, EachValuesSampleTimeIsItsBlocksStep) {
    sim::FrameModel m = quietArray();
    m.readTimeMs = 1056;  // 1 ms a step
    sim::setFrameModel(m);
    const struct {
        long q, step;
    } cases[] = {{0, 0}, {63, 0}, {64, 0}, {127, 0}, {128, 1}, {191, 1}, {4223, 32}, {4224, 33}, {4224 + 200, 34}};
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(sim::pixelTruth(kPixels, c.q).sampleMs, c.step * 1.0) << c.q;
}

// Co-adds of one read each (fSamples 1, one frame a read-out): every read
// starts its own integration from a reset, the second one too.
TEST_F(Device, CoaddsOfOneReadEachRestartTheirIntegration) {
    sim::FrameModel m = quietArray();
    m.coaddReads = 1;
    m.scene = [](long, long) { return 1000.0; };
    sim::setFrameModel(m);
    std::vector<Frame> f = expose({0, 500, 500});
    const std::vector<sim::ReadRecord> reads = sim::frameReads();
    ASSERT_EQ(reads.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(reads[k].reset);
        EXPECT_EQ(reads[k].intMs, 0.0);
        EXPECT_NEAR(framestats::stats(f[k]).mean, framestats::stats(f[0]).mean, 0.5);
    }
}


// Digital averages: with the host's digAvgs at n the controller reads a
// frame in the host's read time for n averages, each value the mean of n
// samples: the white noise of a CDS image falls by the square root of n.
TEST_F(Device, DigitalAveragesTakeTheirReadTimeAndLowerTheWhiteNoise) {
    sim::AttrDef a;
    a.name = "digAvgs";
    a.value = 1;
    sim::defineAttr(a);
    a.name = "rdOutTime[2]";
    a.value = 0.4;  // seconds, for 4 averages
    sim::defineAttr(a);
    sim::FrameModel m = quietArray();
    m.readNoise = 8.0;
    sim::setFrameModel(m);
    struct Case {
        long averages, readMs;
    };
    double noise[2] = {};
    int k = 0;
    for (const Case c : {Case{1, 100}, Case{4, 400}}) {
        SCOPED_TRACE(c.averages);
        sim::setAttrValue("digAvgs", static_cast<double>(c.averages));
        std::vector<Frame> f = expose({0, 1000});
        const std::vector<sim::ReadRecord> reads = sim::frameReads();
        EXPECT_EQ(sim::frameModel().readTimeMs, c.readMs);
        // The read, the delay and the controller's own part.
        EXPECT_DOUBLE_EQ(reads[1].tMs - reads[0].tMs, static_cast<double>(c.readMs + 1000) + sim::hardwareIntegrationMs());
        noise[k++] = framestats::stats(minus(f[1], f[0])).sd;
    }
    EXPECT_NEAR(noise[1] / noise[0], 0.5, 0.05 * 0.5);
}

// What carries over from one exposure to the next (1/f noise, persistence,
// telegraph levels) is replayed too: the reads of a later exposure made
// again equal the delivered frames.
TEST_F(Device, ALaterExposureReplaysBitForBit) {
    sim::FrameModel m = quietArray();
    sim::setInfraredDefaults(m);
    m.fullWell = 20000;
    m.persistence = 5.0;
    m.rtnFraction = 0.01;
    m.rtnAmplitude = 30;
    m.threads = 2;
    m.scene = [](long, long col) { return col < 100 ? 1.0e5 : 100.0; };
    sim::setFrameModel(m);
    expose({0, 1000});
    std::vector<std::vector<int32_t>> delivered;
    sim::resetExposure();
    for (long d : {-10L, 2000L, 3000L}) delivered.push_back(readRaw(d));
    sim::FrameReplay replay;
    const std::vector<sim::ReadRecord> reads = sim::frameReads();
    ASSERT_EQ(reads.size(), 3u);
    for (std::size_t k = 0; k < reads.size(); ++k) {
        std::vector<int32_t> again(static_cast<std::size_t>(kPixels));
        replay.read(reads[k], again.data());
        EXPECT_TRUE(again == delivered[k]) << k;
    }
}

}  // namespace
