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

#include "simHost.h"
#include "simInternal.h"

namespace sim {

namespace {
constexpr long kBlock = 128;
constexpr long kHalf = 64;
// One read-out line has 33 blocks of 128 values, 4224 in all, which is two output rows of 2112
// columns: 2048 image columns and 64 more.
constexpr long kRowVals = 4224;
constexpr long kOutCols = 2112;
constexpr long kImageCols = 2048;

// Guards the model, the read records, both clocks and the exposure number. It is not recursive, so
// code called while it is held must not call back into functions that take it.
std::mutex g_lock;
FrameModel g_model;
std::vector<ReadRecord> g_reads;
double g_clockMs = 0.0;     // simulated time since the model was set
double g_resetMs = 0.0;     // clock at the last reset
long g_exposure = 0;
// resetFrames and setFrameModel leave this alone, so it keeps growing while the simulated clock
// starts again at 0.
std::atomic<double> g_skippedMs{0.0};  // simulated time not slept for real

// A hash without state: equal input gives equal output. That is what lets a frame be worked out
// again later from its record alone.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Keeps the top 53 bits and divides by 2 to the 53rd, giving 0 up to but not including 1.
double unit(uint64_t h) { return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0); }

// The tag separates the streams: 1 for bias, 2 for dark, 3 for noise. Nesting the hashes makes the
// order of a and b matter.
uint64_t key(uint64_t seed, uint64_t tag, uint64_t a, uint64_t b) {
    return mix(mix(mix(seed ^ (tag << 56)) ^ a) ^ b);
}

// Per-pixel properties (pixel-order index p).
double biasOf(const FrameModel &m, long p) {
    // The spread is centred on the mean: bias 1000 with spread 20 gives values from 990 to just
    // under 1010, fixed for each pixel by the seed.
    return m.bias + m.biasSpread * (unit(key(m.seed, 1, 0, static_cast<uint64_t>(p))) - 0.5);
}
double darkOf(const FrameModel &m, long p) {
    return m.dark + m.darkSpread * (unit(key(m.seed, 2, 0, static_cast<uint64_t>(p))) - 0.5);
}
double sceneOf(const FrameModel &m, long row, long col) {
    if (m.scene) return m.scene(row, col);
    // Without a scene function the image is a pattern of 16 by 16 tiles with rates from 100 to
    // 450. Row 16, column 32 gives (1 + 2) % 8 = 3, so 250.
    return 100.0 + 50.0 * static_cast<double>((row / 16 + col / 16) % 8);
}

// Gaussian noise of the value at read-out position q: Box-Muller, one pair
// of draws for each pair of positions.
double noiseOf(const FrameModel &m, long exposure, long read, long q) {
    if (m.readNoise == 0.0) return 0.0;
    uint64_t h = key(m.seed, 3, (static_cast<uint64_t>(exposure) << 32) ^ static_cast<uint64_t>(read),
                     static_cast<uint64_t>(q / 2));
    // Turning the range round to exclude 0 keeps the logarithm finite.
    double u1 = 1.0 - unit(h);
    double u2 = unit(mix(h));
    double r = std::sqrt(-2.0 * std::log(u1));
    double a = 6.283185307179586 * u2;
    // Positions 2n and 2n + 1 share u1 and u2; the even one takes the cosine and the odd one the
    // sine.
    return m.readNoise * r * ((q & 1) != 0 ? std::sin(a) : std::cos(a));
}

// Pixel-order (row, col) of read-out position q.
void pixelOf(const FrameGeom &g, long q, long *row, long *col) {
    if (!g.scrambled) {
        *row = 0;
        *col = q;
        return;
    }
    long y = q / kRowVals, c = q % kRowVals;
    // Block 0 carries the columns from 2048 on, and blocks 1 to 32 interleave the image columns.
    // With 4 rows, q = 4549 gives y = 1, c = 325, b = 2, w = 69, h = 1, k = 5, so row 3, column
    // 161.
    long b = c / kBlock, w = c % kBlock, h = w / kHalf, k = w % kHalf;
    *row = y + (g.rows / 2) * h;
    *col = b == 0 ? kImageCols + k : (b - 1) + 32 * k;
}

double valueAt(const FrameModel &m, const FrameGeom &g, long exposure, long read, double tMs,
               long q, long row, long col) {
    long p = row * g.cols + col;
    double v = biasOf(m, p) + noiseOf(m, exposure, read, q);
    // Rates are per second and tMs is in milliseconds. Columns from imageCols on get bias and
    // noise only, so they do not grow with time.
    if (col < g.imageCols) v += (darkOf(m, p) + sceneOf(m, row, col)) * tMs / 1000.0;
    // Rounds halves upward: 2.5 becomes 3 and -2.5 becomes -2.
    return std::floor(v + 0.5);
}

// Two-byte pixels are held to 0 to 65535. Four-byte pixels are held to the signed range and
// returned as its bit pattern, so -1 comes out as 4294967295.
uint32_t clip(double v, long pxlSize) {
    if (pxlSize == 2) return static_cast<uint32_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
    if (v < -2147483648.0) v = -2147483648.0;
    if (v > 2147483647.0) v = 2147483647.0;
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// Waits ms of simulated time, sleeping ms * timeScale for real and looking
// for an abort meanwhile. True when an abort reached the controller.
bool waitSim(double ms, double scale) {
    // Even an empty wait looks for an abort.
    if (ms <= 0) return abortSeen();
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // The clock moves by the full amount before any sleeping, so a wait cut short by an abort
        // still counts whole.
        g_clockMs += ms;
    }
    double real = scale > 0 ? ms * scale : 0.0;
    // With ms = 1000 and scale 0.01 the thread sleeps 10 ms and 990 ms are booked as skipped. A
    // scale of 0 sleeps not at all.
    if (real < ms) g_skippedMs = g_skippedMs + (ms - real);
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

// Writes in read-out order, with noise drawn by position q. The caller must already have checked
// that r.pixels values of r.pxlSize bytes fit in buf.
void fill(const FrameModel &m, const FrameGeom &g, const ReadRecord &r, void *buf) {
    long n = r.pixels;
    auto put = [&](long q, uint32_t v) {
        if (r.pxlSize == 2)
            static_cast<uint16_t *>(buf)[q] = static_cast<uint16_t>(v);
        else
            static_cast<uint32_t *>(buf)[q] = v;
    };
    for (long q = 0; q < n; ++q) {
        long row, col;
        pixelOf(g, q, &row, &col);
        put(q, clip(valueAt(m, g, r.exposure, r.read, r.tMs, q, row, col), r.pxlSize));
    }
}
}  // namespace

void resetFrames() {
    std::lock_guard<std::mutex> lk(g_lock);
    g_model = FrameModel();
    g_reads.clear();
    g_clockMs = g_resetMs = 0.0;
    g_exposure = 0;
}

void setFrameModel(const FrameModel &m) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_model = m;
    // Old records must go with the old model, because values are recomputed from a record with
    // whatever model is current.
    g_reads.clear();
    g_clockMs = g_resetMs = 0.0;
    g_exposure = 0;
}

