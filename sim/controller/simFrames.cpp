// SPDX-License-Identifier: BSD-3-Clause
// simFrames.cpp - the simulated controller's frames: the noise tables, the
// pixel physics (rates, response, coupling, persistence, telegraph pixels)
// and the read-out by outputs; simBusRead.cpp reads them over the bus.
//
// A read costs a few passes over memory: what does not change between reads
// (bias, dark and scene rates, the read-out order) is built once per model
// and frame size, and the noise comes from four-lane xorshift generators
// on SSE2 with normal deviates from a 65536-entry inverse-CDF table. The
// outputs are made in four groups of 32, each group's samples in time
// order, so that one read can be shared among up to four threads with the
// same frames whatever their number.
#include "simFrames.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "ctlState.h"

namespace sim {

namespace {
constexpr long kBlock = 128;
constexpr long kHalf = 64;
constexpr long kRowVals = 4224;
constexpr long kOutCols = 2112;
constexpr long kImageCols = 2048;
constexpr double kPixelCm = 18.0e-4;     // pixel pitch, cm
constexpr float kPoissonNormal = 8.0f;  // shot noise from a normal deviate at and above (electrons)
constexpr double kHotLow = 50.0, kHotHigh = 5000.0;  // hot dark current, counts per second
constexpr double kCosmicMean = 3000.0, kCosmicLow = 500.0;  // deposit, electrons

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

double unit32(uint32_t v) { return static_cast<double>(v) * (1.0 / 4294967296.0); }

// A cheap 32-bit hash for the per-pixel constants.
uint32_t h32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Inverse of the standard normal distribution function (rational start,
// one Halley step).
double normalQuantile(double p) {
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                               1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01, -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    double x;
    if (p < 0.02425 || p > 1 - 0.02425) {
        double q = std::sqrt(-2 * std::log(p < 0.5 ? p : 1 - p));
        x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
        if (p > 0.5) x = -x;
    } else {
        double q = p - 0.5, r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
    }
    double e = 0.5 * std::erfc(-x / std::sqrt(2.0)) - p;
    double u = e * std::sqrt(2 * M_PI) * std::exp(x * x / 2);
    return x - u / (1 + x * u / 2);
}

// Normal deviates from 16-bit random numbers k: 65536 equal-probability
// bins, each at its midpoint. The central bins are taken 16 at a time (4096
// values, small enough to stay in the first-level cache); the two outermost
// groups, beyond 3.5 sigma, keep all 16 of theirs. Scaled to unit variance.
struct NormalTable {
    float mid[4096];
    float tail[32];
    NormalTable() {
        double sum2 = 0;
        for (int j = 1; j < 4095; ++j) {
            double x = normalQuantile((j + 0.5) / 4096.0);
            mid[j] = static_cast<float>(x);
            sum2 += 16 * x * x;
        }
        for (int k = 0; k < 16; ++k) {
            double x = normalQuantile((k + 0.5) / 65536.0);
            tail[k] = static_cast<float>(x);
            tail[31 - k] = static_cast<float>(-x);
            sum2 += 2 * x * x;
        }
        mid[0] = tail[0];
        mid[4095] = tail[31];
        float s = static_cast<float>(std::sqrt(65536.0 / sum2));
        for (float &x : mid) x *= s;
        for (float &x : tail) x *= s;
    }
    float at(uint32_t k) const {
        uint32_t j = k >> 4;
        if (j - 1u < 4094u) return mid[j];
        return tail[(j != 0 ? 16 : 0) + (k & 15)];
    }
};
const NormalTable &normals() {
    static const NormalTable t;
    return t;
}

// 1 / k for the Poisson recursion.
struct Reciprocals {
    float v[64];
    Reciprocals() {
        v[0] = 0;
        for (int k = 1; k < 64; ++k) v[k] = 1.0f / static_cast<float>(k);
    }
};
const float *reciprocals() {
    static const Reciprocals r;
    return r.v;
}

}  // namespace

// Four lanes of xorshift128, one 32-bit number per lane and step.
struct Rng4 {
    __m128i x, y, z, w;
    explicit Rng4(uint64_t key) {
        alignas(16) uint32_t s[16];
        uint64_t k = key;
        for (int i = 0; i < 16; i += 2) {
            k = mix(k);
            s[i] = static_cast<uint32_t>(k) | 1u;
            s[i + 1] = static_cast<uint32_t>(k >> 32);
        }
        x = _mm_load_si128(reinterpret_cast<const __m128i *>(s));
        y = _mm_load_si128(reinterpret_cast<const __m128i *>(s + 4));
        z = _mm_load_si128(reinterpret_cast<const __m128i *>(s + 8));
        w = _mm_load_si128(reinterpret_cast<const __m128i *>(s + 12));
    }
    __m128i next() {
        __m128i t = _mm_xor_si128(x, _mm_slli_epi32(x, 11));
        x = y;
        y = z;
        z = w;
        w = _mm_xor_si128(_mm_xor_si128(w, _mm_srli_epi32(w, 19)), _mm_xor_si128(t, _mm_srli_epi32(t, 8)));
        return _mm_add_epi32(w, y);
    }
};

namespace {

// A scalar generator for the few draws of a read (rows, cosmic rays).
struct Rng1 {
    uint64_t s;
    explicit Rng1(uint64_t key) : s(key) {}
    uint32_t next() {
        s += 0x9e3779b97f4a7c15ull;
        return static_cast<uint32_t>(mix(s) >> 32);
    }
    double unit() { return (next() + 0.5) * (1.0 / 4294967296.0); }
    double normal() { return normals().at(next() >> 16); }
    // Poisson deviate: inversion for small means, normal beyond.
    long poisson(double mean) {
        if (mean <= 0) return 0;
        if (mean >= 30) return std::max(0L, std::lround(mean + std::sqrt(mean) * normal()));
        double u = unit(), p = std::exp(-mean), cdf = p;
        long k = 0;
        while (u > cdf && k < 200) {
            ++k;
            p *= mean / static_cast<double>(k);
            cdf += p;
        }
        return k;
    }
};

// The normal deviates of the two 16-bit halves of four random numbers.
inline void normalPair(const NormalTable &t, __m128i r, __m128 *lo, __m128 *hi) {
    alignas(16) uint32_t v[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(v), r);
    *lo = _mm_setr_ps(t.at(v[0] & 0xffff), t.at(v[1] & 0xffff), t.at(v[2] & 0xffff), t.at(v[3] & 0xffff));
    *hi = _mm_setr_ps(t.at(v[0] >> 16), t.at(v[1] >> 16), t.at(v[2] >> 16), t.at(v[3] >> 16));
}

// e^-x for 0 <= x <= 24, as 2^n times a polynomial in the fraction.
inline __m128 expNeg(__m128 x) {
    __m128 y = _mm_mul_ps(x, _mm_set1_ps(-1.44269504f));
    __m128i n = _mm_cvttps_epi32(y);
    __m128 nf = _mm_cvtepi32_ps(n);
    // Truncation went up for negative fractions: one down.
    __m128 up = _mm_cmpgt_ps(nf, y);
    nf = _mm_sub_ps(nf, _mm_and_ps(up, _mm_set1_ps(1.0f)));
    n = _mm_cvttps_epi32(nf);
    __m128 f = _mm_sub_ps(y, nf);
    __m128 p = _mm_set1_ps(1.33335581e-3f);
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(9.61812911e-3f));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(5.55041087e-2f));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(2.40226507e-1f));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(6.93147181e-1f));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(1.0f));
    __m128i e = _mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23);
    return _mm_mul_ps(p, _mm_castsi128_ps(e));
}

