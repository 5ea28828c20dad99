// simFrames.cpp - the simulated controller's frame reads (dheUtilGetData):
// the pixel physics, the simulated clock and the read-out order.
//
// A read costs a few passes over memory: what does not change between reads
// (bias, dark and scene rates, the read-out order) is built once per model
// and frame size, and the noise comes from a four-lane xorshift generator
// on SSE2 with normal deviates from a 65536-entry inverse-CDF table.
#include "simFrames.h"
#include "simIntegration.h"

#include <emmintrin.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <sys/time.h>

#include "controller.h"
#include "simController.h"
#include "simHost.h"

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

std::mutex g_lock;
FrameModel g_model;
std::vector<ReadRecord> g_reads;
double g_clockMs = 0.0;     // simulated time since the model was set
double g_resetMs = 0.0;     // clock at the exposure's reset
double g_intResetMs = 0.0;  // clock at the last reset (exposure or co-add)
long g_exposure = 0;
long g_cycle = 0;           // reads of a co-add cycle in this exposure, 0: one cycle
std::atomic<double> g_skippedMs{0.0};  // simulated time not slept for real

std::mutex g_tableLock;
std::map<long, std::shared_ptr<const FrameTables>> g_tables;  // by frame size

std::mutex g_synthLock;
std::unique_ptr<FrameSynth> g_synth;  // the controller's charge state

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

// What one read's pass over the frame needs.
struct Pass {
    const float *rate;
    const float *rootRate;
    const float *level;
    float *charge;
    void *out;
    long pixels;
    float invGain, readNoise, well, bend, step, sinceLast;
};

