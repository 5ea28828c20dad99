// SPDX-License-Identifier: BSD-3-Clause
// simNoise.cpp - the read-out's 1/f noise: banks of first-order filters,
// one an octave, whose sum has a 1/f spectrum over the octaves they span.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "simFrameParts.h"

namespace sim {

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
        // Uniform input on [-128, 128) (in 256 steps) has variance 128^2 / 3.
        b[j] = static_cast<float>(sd * std::sqrt(3.0 * (1.0 - aj * aj)) / 128.0);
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
    const int n = vecs;  // the members in locals: the stores below could alias them
    uniforms(rng, u[0], n);
    if (due != 0) uniforms(rng, u[1], n);
    const __m128 a0 = _mm_set1_ps(a[0]), b0 = _mm_set1_ps(b[0]);
    float *x0s = s[0];
    if (due != 0) {
        const __m128 ad = _mm_set1_ps(a[due]), bd = _mm_set1_ps(b[due]);
        float *xds = s[due];
        for (int v = 0; v < n; ++v) {
            const __m128 old = _mm_load_ps(xds + 4 * v);
            const __m128 x = _mm_add_ps(_mm_mul_ps(ad, old), _mm_mul_ps(bd, u[1][v]));
            _mm_store_ps(xds + 4 * v, x);
            const __m128 sl = _mm_add_ps(_mm_load_ps(slow + 4 * v), _mm_sub_ps(x, old));
            _mm_store_ps(slow + 4 * v, sl);
            const __m128 x0 = _mm_add_ps(_mm_mul_ps(a0, _mm_load_ps(x0s + 4 * v)), _mm_mul_ps(b0, u[0][v]));
            _mm_store_ps(x0s + 4 * v, x0);
            _mm_store_ps(out + 4 * v, _mm_add_ps(x0, sl));
        }
    } else {
        for (int v = 0; v < n; ++v) {
            const __m128 x0 = _mm_add_ps(_mm_mul_ps(a0, _mm_load_ps(x0s + 4 * v)), _mm_mul_ps(b0, u[0][v]));
            _mm_store_ps(x0s + 4 * v, x0);
            _mm_store_ps(out + 4 * v, _mm_add_ps(x0, _mm_load_ps(slow + 4 * v)));
        }
    }
    ++count;
}

void PinkBank::series(Rng4 &rng, float *out, long n) {
    // As next, with the bank's state in registers: the same draws in the
    // same order (the fastest filter's input, then the due filter's).
    const __m128 a0 = _mm_set1_ps(a[0]), b0 = _mm_set1_ps(b[0]);
    __m128 x0 = _mm_load_ps(s[0]), sl = _mm_load_ps(slow);
    for (long i = 0; i < n; ++i) {
        int due = count != 0 ? __builtin_ctz(count) + 1 : 0;
        if (due >= filters) due = 0;
        __m128 u0, u1;
        uniforms(rng, &u0, 1);
        if (due != 0) {
            uniforms(rng, &u1, 1);
            const __m128 old = _mm_load_ps(s[due]);
            const __m128 x = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(a[due]), old), _mm_mul_ps(_mm_set1_ps(b[due]), u1));
            _mm_store_ps(s[due], x);
            sl = _mm_add_ps(sl, _mm_sub_ps(x, old));
        }
        x0 = _mm_add_ps(_mm_mul_ps(a0, x0), _mm_mul_ps(b0, u0));
        _mm_storeu_ps(out + 4 * i, _mm_add_ps(x0, sl));
        ++count;
    }
    _mm_store_ps(s[0], x0);
    _mm_store_ps(slow, sl);
}

float PinkBank::value(int lane) const {
    float v = 0;
    for (int j = 0; j < filters; ++j) v += s[j][lane];
    return v;
}

}  // namespace sim