// Poisson deviates of means below kPoissonNormal by inversion of the
// distribution function at u, four lanes at once.
inline __m128 poissonSmall(__m128 lam, __m128 u) {
    const float *inv = reciprocals();
    __m128 p = expNeg(lam), cdf = p, n = _mm_setzero_ps();
    __m128 active = _mm_cmpgt_ps(u, cdf);
    const __m128 one = _mm_set1_ps(1.0f);
    // Two terms a turn: the test of the lanes comes every other term.
    for (int k = 1; k < 63 && _mm_movemask_ps(active) != 0; k += 2) {
        n = _mm_add_ps(n, _mm_and_ps(active, one));
        p = _mm_mul_ps(p, _mm_mul_ps(lam, _mm_set1_ps(inv[k])));
        cdf = _mm_add_ps(cdf, p);
        active = _mm_and_ps(active, _mm_cmpgt_ps(u, cdf));
        n = _mm_add_ps(n, _mm_and_ps(active, one));
        p = _mm_mul_ps(p, _mm_mul_ps(lam, _mm_set1_ps(inv[k + 1])));
        cdf = _mm_add_ps(cdf, p);
        active = _mm_and_ps(active, _mm_cmpgt_ps(u, cdf));
    }
    return n;
}

// Uniform deviates on [-1, 1) from the four bytes of four random numbers:
// four vectors per draw, the 1/f filters' input (a filter's state sums many
// of them, and the bank many filters: its output is normal enough).
inline void uniforms(Rng4 &rng, __m128 *u, int vecs) {
    const __m128 scale = _mm_set1_ps(1.0f / 128.0f);
    for (int v = 0; v < vecs; v += 4) {
        const __m128i r = rng.next();
        u[v] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(r, 24), 24)), scale);
        if (v + 1 < vecs) u[v + 1] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(r, 16), 24)), scale);
        if (v + 2 < vecs) u[v + 2] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(r, 8), 24)), scale);
        if (v + 3 < vecs) u[v + 3] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(r, 24)), scale);
    }
}

}  // namespace

