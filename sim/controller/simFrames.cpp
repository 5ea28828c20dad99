// SPDX-License-Identifier: BSD-3-Clause
// simFrames.cpp - the simulated controller's frames: the read-out by
// outputs, each read's draws and its pass over the pixels; simPixels.cpp
// holds the pixels' physics, simNoise.cpp the 1/f noise, simFrameParts.h
// what they share, and simBusRead.cpp reads the frames over the bus.
//
// A read costs a few passes over memory: what does not change between reads
// (bias, dark and scene rates, the read-out order) is built once per model
// and frame size, and the noise comes from four-lane xorshift generators
// on SSE2 with normal deviates from a 65536-entry inverse-CDF table. The
// outputs are made in four groups of 32, each group's samples in time
// order and its per-pixel values kept together, so that one read can be
// shared among up to four threads, a group to a thread, with the same
// frames whatever their number.
#include "simFrames.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "ctlState.h"
#include "simFrameParts.h"

namespace sim {

// What one read's pass over the frame needs.
struct Pass {
    const float *rate;
    const float *level;
    float *charge;
    void *out;
    long pixels;
    float invGain, readNoise, well, bend, sinceLast;
    // A dense fill's persistence gathered here (null: none): electrons per
    // second at 1000 s at each slot in its steps, and the read's seconds of
    // it times the step.
    const uint16_t *persist;
    float persistSeconds;
};

// Values of a read, in chunks chunks of len (a multiple of 4) from q0, one
// chunk every stride values: charge moved on, then the value with its noise
// (white read noise zRead, the electronics' add), rounded and clipped; the
// draws and the add of the chunks one after another. First: the first read
// since the reset, where a value integrated up to its step, t0 + step x
// perStep ms from the read's start (chunk c's values at step c, or with
// perValue value j of the one chunk at step j); later reads add the same
// time to every pixel.
template <bool First, bool Shot, bool Wide>
void passValues(const Pass &what, long s0, long q0, long len, long chunks, long stride, float t0, float perStep,
                bool perValue, const float *add, const uint32_t *bits, const float *zRead, const float *zShot) {
    const Pass p = what;  // a copy: the stores below cannot change it, so it stays in registers
    const __m128 invGain = _mm_set1_ps(p.invGain), rn = _mm_set1_ps(p.readNoise);
    const __m128 well = _mm_set1_ps(p.well), bend = _mm_set1_ps(p.bend);
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128 base = _mm_set1_ps(p.sinceLast);
    const __m128 lanes = perValue ? _mm_setr_ps(0, perStep, 2 * perStep, 3 * perStep) : _mm_setzero_ps();
    auto *o32 = static_cast<int32_t *>(p.out);
    auto *o16 = static_cast<uint16_t *>(p.out);
    // The frame goes past the caches: it is not read again here.
    const bool aligned = (reinterpret_cast<uintptr_t>(o32) & 15) == 0;
    for (long chunk = 0; chunk < chunks; ++chunk)
    for (long j = 0; j < len; j += 4) {
        const long q = q0 + chunk * stride + j, i = chunk * len + j, at = s0 + i;
        __m128 zr = _mm_load_ps(zRead + i), zs = _mm_load_ps(zShot + i);
        __m128 dt = base;
        if (First)
            dt = _mm_add_ps(_mm_add_ps(base, lanes),
                            _mm_set1_ps(t0 + static_cast<float>(chunk + (perValue ? j : 0)) * perStep));
        __m128 lam = _mm_mul_ps(_mm_load_ps(p.rate + at), dt);
        __m128 e = lam;
        if (Shot) {
            // The root in registers: a table of the rates' roots would cost
            // a pass over memory more than it saves.
            e = _mm_add_ps(lam, _mm_mul_ps(_mm_sqrt_ps(lam), zs));
            __m128 few = _mm_cmplt_ps(lam, _mm_set1_ps(kPoissonNormal));
            if (_mm_movemask_ps(few) != 0) {
                // No charge where nothing comes in (reference pixels).
                __m128 some = _mm_and_ps(few, _mm_cmpgt_ps(lam, zero));
                e = _mm_andnot_ps(few, e);
                if (_mm_movemask_ps(some) != 0) {
                    __m128i hi = _mm_srli_epi32(_mm_load_si128(reinterpret_cast<const __m128i *>(bits + i)), 16);
                    __m128 u = _mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(hi), _mm_set1_ps(0.5f)),
                                          _mm_set1_ps(1.0f / 65536.0f));
                    e = _mm_or_ps(e, _mm_and_ps(some, poissonSmall(_mm_and_ps(some, lam), u)));
                }
            }
            e = _mm_max_ps(e, zero);
        }
        __m128 before = _mm_load_ps(p.charge + at);
        if (p.persist != nullptr)
            before = _mm_add_ps(before, _mm_mul_ps(denseEps(p.persist + at), _mm_set1_ps(p.persistSeconds)));
        __m128 c = _mm_min_ps(_mm_add_ps(before, e), well);
        _mm_store_ps(p.charge + at, c);
        __m128 s = _mm_mul_ps(_mm_mul_ps(c, _mm_sub_ps(one, _mm_mul_ps(bend, c))), invGain);
        __m128 v = _mm_add_ps(_mm_add_ps(_mm_load_ps(p.level + at), s),
                              _mm_add_ps(_mm_mul_ps(rn, zr), _mm_load_ps(add + i)));
        alignas(16) int32_t tail[4];
        const bool whole = q + 4 <= p.pixels;
        if (Wide) {
            __m128i iv = _mm_cvtps_epi32(
                _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-2147483648.0f)), _mm_set1_ps(2147483520.0f)));
            if (whole && aligned) {
                _mm_stream_si128(reinterpret_cast<__m128i *>(o32 + q), iv);
            } else if (whole) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o32 + q), iv);
            } else {
                _mm_store_si128(reinterpret_cast<__m128i *>(tail), iv);
                for (long k = q; k < p.pixels; ++k) o32[k] = tail[k - q];
            }
        } else {
            __m128i iv = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v, zero), _mm_set1_ps(65535.0f)));
            iv = _mm_sub_epi32(iv, _mm_set1_epi32(32768));
            __m128i p16 = _mm_xor_si128(_mm_packs_epi32(iv, iv), _mm_set1_epi16(static_cast<short>(0x8000)));
            if (whole) {
                _mm_storel_epi64(reinterpret_cast<__m128i *>(o16 + q), p16);
            } else {
                _mm_store_si128(reinterpret_cast<__m128i *>(tail), p16);
                const auto *t16 = reinterpret_cast<const uint16_t *>(tail);
                for (long k = q; k < p.pixels; ++k) o16[k] = t16[k - q];
            }
        }
    }
}

