// SPDX-License-Identifier: BSD-3-Clause
// reduceRamp.cpp - the reduction of a ramp to a rate: reference correction,
// saturation, linearity, jumps and the optimally weighted slope.
//
// The slope is fitted to the differences of consecutive reads. With white
// read noise sigma and shot noise, the differences d_i of one co-add have
// the covariance: var d_i = 2 sigma^2 + rate dt_i / gain, cov(d_i, d_i+1) =
// -sigma^2 (they share a read), nothing further. That matrix is tridiagonal,
// so the generalised least-squares rate sum(x_i d_i) / sum(x_i dt_i), with
// C x = dt, costs one forward sweep of its LDL^T factorisation per pixel.
// A difference left out (a jump, a saturated read, a co-add's reset) takes
// its row and column out of C: the ramp falls apart into segments that are
// independent, and the one solution combines them (and the co-adds) by
// their variances. The rate that sets the shot noise is the pixel's own,
// from the unweighted fit.
#include "reduce.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace red {

namespace {

// The columns' outputs: output o samples columns o * perOutput onwards, one
// column a step after its reference sample, which takes step 0 of each row.
struct Readout {
    long outputs = 0;    // reference columns; 0: none
    long perOutput = 0;  // image columns of one output
    long steps = 1;      // steps of a row
};

Readout readoutOf(const Ramp &r) {
    Readout o;
    o.outputs = r.width - r.dataCols;
    if (o.outputs <= 0) {
        o.outputs = 0;
        o.perOutput = r.dataCols;
        o.steps = r.dataCols + 1;
        return o;
    }
    o.perOutput = (r.dataCols + o.outputs - 1) / o.outputs;
    o.steps = o.perOutput + 1;
    return o;
}

inline float rawAt(const Ramp &r, int a, long k, std::size_t i) {
    const std::size_t plane = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.rows);
    const std::size_t at = static_cast<std::size_t>(k) * plane + i;
    if (r.bytes == 2) return static_cast<const uint16_t *>(r.data[static_cast<std::size_t>(a)])[at];
    return static_cast<float>(static_cast<const int32_t *>(r.data[static_cast<std::size_t>(a)])[at]);
}

// A centred running mean over n (odd) values, shorter at the ends.
void smooth(const float *in, float *out, long count, long stride, long n) {
    const long h = std::max(0L, n / 2);
    double sum = 0;
    long lo = 0, hi = -1;
    for (long i = 0; i < count; ++i) {
        const long want = std::min(count - 1, i + h), from = std::max(0L, i - h);
        while (hi < want) sum += in[++hi * stride];
        while (lo < from) sum -= in[lo++ * stride];
        out[i * stride] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
    }
}

// The same running mean down each of n columns of a rows x n table, the
// columns side by side (sums: n doubles of scratch).
void smoothColumns(const float *in, float *out, long rows, long n, long len, std::vector<double> &sums) {
    const long h = std::max(0L, len / 2);
    sums.assign(static_cast<std::size_t>(n), 0.0);
    double *__restrict sm = sums.data();
    long lo = 0, hi = -1;
    for (long i = 0; i < rows; ++i) {
        const long want = std::min(rows - 1, i + h), from = std::max(0L, i - h);
        for (; hi < want; ++hi) {
            const float *__restrict add = in + (hi + 1) * n;
            for (long o = 0; o < n; ++o) sm[o] += add[o];
        }
        for (; lo < from; ++lo) {
            const float *__restrict sub = in + lo * n;
            for (long o = 0; o < n; ++o) sm[o] -= sub[o];
        }
        const double count = static_cast<double>(hi - lo + 1);
        float *__restrict dst = out + i * n;
        for (long o = 0; o < n; ++o) dst[o] = static_cast<float>(sm[o] / count);
    }
}

// Runs task(i, worker) for i in [0, n) on `threads` threads, the caller's
// among them; the caller's worker (0) reports progress.
template <class F>
void parallel(long n, int threads, const std::function<void(long, long)> &progress, long progressBase,
              long progressTotal, F task) {
    std::atomic<long> next{0}, done{0};
    auto work = [&](int worker) {
        for (long i; (i = next.fetch_add(1)) < n;) {
            task(i, worker);
            const long d = done.fetch_add(1) + 1;
            if (worker == 0 && progress) progress(progressBase + d, progressTotal);
        }
    };
    const int t = static_cast<int>(std::max(1L, std::min<long>(threads, n)));
    std::vector<std::thread> pool;
    for (int w = 1; w < t; ++w) pool.emplace_back(work, w);
    work(0);
    for (std::thread &th : pool) th.join();
}

// The tridiagonal solution for one pixel's differences (double precision):
// the weights x with C x = w dt; returns sum(x w dt) (1 / variance).
double solveWeights(const std::vector<double> &dt, const std::vector<char> &use, double sigma2, double shotPerSec,
                    std::vector<double> *x) {
    const std::size_t n = dt.size();
    std::vector<double> cp(n), rp(n);
    x->assign(n, 0.0);
    double prevC = 0, prevR = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool u = use[i] != 0;
        const double diag = u ? 2 * sigma2 + shotPerSec * dt[i] : 1.0;
        const double lower = (i > 0 && u && use[i - 1]) ? -sigma2 : 0.0;
        const double upper = (i + 1 < n && u && use[i + 1]) ? -sigma2 : 0.0;
        const double m = diag - lower * prevC;
        cp[i] = upper / m;
        rp[i] = ((u ? dt[i] : 0.0) - lower * prevR) / m;
        prevC = cp[i];
        prevR = rp[i];
    }
    double den = 0;
    for (std::size_t i = n; i-- > 0;) {
        (*x)[i] = rp[i] - (i + 1 < n ? cp[i] * (*x)[i + 1] : 0.0);
        if (use[i]) den += (*x)[i] * dt[i];
    }
    return den;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    const std::size_t h = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(h), v.end());
    double m = v[h];
    if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), v.begin() + static_cast<long>(h))) / 2;
    return m;
}

// The fit of an unbroken ramp (every difference of every co-add used, no
// jump), which most pixels are: its optimal weights depend only on the read
// pattern, the read noise and the rate. Weights near enough to them lie in
// the span of four fixed vectors over the differences (the uniform one and
// the optimal weights at three rates): with the bins below, the variance is
// within 4e-5 of the optimum for 20 reads, 1e-3 for 40. A pixel's fit is then four dot products of its differences
// with those vectors and a combination of them from a table of rate bins
// (log-spaced in the shot noise of a difference against the read noise,
// eight a factor of two). Whatever the bin, the weights sum to one over the
// differences' times: the rate is unbiased, and its variance is that of
// the bin's weights at the pixel's own rate.
constexpr int kBasis = 4;
// The first float of p on a 16-byte boundary (p itself is on a float's).
template <class F>
F *aligned16(F *p) {
    const std::size_t at = reinterpret_cast<std::uintptr_t>(p) % 16;
    return p + (at ? (16 - at) / sizeof(float) : 0);
}
struct FastBin {
    float c[kBasis];  // the rate: sum of c[m] times the pixel's dot product with basis m
    float qK, qD;     // the variance: sigma^2 qK + rate / gain qD
};
struct FastFit {
    bool on = false;
    // Per difference: the basis' weights (0 for a reset; basis 0: 1 on every
    // used difference) and 1 / dt (0 for a reset), each four times, from a
    // 16-byte boundary (wideAt).
    std::vector<float> wide;
    const float *wideAt() const { return aligned16(wide.data()); }
    std::vector<FastBin> bins;
    float dtMax = 0, dtMin = 0, total = 0;  // the used differences' times, and their sum
    std::vector<float> binScale;            // per array: rate to the bins' variable
};

// Everything that the rows share.
struct Job {
    const Ramp *ramp;
    const Params *p;
    Result *out;
    Readout ro;
    long nd;                          // differences
    std::vector<float> dt;            // per difference; 0 across a reset
    std::vector<long> first;          // per read: the first read of its co-add
    std::vector<long> ends;           // per co-add: its end (its last read + 1)
    float *corr = nullptr;            // [array][read][row][output], in the Result's working memory
    std::vector<float> sigma2;        // per array
    std::vector<float> colOutput;     // per column: output, and fraction of the row's time
    std::vector<float> colFrac;
    FastFit fast;
};