// What one read's pass over the frame needs.
struct Pass {
    const float *rate;
    const float *rootRate;
    const float *level;
    float *charge;
    void *out;
    long pixels;
    float invGain, readNoise, well, bend, sinceLast;
};

// Values q0 to q1 (q0 a multiple of 4) of a read: charge moved on, then
// the value with its noise (white read noise zRead, the electronics' add),
// rounded and clipped. First: the first read since the reset, where value
// i integrated up to its step, t0 + (i >> shift) x perStep ms from the
// read's start; later reads add the same time to every pixel.
template <bool First, bool Shot, bool Wide>
void passValues(const Pass &p, long q0, long q1, float t0, float perStep, int shift, const float *add,
                const uint32_t *bits, const float *zRead, const float *zShot) {
    const __m128 invGain = _mm_set1_ps(p.invGain), rn = _mm_set1_ps(p.readNoise);
    const __m128 well = _mm_set1_ps(p.well), bend = _mm_set1_ps(p.bend);
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128 base = _mm_set1_ps(p.sinceLast);
    const __m128 rootDt = _mm_set1_ps(std::sqrt(p.sinceLast));
    // Value i is sampled at step i >> shift: four steps, or one for all four.
    const __m128 lanes = shift == 0 ? _mm_setr_ps(0, perStep, 2 * perStep, 3 * perStep) : _mm_setzero_ps();
    auto *o32 = static_cast<int32_t *>(p.out);
    auto *o16 = static_cast<uint16_t *>(p.out);
    // The frame goes past the caches: it is not read again here.
    const bool aligned = (reinterpret_cast<uintptr_t>(o32) & 15) == 0;
    for (long q = q0; q < q1; q += 4) {
        const long i = q - q0;
        __m128 zr = _mm_load_ps(zRead + i), zs = _mm_load_ps(zShot + i);
        __m128 dt = base;
        if (First)
            dt = _mm_add_ps(_mm_add_ps(base, lanes), _mm_set1_ps(t0 + static_cast<float>(i >> shift) * perStep));
        __m128 lam = _mm_mul_ps(_mm_load_ps(p.rate + q), dt);
        __m128 e = lam;
        if (Shot) {
            // sqrt(rate * dt): the rate's root is in the tables, and dt is
            // the same for every pixel after the first read.
            __m128 sd = First ? _mm_sqrt_ps(lam) : _mm_mul_ps(_mm_load_ps(p.rootRate + q), rootDt);
            e = _mm_add_ps(lam, _mm_mul_ps(sd, zs));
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
        __m128 c = _mm_min_ps(_mm_add_ps(_mm_load_ps(p.charge + q), e), well);
        _mm_store_ps(p.charge + q, c);
        __m128 s = _mm_mul_ps(_mm_mul_ps(c, _mm_sub_ps(one, _mm_mul_ps(bend, c))), invGain);
        __m128 v = _mm_add_ps(_mm_add_ps(_mm_load_ps(p.level + q), s),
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
constexpr long kChunk = 4224;  // values drawn at once
struct Draws {
    alignas(16) uint32_t bits[kChunk + 4];
    alignas(16) float zRead[kChunk + 4], zShot[kChunk + 4], add[kChunk + 4];
    uint8_t tails[kChunk / 4 + 1];
    void draw(Rng4 &rng, long n) {
        const NormalTable &table = normals();
        const float *mid = table.mid;
        const __m128i edge = _mm_set1_epi32(16), low = _mm_set1_epi32(0xffff), span = _mm_set1_epi32(32);
        for (long i = 0; i < n; i += 4) {
            __m128i b = rng.next();
            _mm_store_si128(reinterpret_cast<__m128i *>(bits + i), b);
            __m128i lo = _mm_and_si128(_mm_add_epi32(b, edge), low);
            __m128i hi = _mm_and_si128(_mm_add_epi32(_mm_srli_epi32(b, 16), edge), low);
            tails[i / 4] = static_cast<uint8_t>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi32(lo, span), _mm_cmplt_epi32(hi, span))) != 0);
        }
        for (long i = 0; i < n; ++i) {
            zRead[i] = mid[(bits[i] >> 4) & 0xfff];
            zShot[i] = mid[bits[i] >> 20];
        }
        for (long g = 0; g < (n + 3) / 4; ++g) {
            if (tails[g] == 0) continue;
            for (long i = 4 * g; i < 4 * g + 4; ++i) {
                zRead[i] = table.at(bits[i] & 0xffff);
                zShot[i] = table.at(bits[i] >> 16);
            }
        }
    }
};

namespace {

uint64_t keyOf(const FrameModel &m, long exposure, long read, uint64_t salt) {
    return mix(mix(m.noiseSeedOf() ^ salt) ^ (static_cast<uint64_t>(exposure) << 32) ^ static_cast<uint64_t>(read));
}
constexpr uint64_t kReadSalt = 0x5eedull, kResetSalt = 0x4e5e7ull, kEventSalt = 0xc05111cull;
constexpr uint64_t kNoiseSalt = 0x1f00ull, kOffsetSalt = 0x0ff5e7ull, kTelegraphSalt = 0x7e1e6ull;

std::size_t padded(long n) { return static_cast<std::size_t>((n + 3) & ~3L); }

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
    t->rootRate.assign(n, 0.0f);
    t->darkRate.assign(n, 0.0f);
    t->darkRootRate.assign(n, 0.0f);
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
            t->telegraph.push_back(static_cast<uint32_t>(q));
        double r = (dark + response * sceneOf(m, row, col)) * toElectronsPerMs;
        t->rate[static_cast<std::size_t>(q)] = static_cast<float>(r > 0 ? r : 0.0);
        t->darkRate[static_cast<std::size_t>(q)] = static_cast<float>(std::max(0.0, dark * toElectronsPerMs));
    }
    if (m.ipc > 0) {
        coupleNeighbours(g, t->pixelAt, m.ipc, t->rate);
        coupleNeighbours(g, t->pixelAt, m.ipc, t->darkRate);
    }
    for (std::size_t q = 0; q < n; ++q) {
        t->rootRate[q] = std::sqrt(t->rate[q]);
        t->darkRootRate[q] = std::sqrt(t->darkRate[q]);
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

// ---- 1/f noise ---------------------------------------------------------------

void PinkBank::init(double sigma, double dtMs, double spanMs, double frameMs, int lanes, uint64_t key) {
    filters = 0;
    vecs = (std::min(lanes, static_cast<int>(kGroupOutputs)) + 3) / 4;
    count = 0;
    if (!(sigma > 0) || !(dtMs > 0)) return;
    filters = 1;
    while (filters < kMaxFilters && dtMs * std::ldexp(1.0, filters - 1) < spanMs) ++filters;
    // sigma is the rms about the mean over frameMs (0: the whole variance):
    // a filter slower than the frame shows only part of its variance there.
    double shown = 0;
    for (int j = 0; j < filters; ++j) {
        const double r = dtMs * std::ldexp(1.0, j) / frameMs;
        shown += frameMs > 0 ? 1.0 - 2 * r * (1.0 - r * (1.0 - std::exp(-1.0 / r))) : 1.0;
    }
    sd = static_cast<float>(sigma / std::sqrt(shown));
    Rng1 rng(key);
    for (int j = 0; j < filters; ++j) {
        tauMs[j] = dtMs * std::ldexp(1.0, j);
        every[j] = 1u << j;
        const double aj = std::exp(-static_cast<double>(every[j]) * dtMs / tauMs[j]);
        a[j] = static_cast<float>(aj);
        // Uniform input on [-1, 1) (in 256 steps) has variance 1/3.
        b[j] = static_cast<float>(sd * std::sqrt(3.0 * (1.0 - aj * aj)));
        for (int l = 0; l < 4 * vecs; ++l) s[j][l] = static_cast<float>(sd * rng.normal());
    }
    for (int l = 0; l < 4 * vecs; ++l) {
        slow[l] = 0;
        for (int j = 1; j < filters; ++j) slow[l] += s[j][l];
    }
}

void PinkBank::advance(double ms, uint64_t key) {
    if (filters == 0 || !(ms > 0)) return;
    Rng1 rng(key);
    for (int j = 0; j < filters; ++j) {
        const double e = std::exp(-ms / tauMs[j]), g = sd * std::sqrt(1.0 - e * e);
        for (int l = 0; l < 4 * vecs; ++l) s[j][l] = static_cast<float>(s[j][l] * e + g * rng.normal());
    }
    for (int l = 0; l < 4 * vecs; ++l) {
        slow[l] = 0;
        for (int j = 1; j < filters; ++j) slow[l] += s[j][l];
    }
}

void PinkBank::next(Rng4 &rng, float *out) {
    // Besides the fastest filter, the one slow filter due at this sample:
    // filter j at the samples whose count has j - 1 trailing zeros, every
    // 2^j samples, the filters' updates staggered so that every step moves
    // one of them (equal variances: each step's change has the same law).
    int due = count != 0 ? __builtin_ctz(count) + 1 : 0;
    if (due >= filters) due = 0;
    __m128 u[2][kGroupOutputs / 4];
    uniforms(rng, u[0], vecs);
    if (due != 0) uniforms(rng, u[1], vecs);
    const __m128 a0 = _mm_set1_ps(a[0]), b0 = _mm_set1_ps(b[0]);
    for (int v = 0; v < vecs; ++v) {
        __m128 sl = _mm_load_ps(slow + 4 * v);
        if (due != 0) {
            __m128 old = _mm_load_ps(s[due] + 4 * v);
            __m128 x = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(a[due]), old), _mm_mul_ps(_mm_set1_ps(b[due]), u[1][v]));
            _mm_store_ps(s[due] + 4 * v, x);
            sl = _mm_add_ps(sl, _mm_sub_ps(x, old));
            _mm_store_ps(slow + 4 * v, sl);
        }
        __m128 x0 = _mm_add_ps(_mm_mul_ps(a0, _mm_load_ps(s[0] + 4 * v)), _mm_mul_ps(b0, u[0][v]));
        _mm_store_ps(s[0] + 4 * v, x0);
        _mm_store_ps(out + 4 * v, _mm_add_ps(x0, sl));
    }
    ++count;
}