// Values q0 to q1 (a read-out row, q0 a multiple of 4) of a read: charge
// moved on, then the value with its noise, rounded and clipped. First: the
// first read since the reset, where each pixel integrated up to its moment
// in the read-out; later reads add the same time to every pixel.
template <bool First, bool Shot, bool Wide>
void passValues(const Pass &p, long q0, long q1, float corrNoise, const uint32_t *bits, const float *zRead,
                const float *zShot) {
    const __m128 invGain = _mm_set1_ps(p.invGain), rn = _mm_set1_ps(p.readNoise);
    const __m128 well = _mm_set1_ps(p.well), bend = _mm_set1_ps(p.bend);
    const __m128 corr = _mm_set1_ps(corrNoise), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128 base = _mm_set1_ps(p.sinceLast);
    const __m128 rootDt = _mm_set1_ps(std::sqrt(p.sinceLast));
    const __m128 stepv = _mm_set1_ps(p.step), lanes = _mm_setr_ps(0, 1, 2, 3);
    auto *o32 = static_cast<int32_t *>(p.out);
    auto *o16 = static_cast<uint16_t *>(p.out);
    // The frame goes past the caches: it is not read again here.
    const bool aligned = (reinterpret_cast<uintptr_t>(o32) & 15) == 0;
    for (long q = q0; q < q1; q += 4) {
        const long i = q - q0;
        __m128 zr = _mm_load_ps(zRead + i), zs = _mm_load_ps(zShot + i);
        __m128 dt = base;
        if (First) dt = _mm_add_ps(base, _mm_mul_ps(_mm_add_ps(_mm_set1_ps(static_cast<float>(q)), lanes), stepv));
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
        __m128 v = _mm_add_ps(_mm_add_ps(_mm_load_ps(p.level + q), s), _mm_add_ps(_mm_mul_ps(rn, zr), corr));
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

template <bool First, bool Shot, bool Wide>
void passRow(const Pass &p, long q0, long q1, float corrNoise, Rng4 &rng) {
    // The row's random numbers and normal deviates first, in small buffers
    // that stay in the first-level cache.
    alignas(16) uint32_t bits[kRowVals];
    alignas(16) float zRead[kRowVals], zShot[kRowVals];
    uint8_t tails[kRowVals / 4];
    const NormalTable &table = normals();
    for (long at = q0; at < q1; at += kRowVals) {
        const long n = std::min(q1 - at, kRowVals);
        // Central bins for all, then the few in the outermost groups
        // (1 in 2048) mended.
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
        for (long g = 0; g < n / 4; ++g) {
            if (tails[g] == 0) continue;
            for (long i = 4 * g; i < 4 * g + 4; ++i) {
                zRead[i] = table.at(bits[i] & 0xffff);
                zShot[i] = table.at(bits[i] >> 16);
            }
        }
        passValues<First, Shot, Wide>(p, at, at + n, corrNoise, bits, zRead, zShot);
    }
}

using PassFn = void (*)(const Pass &, long, long, float, Rng4 &);
PassFn passFor(bool first, bool shot, bool wide) {
    static const PassFn fns[8] = {passRow<false, false, false>, passRow<false, false, true>,
                                  passRow<false, true, false>,  passRow<false, true, true>,
                                  passRow<true, false, false>,  passRow<true, false, true>,
                                  passRow<true, true, false>,   passRow<true, true, true>};
    return fns[(first ? 4 : 0) + (shot ? 2 : 0) + (wide ? 1 : 0)];
}

uint64_t keyOf(const FrameModel &m, long exposure, long read, uint64_t salt) {
    return mix(mix(m.seed ^ salt) ^ (static_cast<uint64_t>(exposure) << 32) ^ static_cast<uint64_t>(read));
}
constexpr uint64_t kReadSalt = 0x5eedull, kResetSalt = 0x4e5e7ull, kEventSalt = 0xc05111cull;

std::size_t padded(long n) { return static_cast<std::size_t>((n + 3) & ~3L); }

std::shared_ptr<const FrameTables> buildTables(const FrameModel &m, long pixels) {
    auto t = std::make_shared<FrameTables>();
    t->geom = frameGeom(pixels);
    t->pixels = pixels;
    const std::size_t n = padded(pixels);
    t->pixelAt.assign(static_cast<std::size_t>(pixels), 0);
    t->bias.assign(n, 0.0f);
    t->rate.assign(n, 0.0f);
    t->rootRate.assign(n, 0.0f);
    const FrameGeom &g = t->geom;
    const uint32_t seedKey = static_cast<uint32_t>(mix(m.seed));
    const double toElectronsPerMs = m.gain / 1000.0;
    for (long q = 0; q < pixels; ++q) {
        long p = pixelAt(g, q);
        long row = g.cols > 0 ? p / g.cols : 0, col = g.cols > 0 ? p % g.cols : 0;
        uint32_t a = h32(seedKey ^ static_cast<uint32_t>(p)), b = h32(a ^ 0x9e3779b9u);
        t->pixelAt[static_cast<std::size_t>(q)] = static_cast<uint32_t>(p);
        t->bias[static_cast<std::size_t>(q)] = static_cast<float>(m.bias + m.biasSpread * (unit32(a) - 0.5));
        if (col >= g.imageCols) continue;
        double dark = m.dark + m.darkSpread * (unit32(b) - 0.5);
        if (m.hotPixelFraction > 0) {
            uint32_t c = h32(b ^ 0x85ebca6bu);
            if (unit32(c) < m.hotPixelFraction)
                dark += kHotLow * std::pow(kHotHigh / kHotLow, unit32(h32(c ^ 0xc2b2ae35u)));
        }
        double r = (dark + sceneOf(m, row, col)) * toElectronsPerMs;
        t->rate[static_cast<std::size_t>(q)] = static_cast<float>(r > 0 ? r : 0.0);
        t->rootRate[static_cast<std::size_t>(q)] = std::sqrt(t->rate[static_cast<std::size_t>(q)]);
    }
    return t;
}

// Moves the clock on by ms of simulated time that took ms * scale for real.
double advanceClock(double ms, double scale) {
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_clockMs += ms;
    }
    double real = scale > 0 ? ms * scale : 0.0;
    if (real < ms) g_skippedMs = g_skippedMs + (ms - real);
    return real;
}

// Waits ms of simulated time, sleeping ms * timeScale for real less what
// was spent already (spentMs, real), and looking for an abort meanwhile.
// True when an abort reached the controller.
bool waitSim(double ms, double scale, double spentMs = 0.0) {
    if (ms <= 0) return abortSeen();
    double real = advanceClock(ms, scale) - spentMs;
    auto end = std::chrono::steady_clock::now() +
               std::chrono::microseconds(static_cast<long long>(real * 1000.0));
    while (std::chrono::steady_clock::now() < end) {
        if (abortSeen()) return true;
        std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)));
    }
    return abortSeen();
}

int bufferIndexOf(const void *buf) {
    for (int i = 0; i < MAX_BUFFERS; ++i)
        if (memBuffers[i] != nullptr && memBuffers[i] == buf) return i;
    return -1;
}