namespace {
PassFn passFor(bool first, bool shot, bool wide) {
    static const PassFn fns[8] = {passValues<false, false, false>, passValues<false, false, true>,
                                  passValues<false, true, false>,  passValues<false, true, true>,
                                  passValues<true, false, false>,  passValues<true, false, true>,
                                  passValues<true, true, false>,   passValues<true, true, true>};
    return fns[(first ? 4 : 0) + (shot ? 2 : 0) + (wide ? 1 : 0)];
}

}  // namespace

// n random numbers and two normal deviates from each (read, shot), in small
// buffers that stay in the first-level cache: central bins for all, then
// the few in the outermost groups (1 in 2048) mended.
constexpr long kChunk = kRowVals;  // values drawn at once
struct Draws {
    alignas(16) uint32_t bits[kChunk + 4];
    alignas(16) float zRead[kChunk + 4], zShot[kChunk + 4], add[kChunk + 4];
    uint16_t tailsAt[kChunk / 4 + 1];  // the first value of each four with an outermost bin
    void draw(Rng4 &rng, long n) {
        const NormalTable &table = normals();
        const float *mid = table.mid;
        const __m128i edge = _mm_set1_epi32(16), low = _mm_set1_epi32(0xffff), span = _mm_set1_epi32(32);
        long tails = 0;
        for (long i = 0; i < n; i += 4) {
            __m128i b = rng.next();
            _mm_store_si128(reinterpret_cast<__m128i *>(bits + i), b);
            __m128i lo = _mm_and_si128(_mm_add_epi32(b, edge), low);
            __m128i hi = _mm_and_si128(_mm_add_epi32(_mm_srli_epi32(b, 16), edge), low);
            if (_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi32(lo, span), _mm_cmplt_epi32(hi, span))) != 0)
                tailsAt[tails++] = static_cast<uint16_t>(i);
        }
        for (long i = 0; i < n; ++i) {
            zRead[i] = mid[(bits[i] >> 4) & 0xfff];
            zShot[i] = mid[bits[i] >> 20];
        }
        for (long t = 0; t < tails; ++t)
            for (long i = tailsAt[t]; i < tailsAt[t] + 4; ++i) {
                zRead[i] = table.at(bits[i] & 0xffff);
                zShot[i] = table.at(bits[i] >> 16);
            }
    }
};


