// SPDX-License-Identifier: BSD-3-Clause
// simPixels.cpp - the pixels' physics: the tables of a model and frame
// size (bias, dark and scene rates, pixel response, inter-pixel
// capacitance, the picture frame's profile), and what a pixel keeps from
// read to read (reset levels, persistence, telegraph levels).
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "ctlState.h"
#include "simFrameParts.h"

namespace sim {

namespace {

// The picture frame's profile across n pixels: rising towards both edges
// over about a sixteenth of the array.
double edgeRise(long x, long n) {
    const double d = static_cast<double>(std::min(x, n - 1 - x));
    return std::exp(-d / (static_cast<double>(n) / 16.0));
}

// Inter-pixel capacitance: each image pixel shows a share ipc of each of
// its four image neighbours' signal (within its array) and keeps 1 - 4 ipc
// of its own. The signal grows in proportion to the rates, so the coupling
// is that of the rates.
void coupleNeighbours(const FrameGeom &g, const std::vector<uint32_t> &pixelAt, double ipc, Floats &rate) {
    const long cols = g.cols, rowsPerArray = g.scrambled ? g.rows / 2 : g.rows;
    const std::size_t n = pixelAt.size();
    std::vector<float> byPixel(static_cast<std::size_t>(g.rows * g.cols), 0.0f);
    for (std::size_t q = 0; q < n; ++q) byPixel[pixelAt[q]] = rate[q];
    const float keep = static_cast<float>(1.0 - 4.0 * ipc), share = static_cast<float>(ipc);
    for (std::size_t q = 0; q < n; ++q) {
        const long p = pixelAt[q], row = p / cols, col = p % cols;
        if (col >= g.imageCols) continue;
        const long y = row % rowsPerArray;
        float v = keep * byPixel[static_cast<std::size_t>(p)];
        if (col > 0) v += share * byPixel[static_cast<std::size_t>(p - 1)];
        if (col + 1 < g.imageCols) v += share * byPixel[static_cast<std::size_t>(p + 1)];
        if (y > 0) v += share * byPixel[static_cast<std::size_t>(p - cols)];
        if (y + 1 < rowsPerArray) v += share * byPixel[static_cast<std::size_t>(p + cols)];
        rate[q] = std::max(0.0f, v);
    }
}

std::shared_ptr<const FrameTables> buildTables(const FrameModel &m, long pixels) {
    auto t = std::make_shared<FrameTables>();
    t->geom = frameGeom(pixels);
    t->pixels = pixels;
    const std::size_t n = padded(pixels);
    t->pixelAt.assign(static_cast<std::size_t>(pixels), 0);
    t->bias.assign(n, 0.0f);
    t->rate.assign(n, 0.0f);
    t->darkRate.assign(n, 0.0f);
    const FrameGeom &g = t->geom;
    const NormalTable &normal = normals();
    const uint64_t device = m.deviceSeedOf();
    const uint32_t seedKey = static_cast<uint32_t>(mix(device));
    const double toElectronsPerMs = m.gain / 1000.0;
    // The outputs' offsets: fixed for the detector (its seed).
    double offset[kOutputs];
    Rng1 offsets(mix(device ^ kOffsetSalt));
    for (double &o : offset) o = m.outputOffset * offsets.normal();
    for (long q = 0; q < pixels; ++q) {
        long p = pixelAt(g, q);
        long row = g.cols > 0 ? p / g.cols : 0, col = g.cols > 0 ? p % g.cols : 0;
        uint32_t a = h32(seedKey ^ static_cast<uint32_t>(p)), b = h32(a ^ 0x9e3779b9u);
        t->pixelAt[static_cast<std::size_t>(q)] = static_cast<uint32_t>(p);
        t->bias[static_cast<std::size_t>(q)] =
            static_cast<float>(m.bias + m.biasSpread * (unit32(a) - 0.5) + offset[outputAt(g, q)]);
        if (col >= g.imageCols) continue;
        double dark = m.dark + m.darkSpread * (unit32(b) - 0.5);
        if (m.hotPixelFraction > 0) {
            uint32_t c = h32(b ^ 0x85ebca6bu);
            if (unit32(c) < m.hotPixelFraction)
                dark += kHotLow * std::pow(kHotHigh / kHotLow, unit32(h32(c ^ 0xc2b2ae35u)));
        }
        // The pixel's response (quantum efficiency) scales the scene's signal.
        const uint32_t f = h32(b ^ 0x27d4eb2fu);
        const double response = std::max(0.0, 1.0 + m.flatSpread * normal.at(f & 0xffffu));
        if (m.rtnFraction > 0 && unit32(h32(f ^ 0x165667b1u)) < m.rtnFraction)
            t->telegraph.push_back(static_cast<uint32_t>(slotOf(g, q)));
        double r = (dark + response * sceneOf(m, row, col)) * toElectronsPerMs;
        t->rate[static_cast<std::size_t>(q)] = static_cast<float>(r > 0 ? r : 0.0);
        t->darkRate[static_cast<std::size_t>(q)] = static_cast<float>(std::max(0.0, dark * toElectronsPerMs));
    }
    if (m.ipc > 0) {
        coupleNeighbours(g, t->pixelAt, m.ipc, t->rate);
        coupleNeighbours(g, t->pixelAt, m.ipc, t->darkRate);
    }
    std::sort(t->telegraph.begin(), t->telegraph.end());
    // Built in read-out order, kept at the slots.
    if (g.scrambled) {
        Floats byPosition(n, 0.0f);
        for (Floats *v : {&t->bias, &t->rate, &t->darkRate}) {
            byPosition.swap(*v);
            for (long q = 0; q < pixels; ++q)
                (*v)[static_cast<std::size_t>(slotOf(g, q))] = byPosition[static_cast<std::size_t>(q)];
        }
    }
    // The picture frame of an array of rows x imageCols, scaled so that
    // e(row) + e(col) has unit rms over it.
    if (g.scrambled) {
        const long rows = g.rows / 2;
        t->frameRow.assign(padded(rows), 0.0f);
        t->frameCol.assign(static_cast<std::size_t>(kRowVals), 0.0f);
        double sr = 0, sr2 = 0, sc = 0, sc2 = 0;
        for (long y = 0; y < rows; ++y) {
            double e = edgeRise(y, rows);
            sr += e / rows;
            sr2 += e * e / rows;
        }
        for (long x = 0; x < g.imageCols; ++x) {
            double e = edgeRise(x, g.imageCols);
            sc += e / g.imageCols;
            sc2 += e * e / g.imageCols;
        }
        const double k = 1.0 / std::sqrt(sr2 + sc2 + 2 * sr * sc);
        for (long y = 0; y < rows; ++y) t->frameRow[static_cast<std::size_t>(y)] = static_cast<float>(k * edgeRise(y, rows));
        // In the read-out order of a row: block b, value w is column 32 (w % 64) + b - 1;
        // the reference columns (block 0) lie beyond the last image column.
        for (long w = 0; w < kBlock; ++w)
            t->frameCol[static_cast<std::size_t>(w)] = static_cast<float>(k * edgeRise(g.imageCols - 1, g.imageCols));
        for (long b = 1; b < kRowSteps; ++b)
            for (long w = 0; w < kBlock; ++w)
                t->frameCol[static_cast<std::size_t>(b * kBlock + w)] =
                    static_cast<float>(k * edgeRise(32 * (w % kHalf) + b - 1, g.imageCols));
    }
    return t;
}

}  // namespace

std::shared_ptr<const FrameTables> frameTables(long pixels) {
    const FrameModel m = modelNow();
    ControllerState &c = ctl();
    std::lock_guard<std::mutex> lk(c.tableLock);
    auto it = c.tables.find(pixels);
    if (it != c.tables.end()) return it->second;
    // Frame sizes of one model are few; keep the latest ones.
    if (c.tables.size() >= 4) c.tables.clear();
    return c.tables[pixels] = buildTables(m, pixels);
}

double sceneOf(const FrameModel &m, long row, long col) {
    if (m.scene) return m.scene(row, col);
    return 100.0 + 50.0 * static_cast<double>((row / 16 + col / 16) % 8);
}

double responseCounts(const FrameModel &m, double electrons) {
    double q = m.fullWell > 0 ? std::min(electrons, m.fullWell) : electrons;
    double k = m.fullWell > 0 ? m.nonlinearity / m.fullWell : 0.0;
    return q * (1.0 - k * q) / m.gain;
}

void FrameSynth::reset(const ReadRecord &r) {
    const std::size_t n = padded(t_->pixels);
    const bool read = lastMs_ >= 0;
    lastMs_ = -1.0;
    // A frame of no pixels has nothing to reset.
    if (n == 0) return;
    const double resetMs = r.clockMs - r.intMs;
    // The charge of the reads before leaves its persistence.
    if (read && !charge_.empty()) keepFill(resetMs);
    lastClockMs_ = resetMs;
    if (charge_.size() != n) {
        charge_.assign(n, 0.0f);
        level_.assign(n, 0.0f);
    }
    std::memset(charge_.data(), 0, n * sizeof(float));
    if (m_.resetNoise <= 0) {
        std::memcpy(level_.data(), t_->bias.data(), n * sizeof(float));
    } else {
        resetLevels(r);
    }
    // The telegraph pixels stay at their levels.
    const float jump = static_cast<float>(m_.rtnAmplitude);
    for (std::size_t k = 0; k < telegraphHigh_.size(); ++k)
        if (telegraphHigh_[k] != 0) level_[t_->telegraph[k]] += jump;
}

// The charge of a fill left at a reset at atMs: the persistence it leaves,
// a Fermi function of the fill (half its amplitude at the threshold, about
// a twentieth of the full well wide). The latest fills are kept.
void FrameSynth::keepFill(double atMs) {
    if (!(m_.persistence > 0) || !(m_.fullWell > 0)) return;
    constexpr double kWidth = 0.05;
    const double threshold = m_.persistenceThreshold, full = 1.0 / (1.0 + std::exp(-(1.0 - threshold) / kWidth));
    auto fill = std::make_shared<Fill>();
    fill->atMs = atMs;
    const double eps = m_.persistence * m_.gain / full;  // electrons per second at 1000 s, at full well
    const float least = static_cast<float>((threshold - 5 * kWidth) * m_.fullWell);
    Fill &f = *fill;
    // Read-out position q, kept at slot at.
    auto keep = [&](long q, long at) {
        const float c = charge_[static_cast<std::size_t>(at)];
        if (c < least || t_->pixelAt[static_cast<std::size_t>(q)] % static_cast<uint32_t>(t_->geom.cols) >=
                             static_cast<uint32_t>(t_->geom.imageCols))
            return;
        const double x = static_cast<double>(c) / m_.fullWell;
        f.at.push_back(static_cast<uint32_t>(at));
        f.eps.push_back(static_cast<float>(eps / (1.0 + std::exp(-(x - threshold) / kWidth))));
    };
    if (t_->geom.scrambled) {
        // In the order of the slots: group by group, row by row.
        const long rows = t_->pixels / kRowVals;
        long at = 0;
        for (long k = 0; k < kGroups; ++k) {
            f.from[k] = f.at.size();
            for (long y = 0; y < rows; ++y)
                for (long b = 0; b < kRowSteps; ++b)
                    for (long i = 0; i < kGroupOutputs; ++i)
                        keep(y * kRowVals + b * kBlock + k * kGroupOutputs + i, at++);
        }
    } else {
        for (long q = 0; q < t_->pixels; ++q) keep(q, q);
        for (long k = 1; k < kGroups; ++k) f.from[k] = f.at.size();
    }
    f.from[kGroups] = f.at.size();
    if (f.at.empty()) return;
    // Past a quarter of the pixels an entry at every slot takes little
    // more memory, and is gathered four slots at a time.
    if (f.at.size() > static_cast<std::size_t>(t_->pixels / 4)) {
        f.dense.assign(padded(t_->pixels), 0);
        f.denseStep = *std::max_element(f.eps.begin(), f.eps.end()) / 65535.0f;
        for (std::size_t k = 0; k < f.at.size(); ++k)
            f.dense[f.at[k]] = static_cast<uint16_t>(std::min(65535L, std::lround(f.eps[k] / f.denseStep)));
        std::vector<uint32_t>().swap(f.at);
        std::vector<float>().swap(f.eps);
        const long groups = t_->geom.scrambled ? kGroups : 1;
        for (long k = 0; k <= kGroups; ++k)
            f.from[k] = static_cast<std::size_t>(t_->pixels / groups * std::min(k, groups));
    }
    if (fills_.size() >= kFills) fills_.erase(fills_.begin());
    fills_.push_back(std::move(fill));
}

// The persistence charge from lastClockMs_ to this read's start: the
// excess dark current A (t / 1000 s)^-alpha integrated (t from 1 s on).
void FrameSynth::persistTo(const ReadRecord &r) {
    const double from = lastClockMs_, to = r.clockMs;
    lastClockMs_ = to;
    // Nothing gathered unless time passed (not the last read's share again).
    fillSeconds_.assign(fills_.size(), 0.0f);
    if (fills_.empty() || !(to > from)) return;
    const double alpha = m_.persistenceAlpha;
    // The integral of (t / 1000 s)^-alpha dt, in seconds, from t = 0.
    auto gathered = [alpha](double ms) {
        const double u = std::max(ms, 1000.0) / 1e6;  // in units of 1000 s
        return 1000.0 * (std::fabs(alpha - 1.0) < 1e-9 ? std::log(u) : std::pow(u, 1.0 - alpha) / (1.0 - alpha));
    };
    for (std::size_t k = 0; k < fills_.size(); ++k)
        fillSeconds_[k] = static_cast<float>(gathered(to - fills_[k]->atMs) - gathered(from - fills_[k]->atMs));
}

// The charge of a dense fill of eps electrons per second at 1000 s (in
// steps of step) onto slots s0 to s1.
static void gatherDense(float *charge, const uint16_t *eps, float step, float seconds, std::size_t s0,
                        std::size_t s1) {
    const float per = step * seconds;
    const __m128 sec = _mm_set1_ps(per);
    std::size_t s = s0;
    for (; s < s1 && (s & 3) != 0; ++s) charge[s] += static_cast<float>(eps[s]) * per;
    for (; s + 4 <= s1; s += 4)
        _mm_store_ps(charge + s, _mm_add_ps(_mm_load_ps(charge + s), _mm_mul_ps(denseEps(eps + s), sec)));
    for (; s < s1; ++s) charge[s] += static_cast<float>(eps[s]) * per;
}

// The fills' slots rise (a frame of one output has one group).
void FrameSynth::persistRange(long q0, long q1) {
    for (std::size_t j = 0; j < fills_.size() && j < fillSeconds_.size(); ++j) {
        const Fill &f = *fills_[j];
        const float seconds = fillSeconds_[j];
        if (!(seconds > 0) || j == passFill_) continue;
        if (!f.dense.empty()) {
            gatherDense(charge_.data(), f.dense.data(), f.denseStep, seconds, static_cast<std::size_t>(q0),
                        static_cast<std::size_t>(q1));
            continue;
        }
        auto k = std::lower_bound(f.at.begin(), f.at.end(), static_cast<uint32_t>(q0));
        for (; k != f.at.end() && *k < static_cast<uint32_t>(q1); ++k) {
            const std::size_t i = static_cast<std::size_t>(k - f.at.begin());
            charge_[*k] += f.eps[i] * seconds;
        }
    }
}

FrameSynth::PersistCursor FrameSynth::persistCursor(long group) const {
    PersistCursor c;
    for (std::size_t j = 0; j < fills_.size() && j < kFills; ++j) {
        c.next[j] = fills_[j]->from[group];
        c.end[j] = fills_[j]->from[group + 1];
    }
    return c;
}

void FrameSynth::persistRow(PersistCursor &c, long q1) {
    for (std::size_t j = 0; j < fills_.size() && j < fillSeconds_.size(); ++j) {
        const Fill &f = *fills_[j];
        const float seconds = fillSeconds_[j];
        if (!(seconds > 0) || j == passFill_) continue;
        std::size_t k = c.next[j];
        if (!f.dense.empty()) {
            const std::size_t end = std::min(c.end[j], static_cast<std::size_t>(q1));
            gatherDense(charge_.data(), f.dense.data(), f.denseStep, seconds, k, end);
            c.next[j] = std::max(k, end);
            continue;
        }
        for (; k < c.end[j] && f.at[k] < static_cast<uint32_t>(q1); ++k) charge_[f.at[k]] += f.eps[k] * seconds;
        c.next[j] = k;
    }
}

// Each telegraph pixel switches level at random, on average every
// rtnDwellMs: its level at this read from its level at the last.
void FrameSynth::telegraphTo(const ReadRecord &r) {
    const std::size_t n = t_->telegraph.size();
    telegraphOn_ = n != 0 && m_.rtnAmplitude != 0;
    if (!telegraphOn_) return;
    telegraphKey_ = keyOf(m_, r.exposure, r.read, kTelegraphSalt);
    telegraphFirst_ = telegraphMs_ < 0;
    if (telegraphFirst_) {
        telegraphHigh_.assign(n, 0);
    } else {
        const double dt = std::max(0.0, r.clockMs - telegraphMs_);
        telegraphFlip_ = 0.5 * (1.0 - std::exp(-2.0 * dt / std::max(1e-9, m_.rtnDwellMs)));
    }
    telegraphMs_ = r.clockMs;
}

void FrameSynth::telegraphRange(long s0, long s1) {
    if (!telegraphOn_) return;
    const std::vector<uint32_t> &at = t_->telegraph;
    const float jump = static_cast<float>(m_.rtnAmplitude);
    for (auto it = std::lower_bound(at.begin(), at.end(), static_cast<uint32_t>(s0));
         it != at.end() && *it < static_cast<uint32_t>(s1); ++it) {
        const std::size_t k = static_cast<std::size_t>(it - at.begin());
        const double u = unit32(static_cast<uint32_t>(mix(telegraphKey_ + k) >> 32));
        if (telegraphFirst_) {
            if (u < 0.5) {
                telegraphHigh_[k] = 1;
                level_[*it] += jump;
            }
        } else if (u < telegraphFlip_) {
            telegraphHigh_[k] ^= 1;
            level_[*it] += telegraphHigh_[k] != 0 ? jump : -jump;
        }
    }
}

// New reset levels: the bias and the kTC noise.
void FrameSynth::resetLevels(const ReadRecord &r) {
    const std::size_t n = level_.size();
    Rng4 rng(keyOf(m_, r.exposure, r.read, kResetSalt));
    const NormalTable &table = normals();
    const __m128 s = _mm_set1_ps(static_cast<float>(m_.resetNoise));
    for (std::size_t q = 0; q < n; q += 8) {
        __m128 lo, hi;
        normalPair(table, rng.next(), &lo, &hi);
        _mm_storeu_ps(&level_[q], _mm_add_ps(_mm_loadu_ps(&t_->bias[q]), _mm_mul_ps(s, lo)));
        if (q + 4 < n) _mm_storeu_ps(&level_[q + 4], _mm_add_ps(_mm_loadu_ps(&t_->bias[q + 4]), _mm_mul_ps(s, hi)));
    }
}

}  // namespace sim