// One thread's rows, a block of columns at a time (so that a block's reads
// and their differences stay in the cache).
constexpr std::size_t kBlockCols = 256;
struct alignas(64) Scratch {  // a cache line of its own: its block is written by its thread alone
    std::size_t c0 = 0, n = 0;  // the block: its first image column and its columns
    std::vector<float> v, line, level, d, w, cp, rp, x, zero, one;
    std::vector<float> good, sat;  // 1: a good read; 1: a read saturated
    std::vector<float> sum, tsum, rate, lastV, lastT, v0, num, den, m, worst;
    std::vector<unsigned char> jumped;
    std::vector<float> fp, fbase, fmax;  // the fast fit's sums, each co-add's base, its screen
    std::vector<double> sums, rates;  // the reference's running sums; a pixel's rates in the jump test
    std::vector<long> idx;            // and their differences
};

// Reference samples of read k of array a, smoothed: the correction of the
// array's rows (the part common to the array's outputs, which share its
// electronics and sample together, plus each output's own).
void referenceRead(Job &j, long k, int a, std::vector<float> &tmp, std::vector<double> &tmpSum) {
    const Ramp &r = *j.ramp;
    const long outs = j.ro.outputs, rows = r.rows;
    const std::size_t per = static_cast<std::size_t>(rows * outs);
    tmp.assign(per * 2 + static_cast<std::size_t>(rows) * 2, 0.0f);
    float *ra = tmp.data(), *sa = ra + per, *common = sa + per, *commonSm = common + rows;
    {
        const char *base = static_cast<const char *>(r.data[static_cast<std::size_t>(a)]);
        const std::size_t plane = static_cast<std::size_t>(r.width * rows);
        for (long row = 0; row < rows; ++row) {
            // The samples of a row ahead are fetched meanwhile (one row's are
            // a few cache lines, a row's width apart).
            if (row + 8 < rows) {
                const std::size_t ahead = static_cast<std::size_t>(k) * plane +
                                          static_cast<std::size_t>((row + 8) * r.width + r.dataCols);
                for (long b = 0; b < outs * r.bytes; b += 64) __builtin_prefetch(base + ahead * static_cast<std::size_t>(r.bytes) + b);
            }
            double s = 0;
            for (long o = 0; o < outs; ++o) {
                const float v = rawAt(r, a, k, static_cast<std::size_t>(row * r.width + r.dataCols + o));
                ra[row * outs + o] = v;
                s += v;
            }
            common[row] = static_cast<float>(s / static_cast<double>(outs));
        }
        smooth(common, commonSm, rows, 1, j.p->commonRows);
        for (long row = 0; row < rows; ++row)
            for (long o = 0; o < outs; ++o) ra[row * outs + o] -= common[row];
        smoothColumns(ra, sa, rows, outs, j.p->outputRows, tmpSum);
        float *dst = &j.corr[(static_cast<std::size_t>(a) * static_cast<std::size_t>(r.reads) +
                              static_cast<std::size_t>(k)) * per];
        for (long row = 0; row < rows; ++row)
            for (long o = 0; o < outs; ++o) dst[row * outs + o] = sa[row * outs + o] + commonSm[row];
    }
}

// The fast fit's bins: bin 0 below kBinLow of the variable, then eight a
// factor of two (the variable's float exponent and top three mantissa
// bits), the last one open.
constexpr float kBinLow = 1e-3f;  // the shot noise of a difference against the read noise's
constexpr int kBins = 1 + 24 * 8;

inline int fastBin(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    const uint32_t b = f < 1.0f ? 0u : ((u - 0x3f800000u) >> 20) + 1u;
    return static_cast<int>(std::min<uint32_t>(b, kBins - 1));
}

// The middle of bin b in the bins' variable.
double fastBinMiddle(int b) {
    if (b == 0) return 0.5;
    const uint32_t lo = 0x3f800000u + (static_cast<uint32_t>(b - 1) << 20), hi = lo + (1u << 20);
    float flo, fhi;
    std::memcpy(&flo, &lo, sizeof flo);
    std::memcpy(&fhi, &hi, sizeof fhi);
    return (static_cast<double>(flo) + static_cast<double>(fhi)) / 2;
}

// Solves the n x n system m x = y (row-major, n <= kBasis) by Gaussian
// elimination with partial pivoting; a zero pivot leaves its unknown 0.
void solveSmall(double m[kBasis][kBasis], double y[kBasis], int n, double x[kBasis]) {
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
        for (int q = 0; q < n; ++q) std::swap(m[c][q], m[piv][q]);
        std::swap(y[c], y[piv]);
        if (m[c][c] == 0) continue;
        for (int r = c + 1; r < n; ++r) {
            const double f = m[r][c] / m[c][c];
            for (int q = c; q < n; ++q) m[r][q] -= f * m[c][q];
            y[r] -= f * y[c];
        }
    }
    for (int c = n; c-- > 0;) {
        double v = y[c];
        for (int q = c + 1; q < n; ++q) v -= m[c][q] * x[q];
        x[c] = m[c][c] != 0 ? v / m[c][c] : 0.0;
    }
}

// The fast fit's basis and bins for the ramp's read pattern (in units of
// the read noise: C / sigma^2 = K + tau / dtMean diag(dt), K the read
// noise's part), and each array's scale from rate to the bins' variable.
void buildFastFit(Job &j) {
    FastFit &f = j.fast;
    const Params &p = *j.p;
    f.on = false;
    // Per-pixel linearity is left to the general fit.
    if (p.linearity.terms > 8 || (p.linearity.terms > 0 && !p.linearity.perPixel.empty())) return;
    const std::size_t nd = static_cast<std::size_t>(j.nd);
    std::vector<double> dt(nd);
    std::vector<char> use(nd);
    double total = 0, dtMax = 0, dtMin = INFINITY;
    for (std::size_t i = 0; i < nd; ++i) {
        dt[i] = j.dt[i];
        use[i] = j.dt[i] > 0 ? 1 : 0;
        if (!use[i]) continue;
        total += dt[i];
        dtMax = std::max(dtMax, dt[i]);
        dtMin = std::min(dtMin, dt[i]);
    }
    if (!(total > 0)) return;
    std::size_t used = 0;
    for (char u : use) used += static_cast<std::size_t>(u);
    const double dtMean = total / static_cast<double>(used);
    // The basis: the uniform weights (the unweighted rate), then the optimal
    // ones at no shot noise and at 0.3 and 3 times the read noise's
    // variance, made orthogonal to those before (a vector that adds nothing
    // new, as for ramps of few reads, is left out: zero).
    std::vector<std::vector<double>> v(kBasis, std::vector<double>(nd, 0.0));
    for (std::size_t i = 0; i < nd; ++i) v[0][i] = use[i];
    const double taus[kBasis - 1] = {0.0, 0.3, 3.0};
    std::vector<double> x;
    for (int m = 1; m < kBasis; ++m) {
        solveWeights(dt, use, 1.0, taus[m - 1] / dtMean, &x);
        double n0 = 0;
        for (std::size_t i = 0; i < nd; ++i) n0 += x[i] * x[i];
        for (int q = 0; q < m; ++q) {
            double dot = 0, nq = 0;
            for (std::size_t i = 0; i < nd; ++i) {
                dot += x[i] * v[static_cast<std::size_t>(q)][i];
                nq += v[static_cast<std::size_t>(q)][i] * v[static_cast<std::size_t>(q)][i];
            }
            if (nq > 0)
                for (std::size_t i = 0; i < nd; ++i) x[i] -= dot / nq * v[static_cast<std::size_t>(q)][i];
        }
        double n1 = 0;
        for (std::size_t i = 0; i < nd; ++i) n1 += x[i] * x[i];
        if (!(n1 > 1e-12 * n0)) continue;
        for (std::size_t i = 0; i < nd; ++i) v[static_cast<std::size_t>(m)][i] = x[i] / std::sqrt(n1);
    }
    // C v for each basis vector, C = K + t diag(dt) with t given.
    auto apply = [&](const std::vector<double> &in, double t, std::vector<double> &outv) {
        outv.assign(nd, 0.0);
        for (std::size_t i = 0; i < nd; ++i) {
            if (!use[i]) continue;
            double o = (2 + t * dt[i]) * in[i];
            if (i > 0 && use[i - 1]) o -= in[i - 1];
            if (i + 1 < nd && use[i + 1]) o -= in[i + 1];
            outv[i] = o;
        }
    };
    f.bins.assign(kBins, FastBin());
    std::vector<std::vector<double>> cv(kBasis);
    std::vector<double> w(nd), kw;
    for (int b = 0; b < kBins; ++b) {
        const double t = kBinLow * fastBinMiddle(b) / dtMean;
        double a[kBasis][kBasis], y[kBasis], c[kBasis];
        for (int m = 0; m < kBasis; ++m) apply(v[static_cast<std::size_t>(m)], t, cv[static_cast<std::size_t>(m)]);
        for (int m = 0; m < kBasis; ++m) {
            y[m] = 0;
            for (std::size_t i = 0; i < nd; ++i) y[m] += v[static_cast<std::size_t>(m)][i] * dt[i];
            for (int q = 0; q < kBasis; ++q) {
                a[m][q] = 0;
                for (std::size_t i = 0; i < nd; ++i)
                    a[m][q] += v[static_cast<std::size_t>(m)][i] * cv[static_cast<std::size_t>(q)][i];
            }
        }
        // A left-out vector is a zero row and column: pinned to 0.
        for (int m = 0; m < kBasis; ++m)
            if (a[m][m] == 0) {
                a[m][m] = 1;
                y[m] = 0;
            }
        solveSmall(a, y, kBasis, c);
        std::fill(w.begin(), w.end(), 0.0);
        for (int m = 0; m < kBasis; ++m)
            for (std::size_t i = 0; i < nd; ++i) w[i] += c[m] * v[static_cast<std::size_t>(m)][i];
        double sum = 0;
        for (std::size_t i = 0; i < nd; ++i) sum += w[i] * dt[i];
        if (!(sum > 0)) return;
        for (std::size_t i = 0; i < nd; ++i) w[i] /= sum;
        apply(w, 0.0, kw);
        double qK = 0, qD = 0;
        for (std::size_t i = 0; i < nd; ++i) {
            qK += w[i] * kw[i];
            qD += w[i] * w[i] * dt[i];
        }
        FastBin &fb = f.bins[static_cast<std::size_t>(b)];
        for (int m = 0; m < kBasis; ++m) fb.c[m] = static_cast<float>(c[m] / sum);
        fb.qK = static_cast<float>(qK);
        fb.qD = static_cast<float>(qD);
    }
    const std::size_t per = (kBasis + 1) * 4;
    f.wide.assign(nd * per + 4, 0.0f);
    float *wide = aligned16(f.wide.data());
    for (std::size_t i = 0; i < nd; ++i)
        for (std::size_t l = 0; l < 4; ++l) {
            for (int m = 0; m < kBasis; ++m)
                wide[i * per + static_cast<std::size_t>(m) * 4 + l] = static_cast<float>(v[static_cast<std::size_t>(m)][i]);
            wide[i * per + kBasis * 4 + l] = use[i] ? static_cast<float>(1.0 / dt[i]) : 0.0f;
        }
    f.dtMax = static_cast<float>(dtMax);
    f.dtMin = static_cast<float>(dtMin);
    f.total = static_cast<float>(total);
    f.binScale.resize(j.sigma2.size());
    for (std::size_t a = 0; a < j.sigma2.size(); ++a)
        f.binScale[a] = static_cast<float>(dtMean / p.gain / std::max(static_cast<double>(j.sigma2[a]), 1e-6) / kBinLow);
    f.on = true;
}

