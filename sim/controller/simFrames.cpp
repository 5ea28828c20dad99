// simFrames.cpp - the simulated controller's frame reads (dheUtilGetData):
// the pixel model, the simulated clock and the read-out order.
#include "simFrames.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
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

std::mutex g_lock;
FrameModel g_model;
std::vector<ReadRecord> g_reads;
double g_clockMs = 0.0;     // simulated time since the model was set
double g_resetMs = 0.0;     // clock at the last reset
long g_exposure = 0;
std::atomic<double> g_skippedMs{0.0};  // simulated time not slept for real

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

double unit32(uint32_t v) { return static_cast<double>(v) * (1.0 / 4294967296.0); }

// A cheap 32-bit hash for the per-pixel draws.
uint32_t h32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Per-pixel bias and dark current (pixel-order index p), from one draw.
struct PixelProps {
    double bias, dark;
};
PixelProps propsOf(const FrameModel &m, long p) {
    uint32_t k = static_cast<uint32_t>(mix(m.seed)) ^ static_cast<uint32_t>(p);
    uint32_t a = h32(k), b = h32(a ^ 0x9e3779b9u);
    return {m.bias + m.biasSpread * (unit32(a) - 0.5), m.dark + m.darkSpread * (unit32(b) - 0.5)};
}

double sceneOf(const FrameModel &m, long row, long col) {
    if (m.scene) return m.scene(row, col);
    return 100.0 + 50.0 * static_cast<double>((row / 16 + col / 16) % 8);
}

// Gaussian read noise of the two values at read-out positions 2i and 2i + 1
// of a read: one Box-Muller pair.
void noisePair(const FrameModel &m, uint64_t readKey, long i, double *a, double *b) {
    if (m.readNoise == 0.0) {
        *a = *b = 0.0;
        return;
    }
    uint32_t ha = h32(static_cast<uint32_t>(readKey) ^ static_cast<uint32_t>(i));
    uint32_t hb = h32(ha ^ static_cast<uint32_t>(readKey >> 32));
    double u1 = 1.0 - unit32(ha);
    double u2 = unit32(hb);
    double r = m.readNoise * std::sqrt(-2.0 * std::log(u1));
    double t = 6.283185307179586 * u2;
    *a = r * std::cos(t);
    *b = r * std::sin(t);
}

uint64_t readKeyOf(const FrameModel &m, long exposure, long read) {
    return mix(mix(m.seed ^ 0x5eedull) ^ (static_cast<uint64_t>(exposure) << 32) ^
               static_cast<uint64_t>(read));
}

// Pixel-order (row, col) of read-out position q.
void pixelOf(const FrameGeom &g, long q, long *row, long *col) {
    if (!g.scrambled) {
        *row = 0;
        *col = q;
        return;
    }
    long y = q / kRowVals, c = q % kRowVals;
    long b = c / kBlock, w = c % kBlock, h = w / kHalf, k = w % kHalf;
    *row = y + (g.rows / 2) * h;
    *col = b == 0 ? kImageCols + k : (b - 1) + 32 * k;
}

uint32_t clip(double v, long pxlSize) {
    if (pxlSize == 2) return static_cast<uint32_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
    if (v < -2147483648.0) v = -2147483648.0;
    if (v > 2147483647.0) v = 2147483647.0;
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// The value of pixel (row, col) with the given noise, before clipping.
double modelValue(const FrameModel &m, const FrameGeom &g, double tMs, long row, long col,
                  double noise) {
    PixelProps pp = propsOf(m, row * g.cols + col);
    double v = pp.bias + noise;
    if (col < g.imageCols) v += (pp.dark + sceneOf(m, row, col)) * tMs / 1000.0;
    return std::floor(v + 0.5);
}

// One read's frame in read-out order, as 32-bit values.
void frameValues(const FrameModel &m, const ReadRecord &r, uint32_t *out) {
    FrameGeom g = frameGeom(r.pixels);
    uint64_t rk = readKeyOf(m, r.exposure, r.read);
    double noise[2] = {0, 0};
    if (!g.scrambled) {
        for (long q = 0; q < r.pixels; ++q) {
            if ((q & 1) == 0) noisePair(m, rk, q / 2, &noise[0], &noise[1]);
            out[q] = clip(modelValue(m, g, r.tMs, 0, q, noise[q & 1]), r.pxlSize);
        }
        return;
    }
    // Row y of the read-out: block b, half h, value k (k even first, so the
    // noise pairs fall on positions 2i, 2i + 1 as for a plain frame).
    const long half = g.rows / 2;
    long q = 0;
    for (long y = 0; y < half; ++y)
        for (long b = 0; b < kRowVals / kBlock; ++b)
            for (long h = 0; h < 2; ++h)
                for (long k = 0; k < kHalf; ++k, ++q) {
                    if ((q & 1) == 0) noisePair(m, rk, q / 2, &noise[0], &noise[1]);
                    long row = y + half * h;
                    long col = b == 0 ? kImageCols + k : (b - 1) + 32 * k;
                    out[q] = clip(modelValue(m, g, r.tMs, row, col, noise[q & 1]), r.pxlSize);
                }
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

// Waits ms of simulated time, sleeping ms * timeScale for real and looking
// for an abort meanwhile. True when an abort reached the controller.
bool waitSim(double ms, double scale) {
    if (ms <= 0) return abortSeen();
    double real = advanceClock(ms, scale);
    auto end = std::chrono::steady_clock::now() +
               std::chrono::microseconds(static_cast<long long>(real * 1000.0));
    while (std::chrono::steady_clock::now() < end) {
        if (abortSeen()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return abortSeen();
}

int bufferIndexOf(const void *buf) {
    for (int i = 0; i < MAX_BUFFERS; ++i)
        if (memBuffers[i] != nullptr && memBuffers[i] == buf) return i;
    return -1;
}

void fill(const FrameModel &m, const ReadRecord &r, void *buf) {
    if (r.pxlSize == 4) return frameValues(m, r, static_cast<uint32_t *>(buf));
    std::vector<uint32_t> v(static_cast<std::size_t>(r.pixels));
    frameValues(m, r, v.data());
    auto *p = static_cast<uint16_t *>(buf);
    for (std::size_t q = 0; q < v.size(); ++q) p[q] = static_cast<uint16_t>(v[q]);
}
}  // namespace

void resetFrames() {
    std::lock_guard<std::mutex> lk(g_lock);
    g_model = FrameModel();
    g_reads.clear();
    g_clockMs = g_resetMs = 0.0;
    g_exposure = 0;
    resetIntegration(false);
}

void setFrameModel(const FrameModel &m) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_model = m;
    g_reads.clear();
    g_clockMs = g_resetMs = 0.0;
    g_exposure = 0;
    resetIntegration(false);
}

const FrameModel &frameModel() { return g_model; }

void resetExposure() {
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_reads.clear();
        g_resetMs = g_clockMs;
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
    } else {
        g.rows = 1;
        g.cols = pixels;
        g.imageCols = pixels;
    }
    return g;
}

long readoutIndex(const FrameGeom &g, long row, long col) {
    if (!g.scrambled) return col;
    long half = g.rows / 2;
    long y = row % half, h = row / half;
    long block, k;
    if (col >= kImageCols) {
        block = 0;
        k = col - kImageCols;
    } else {
        block = col % 32 + 1;
        k = col / 32;
    }
    return y * kRowVals + block * kBlock + h * kHalf + k;
}

uint32_t deliveredValue(const ReadRecord &r, long row, long col) {
    FrameModel m;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        m = g_model;
    }
    FrameGeom g = frameGeom(r.pixels);
    long q = readoutIndex(g, row, col);
    double noise[2];
    noisePair(m, readKeyOf(m, r.exposure, r.read), q / 2, &noise[0], &noise[1]);
    return clip(modelValue(m, g, r.tMs, row, col, noise[q & 1]), r.pxlSize);
}