// ---- The read-out ----------------------------------------------------------------

Readout readoutOf(const FrameModel &m, const FrameGeom &g) {
    Readout r;
    const long over = std::max(0L, m.rowOverhead);
    if (g.scrambled) {
        r.outputs = kOutputs;
        r.rowSteps = kRowSteps;
        r.rows = g.rows / 2;
    } else {
        r.outputs = 1;
        r.rowSteps = g.cols;
        r.rows = g.cols > 0 ? 1 : 0;
    }
    r.stepsPerRow = r.rowSteps + over;
    r.steps = std::max(0L, m.frameOverhead) + r.rows * r.stepsPerRow;
    r.stepMs = r.steps > 0 ? static_cast<double>(m.readTimeMs) / static_cast<double>(r.steps) : 0.0;
    return r;
}

int outputAt(const FrameGeom &g, long q) { return g.scrambled ? static_cast<int>(q % kRowVals % kBlock) : 0; }

// Step of read-out position q from the read's start.
static long stepOf(const FrameModel &m, const Readout &ro, const FrameGeom &g, long q) {
    const long first = std::max(0L, m.frameOverhead);
    if (!g.scrambled) return first + q;
    return first + (q / kRowVals) * ro.stepsPerRow + q % kRowVals / kBlock;
}

double sampleMs(const FrameModel &m, const FrameGeom &g, long q) {
    const Readout ro = readoutOf(m, g);
    return static_cast<double>(stepOf(m, ro, g, q)) * ro.stepMs;
}

FrameSynth::FrameSynth(const FrameModel &m, std::shared_ptr<const FrameTables> t)
    : m_(m), t_(std::move(t)), ro_(readoutOf(m_, t_->geom)) {}

std::unique_ptr<FrameSynth> FrameSynth::carried() const {
    auto c = std::make_unique<FrameSynth>(m_, t_);
    c->lastMs_ = lastMs_;
    c->lastClockMs_ = lastClockMs_;
    c->fills_ = fills_;
    c->telegraphHigh_ = telegraphHigh_;
    c->telegraphMs_ = telegraphMs_;
    c->noiseOn_ = noiseOn_;
    c->noiseEndMs_ = noiseEndMs_;
    for (long g = 0; g < kGroups; ++g) {
        c->own_[g] = own_[g];
        c->evenCols_[g] = evenCols_[g];
        c->oddCols_[g] = oddCols_[g];
    }
    c->common_ = common_;
    c->frameAmp_ = frameAmp_;
    return c;
}