float PinkBank::value(int lane) const {
    float v = 0;
    for (int j = 0; j < filters; ++j) v += s[j][lane];
    return v;
}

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

double sceneOf(const FrameModel &m, long row, long col) {
    if (m.scene) return m.scene(row, col);
    return 100.0 + 50.0 * static_cast<double>((row / 16 + col / 16) % 8);
}

double responseCounts(const FrameModel &m, double electrons) {
    double q = m.fullWell > 0 ? std::min(electrons, m.fullWell) : electrons;
    double k = m.fullWell > 0 ? m.nonlinearity / m.fullWell : 0.0;
    return q * (1.0 - k * q) / m.gain;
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
    constexpr std::size_t kFills = 4;
    constexpr double kWidth = 0.05;
    const double threshold = m_.persistenceThreshold, full = 1.0 / (1.0 + std::exp(-(1.0 - threshold) / kWidth));
    auto fill = std::make_shared<Fill>();
    fill->atMs = atMs;
    const double eps = m_.persistence * m_.gain / full;  // electrons per second at 1000 s, at full well
    const float least = static_cast<float>((threshold - 5 * kWidth) * m_.fullWell);
    Fill &f = *fill;
    for (long q = 0; q < t_->pixels; ++q) {
        const float c = charge_[static_cast<std::size_t>(q)];
        if (c < least || t_->pixelAt[static_cast<std::size_t>(q)] % static_cast<uint32_t>(t_->geom.cols) >=
                             static_cast<uint32_t>(t_->geom.imageCols))
            continue;
        const double x = static_cast<double>(c) / m_.fullWell;
        f.at.push_back(static_cast<uint32_t>(q));
        f.eps.push_back(static_cast<float>(eps / (1.0 + std::exp(-(x - threshold) / kWidth))));
    }
    if (f.at.empty()) return;
    if (fills_.size() >= kFills) fills_.erase(fills_.begin());
    fills_.push_back(std::move(fill));
}