void clearState() {
    g_reads.clear();
    g_clockMs = g_resetMs = g_intResetMs = 0.0;
    g_exposure = 0;
    g_cycle = g_model.coaddReads;
    std::lock_guard<std::mutex> lk(g_tableLock);
    g_tables.clear();
}

// Reads of a co-add cycle, as the host set up the exposure.
long cycleReads(const FrameModel &m) {
    if (m.coaddReads > 0) return m.coaddReads;
    if (attrIndex("fSamples") < 0 || attrIndex("frmsPerRdOut") < 0) return 0;
    double n = attrValue("fSamples") * attrValue("frmsPerRdOut");
    return n >= 1 && n < 1e9 ? static_cast<long>(n) : 0;
}
}  // namespace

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
    : m_(m), t_(std::move(t)), level_(padded(t_->pixels)), charge_(padded(t_->pixels)) {}

void FrameSynth::reset(long exposure, long read) {
    const std::size_t n = level_.size();
    std::memset(charge_.data(), 0, n * sizeof(float));
    lastMs_ = -1.0;
    if (m_.resetNoise <= 0) {
        std::memcpy(level_.data(), t_->bias.data(), n * sizeof(float));
        return;
    }
    Rng4 rng(keyOf(m_, exposure, read, kResetSalt));
    const NormalTable &table = normals();
    const __m128 s = _mm_set1_ps(static_cast<float>(m_.resetNoise));
    for (std::size_t q = 0; q < n; q += 8) {
        __m128 lo, hi;
        normalPair(table, rng.next(), &lo, &hi);
        _mm_storeu_ps(&level_[q], _mm_add_ps(_mm_loadu_ps(&t_->bias[q]), _mm_mul_ps(s, lo)));
        if (q + 4 < n) _mm_storeu_ps(&level_[q + 4], _mm_add_ps(_mm_loadu_ps(&t_->bias[q + 4]), _mm_mul_ps(s, hi)));
    }
}

void FrameSynth::read(const ReadRecord &r, void *out) {
    const long N = t_->pixels;
    const FrameGeom &g = t_->geom;
    const double step = N > 0 ? static_cast<double>(m_.readTimeMs) / static_cast<double>(N) : 0.0;
    const bool first = lastMs_ < 0;
    const double sinceLast = first ? r.intMs : r.intMs - lastMs_;
    lastMs_ = r.intMs;

    // Cosmic rays that landed since the last read, on image pixels.
    Rng1 events(keyOf(m_, r.exposure, r.read, kEventSalt));
    if (m_.cosmicRate > 0 && N > 0) {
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

    Rng4 rng(keyOf(m_, r.exposure, r.read, kReadSalt));
    Pass p;
    p.rate = t_->rate.data();
    p.rootRate = t_->rootRate.data();
    p.level = level_.data();
    p.charge = charge_.data();
    p.out = out;
    p.pixels = N;
    p.invGain = static_cast<float>(1.0 / m_.gain);
    p.readNoise = static_cast<float>(m_.readNoise);
    p.well = m_.fullWell > 0 ? static_cast<float>(m_.fullWell) : 3.0e38f;
    p.bend = m_.fullWell > 0 ? static_cast<float>(m_.nonlinearity / m_.fullWell) : 0.0f;
    p.step = static_cast<float>(step);
    p.sinceLast = static_cast<float>(sinceLast);
    const long rowVals = g.rowValues > 0 ? g.rowValues : N;
    auto pass = passFor(first, m_.shotNoise, r.pxlSize == 4);
    for (long row0 = 0; row0 < N; row0 += rowVals) {
        const float corr = static_cast<float>(m_.correlatedNoise * events.normal());
        pass(p, row0, std::min(N, row0 + rowVals), corr, rng);
    }
    _mm_sfence();  // the frame's streaming stores are seen before it is handed on
}

std::shared_ptr<const FrameTables> frameTables(long pixels) {
    FrameModel m;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        m = g_model;
    }
    std::lock_guard<std::mutex> lk(g_tableLock);
    auto it = g_tables.find(pixels);
    if (it != g_tables.end()) return it->second;
    // Frame sizes of one model are few; keep the latest ones.
    if (g_tables.size() >= 4) g_tables.clear();
    return g_tables[pixels] = buildTables(m, pixels);
}

// Lock order: g_synthLock, g_lock, g_tableLock.
void resetFrames() {
    std::lock_guard<std::mutex> synthLock(g_synthLock);
    g_synth.reset();
    std::lock_guard<std::mutex> lk(g_lock);
    g_model = FrameModel();
    clearState();
    resetIntegration(false);
}