// A read's raw values: its good pixels (below their level, and good in the
// read before: prev), their count so far, and the values less the
// reference; the same columns of the next block (the next row's, after the
// row's last) are fetched meanwhile.
template <class T>
void goodReads(const T *__restrict raw, const T *next, const float *__restrict level, const float *__restrict line,
               const float *__restrict prev, float *__restrict good, float *__restrict count, float *__restrict v,
               std::size_t cols) {
    // Two blocks ahead: one block's computation is too short to hide the
    // fetch of the next (a prefetch past the data does not fault).
    for (std::size_t c = 0; c < cols; c += 64 / sizeof(T)) {
        __builtin_prefetch(next + c);
        __builtin_prefetch(next + cols + c);
    }
    for (std::size_t c = 0; c < cols; ++c) {
        const float x = static_cast<float>(raw[c]);
        const float ok = (x < level[c] ? 1.0f : 0.0f) * prev[c];
        good[c] = ok;
        count[c] += ok;
        v[c] = x - line[c];
    }
}

// A read's values less the reference, for a block that the fast fit may
// take: whether any is at or above its level (no mask, no count).
template <class T>
int quickReads(const T *__restrict raw, const T *next, const float *__restrict level, const float *__restrict line,
               float *__restrict v, std::size_t cols) {
    for (std::size_t c = 0; c < cols; c += 64 / sizeof(T)) {
        __builtin_prefetch(next + c);
        __builtin_prefetch(next + cols + c);
    }
    int over = 0;
    for (std::size_t c = 0; c < cols; ++c) {
        const float x = static_cast<float>(raw[c]);
        over |= x < level[c] ? 0 : 1;
        v[c] = x - line[c];
    }
    return over;
}

// The good reads of a co-add, counted (they come first: a read after one
// that saturated is not good).
void countGood(const float *__restrict g, float *__restrict count, std::size_t cols) {
    for (std::size_t c = 0; c < cols; ++c) count[c] += g[c];
}

// The polynomial of T coefficients (constant first) at q = v + base, over
// a row in one pass: Horner's scheme in registers.
template <int T>
void polyRow(float *__restrict v, const float *__restrict base, const float *coef, std::size_t cols) {
    float k[T];
    for (int t = 0; t < T; ++t) k[t] = coef[t];
    for (std::size_t c = 0; c < cols; ++c) {
        const float q = v[c] + base[c];
        float acc = k[T - 1];
        for (int t = T - 2; t >= 0; --t) acc = acc * q + k[t];
        v[c] = acc;
    }
}

void polyRowAny(float *__restrict v, const float *__restrict base, const float *coef, int terms, std::size_t cols) {
    switch (terms) {
        case 1: polyRow<1>(v, base, coef, cols); return;
        case 2: polyRow<2>(v, base, coef, cols); return;
        case 3: polyRow<3>(v, base, coef, cols); return;
        case 4: polyRow<4>(v, base, coef, cols); return;
        case 5: polyRow<5>(v, base, coef, cols); return;
        case 6: polyRow<6>(v, base, coef, cols); return;
        case 7: polyRow<7>(v, base, coef, cols); return;
        case 8: polyRow<8>(v, base, coef, cols); return;
        default: break;
    }
    for (std::size_t c = 0; c < cols; ++c) {
        const float q = v[c] + base[c];
        float acc = coef[terms - 1];
        for (int t = terms - 2; t >= 0; --t) acc = acc * q + coef[t];
        v[c] = acc;
    }
}

// What a co-add's reads lack of the signal above the reset level: the
// charge that the rate from its first read (v0, at t0) to its last good
// one gathered before the first read's moment, less the first read.
void resetBase(const float *__restrict v0, const float *__restrict lv, const float *__restrict lt,
               const float *__restrict frac, float *__restrict base, float t0, float rowMoment, float stepSeconds,
               std::size_t cols) {
    for (std::size_t c = 0; c < cols; ++c) {
        const float span = lt[c] - t0;
        const float rate = (span > 0 ? 1.0f : 0.0f) * ((lv[c] - v0[c]) / std::max(span, 1e-30f));
        base[c] = rate * (rowMoment + stepSeconds * frac[c]) - v0[c];
    }
}

void linearize(const Job &j, int a, long row, Scratch &s);