// The persistence charge from lastClockMs_ to this read's start: the
// excess dark current A (t / 1000 s)^-alpha integrated (t from 1 s on).
void FrameSynth::persistTo(const ReadRecord &r) {
    const double from = lastClockMs_, to = r.clockMs;
    lastClockMs_ = to;
    if (fills_.empty() || !(to > from)) return;
    const double alpha = m_.persistenceAlpha;
    // The integral of (t / 1000 s)^-alpha dt, in seconds, from t = 0.
    auto gathered = [alpha](double ms) {
        const double u = std::max(ms, 1000.0) / 1e6;  // in units of 1000 s
        return 1000.0 * (std::fabs(alpha - 1.0) < 1e-9 ? std::log(u) : std::pow(u, 1.0 - alpha) / (1.0 - alpha));
    };
    fillSeconds_.assign(fills_.size(), 0.0f);
    for (std::size_t k = 0; k < fills_.size(); ++k)
        fillSeconds_[k] = static_cast<float>(gathered(to - fills_[k]->atMs) - gathered(from - fills_[k]->atMs));
}

// That charge onto read-out positions q0 to q1 (the fills' positions rise).
void FrameSynth::persistRange(long q0, long q1) {
    for (std::size_t j = 0; j < fills_.size() && j < fillSeconds_.size(); ++j) {
        const Fill &f = *fills_[j];
        const float seconds = fillSeconds_[j];
        if (!(seconds > 0)) continue;
        auto k = std::lower_bound(f.at.begin(), f.at.end(), static_cast<uint32_t>(q0));
        for (; k != f.at.end() && *k < static_cast<uint32_t>(q1); ++k) {
            const std::size_t i = static_cast<std::size_t>(k - f.at.begin());
            charge_[*k] += f.eps[i] * seconds;
        }
    }
}