// The 1/f noise of the read-out at this read: drawn at the first read the
// controller makes, else moved on over the time since the last read ended,
// within an exposure and from one to the next. Its
// 1/f reaches down to about one read time (the slowest filter's corner is
// 1 / (2 pi) of the frame rate); the picture frame's amplitude, sampled once
// a row, down to about a thousand read times.
void FrameSynth::startNoise(const ReadRecord &r) {
    const double dt = ro_.stepMs, span = static_cast<double>(m_.readTimeMs);
    const int lanes = static_cast<int>(std::min(ro_.outputs, kGroupOutputs));
    const long groups = ro_.outputs > 1 ? kGroups : 1;
    const uint64_t key = keyOf(m_, r.exposure, r.read, kNoiseSalt);
    const double rowMs = dt * static_cast<double>(ro_.stepsPerRow);
    const double firstMs = dt * static_cast<double>(std::max(0L, m_.frameOverhead));
    if (!noiseOn_) {
        noiseOn_ = true;
        for (long g = 0; g < groups; ++g) {
            own_[g].init(m_.pinkUncorrelated, dt, span, span, lanes, mix(key + 3 * g));
            // The even and odd samples of an output: each series is sampled
            // every other step.
            evenCols_[g].init(m_.alternatingColumn, 2 * dt, span, span, lanes, mix(key + 3 * g + 1));
            oddCols_[g].init(m_.alternatingColumn, 2 * dt, span, span, lanes, mix(key + 3 * g + 2));
        }
        common_.init(m_.pinkCorrelated, dt, span, span, 4, mix(key + 100));
        frameAmp_.init(m_.pictureFrame, rowMs, 1024 * span, 0, 4, mix(key + 101));
    } else {
        const double gap = std::max(0.0, r.clockMs - noiseEndMs_);
        for (long g = 0; g < groups; ++g) {
            own_[g].advance(gap, mix(key + 3 * g));
            evenCols_[g].advance(gap, mix(key + 3 * g + 1));
            oddCols_[g].advance(gap, mix(key + 3 * g + 2));
        }
        common_.advance(gap, mix(key + 100));
        frameAmp_.advance(gap + firstMs, mix(key + 101));
    }
    noiseEndMs_ = r.clockMs + span;
    frameAmpRow_.assign(padded(ro_.rows), 0.0f);
    if (!frameAmp_.on()) return;
    Rng4 rng(mix(key + 102));
    std::vector<float> v(static_cast<std::size_t>(4 * ro_.rows));
    frameAmp_.series(rng, v.data(), ro_.rows);
    for (long y = 0; y < ro_.rows; ++y) frameAmpRow_[static_cast<std::size_t>(y)] = v[static_cast<std::size_t>(4 * y)];
}

// What a group of outputs carries from one band of rows to the next.
struct alignas(64) GroupNoise {  // a cache line of its own: each group is one thread's
    Rng4 pink;
    alignas(16) float even[kGroupOutputs] = {}, odd[kGroupOutputs] = {};
    explicit GroupNoise(uint64_t key) : pink(key) {}
};

namespace {
// What a step samples, for the alternating columns: an even or odd column
// of each output (each moves its own series on), the reference samples
// (output k's reference column has k's parity: the lanes alternate) or
// nothing (overhead).
enum Sampled { kEvenColumn, kOddColumn, kReference, kOverhead };
inline Sampled sampledAt(long blockStep) {
    if (blockStep >= kRowSteps) return kOverhead;
    if (blockStep == 0) return kReference;
    return (blockStep - 1) % 2 == 0 ? kEvenColumn : kOddColumn;
}

// Electronics noise of one step of a group's lanes (n of them) into dst
// (null: nothing sampled). Even columns carry the even series, odd columns
// the odd one with the opposite sign.
inline void stepNoise(PinkBank &own, PinkBank &evenSeries, PinkBank &oddSeries, GroupNoise &gn, float common,
                      Sampled what, float *dst, long n) {
    alignas(16) float u[kGroupOutputs];
    if (own.on()) own.next(gn.pink, u);
    else std::fill(u, u + kGroupOutputs, 0.0f);
    const bool acn = evenSeries.on();
    if (acn && what == kEvenColumn) evenSeries.next(gn.pink, gn.even);
    if (acn && what == kOddColumn) oddSeries.next(gn.pink, gn.odd);
    if (dst == nullptr) return;
    if (acn && what == kReference) {
        for (long i = 0; i < n; ++i) dst[i] = u[i] + common + (i % 2 == 0 ? gn.even[i] : -gn.odd[i]);
        return;
    }
    const float *alt = what == kEvenColumn ? gn.even : gn.odd;
    const float sign = !acn ? 0.0f : what == kEvenColumn ? 1.0f : -1.0f;
    if (n == kGroupOutputs) {
        const __m128 c = _mm_set1_ps(common), sg = _mm_set1_ps(sign);
        for (long i = 0; i < n; i += 4)
            _mm_store_ps(dst + i, _mm_add_ps(_mm_add_ps(_mm_load_ps(u + i), c), _mm_mul_ps(sg, _mm_load_ps(alt + i))));
        return;
    }
    for (long i = 0; i < n; ++i) dst[i] = u[i] + common + sign * alt[i];
}
}  // namespace