// Row `row` of array a: the reads less the reference, the masks of good
// reads and their count (s.sat) into s. quick: the values alone, and true
// when every read of every pixel is below its level (else the masks and
// counts are not made, and false).
bool loadRow(const Job &j, int a, long row, Scratch &s, bool quick = false) {
    const Ramp &r = *j.ramp;
    const long reads = r.reads;
    const std::size_t cols = s.n, c0 = s.c0;
    s.v.resize(cols * static_cast<std::size_t>(reads));
    s.good.resize(cols * static_cast<std::size_t>(reads));
    s.line.resize(cols);
    s.level.resize(cols);
    s.sat.assign(cols, 0.0f);
    const std::size_t rowAt = static_cast<std::size_t>(row * r.width) + c0;
    const std::size_t plane = static_cast<std::size_t>(r.width * r.rows);
    if (!j.p->saturationMap.empty()) {
        const float *m = &j.p->saturationMap[static_cast<std::size_t>(a)][rowAt];
        std::copy(m, m + cols, s.level.begin());
    } else {
        std::fill(s.level.begin(), s.level.end(), j.p->saturation > 0 ? static_cast<float>(j.p->saturation) : INFINITY);
    }
    const long outs = j.ro.outputs, per = j.ro.perOutput;
    const bool ref = outs > 0 && j.p->reference;
    for (long k = 0; k < reads; ++k) {
        float *v = &s.v[static_cast<std::size_t>(k) * cols];
        float *g = &s.good[static_cast<std::size_t>(k) * cols];
        const bool firstOfCoadd = k == j.first[static_cast<std::size_t>(k)];
        const float *gPrev = firstOfCoadd ? g : g - cols;
        const std::size_t at = static_cast<std::size_t>(k) * plane + rowAt;
        const std::size_t next = c0 + 2 * cols <= static_cast<std::size_t>(r.dataCols) ? at + cols
                                 : row + 1 < r.rows ? at - c0 + static_cast<std::size_t>(r.width)
                                                    : at;
        if (ref) {
            const std::size_t perArray = static_cast<std::size_t>(r.rows * outs);
            const float *ref0 = &j.corr[(static_cast<std::size_t>(a) * static_cast<std::size_t>(reads) +
                                         static_cast<std::size_t>(k)) * perArray + static_cast<std::size_t>(row * outs)];
            // Towards the next row's sample; the last row goes on as the
            // one before it went.
            const bool lastRow = row + 1 == r.rows;
            const float *ref1 = !lastRow ? ref0 + outs : r.rows > 1 ? ref0 - outs : ref0;
            const float sign = !j.p->interpolate ? 0.0f : lastRow ? -1.0f : 1.0f;
            const long first = static_cast<long>(c0) / per, last = static_cast<long>(c0 + cols - 1) / per;
            for (long o = first; o <= last && o < outs; ++o) {
                const float base = ref0[o], slope = sign * (ref1[o] - ref0[o]);
                const long from = std::max(o * per, static_cast<long>(c0));
                const long to = std::min((o + 1) * per, static_cast<long>(c0 + cols));
                float *line = s.line.data();
                const float *frac = j.colFrac.data();
                const long at0 = static_cast<long>(c0);
                long c = from;
#ifdef __SSE2__
                // An output's few columns: no peeling for alignment.
                const __m128 b4 = _mm_set1_ps(base), s4 = _mm_set1_ps(slope);
                for (; c + 4 <= to; c += 4)
                    _mm_storeu_ps(line + (c - at0), _mm_add_ps(b4, _mm_mul_ps(s4, _mm_loadu_ps(frac + c))));
#endif
                for (; c < to; ++c) line[c - at0] = base + slope * frac[c];
            }
        }
        s.one.resize(cols, 1.0f);
        if (!ref) std::fill(s.line.begin(), s.line.end(), 0.0f);
        const float *prev = firstOfCoadd ? s.one.data() : gPrev;
        if (quick) {
            int over;
            if (r.bytes == 2) {
                const uint16_t *src = static_cast<const uint16_t *>(r.data[static_cast<std::size_t>(a)]);
                over = quickReads(src + at, src + next, s.level.data(), s.line.data(), v, cols);
            } else {
                const int32_t *src = static_cast<const int32_t *>(r.data[static_cast<std::size_t>(a)]);
                over = quickReads(src + at, src + next, s.level.data(), s.line.data(), v, cols);
            }
            if (over) return false;
        } else if (r.bytes == 2) {
            const uint16_t *src = static_cast<const uint16_t *>(r.data[static_cast<std::size_t>(a)]);
            goodReads(src + at, src + next, s.level.data(), s.line.data(), prev, g, s.sat.data(), v, cols);
        } else {
            const int32_t *src = static_cast<const int32_t *>(r.data[static_cast<std::size_t>(a)]);
            goodReads(src + at, src + next, s.level.data(), s.line.data(), prev, g, s.sat.data(), v, cols);
        }
    }
    return true;
}

// From the count of good reads (loadRow's s.sat) to the flag: a read
// saturated.
void saturatedFlags(const Job &j, Scratch &s) {
    const float reads = static_cast<float>(j.ramp->reads);
    for (std::size_t c = 0; c < s.n; ++c) s.sat[c] = s.sat[c] < reads ? 1.0f : 0.0f;
}

// The linearity correction of the row loaded in s (s.sat: the count of
// each pixel's good reads).
void linearize(const Job &j, int a, long row, Scratch &s) {
    const Ramp &r = *j.ramp;
    const long reads = r.reads;
    const std::size_t cols = s.n, c0 = s.c0;
    const std::size_t rowAt = static_cast<std::size_t>(row * r.width) + c0;
    const std::size_t plane = static_cast<std::size_t>(r.width * r.rows);
    const Linearity &lin = j.p->linearity;
    if (lin.terms <= 0) return;
    // Each co-add: the signal above the reset level, from its first read
    // and the rate that its good reads give back to the reset.
    s.lastV.resize(cols);
    s.lastT.resize(cols);
    s.v0.resize(cols);
    const int terms = lin.terms;
    float coef[16] = {};
    if (lin.perPixel.empty())
        for (int t = 0; t < terms && t < 16; ++t)
            coef[t] = static_cast<float>(lin.perArray[static_cast<std::size_t>(a)][static_cast<std::size_t>(t)]);
    for (long k0 = 0; k0 < reads;) {
        long k1 = k0 + 1;
        while (k1 < reads && r.coadds[static_cast<std::size_t>(k1)] == r.coadds[static_cast<std::size_t>(k0)]) ++k1;
        const float *v0 = &s.v[static_cast<std::size_t>(k0) * cols];
        const float t0 = static_cast<float>(r.times[static_cast<std::size_t>(k0)]);
        // The last good read of each pixel (the first when none is); with
        // one co-add, the count of the row's good reads is its own.
        if (k0 == 0 && k1 == reads) {
            for (std::size_t c = 0; c < cols; ++c) s.lastT[c] = std::max(s.sat[c] - 1.0f, 0.0f);
        } else {
            std::fill(s.lastT.begin(), s.lastT.end(), 0.0f);
            for (long k = k0 + 1; k < k1; ++k) countGood(&s.good[static_cast<std::size_t>(k) * cols], s.lastT.data(), cols);
        }
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t k = static_cast<std::size_t>(k0) + static_cast<std::size_t>(s.lastT[c]);
            s.lastV[c] = s.v[k * cols + c];
            s.lastT[c] = static_cast<float>(r.times[k]);
        }
        // The first read's moment: its start, the rows before and the
        // pixel's step in its row.
        const float rowMoment = static_cast<float>(r.times[static_cast<std::size_t>(k0)] +
                                                   r.readSeconds * static_cast<double>(row) / static_cast<double>(r.rows));
        const float stepSeconds = static_cast<float>(r.readSeconds / static_cast<double>(r.rows));
        float *base = s.v0.data();
        resetBase(v0, s.lastV.data(), s.lastT.data(), j.colFrac.data() + c0, base, t0, rowMoment, stepSeconds, cols);
        for (long k = k1 - 1; k >= k0; --k) {
            float *v = &s.v[static_cast<std::size_t>(k) * cols];
            if (lin.perPixel.empty()) {
                polyRowAny(v, base, coef, terms, cols);
            } else {
                const float *pc = &lin.perPixel[static_cast<std::size_t>(a)][rowAt];
                for (std::size_t c = 0; c < cols; ++c) {
                    const float q = v[c] + base[c];
                    float acc = pc[static_cast<std::size_t>(terms - 1) * plane + c];
                    for (int t = terms - 2; t >= 0; --t) acc = acc * q + pc[static_cast<std::size_t>(t) * plane + c];
                    v[c] = acc;
                }
            }
        }
        k0 = k1;
    }
}

// One difference of every column: d = b - a, its weight w (1: used), and
// the sums of the unweighted rate.
void differenceStep(const float *__restrict a, const float *__restrict b, const float *__restrict gb,
                    float *__restrict d, float *__restrict w, float *__restrict sum, float *__restrict tsum,
                    float across, float dt, std::size_t cols) {
    for (std::size_t c = 0; c < cols; ++c) {
        const float dc = b[c] - a[c], wc = across * gb[c];
        d[c] = dc;
        w[c] = wc;
        sum[c] += wc * dc;
        tsum[c] += wc * dt;
    }
}

// One pass over the row loaded in s: the differences and their weights (1:
// used) and the unweighted rate of each pixel from its used differences.
void differences(const Job &j, Scratch &s) {
    const std::size_t cols = s.n;
    s.d.resize(cols * static_cast<std::size_t>(j.nd));
    s.w.resize(cols * static_cast<std::size_t>(j.nd));
    s.sum.assign(cols, 0.0f);
    s.tsum.assign(cols, 0.0f);
    s.rate.resize(cols);
    float *sum = s.sum.data(), *tsum = s.tsum.data();
    for (long i = 0; i < j.nd; ++i) {
        const float *a = &s.v[static_cast<std::size_t>(i) * cols], *b = a + cols;
        const float *gb = &s.good[static_cast<std::size_t>(i + 1) * cols];
        float *d = &s.d[static_cast<std::size_t>(i) * cols], *w = &s.w[static_cast<std::size_t>(i) * cols];
        const float dt = j.dt[static_cast<std::size_t>(i)];
        differenceStep(a, b, gb, d, w, sum, tsum, dt <= 0 ? 0.0f : 1.0f, dt, cols);
    }
    const float *__restrict sm = s.sum.data(), *__restrict ts = s.tsum.data();
    float *__restrict rate = s.rate.data();
    for (std::size_t c = 0; c < cols; ++c) rate[c] = (ts[c] > 0 ? 1.0f : 0.0f) * (sm[c] / std::max(ts[c], 1e-30f));
}