// Each telegraph pixel switches level at random, on average every
// rtnDwellMs: its level at this read from its level at the last.
void FrameSynth::telegraphTo(const ReadRecord &r) {
    const std::size_t n = t_->telegraph.size();
    if (n == 0 || !(m_.rtnAmplitude != 0)) return;
    Rng1 rng(keyOf(m_, r.exposure, r.read, kTelegraphSalt));
    const float jump = static_cast<float>(m_.rtnAmplitude);
    if (telegraphMs_ < 0) {
        telegraphHigh_.assign(n, 0);
        for (std::size_t k = 0; k < n; ++k)
            if (rng.unit() < 0.5) {
                telegraphHigh_[k] = 1;
                level_[t_->telegraph[k]] += jump;
            }
    } else {
        const double dt = std::max(0.0, r.clockMs - telegraphMs_);
        const double flip = 0.5 * (1.0 - std::exp(-2.0 * dt / std::max(1e-9, m_.rtnDwellMs)));
        for (std::size_t k = 0; k < n; ++k)
            if (rng.unit() < flip) {
                telegraphHigh_[k] ^= 1;
                level_[t_->telegraph[k]] += telegraphHigh_[k] != 0 ? jump : -jump;
            }
    }
    telegraphMs_ = r.clockMs;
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
    alignas(16) float v[4];
    for (long y = 0; y < ro_.rows; ++y) {
        frameAmp_.next(rng, v);
        frameAmpRow_[static_cast<std::size_t>(y)] = v[0];
    }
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

void FrameSynth::groupNoise(long group, long y0, long y1, GroupNoise &gn, float *add) {
    PinkBank &own = own_[group], &evenSeries = evenCols_[group], &oddSeries = oddCols_[group];
    const long lanes0 = kGroupOutputs * group;  // first value of the group in a block
    for (long y = y0; y < y1; ++y) {
        float *row = add + (y - y0) * kRowVals + lanes0;
        for (long b = 0; b < ro_.stepsPerRow; ++b)
            stepNoise(own, evenSeries, oddSeries, gn, 0.0f, sampledAt(b), b < kRowSteps ? row + b * kBlock : nullptr,
                      kGroupOutputs);
        const float amplitude = frameAmpRow_[static_cast<std::size_t>(y)];
        if (amplitude == 0.0f) continue;
        // The picture frame, its amplitude of the row; the reference block
        // as the image's last column.
        const float rowPart = amplitude * t_->frameRow[static_cast<std::size_t>(y)];
        const float *col = t_->frameCol.data() + lanes0;
        for (long b = 0; b < kRowSteps; ++b)
            for (long i = 0; i < kGroupOutputs; ++i) row[b * kBlock + i] += rowPart + amplitude * col[b * kBlock + i];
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
        pass(p, q0, q0 + n, static_cast<float>(firstStep + q0) * stepMs, stepMs, 0, d.add, d.bits, d.zRead, d.zShot);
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
            charge_[static_cast<std::size_t>(q)] +=
                static_cast<float>(kCosmicLow - kCosmicMean * std::log(events.unit()));
        }
    }

    // What all outputs share, step by step: the common 1/f noise and the
    // white noise of each read-out row.
    startNoise(r);
    commonSeries_.assign(static_cast<std::size_t>(2 * ro_.steps), 0.0f);
    Rng4 commonRng(keyOf(m_, r.exposure, r.read, kNoiseSalt + 99));
    // Steps s0 to s1 of the common 1/f series (each array its own, or one
    // for both), onto the white row noise.
    const int second = m_.pinkCorrelatedShared ? 0 : 1;
    auto commonSteps = [&](long s0, long s1) {
        if (!common_.on()) return;
        alignas(16) float v[4];
        for (long st = s0; st < s1; ++st) {
            common_.next(commonRng, v);
            commonSeries_[static_cast<std::size_t>(2 * st)] += v[0];
            commonSeries_[static_cast<std::size_t>(2 * st + 1)] += v[second];
        }
    };
    const long firstStep = std::max(0L, m_.frameOverhead);
    for (long y = 0; y < ro_.rows; ++y) {
        const float corr = static_cast<float>(m_.correlatedNoise * events.normal());
        float *row = commonSeries_.data() + 2 * (firstStep + y * ro_.stepsPerRow);
        for (long b = 0; b < 2 * ro_.stepsPerRow; ++b) row[b] += corr;
    }
    persistTo(r);
    telegraphTo(r);
    if (!g.scrambled) persistRange(0, N);

    Pass p;
    const bool lit = ctl().shutterOpen.load();
    p.rate = lit ? t_->rate.data() : t_->darkRate.data();
    p.rootRate = lit ? t_->rootRate.data() : t_->darkRootRate.data();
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
    // A band of rows at a time: while the threads make the rows of one band
    // (each takes the next row not taken), the four groups of outputs' 1/f
    // noise of the next band is made, each group in its time order. Each
    // group's noise and each row's draws are their own, so the frame is the
    // same for any number of threads.
    constexpr long kBand = 64;
    const long threads = std::max(1L, std::min<long>(kGroups, m_.threads));
    std::vector<GroupNoise> noise;
    for (long k = 0; k < kGroups; ++k) {
        noise.emplace_back(keyOf(m_, r.exposure, r.read, kNoiseSalt + 1 + static_cast<uint64_t>(k)));
        // The alternating columns' levels as the last read left them.
        if (evenCols_[k].on())
            for (int l = 0; l < static_cast<int>(kGroupOutputs); ++l) {
                noise.back().even[l] = evenCols_[k].value(l);
                noise.back().odd[l] = oddCols_[k].value(l);
            }
    }
    bandAdd_.resize(static_cast<std::size_t>(2 * kBand * kRowVals));
    const long bands = (ro_.rows + kBand - 1) / kBand;
    const float stepMs = static_cast<float>(ro_.stepMs), refRatio = static_cast<float>(m_.referenceNoiseRatio);
    const uint64_t rowKey = keyOf(m_, r.exposure, r.read, kReadSalt);
    std::unique_ptr<std::atomic<long>[]> taken(new std::atomic<long>[static_cast<std::size_t>(bands)]);
    for (long band = 0; band < bands; ++band) taken[static_cast<std::size_t>(band)] = 0;
    std::atomic<long> arrived{0};
    auto addOf = [&](long band) { return bandAdd_.data() + (band % 2) * kBand * kRowVals; };
    auto share = [&](long t) {
        auto d = std::make_unique<Draws>();
        long phase = 0;
        auto together = [&] {
            arrived.fetch_add(1);
            ++phase;
            for (int spin = 0; arrived.load() < phase * threads; ++spin) {
                if (spin < 4096) _mm_pause();
                else std::this_thread::yield();
            }
        };
        // The band's 1/f noise: its groups', and on the first thread the
        // common series up to the band's end (the frame overhead first).
        auto noiseOf = [&](long band) {
            const long y0 = band * kBand, y1 = std::min(ro_.rows, y0 + kBand);
            if (t == 0)
                commonSteps(band == 0 ? 0 : firstStep + y0 * ro_.stepsPerRow,
                            band + 1 == bands ? ro_.steps : firstStep + y1 * ro_.stepsPerRow);
            for (long k = t; k < kGroups; k += threads)
                groupNoise(k, y0, y1, noise[static_cast<std::size_t>(k)], addOf(band));
        };
        // The persistence charge, a share of the frame each.
        persistRange(N * t / threads, N * (t + 1) / threads);
        noiseOf(0);
        together();
        for (long band = 0; band < bands; ++band) {
            if (band + 1 < bands) noiseOf(band + 1);
            const long y0 = band * kBand, y1 = std::min(ro_.rows, y0 + kBand);
            for (long y; (y = y0 + taken[static_cast<std::size_t>(band)].fetch_add(1)) < y1;) {
                Rng4 rng(mix(rowKey + static_cast<uint64_t>(y)));
                d->draw(rng, kRowVals);
                // What all outputs share at each step of the row.
                float *add = addOf(band) + (y - y0) * kRowVals;
                const float *common = commonSeries_.data() + 2 * (firstStep + y * ro_.stepsPerRow);
                for (long b = 0; b < kRowSteps; ++b)
                    for (long h = 0; h < 2; ++h) {
                        const __m128 c = _mm_set1_ps(common[2 * b + h]);
                        for (long i = b * kBlock + h * kHalf; i < b * kBlock + (h + 1) * kHalf; i += 4)
                            _mm_store_ps(add + i, _mm_add_ps(_mm_load_ps(add + i), c));
                    }
                // The reference samples' own read noise.
                if (refRatio != 1.0f)
                    for (long i = 0; i < kBlock; ++i) d->zRead[i] *= refRatio;
                pass(p, y * kRowVals, (y + 1) * kRowVals, static_cast<float>(firstStep + y * ro_.stepsPerRow) * stepMs,
                     stepMs, 7, add, d->bits, d->zRead, d->zShot);
            }
            together();
        }
    };
    std::vector<std::thread> helpers;
    for (long t = 1; t < threads; ++t) helpers.emplace_back(share, t);
    share(0);
    for (std::thread &h : helpers) h.join();
    _mm_sfence();  // the frame's streaming stores are seen before it is handed on
}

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
    t.bias = tab->bias[i];
    t.electronsPerMs = tab->rate[i];
    t.sampleMs = sampleMs(modelNow(), tab->geom, q);
    return t;
}

}  // namespace sim