void FrameSynth::groupNoise(long group, long y, GroupNoise &gn, const float *common, float *row) {
    PinkBank &own = own_[group], &evenSeries = evenCols_[group], &oddSeries = oddCols_[group];
    const long lanes0 = kGroupOutputs * group;  // first value of the group in a block
    for (long b = 0; b < ro_.stepsPerRow; ++b)
        stepNoise(own, evenSeries, oddSeries, gn, b < kRowSteps ? common[2 * b] : 0.0f, sampledAt(b),
                  b < kRowSteps ? row + b * kGroupOutputs : nullptr, kGroupOutputs);
    const float amplitude = frameAmpRow_[static_cast<std::size_t>(y)];
    if (amplitude == 0.0f) return;
    // The picture frame, its amplitude of the row; the reference block as
    // the image's last column.
    const float rowPart = amplitude * t_->frameRow[static_cast<std::size_t>(y)];
    const float *col = t_->frameCol.data() + lanes0;
    const __m128 part = _mm_set1_ps(rowPart), amp = _mm_set1_ps(amplitude);
    for (long b = 0; b < kRowSteps; ++b)
        for (long i = 0; i < kGroupOutputs; i += 4) {
            float *v = row + b * kGroupOutputs + i;
            const __m128 frame = _mm_add_ps(part, _mm_mul_ps(amp, _mm_load_ps(col + b * kBlock + i)));
            _mm_store_ps(v, _mm_add_ps(_mm_load_ps(v), frame));
        }
}

void FrameSynth::readSerial(const ReadRecord &r, Draws &d, const Pass &p, PassFn pass) {
    const long N = t_->pixels;
    const long firstStep = std::max(0L, m_.frameOverhead);
    const float stepMs = static_cast<float>(ro_.stepMs);
    Rng4 rng(keyOf(m_, r.exposure, r.read, kReadSalt));
    GroupNoise gn(keyOf(m_, r.exposure, r.read, kNoiseSalt + 1));
    for (long q0 = 0; q0 < N; q0 += kChunk) {
        const long n = std::min(kChunk, N - q0);
        d.draw(rng, n);
        for (long i = 0; i < n; ++i) {
            const long step = firstStep + q0 + i;
            stepNoise(own_[0], evenCols_[0], oddCols_[0], gn, commonSeries_[static_cast<std::size_t>(2 * step)],
                      (q0 + i) % 2 == 0 ? kEvenColumn : kOddColumn, d.add + i, 1);
        }
        pass(p, q0, q0, (n + 3) & ~3L, 1, 0, static_cast<float>(firstStep + q0) * stepMs, stepMs, true, d.add, d.bits,
             d.zRead, d.zShot);
    }
    for (long b = N; b < ro_.stepsPerRow; ++b) stepNoise(own_[0], evenCols_[0], oddCols_[0], gn, 0, kOverhead, nullptr, 0);
}