const FrameModel &frameModel() { return g_model; }

void resetExposure() {
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_reads.clear();
        // The clock itself runs on; only the mark that accumulation is measured from moves.
        // Clearing the records restarts read numbers at 0, and the new exposure number changes the
        // noise but not the pixels' bias or dark.
        g_resetMs = g_clockMs;
        ++g_exposure;
    }
    clearAbort();
}

std::vector<ReadRecord> frameReads() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_reads;
}

double simClockMs() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_clockMs;
}

double skippedMs() { return g_skippedMs; }

FrameGeom frameGeom(long pixels) {
    FrameGeom g;
    // 8448 pixels make 4 rows of 2112 columns. A count that is not a multiple of 4224, such as
    // 1000, becomes a single row in which every column is an image column.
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

// The inverse of pixelOf, and the two must change together. With 4 rows, row 3, column 161 gives y
// = 1, h = 1, block 2, k = 5, so 4224 + 256 + 64 + 5 = 4549.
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

// Recomputes the value instead of looking in the buffer, so it still works after the buffer is
// reused. The model is copied so that its scene function runs without the lock.
uint32_t deliveredValue(const ReadRecord &r, long row, long col) {
    FrameModel m;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        m = g_model;
    }
    FrameGeom g = frameGeom(r.pixels);
    long q = readoutIndex(g, row, col);
    return clip(valueAt(m, g, r.exposure, r.read, r.tMs, q, row, col), r.pxlSize);
}

std::vector<uint32_t> frameInPixelOrder(const ReadRecord &r) {
    FrameModel m;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        m = g_model;
    }
    FrameGeom g = frameGeom(r.pixels);
    std::vector<uint32_t> out(static_cast<std::size_t>(r.pixels > 0 ? r.pixels : 0));
    for (long q = 0; q < r.pixels; ++q) {
        long row, col;
        pixelOf(g, q, &row, &col);
        out[static_cast<std::size_t>(row * g.cols + col)] =
            clip(valueAt(m, g, r.exposure, r.read, r.tMs, q, row, col), r.pxlSize);
    }
    return out;
}