// One difference of the jumps' screen, every column: its residual from
// the rate, squared, beyond its threshold (scale2: the threshold squared,
// in units of the difference's variance).
void screenStep(const float *__restrict d, const float *__restrict w, const float *__restrict rate,
                const float *__restrict scale2, float *__restrict worst, float dt, float sigma2, float shotDt,
                std::size_t cols) {
    for (std::size_t c = 0; c < cols; ++c) {
        const float e = d[c] - rate[c] * dt;
        const float var = 2 * sigma2 + std::max(rate[c], 0.0f) * shotDt;
        worst[c] = std::max(worst[c], w[c] * e * e - scale2[c] * var);
    }
}

// Jumps: a quick screen of every pixel, then for the pixels it marks the
// two-point difference test with the median rate, repeated while the worst
// difference is beyond the threshold. The screen compares each difference
// with the pixel's unweighted rate, which holds a share dt / T of a jump
// (T the time of the used differences): the jump's residual keeps 1 - dt
// / T of it, and so does the screen's threshold, at the longest dt.
void findJumps(const Job &j, int a, Scratch &s) {
    const double thr = j.p->threshold;
    const std::size_t cols = s.n;
    s.jumped.assign(cols, 0);
    if (thr <= 0) return;
    const float sigma2 = j.sigma2[static_cast<std::size_t>(a)];
    const float shot = static_cast<float>(1.0 / j.p->gain);
    float dtMax = 0;
    for (float dt : j.dt) dtMax = std::max(dtMax, dt);
    s.m.resize(cols);
    s.worst.assign(cols, 0.0f);
    {
        const float t2 = static_cast<float>(thr * thr);
        const float *__restrict tsum = s.tsum.data();
        float *__restrict scale2 = s.m.data();
        for (std::size_t c = 0; c < cols; ++c) {
            const float f = std::max(0.0f, 1.0f - dtMax / std::max(tsum[c], 1e-30f));
            scale2[c] = t2 * f * f;
        }
    }
    for (long i = 0; i < j.nd; ++i) {
        const float dt = j.dt[static_cast<std::size_t>(i)];
        if (dt <= 0) continue;
        screenStep(&s.d[static_cast<std::size_t>(i) * cols], &s.w[static_cast<std::size_t>(i) * cols], s.rate.data(),
                   s.m.data(), s.worst.data(), dt, sigma2, shot * dt, cols);
    }
    const float *worst = s.worst.data();
    std::vector<double> &rates = s.rates;
    std::vector<long> &idx = s.idx;
    for (std::size_t c = 0; c < cols; ++c) {
        if (worst[c] <= 0.0f) continue;
        for (;;) {
            rates.clear();
            idx.clear();
            for (long i = 0; i < j.nd; ++i)
                if (s.w[static_cast<std::size_t>(i) * cols + c] > 0) {
                    rates.push_back(s.d[static_cast<std::size_t>(i) * cols + c] / j.dt[static_cast<std::size_t>(i)]);
                    idx.push_back(i);
                }
            if (rates.size() < 2) break;
            const double med = median(rates);
            double worstZ = 0;
            long at = -1;
            for (std::size_t q = 0; q < idx.size(); ++q) {
                const double dt = j.dt[static_cast<std::size_t>(idx[q])];
                const double var = 2 * sigma2 + std::max(med, 0.0) * dt * shot;
                const double z = std::fabs(s.d[static_cast<std::size_t>(idx[q]) * cols + c] - med * dt) / std::sqrt(var);
                if (z > worstZ) {
                    worstZ = z;
                    at = idx[q];
                }
            }
            // Two differences alone cannot tell which one jumped.
            if (worstZ <= thr || at < 0 || rates.size() < 3) break;
            s.w[static_cast<std::size_t>(at) * cols + c] = 0.0f;
            s.jumped[c] = 1;
        }
        // The unweighted rate without the jumps.
        if (!s.jumped[c]) continue;
        double sd = 0, st = 0;
        for (long i = 0; i < j.nd; ++i) {
            const std::size_t p = static_cast<std::size_t>(i) * cols + c;
            sd += s.w[p] * s.d[p];
            st += s.w[p] * j.dt[static_cast<std::size_t>(i)];
        }
        s.sum[c] = static_cast<float>(sd);
        s.tsum[c] = static_cast<float>(st);
        s.rate[c] = st > 0 ? static_cast<float>(sd / st) : 0.0f;
    }
}

// One difference of the tridiagonal system, every column at once, in one
// forward sweep of its LDL^T factorisation: with C = L D L^T, g = L^-1 (w
// dt) and h = L^-1 (w d), the fit's sums are dt^T C^-1 d = sum g h / D and
// dt^T C^-1 dt = sum g^2 / D. An unused difference (w 0) is a row of the
// identity with nothing on its right: it adds nothing and couples to
// neither neighbour.
void sweepStep(const float *__restrict w, const float *__restrict wPrev, const float *__restrict d,
               const float *__restrict rate, float *__restrict invD, float *__restrict g, float *__restrict h,
               float *__restrict num, float *__restrict den, float sigma2, float shotDt, float dt, std::size_t cols) {
    for (std::size_t c = 0; c < cols; ++c) {
        const float diag = w[c] * (2 * sigma2 + std::max(rate[c], 0.0f) * shotDt) + (1 - w[c]);
        const float off = -sigma2 * w[c] * wPrev[c];
        const float l = off * invD[c];
        const float inv = 1.0f / (diag - l * off);
        const float gc = w[c] * dt - l * g[c], hc = w[c] * d[c] - l * h[c];
        invD[c] = inv;
        g[c] = gc;
        h[c] = hc;
        num[c] += gc * hc * inv;
        den[c] += gc * gc * inv;
    }
}

// The rates and their errors from the fit's sums; NaN where nothing was
// fitted.
void rates(const float *__restrict num, const float *__restrict den, float *__restrict sci, float *__restrict err,
           std::size_t cols) {
    for (std::size_t c = 0; c < cols; ++c) {
        const bool ok = den[c] > 0;
        const float d = std::max(den[c], 1e-30f);
        sci[c] = ok ? num[c] / d : NAN;
        err[c] = ok ? 1.0f / std::sqrt(d) : NAN;
    }
}

// The weighted fit of the row's pixels (after differences and findJumps),
// the shot noise from the unweighted rate (a second round changes the rates by far less than their errors).
void weightedFit(const Job &j, int a, Scratch &s, float *sci, float *err) {
    const std::size_t cols = s.n;
    const long nd = j.nd;
    const float sigma2 = std::max(j.sigma2[static_cast<std::size_t>(a)], 1e-6f);
    const float shot = static_cast<float>(1.0 / j.p->gain);
    s.zero.assign(cols, 0.0f);
    s.cp.assign(cols, 0.0f);  // 1 / D of the difference before
    s.rp.assign(cols, 0.0f);  // g
    s.x.assign(cols, 0.0f);   // h
    s.num.assign(cols, 0.0f);
    s.den.assign(cols, 0.0f);
    for (long i = 0; i < nd; ++i) {
        const float dt = std::max(j.dt[static_cast<std::size_t>(i)], 0.0f);
        const float *w = &s.w[static_cast<std::size_t>(i) * cols];
        sweepStep(w, i > 0 ? w - cols : s.zero.data(), &s.d[static_cast<std::size_t>(i) * cols], s.rate.data(),
                  s.cp.data(), s.rp.data(), s.x.data(), s.num.data(), s.den.data(), sigma2, shot * dt, dt, cols);
    }
    rates(s.num.data(), s.den.data(), sci, err, cols);
}

#ifdef __SSE2__
// The polynomial of T coefficients k (constant first) at x + b, but for
// its constant (which no difference of two reads holds); x itself for T 0.
template <int T>
inline __m128 linear4(__m128 x, __m128 b, const __m128 *k) {
    if (T == 0) return x;
    const __m128 at = _mm_add_ps(x, b);
    if (T == 1) return _mm_setzero_ps();
    x = k[T > 1 ? T - 1 : 0];
    for (int t = T - 2; t >= 1; --t) x = _mm_add_ps(_mm_mul_ps(x, at), k[t]);
    return _mm_mul_ps(x, at);
}