void FrameSynth::read(const ReadRecord &r, void *out) {
    const long N = t_->pixels;
    const FrameGeom &g = t_->geom;
    const bool first = lastMs_ < 0;
    const double sinceLast = first ? r.intMs : r.intMs - lastMs_;
    lastMs_ = r.intMs;
    // A frame of no pixels has nothing to read.
    if (N == 0) return;

    // Cosmic rays that landed since the last read, on image pixels.
    Rng1 events(keyOf(m_, r.exposure, r.read, kEventSalt));
    if (m_.cosmicRate > 0) {
        double area = static_cast<double>(g.rows) * static_cast<double>(g.imageCols) * kPixelCm * kPixelCm;
        long hits = events.poisson(m_.cosmicRate * area * sinceLast / 1000.0);
        for (long h = 0; h < hits; ++h) {
            long q;
            do q = static_cast<long>(events.unit() * static_cast<double>(N));
            while (t_->pixelAt[static_cast<std::size_t>(q)] % static_cast<uint32_t>(g.cols) >=
                   static_cast<uint32_t>(g.imageCols));
            charge_[static_cast<std::size_t>(slotOf(g, q))] +=
                static_cast<float>(kCosmicLow - kCosmicMean * std::log(events.unit()));
        }
    }

    // What all outputs share, step by step: the common 1/f noise and the
    // white noise of each read-out row.
    startNoise(r);
    commonSeries_.resize(static_cast<std::size_t>(2 * ro_.steps));
    Rng4 commonRng(keyOf(m_, r.exposure, r.read, kNoiseSalt + 99));
    // Steps s0 to s1 of the common 1/f series (each array its own, or one
    // for both), onto the white row noise.
    const int second = m_.pinkCorrelatedShared ? 0 : 1;
    auto commonSteps = [&](long s0, long s1) {
        if (!common_.on()) return;
        constexpr long kSteps = 512;
        alignas(16) float v[4 * kSteps];
        for (long st = s0; st < s1; st += kSteps) {
            const long n = std::min(kSteps, s1 - st);
            common_.series(commonRng, v, n);
            float *c = commonSeries_.data() + 2 * st;
            for (long i = 0; i < n; ++i) {
                c[2 * i] += v[4 * i];
                c[2 * i + 1] += v[4 * i + second];
            }
        }
    };
    const long firstStep = std::max(0L, m_.frameOverhead);
    // The rows cover every step after the frame's overhead.
    std::fill(commonSeries_.begin(), commonSeries_.begin() + 2 * firstStep, 0.0f);
    for (long y = 0; y < ro_.rows; ++y) {
        const float corr = static_cast<float>(m_.correlatedNoise * events.normal());
        float *row = commonSeries_.data() + 2 * (firstStep + y * ro_.stepsPerRow);
        std::fill(row, row + 2 * ro_.stepsPerRow, corr);
    }
    persistTo(r);
    telegraphTo(r);
    Pass p;
    // One dense fill is gathered in the pass, the others before it.
    p.persist = nullptr;
    p.persistSeconds = 0;
    passFill_ = fills_.size();
    for (std::size_t j = 0; j < fills_.size() && j < fillSeconds_.size(); ++j)
        if (!fills_[j]->dense.empty() && fillSeconds_[j] > 0) {
            passFill_ = j;
            p.persist = fills_[j]->dense.data();
            p.persistSeconds = fillSeconds_[j] * fills_[j]->denseStep;
            break;
        }
    if (!g.scrambled) {
        persistRange(0, N);
        telegraphRange(0, N);
    }

    const bool lit = ctl().shutterOpen.load();
    p.rate = lit ? t_->rate.data() : t_->darkRate.data();
    p.level = level_.data();
    p.charge = charge_.data();
    p.out = out;
    p.pixels = N;
    p.invGain = static_cast<float>(1.0 / m_.gain);
    p.readNoise = static_cast<float>(m_.readNoise);
    p.well = m_.fullWell > 0 ? static_cast<float>(m_.fullWell) : 3.0e38f;
    p.bend = m_.fullWell > 0 ? static_cast<float>(m_.nonlinearity / m_.fullWell) : 0.0f;
    p.sinceLast = static_cast<float>(sinceLast);
    const PassFn pass = passFor(first, m_.shotNoise, r.pxlSize == 4);

    if (!g.scrambled) {
        commonSteps(0, ro_.steps);
        auto d = std::make_unique<Draws>();
        readSerial(r, *d, p, pass);
        _mm_sfence();
        return;
    }
    // Each group of outputs is one thread's, all of the read: its 1/f noise
    // in time order, and its share of every row (its 32 values of each
    // block). The noise never leaves the thread that makes it, and the
    // threads need not wait for each other. Each group's noise and each
    // group's draws in a row are their own, so the frame is the same for any
    // number of threads.
    commonSteps(0, ro_.steps);
    const long threads = std::max(1L, std::min<long>(kGroups, m_.threads));
    const float stepMs = static_cast<float>(ro_.stepMs), refRatio = static_cast<float>(m_.referenceNoiseRatio);
    const uint64_t rowKey = keyOf(m_, r.exposure, r.read, kReadSalt);
    const long groupValues = ro_.rows * kGroupRow;  // a group's values are kept together
    auto share = [&](long t) {
        auto d = std::make_unique<Draws>();
        for (long k = t; k < kGroups; k += threads) {
            GroupNoise gn(keyOf(m_, r.exposure, r.read, kNoiseSalt + 1 + static_cast<uint64_t>(k)));
            // The alternating columns' levels as the last read left them.
            if (evenCols_[k].on())
                for (int l = 0; l < static_cast<int>(kGroupOutputs); ++l) {
                    gn.even[l] = evenCols_[k].value(l);
                    gn.odd[l] = oddCols_[k].value(l);
                }
            PersistCursor persist = persistCursor(k);
            const long h = k * kGroupOutputs / kHalf;  // the array of the group's outputs
            for (long y = 0; y < ro_.rows; ++y) {
                // The group's noise with what all outputs of its array share.
                float *add = d->add;
                groupNoise(k, y, gn, commonSeries_.data() + 2 * (firstStep + y * ro_.stepsPerRow) + h, add);
                Rng4 rng(mix(rowKey + static_cast<uint64_t>(y * kGroups + k)));
                d->draw(rng, kGroupRow);
                // The reference samples' own read noise.
                if (refRatio != 1.0f)
                    for (long i = 0; i < kGroupOutputs; i += 4)
                        _mm_store_ps(d->zRead + i, _mm_mul_ps(_mm_load_ps(d->zRead + i), _mm_set1_ps(refRatio)));
                // The row's persistence charge and telegraph switches, just
                // before its pass: its charge and levels are then read and
                // written once.
                const long s0 = k * groupValues + y * kGroupRow;
                persistRow(persist, s0 + kGroupRow);
                telegraphRange(s0, s0 + kGroupRow);
                pass(p, s0, y * kRowVals + k * kGroupOutputs, kGroupOutputs, kRowSteps, kBlock,
                     static_cast<float>(firstStep + y * ro_.stepsPerRow) * stepMs, stepMs, false, add, d->bits,
                     d->zRead, d->zShot);
            }
        }
    };
    std::vector<std::thread> helpers;
    for (long t = 1; t < threads; ++t) helpers.emplace_back(share, t);
    share(0);
    for (std::thread &h : helpers) h.join();
    _mm_sfence();  // the frame's streaming stores are seen before it is handed on
}