std::vector<uint32_t> predictImage(const std::vector<int> &weights) {
    std::vector<ReadRecord> reads = frameReads();
    std::vector<uint32_t> out;
    for (std::size_t n = 0; n < reads.size() && n < weights.size(); ++n) {
        // Weights pair with reads by number. Failed reads and zero weights add nothing, and reads
        // or weights without a partner are ignored.
        if (weights[n] == 0 || reads[n].status != 0) continue;
        std::vector<uint32_t> f = frameInPixelOrder(reads[n]);
        if (out.size() < f.size()) out.resize(f.size(), 0);
        // Unsigned arithmetic wraps modulo 2 to the 32nd, so negative weights work: values 100 and
        // 350 with weights -1 and 1 give 250.
        uint32_t w = static_cast<uint32_t>(weights[n]);
        for (std::size_t i = 0; i < f.size(); ++i) out[i] += w * f[i];
    }
    return out;
}

// Leaves out noise, rounding and clipping. Weights that sum to 0 cancel the bias: with -1 and 1,
// times of 1000 and 3000 ms and a combined rate of 100, the result is 200.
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
        long p = row * g.cols + col;
        double v = biasOf(m, p);
        if (col < g.imageCols) v += (darkOf(m, p) + sceneOf(m, row, col)) * reads[n].tMs / 1000.0;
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
        // The read number is the count of records so far, and the record is added only at the end,
        // so reads must not overlap.
        r.read = static_cast<long>(g_reads.size());
        r.exposure = g_exposure;
    }
    r.delay = delay;
    r.timeout = timeout;
    r.pixels = *pixels;
    r.pxlSize = pxlSize;
    r.buffer = bufferIndexOf(buf);
    // Every way out below passes through here, so failed reads are recorded too and use up a read
    // number.
    auto record = [&](long status) {
        r.status = status;
        std::lock_guard<std::mutex> lk(g_lock);
        g_reads.push_back(r);
    };
    auto aborted = [&] {
        *istat = DHE_ABORTED;
        hostReply(resp, "dheUtilGetData: read aborted");
        record(DHE_ABORTED);
    };

    if (abortSeen() || r.read == m.abortAtRead) return aborted();
    // The sign is tested before the cast to unsigned, which would turn a negative count into a
    // huge one. A buffer of 1048576 bytes takes exactly 262144 four-byte pixels.
    if (r.buffer < 0 || (pxlSize != 2 && pxlSize != 4) || r.pixels < 0 ||
        static_cast<unsigned long long>(r.pixels) * static_cast<unsigned long long>(pxlSize) >
            bufferBytes()) {
        *istat = -1;
        hostReply(resp, "dheUtilGetData: frame does not fit the buffer");
        return record(-1);
    }
    // A negative delay is the time of the reset sweeps: the accumulation
    // starts when they end.
    if (waitSim(static_cast<double>(delay < 0 ? -delay : delay), m.timeScale)) return aborted();
    if (delay < 0) {
        std::lock_guard<std::mutex> lk(g_lock);
        // After a delay of -500 the clock has moved 500 ms and the mark has moved with it, so this
        // read has an accumulation time of 0.
        g_resetMs = g_clockMs;
    }
    // A timeout of 0 sets no limit on the read time, but a stalled read still fails. The full
    // timeout passes on the simulated clock before the failure is reported.
    if (r.read == m.stallRead || (timeout > 0 && m.readTimeMs > timeout)) {
        if (waitSim(static_cast<double>(timeout), m.timeScale)) return aborted();
        *istat = DHE_TIMEOUT;
        hostReply(resp, "dheUtilGetData: no data within " + std::to_string(timeout) + " ms");
        return record(DHE_TIMEOUT);
    }
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // Taken after the delay and before the read time, so the whole frame shares one time. Two
        // reads after a reset, each with delay 1000 and read time 200, get 1000 and 2200.
        r.tMs = g_clockMs - g_resetMs;
    }
    fill(m, frameGeom(r.pixels), r, buf);
    // The frame is already in the buffer here, so an abort during the read time leaves data behind
    // but records the read as aborted.
    if (waitSim(static_cast<double>(m.readTimeMs), m.timeScale)) return aborted();
    record(0);
    // Called without the lock and after the read is recorded, so the callback can call frameReads
    // and find this read in it.
    if (m.afterRead) m.afterRead(r.read);
}

}  // namespace sim

using sim::faultHits;
using sim::logCall;

extern "C" void dheUtilGetData(long *istat, char *resp, dheHandle, void *buf, long *pixels,
                               long pxlSize, long delay, long timeout) {
    if (*istat < 0) return;
    // Logged before the fault check, so a call that is made to fail still appears in the log. Such
    // a call never reaches controllerRead and uses no read number.
    logCall("dheUtilGetData " + std::to_string(*pixels) + " " + std::to_string(pxlSize) + " " +
            std::to_string(delay) + " " + std::to_string(timeout));
    if (faultHits("dheUtilGetData", "", istat, resp)) return;
    sim::controllerRead(istat, resp, buf, pixels, pxlSize, delay, timeout);
}