void setFrameModel(const FrameModel &m) {
    std::lock_guard<std::mutex> synthLock(g_synthLock);
    g_synth.reset();
    std::lock_guard<std::mutex> lk(g_lock);
    g_model = m;
    clearState();
    resetIntegration(false);
}

const FrameModel &frameModel() { return g_model; }

void resetExposure() {
    FrameModel m;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        m = g_model;
    }
    long cycle = cycleReads(m);
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_reads.clear();
        g_resetMs = g_intResetMs = g_clockMs;
        g_cycle = cycle;
        ++g_exposure;
    }
    resetIntegration(true);
    clearAbort();
}

std::vector<ReadRecord> frameReads() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_reads;
}

double simClockMs() {
    double inDelay = integrationInProgressMs();
    std::lock_guard<std::mutex> lk(g_lock);
    return g_clockMs + inDelay;
}

double skippedMs() { return g_skippedMs; }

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

// The controller's frame read.
void controllerRead(long *istat, char *resp, void *buf, long *pixels, long pxlSize, long delay,
                    long timeout) {
    FrameModel m;
    ReadRecord r;
    long cycle = 0;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        m = g_model;
        r.read = static_cast<long>(g_reads.size());
        r.exposure = g_exposure;
        cycle = g_cycle;
    }
    r.delay = delay;
    r.timeout = timeout;
    r.pixels = *pixels;
    r.pxlSize = pxlSize;
    r.buffer = bufferIndexOf(buf);
    auto record = [&](long status) {
        r.status = status;
        std::lock_guard<std::mutex> lk(g_lock);
        g_reads.push_back(r);
    };
    auto aborted = [&] {
        *istat = DHE_ABORTED;
        controller::reply(resp, "dheUtilGetData: read aborted");
        record(DHE_ABORTED);
    };

    if (abortSeen() || r.read == m.abortAtRead) return aborted();
    if (r.buffer < 0 || (pxlSize != 2 && pxlSize != 4) || r.pixels < 0 ||
        static_cast<unsigned long long>(r.pixels) * static_cast<unsigned long long>(pxlSize) >
            bufferBytes()) {
        *istat = -1;
        controller::reply(resp, "dheUtilGetData: frame does not fit the buffer");
        return record(-1);
    }
    // An integration delay, which a stop may cut short (simIntegration.h).
    if (integrationRead(r.read, cycle, delay)) {
        double waited = 0.0;
        bool stopped = waitIntegration(m, r.read, static_cast<double>(delay), &waited);
        advanceClock(waited, m.timeScale);
        if (stopped) return aborted();
    }
    // A negative delay is the time of the reset sweeps: the accumulation
    // starts when they end.
    else if (waitSim(static_cast<double>(delay < 0 ? -delay : delay), m.timeScale)) {
        return aborted();
    }
    if (delay < 0) {
        std::lock_guard<std::mutex> lk(g_lock);
        g_resetMs = g_intResetMs = g_clockMs;
    }
    if (r.read == m.stallRead || (timeout > 0 && m.readTimeMs > timeout)) {
        if (waitSim(static_cast<double>(timeout), m.timeScale)) return aborted();
        *istat = DHE_TIMEOUT;
        controller::reply(resp, "dheUtilGetData: no data within " + std::to_string(timeout) + " ms");
        return record(DHE_TIMEOUT);
    }
    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> synthLock(g_synthLock);
        bool fresh = !g_synth || g_synth->pixels() != r.pixels;
        r.reset = r.read == 0 || fresh || (cycle > 0 && r.read % cycle == 0);
        {
            std::lock_guard<std::mutex> lk(g_lock);
            // Each co-add cycle starts from a reset as its first read begins.
            if (r.reset && r.read > 0) g_intResetMs = g_clockMs;
            r.tMs = g_clockMs - g_resetMs;
            r.intMs = g_clockMs - g_intResetMs;
        }
        if (fresh) g_synth = std::make_unique<FrameSynth>(m, frameTables(r.pixels));
        if (r.reset) g_synth->reset(r.exposure, r.read);
        g_synth->read(r, buf);
        r.filled = true;
    }
    // The frame is made while the read-out runs: its time counts.
    double spent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (waitSim(static_cast<double>(m.readTimeMs), m.timeScale, spent)) return aborted();
    record(0);
    if (m.afterRead) m.afterRead(r.read);
}

}  // namespace sim