FrameGeom frameGeom(long pixels) {
    FrameGeom g;
    if (pixels > 0 && pixels % kRowVals == 0) {
        g.rows = 2 * (pixels / kRowVals);
        g.cols = kOutCols;
        g.imageCols = kImageCols;
        g.scrambled = true;
        g.rowValues = kRowVals;
    } else {
        g.rows = 1;
        g.cols = pixels;
        g.imageCols = pixels;
        g.rowValues = pixels;
    }
    return g;
}

// Read-out row y holds row y of each half of the image: block b, half h,
// value k. Block 0 carries the reference columns, block b the image
// columns b - 1, b - 1 + 32, ...
long pixelAt(const FrameGeom &g, long q) {
    if (!g.scrambled) return q;
    long y = q / kRowVals, c = q % kRowVals;
    long b = c / kBlock, w = c % kBlock, h = w / kHalf, k = w % kHalf;
    long row = y + (g.rows / 2) * h;
    long col = b == 0 ? kImageCols + k : (b - 1) + 32 * k;
    return row * g.cols + col;
}

// ---- Replays and the model's truth ------------------------------------------------

struct FrameReplay::State {
    FrameModel model = frameModel();
    std::unique_ptr<FrameSynth> synth;
};

// From the state the controller had as the exposure began.
FrameReplay::FrameReplay() : s_(std::make_unique<State>()) {
    ControllerState &c = ctl();
    std::lock_guard<std::mutex> synthLock(c.synthLock);
    if (c.atExposureStart) s_->synth = c.atExposureStart->carried();
}
FrameReplay::~FrameReplay() = default;

void FrameReplay::read(const ReadRecord &r, void *out) {
    if (!s_->synth || s_->synth->pixels() != r.pixels || s_->synth->readTimeMs() != s_->model.readTimeMs)
        s_->synth = std::make_unique<FrameSynth>(s_->model, frameTables(r.pixels));
    if (r.reset) s_->synth->reset(r);
    s_->synth->read(r, out);
}

PixelTruth pixelTruth(long pixels, long q) {
    PixelTruth t;
    std::shared_ptr<const FrameTables> tab = frameTables(pixels);
    if (q < 0 || q >= tab->pixels) return t;
    const std::size_t i = static_cast<std::size_t>(q);
    t.pixel = tab->pixelAt[i];
    const std::size_t at = static_cast<std::size_t>(slotOf(tab->geom, q));
    t.bias = tab->bias[at];
    t.electronsPerMs = tab->rate[at];
    t.sampleMs = sampleMs(modelNow(), tab->geom, q);
    return t;
}

}  // namespace sim
