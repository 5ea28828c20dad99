/* SPDX-License-Identifier: BSD-3-Clause */
// simFrameParts.h - what the frame model's parts share: the read-out's
// sizes, hashes, the normal table and the generators, and the keys of each
// read's draws. Private to the controller's frame files (simFrames.cpp,
// simNoise.cpp, simPixels.cpp).
#ifndef SIMFRAMEPARTS_H
#define SIMFRAMEPARTS_H

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "detmethods.h"
#include "simFrames.h"

namespace sim {

// Not an unnamed namespace: each frame file would get its own copy of the
// normal and reciprocal tables, built once per file. The inline functions'
// tables are shared across the files that include this.
inline namespace frameparts {
// The read-out layout, as the library's descrambler takes it.
constexpr long kBlock = DET_BLOCK_VALUES;
constexpr long kHalf = DET_REF_COLS;
constexpr long kRowVals = DET_ROW_VALUES;
constexpr long kOutCols = DET_OUT_COLS;
constexpr long kImageCols = DET_IMAGE_COLS;
constexpr double kPixelCm = 18.0e-4;     // pixel pitch, cm
constexpr float kPoissonNormal = 8.0f;  // shot noise from a normal deviate at and above (electrons)
constexpr double kHotLow = 50.0, kHotHigh = 5000.0;  // hot dark current, counts per second
constexpr double kCosmicMean = 3000.0, kCosmicLow = 500.0;  // deposit, electrons

inline uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

inline double unit32(uint32_t v) { return static_cast<double>(v) * (1.0 / 4294967296.0); }

// A cheap 32-bit hash for the per-pixel constants.
inline uint32_t h32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Inverse of the standard normal distribution function (rational start,
// one Halley step).
inline double normalQuantile(double p) {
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
inline const NormalTable &normals() {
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
inline const float *reciprocals() {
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

// Uniform deviates on [-128, 128) in steps of 1 from the four bytes of four
// random numbers: four vectors per draw, the 1/f filters' input (a
// filter's state sums many of them, and the bank many filters: its output
// is normal enough). The filters' gains take the scale.
inline void uniforms(Rng4 &rng, __m128 *u, int vecs) {
    for (int v = 0; v < vecs; v += 4) {
        const __m128i r = rng.next();
        u[v] = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(r, 24), 24));
        if (v + 1 < vecs) u[v + 1] = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(r, 16), 24));
        if (v + 2 < vecs) u[v + 2] = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(r, 8), 24));
        if (v + 3 < vecs) u[v + 3] = _mm_cvtepi32_ps(_mm_srai_epi32(r, 24));
    }
}

// Four of a dense fill's 16-bit persistence steps as floats.
inline __m128 denseEps(const uint16_t *eps) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(eps));
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128()));
}

inline uint64_t keyOf(const FrameModel &m, long exposure, long read, uint64_t salt) {
    return mix(mix(m.noiseSeedOf() ^ salt) ^ (static_cast<uint64_t>(exposure) << 32) ^ static_cast<uint64_t>(read));
}
constexpr uint64_t kReadSalt = 0x5eedull, kResetSalt = 0x4e5e7ull, kEventSalt = 0xc05111cull;
constexpr uint64_t kNoiseSalt = 0x1f00ull, kOffsetSalt = 0x0ff5e7ull, kTelegraphSalt = 0x7e1e6ull;

inline std::size_t padded(long n) { return static_cast<std::size_t>((n + 3) & ~3L); }

// A row of a group of outputs: its lanes of each block in turn.
constexpr long kGroupRow = kRowSteps * kGroupOutputs;

// Where the per-pixel values (bias, rates, levels, charge) of read-out
// position q are kept. A frame of whole rows keeps each group of outputs'
// values together, row by row (its 32 values of each block in turn), so
// that the thread that makes a group's values reads them in order; any
// other frame keeps them in read-out order.
inline long slotOf(const FrameGeom &g, long q) {
    if (!g.scrambled) return q;
    const long y = q / kRowVals, c = q % kRowVals, b = c / kBlock, w = c % kBlock;
    return (w / kGroupOutputs) * (g.rows / 2) * kGroupRow + y * kGroupRow + b * kGroupOutputs + w % kGroupOutputs;
}

}  // namespace frameparts

}  // namespace sim

#endif  // SIMFRAMEPARTS_H