// The fast fit of four columns from c on, every read, in registers: each
// read linearised (T coefficients, none for T 0; base: each co-add's
// signal below the reset, [co-add][column]), its difference from the read
// before (within its co-add) added to the basis' sums, and for the screen
// the largest distance of a difference's rate from the unweighted rate
// (from each co-add's first and last reads). wide: per difference the
// basis' weights and 1 / dt, each four times; invTotal: 1 / the used
// differences' time.
template <int T>
void fastColumns(const float *v, const float *base, const long *ends, long coadds, const __m128 *k, const float *wide,
                 float invTotal, std::size_t cols, std::size_t c, float *p0, float *p1, float *p2, float *p3,
                 float *far) {
    __m128 rate = _mm_setzero_ps();
    for (long q = 0, k0 = 0; q < coadds; k0 = ends[q], ++q) {
        const __m128 b = _mm_loadu_ps(base + static_cast<std::size_t>(q) * cols + c);
        const __m128 first = linear4<T>(_mm_loadu_ps(v + static_cast<std::size_t>(k0) * cols + c), b, k);
        const __m128 last = linear4<T>(_mm_loadu_ps(v + static_cast<std::size_t>(ends[q] - 1) * cols + c), b, k);
        rate = _mm_add_ps(rate, _mm_sub_ps(last, first));
    }
    rate = _mm_mul_ps(rate, _mm_set1_ps(invTotal));
    const __m128 signBit = _mm_set1_ps(-0.0f);
    __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, top = s0;
    for (long q = 0, k0 = 0; q < coadds; k0 = ends[q], ++q) {
        const long k1 = ends[q];
        const __m128 b = _mm_loadu_ps(base + static_cast<std::size_t>(q) * cols + c);
        __m128 prev = linear4<T>(_mm_loadu_ps(v + static_cast<std::size_t>(k0) * cols + c), b, k);
        for (long kk = k0 + 1; kk < k1; ++kk) {
            const __m128 x = linear4<T>(_mm_loadu_ps(v + static_cast<std::size_t>(kk) * cols + c), b, k);
            const float *w = wide + static_cast<std::size_t>(kk - 1) * (kBasis + 1) * 4;
            const __m128 d = _mm_sub_ps(x, prev);
            prev = x;
            s0 = _mm_add_ps(s0, d);  // basis 0 is 1 on every used difference
            s1 = _mm_add_ps(s1, _mm_mul_ps(d, _mm_load_ps(w + 4)));
            s2 = _mm_add_ps(s2, _mm_mul_ps(d, _mm_load_ps(w + 8)));
            s3 = _mm_add_ps(s3, _mm_mul_ps(d, _mm_load_ps(w + 12)));
            top = _mm_max_ps(top, _mm_andnot_ps(signBit, _mm_sub_ps(_mm_mul_ps(d, _mm_load_ps(w + 16)), rate)));
        }
    }
    // The distance from the rate the sums give (the same but for rounding).
    top = _mm_add_ps(top, _mm_andnot_ps(signBit, _mm_sub_ps(rate, _mm_mul_ps(s0, _mm_set1_ps(invTotal)))));
    _mm_storeu_ps(p0 + c, s0);
    _mm_storeu_ps(p1 + c, s1);
    _mm_storeu_ps(p2 + c, s2);
    _mm_storeu_ps(p3 + c, s3);
    _mm_storeu_ps(far + c, top);
}

// Every column of the block, four at a time (the last four overlap the
// ones before when the columns are no multiple of four: each group's sums
// are written, not added).
template <int T>
void fastBlockColumns(const float *v, const float *base, const long *ends, long coadds, const float *coef,
                      const float *wide, float invTotal, std::size_t cols, float *const *pk, float *far) {
    __m128 k[T > 0 ? T : 1];
    for (int t = 0; t < T; ++t) k[t] = _mm_set1_ps(coef[t]);
    for (std::size_t c = 0; c < cols; c += 4) {
        const std::size_t at = std::min(c, cols - 4);
        fastColumns<T>(v, base, ends, coadds, k, wide, invTotal, cols, at, pk[0], pk[1], pk[2], pk[3], far);
    }
}

void fastBlockAny(int terms, const float *v, const float *base, const long *ends, long coadds, const float *coef,
                  const float *wide, float invTotal, std::size_t cols, float *const *pk, float *far) {
#define RED_FAST(T) fastBlockColumns<T>(v, base, ends, coadds, coef, wide, invTotal, cols, pk, far)
    switch (terms) {
        case 1: RED_FAST(1); return;
        case 2: RED_FAST(2); return;
        case 3: RED_FAST(3); return;
        case 4: RED_FAST(4); return;
        case 5: RED_FAST(5); return;
        case 6: RED_FAST(6); return;
        case 7: RED_FAST(7); return;
        case 8: RED_FAST(8); return;
        default: RED_FAST(0); return;
    }
#undef RED_FAST
}
#endif

// The fit of a block whose every read is good (after loadRow's quick
// load): false, with nothing written, when the jumps' screen marks a pixel
// (the general fit takes the block then).
#ifdef __SSE2__
bool fastBlock(const Job &j, int a, long row, Scratch &s, float *sci, float *err) {
    const FastFit &f = j.fast;
    if (!f.on || s.n < 4) return false;
    const Ramp &r = *j.ramp;
    const std::size_t cols = s.n, c0 = s.c0;
    const Linearity &lin = j.p->linearity;
    const int terms = lin.terms > 0 ? lin.terms : 0;
    float coef[8] = {};
    for (int t = 0; t < terms; ++t)
        coef[t] = static_cast<float>(lin.perArray[static_cast<std::size_t>(a)][static_cast<std::size_t>(t)]);
    s.fp.resize(cols * kBasis);
    s.fmax.resize(cols);
    s.lastT.resize(cols);
    const long coadds = static_cast<long>(j.ends.size());
    s.fbase.resize(cols * static_cast<std::size_t>(coadds));
    float *pk[kBasis];
    for (int m = 0; m < kBasis; ++m) pk[m] = &s.fp[static_cast<std::size_t>(m) * cols];
    for (long q = 0, k0 = 0; terms > 0 && q < coadds; k0 = j.ends[static_cast<std::size_t>(q)], ++q) {
        // Each co-add's signal above the reset, as linearize finds it with
        // every read good.
        const long k1 = j.ends[static_cast<std::size_t>(q)];
        const float t0 = static_cast<float>(r.times[static_cast<std::size_t>(k0)]);
        std::fill(s.lastT.begin(), s.lastT.end(), static_cast<float>(r.times[static_cast<std::size_t>(k1 - 1)]));
        const float rowMoment = static_cast<float>(r.times[static_cast<std::size_t>(k0)] +
                                                   r.readSeconds * static_cast<double>(row) / static_cast<double>(r.rows));
        const float stepSeconds = static_cast<float>(r.readSeconds / static_cast<double>(r.rows));
        resetBase(&s.v[static_cast<std::size_t>(k0) * cols], &s.v[static_cast<std::size_t>(k1 - 1) * cols],
                  s.lastT.data(), j.colFrac.data() + c0, &s.fbase[static_cast<std::size_t>(q) * cols], t0, rowMoment,
                  stepSeconds, cols);
    }
    const float invTotal = 1.0f / f.total;
    fastBlockAny(terms, s.v.data(), s.fbase.data(), j.ends.data(), coadds, coef, f.wideAt(), invTotal, cols, pk,
                 s.fmax.data());
    // The screen, as findJumps's with every difference used: the residual
    // of the worst difference from the unweighted rate against the threshold
    // (exact for equal times; for unequal ones at the longest time against
    // the least variance, so that it marks at least what findJumps's would).
    const float sigma2 = j.sigma2[static_cast<std::size_t>(a)];
    const float shot = static_cast<float>(1.0 / j.p->gain);
    const double thr = j.p->threshold;
    if (thr > 0) {
        const float share = std::max(0.0f, 1.0f - f.dtMax * invTotal);
        const float scale2 = static_cast<float>(thr * thr) * share * share;
        const float dt2 = f.dtMax * f.dtMax, shotDt = shot * f.dtMin;
        const float *__restrict p0 = pk[0], *__restrict far = s.fmax.data();
        float worst = 0;
        for (std::size_t c = 0; c < cols; ++c) {
            const float rate = p0[c] * invTotal;
            const float var = 2 * sigma2 + std::max(rate, 0.0f) * shotDt;
            worst = std::max(worst, dt2 * far[c] * far[c] - scale2 * var);
        }
        if (!(worst <= 0)) return false;
    }
    const float scale = f.binScale[static_cast<std::size_t>(a)];
    const float s2 = std::max(sigma2, 1e-6f);
    const float *__restrict p0 = pk[0], *__restrict p1 = pk[1], *__restrict p2 = pk[2], *__restrict p3 = pk[3];
    for (std::size_t c = 0; c < cols; ++c) {
        const float rate = std::max(p0[c] * invTotal, 0.0f);
        const FastBin &b = f.bins[static_cast<std::size_t>(fastBin(rate * scale))];
        sci[c] = b.c[0] * p0[c] + b.c[1] * p1[c] + b.c[2] * p2[c] + b.c[3] * p3[c];
        err[c] = std::sqrt(s2 * b.qK + rate * shot * b.qD);
    }
    s.jumped.assign(cols, 0);
    std::fill(s.sat.begin(), s.sat.begin() + static_cast<long>(cols), 0.0f);
    return true;
}
#else
// Without SSE2 every block takes the general fit.
bool fastBlock(const Job &, int, long, Scratch &, float *, float *) { return false; }
#endif