std::vector<uint32_t> frameInPixelOrder(const ReadRecord &r) {
    FrameModel m;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        m = g_model;
    }
    FrameGeom g = frameGeom(r.pixels);
    std::size_t n = static_cast<std::size_t>(r.pixels > 0 ? r.pixels : 0);
    std::vector<uint32_t> ro(n), out(n);
    frameValues(m, r, ro.data());
    for (long q = 0; q < r.pixels; ++q) {
        long row, col;
        pixelOf(g, q, &row, &col);
        out[static_cast<std::size_t>(row * g.cols + col)] = ro[static_cast<std::size_t>(q)];
    }
    return out;
}

std::vector<uint32_t> predictImage(const std::vector<int> &weights) {
    std::vector<ReadRecord> reads = frameReads();
    std::vector<uint32_t> out;
    for (std::size_t n = 0; n < reads.size() && n < weights.size(); ++n) {
        if (weights[n] == 0 || reads[n].status != 0) continue;
        std::vector<uint32_t> f = frameInPixelOrder(reads[n]);
        if (out.size() < f.size()) out.resize(f.size(), 0);
        uint32_t w = static_cast<uint32_t>(weights[n]);
        for (std::size_t i = 0; i < f.size(); ++i) out[i] += w * f[i];
    }
    return out;
}

double expectedSignal(const std::vector<int> &weights, long row, long col) {
    std::vector<ReadRecord> reads = frameReads();
    FrameModel m;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        m = g_model;
    }
    double sum = 0.0;
    for (std::size_t n = 0; n < reads.size() && n < weights.size(); ++n) {
        if (weights[n] == 0 || reads[n].status != 0) continue;
        FrameGeom g = frameGeom(reads[n].pixels);
        PixelProps pp = propsOf(m, row * g.cols + col);
        double v = pp.bias;
        if (col < g.imageCols) v += (pp.dark + sceneOf(m, row, col)) * reads[n].tMs / 1000.0;
        sum += weights[n] * v;
    }
    return sum;
}

double sceneRate(long row, long col) {
    std::lock_guard<std::mutex> lk(g_lock);
    return sceneOf(g_model, row, col);
}

// The controller's frame read.
void controllerRead(long *istat, char *resp, void *buf, long *pixels, long pxlSize, long delay,
                    long timeout) {
    FrameModel m;
    ReadRecord r;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        m = g_model;
        r.read = static_cast<long>(g_reads.size());
        r.exposure = g_exposure;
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
    // A positive delay after the exposure's first read is an integration
    // delay, which a stop may cut short.
    if (delay > 0 && r.read > 0) {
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
        g_resetMs = g_clockMs;
    }
    if (r.read == m.stallRead || (timeout > 0 && m.readTimeMs > timeout)) {
        if (waitSim(static_cast<double>(timeout), m.timeScale)) return aborted();
        *istat = DHE_TIMEOUT;
        controller::reply(resp, "dheUtilGetData: no data within " + std::to_string(timeout) + " ms");
        return record(DHE_TIMEOUT);
    }
    {
        std::lock_guard<std::mutex> lk(g_lock);
        r.tMs = g_clockMs - g_resetMs;
    }
    fill(m, r, buf);
    if (waitSim(static_cast<double>(m.readTimeMs), m.timeScale)) return aborted();
    record(0);
    if (m.afterRead) m.afterRead(r.read);
}

}  // namespace sim