// The read noise of an array from its ramps. Each pair of consecutive used
// differences gives a change in rate u = d2 / t2 - d1 / t1 of variance
// sigma^2 c + s, c = 2 / t1^2 + 2 / t2^2 + 2 / (t1 t2) and s the shot
// noise's (rate / gain) (1 / t1 + 1 / t2). For Gaussian noise u^2 / that
// variance has the median of chi-square with one degree of freedom
// (0.45494): sigma^2 is found where the pairs' median is that, by
// bisection. The median leaves cosmic rays and other outliers out, and
// holds for ramps of three reads as well as of many. A sample: 32 rows, at
// most two pairs of every fourth pixel, the rows shared by the threads.

// The rows sampled for the read noise.
long noiseRowStep(const Ramp &r) { return std::max(1L, r.rows / 32); }
long noiseRows(const Ramp &r) { return (r.rows - noiseRowStep(r) / 2 + noiseRowStep(r) - 1) / noiseRowStep(r); }

// The pairs of sampled row n of array a: (u^2, c, s) each.
void noisePairs(const Job &j, int a, long n, Scratch &s, std::vector<double> *pairs) {
    const Ramp &r = *j.ramp;
    const std::size_t cols = static_cast<std::size_t>(r.dataCols);
    s.c0 = 0;
    s.n = cols;
    const long row = noiseRowStep(r) / 2 + n * noiseRowStep(r);
    const double shot = 1.0 / j.p->gain;
    pairs->clear();
    loadRow(j, a, row, s);
    linearize(j, a, row, s);
    differences(j, s);
    for (std::size_t c = 0; c < cols; c += 4) {
        int count = 0;
        for (long i = 0; i + 1 < j.nd && count < 2; ++i) {
            const std::size_t p = static_cast<std::size_t>(i) * cols + c;
            if (s.w[p] <= 0 || s.w[p + cols] <= 0) continue;
            const double t1 = j.dt[static_cast<std::size_t>(i)], t2 = j.dt[static_cast<std::size_t>(i + 1)];
            const double u = s.d[p + cols] / t2 - s.d[p] / t1;
            pairs->push_back(u * u);
            pairs->push_back(2 / (t1 * t1) + 2 / (t2 * t2) + 2 / (t1 * t2));
            pairs->push_back(std::max(0.0, static_cast<double>(s.rate[c])) * shot * (1 / t1 + 1 / t2));
            ++count;
        }
    }
}

// The read noise of an array from the pairs of its sampled rows.
double noiseOfPairs(const std::vector<double> *parts, long n) {
    std::vector<double> u2, cf, sh;
    for (long k = 0; k < n; ++k)
        for (std::size_t i = 0; i + 2 < parts[k].size(); i += 3) {
            u2.push_back(parts[k][i]);
            cf.push_back(parts[k][i + 1]);
            sh.push_back(parts[k][i + 2]);
        }
    if (u2.empty()) return 0.0;
    // The median of u^2 / variance is above the chi-square's while more
    // than half of the pairs are: a count, one pass a step. It falls as
    // sigma^2 grows: bisect in the logarithm, between 10^-8 of the estimate
    // without the shot noise and that estimate (every term of a pair's
    // variance is positive: the root lies below it).
    constexpr double kChi2Median = 0.454936;
    auto above = [&](double sigma2) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < u2.size(); ++i) count += u2[i] > kChi2Median * (sigma2 * cf[i] + sh[i]) ? 1 : 0;
        return 2 * count > u2.size();
    };
    std::vector<double> z(u2.size());
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = u2[i] / cf[i];
    const double rough = std::max(median(z) / kChi2Median, 1e-12);
    double lo = rough * 1e-8, hi = rough * 1.0001;
    for (int it = 0; it < 24; ++it) {
        const double mid = std::sqrt(lo * hi);
        if (above(mid)) lo = mid;
        else hi = mid;
    }
    return std::sqrt(std::sqrt(lo * hi));
}

}  // namespace

std::string checkRamp(const Ramp &r) {
    if (r.arrays < 1) return "no array";
    if (r.width < 1 || r.rows < 1) return "an array of no pixels";
    if (r.dataCols < 1 || r.dataCols > r.width) return "image columns outside the row";
    if (r.reads < 2) return "fewer than two reads (" + std::to_string(r.reads) + ")";
    if (r.bytes != 2 && r.bytes != 4) return "values of " + std::to_string(r.bytes) + " bytes";
    if (static_cast<long>(r.data.size()) != r.arrays) return "the arrays' data and their number disagree";
    for (const void *d : r.data)
        if (d == nullptr) return "an array without data";
    if (static_cast<long>(r.times.size()) != r.reads || static_cast<long>(r.coadds.size()) != r.reads)
        return "the reads' times and co-adds disagree with the reads (" + std::to_string(r.reads) + ")";
    bool pair = false;
    for (long k = 1; k < r.reads; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        if (r.coadds[i] < r.coadds[i - 1]) return "the reads' co-adds are out of order";
        if (r.coadds[i] == r.coadds[i - 1]) {
            if (!(r.times[i] > r.times[i - 1])) return "read " + std::to_string(k + 1) + " is not later than the one before";
            pair = true;
        }
    }
    if (!pair) return "no co-add has two reads";
    return std::string();
}

bool reduceRamp(const Ramp &ramp, const Params &p, Result *out, std::string *why) {
    const std::string bad = checkRamp(ramp);
    if (!bad.empty()) {
        *why = bad;
        return false;
    }
    if (!(p.gain > 0)) {
        *why = "a gain that is not positive";
        return false;
    }
    const Linearity &lin = p.linearity;
    const std::size_t pixels = static_cast<std::size_t>(ramp.width * ramp.rows);
    if (lin.terms > 0 &&
        !(lin.perPixel.empty() ? static_cast<long>(lin.perArray.size()) == ramp.arrays
                               : static_cast<long>(lin.perPixel.size()) == ramp.arrays)) {
        *why = "a linearity calibration for another number of arrays";
        return false;
    }
    for (std::size_t a = 0; lin.terms > 0 && a < static_cast<std::size_t>(ramp.arrays); ++a)
        if (lin.perPixel.empty() ? lin.perArray[a].size() != static_cast<std::size_t>(lin.terms)
                                 : lin.perPixel[a].size() != static_cast<std::size_t>(lin.terms) * pixels) {
            *why = "a linearity calibration of another size than the arrays";
            return false;
        }
    if (!p.saturationMap.empty()) {
        bool ok = static_cast<long>(p.saturationMap.size()) == ramp.arrays;
        for (const auto &m : p.saturationMap) ok = ok && m.size() == pixels;
        if (!ok) {
            *why = "a saturation map of another size than the arrays";
            return false;
        }
    }
    Job j;
    j.ramp = &ramp;
    j.p = &p;
    j.out = out;
    j.ro = readoutOf(ramp);
    j.nd = ramp.reads - 1;
    for (long i = 0; i < j.nd; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        j.dt.push_back(ramp.coadds[k] == ramp.coadds[k + 1] ? static_cast<float>(ramp.times[k + 1] - ramp.times[k])
                                                             : 0.0f);
    }
    j.first.resize(static_cast<std::size_t>(ramp.reads));
    for (long k = 0; k < ramp.reads; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        j.first[i] = k > 0 && ramp.coadds[i] == ramp.coadds[i - 1] ? j.first[i - 1] : k;
    }
    for (long k = 1; k <= ramp.reads; ++k)
        if (k == ramp.reads || j.first[static_cast<std::size_t>(k)] == k) j.ends.push_back(k);
    for (long c = 0; c < ramp.dataCols; ++c) {
        j.colOutput.push_back(static_cast<float>(j.ro.outputs > 0 ? c / j.ro.perOutput : 0));
        j.colFrac.push_back(static_cast<float>(c % j.ro.perOutput + 1) / static_cast<float>(j.ro.steps));
    }
    const long totalRows = ramp.rows * ramp.arrays;
    const int threads = std::max(1, p.threads);
    std::vector<Scratch> scratch(static_cast<std::size_t>(threads));
    if (j.ro.outputs > 0 && p.reference) {
        // Every value is written below. The memory is the Result's, kept
        // from one reduction to the next (fresh pages cost their faults).
        const std::size_t need = static_cast<std::size_t>(ramp.arrays) * static_cast<std::size_t>(ramp.reads) *
                                 static_cast<std::size_t>(ramp.rows * j.ro.outputs);
        if (out->work.size() < need) out->work.resize(need);
        j.corr = out->work.data();
        parallel(ramp.reads * ramp.arrays, threads, nullptr, 0, 0, [&](long task, int w) {
            Scratch &sc = scratch[static_cast<std::size_t>(w)];
            referenceRead(j, task % ramp.reads, static_cast<int>(task / ramp.reads), sc.v, sc.sums);
        });
    }
    // Every pixel is written by its row below: the images are only sized
    // (a Result used again keeps its memory).
    out->sci.resize(static_cast<std::size_t>(ramp.arrays));
    out->err.resize(static_cast<std::size_t>(ramp.arrays));
    out->dq.resize(static_cast<std::size_t>(ramp.arrays));
    for (std::size_t a = 0; a < static_cast<std::size_t>(ramp.arrays); ++a) {
        out->sci[a].resize(pixels);
        out->err[a].resize(pixels);
        out->dq[a].resize(pixels);
    }
    out->readNoise.assign(static_cast<std::size_t>(ramp.arrays), p.readNoise);
    j.sigma2.resize(static_cast<std::size_t>(ramp.arrays));
    if (p.readNoise < 0) {
        const long n = noiseRows(ramp);
        std::vector<std::vector<double>> pairs(static_cast<std::size_t>(n * ramp.arrays));
        parallel(n * ramp.arrays, threads, nullptr, 0, 0, [&](long task, int w) {
            noisePairs(j, static_cast<int>(task / n), task % n, scratch[static_cast<std::size_t>(w)],
                       &pairs[static_cast<std::size_t>(task)]);
        });
        parallel(ramp.arrays, threads, nullptr, 0, 0, [&](long a, int) {
            out->readNoise[static_cast<std::size_t>(a)] = noiseOfPairs(&pairs[static_cast<std::size_t>(a * n)], n);
        });
    }
    for (int a = 0; a < ramp.arrays; ++a) {
        const std::size_t ai = static_cast<std::size_t>(a);
        j.sigma2[ai] = static_cast<float>(out->readNoise[ai] * out->readNoise[ai]);
    }
    buildFastFit(j);
    std::vector<long> jumps(static_cast<std::size_t>(threads), 0), sats(jumps), unusable(jumps);
    parallel(totalRows, threads, p.progress, 0, totalRows, [&](long task, int w) {
        Scratch &s = scratch[static_cast<std::size_t>(w)];
        const int a = static_cast<int>(task / ramp.rows);
        const long row = task % ramp.rows;
        const std::size_t ai = static_cast<std::size_t>(a), at = static_cast<std::size_t>(row * ramp.width);
        for (std::size_t c0 = 0; c0 < static_cast<std::size_t>(ramp.dataCols); c0 += kBlockCols) {
            s.c0 = c0;
            s.n = std::min(kBlockCols, static_cast<std::size_t>(ramp.dataCols) - c0);
            float *sci = &out->sci[ai][at + c0], *err = &out->err[ai][at + c0];
            uint32_t *dq = &out->dq[ai][at + c0];
            if (!(j.fast.on && loadRow(j, a, row, s, true) && fastBlock(j, a, row, s, sci, err))) {
                loadRow(j, a, row, s);
                linearize(j, a, row, s);
                saturatedFlags(j, s);
                differences(j, s);
                findJumps(j, a, s);
                weightedFit(j, a, s, sci, err);
            }
            // Counted here, added to the worker's counts once a block (the
            // workers' counts share a cache line).
            long nj = 0, ns = 0, nu = 0;
            for (std::size_t c = 0; c < s.n; ++c) {
                uint32_t f = 0;
                if (s.sat[c] > 0) f |= kDqSaturated;
                if (s.jumped[c]) f |= kDqJump;
                if (!std::isfinite(sci[c])) f |= kDqDoNotUse | kDqFewReads;
                dq[c] = f;
                nj += s.jumped[c];
                ns += s.sat[c] > 0 ? 1 : 0;
                nu += std::isfinite(sci[c]) ? 0 : 1;
            }
            jumps[static_cast<std::size_t>(w)] += nj;
            sats[static_cast<std::size_t>(w)] += ns;
            unusable[static_cast<std::size_t>(w)] += nu;
        }
        uint32_t *dq = &out->dq[ai][at];
        float *sci = &out->sci[ai][at], *err = &out->err[ai][at];
        for (long c = ramp.dataCols; c < ramp.width; ++c) {
            dq[c] = kDqReference | kDqDoNotUse;
            sci[c] = err[c] = NAN;
        }
    });
    out->jumps = out->saturated = out->unusable = 0;
    for (int w = 0; w < threads; ++w) {
        out->jumps += jumps[static_cast<std::size_t>(w)];
        out->saturated += sats[static_cast<std::size_t>(w)];
        out->unusable += unusable[static_cast<std::size_t>(w)];
    }
    return true;
}

double slopeVariance(const std::vector<double> &t, double sigma, double rate, double gain) {
    std::vector<double> dt, x;
    for (std::size_t i = 1; i < t.size(); ++i) dt.push_back(t[i] - t[i - 1]);
    const std::vector<char> use(dt.size(), 1);
    const double den = solveWeights(dt, use, sigma * sigma, std::max(rate, 0.0) / gain, &x);
    return den > 0 ? 1.0 / den : INFINITY;
}

double fitSlope(const std::vector<double> &t, const std::vector<double> &y, double sigma, double gain, double *var) {
    std::vector<double> dt, d, x;
    for (std::size_t i = 1; i < t.size() && i < y.size(); ++i) {
        dt.push_back(t[i] - t[i - 1]);
        d.push_back(y[i] - y[i - 1]);
    }
    const std::vector<char> use(dt.size(), 1);
    double sd = 0, st = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        sd += d[i];
        st += dt[i];
    }
    double rate = st > 0 ? sd / st : 0.0, den = 0;
    for (int round = 0; round < 2; ++round) {
        den = solveWeights(dt, use, sigma * sigma, std::max(rate, 0.0) / gain, &x);
        double num = 0;
        for (std::size_t i = 0; i < d.size(); ++i) num += x[i] * d[i];
        rate = den > 0 ? num / den : 0.0;
    }
    if (var != nullptr) *var = den > 0 ? 1.0 / den : INFINITY;
    return rate;
}

std::vector<double> fitPolynomial(const std::vector<double> &x, const std::vector<double> &y, int terms) {
    // Normal equations in x scaled to [0, 1], solved by Gaussian elimination
    // with partial pivoting, then scaled back.
    const std::size_t n = static_cast<std::size_t>(std::max(terms, 1));
    double scale = 0;
    for (double v : x) scale = std::max(scale, std::fabs(v));
    if (scale == 0) scale = 1;
    std::vector<double> m(n * (n + 1), 0.0);
    for (std::size_t k = 0; k < x.size() && k < y.size(); ++k) {
        std::vector<double> pw(2 * n, 1.0);
        for (std::size_t i = 1; i < 2 * n; ++i) pw[i] = pw[i - 1] * (x[k] / scale);
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t c = 0; c < n; ++c) m[r * (n + 1) + c] += pw[r + c];
            m[r * (n + 1) + n] += pw[r] * y[k];
        }
    }
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t piv = c;
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::fabs(m[r * (n + 1) + c]) > std::fabs(m[piv * (n + 1) + c])) piv = r;
        for (std::size_t q = 0; q <= n; ++q) std::swap(m[c * (n + 1) + q], m[piv * (n + 1) + q]);
        const double d = m[c * (n + 1) + c];
        if (d == 0) continue;
        for (std::size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = m[r * (n + 1) + c] / d;
            for (std::size_t q = c; q <= n; ++q) m[r * (n + 1) + q] -= f * m[c * (n + 1) + q];
        }
    }
    std::vector<double> coef(n);
    double s = 1;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = m[i * (n + 1) + i];
        coef[i] = d != 0 ? m[i * (n + 1) + n] / d / s : 0.0;
        s *= scale;
    }
    return coef;
}

}  // namespace red
