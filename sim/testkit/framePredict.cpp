// SPDX-License-Identifier: BSD-3-Clause
// framePredict.cpp - the delivered frames made again: the records of the
// exposure's reads replayed through the controller's own frame synthesis,
// so that a prediction equals what was delivered bit for bit.
#include "framePredict.h"

#include <functional>
#include <memory>
#include <mutex>

namespace sim {

namespace {

// Replays the reads up to and including index last (all: -1), calling
// each(index, frame in read-out order, 32-bit) for every filled one.
void replay(long last, const std::function<void(std::size_t, const ReadRecord &, const std::vector<uint32_t> &)> &each) {
    std::vector<ReadRecord> reads = frameReads();
    FrameReplay synth;
    // One FrameReplay object serves the whole loop, so the reads reach it in recorded order. A
    // later frame is had by replaying from the first read, not by asking for it alone.
    std::vector<uint32_t> frame;
    for (std::size_t n = 0; n < reads.size(); ++n) {
        if (last >= 0 && static_cast<long>(n) > last) break;
        ReadRecord r = reads[n];
        // Unfilled reads are skipped but still use up an index, so n keeps matching frameReads()
        // order and the callers' weights.
        if (!r.filled) continue;
        // 16-bit frames are widened as the controller's values.
        std::vector<uint16_t> narrow;
        frame.assign(static_cast<std::size_t>(r.pixels), 0);
        if (r.pxlSize == 2) {
            narrow.assign(static_cast<std::size_t>(r.pixels) + 8, 0);
            synth.read(r, narrow.data());
            // Only frame.size() values are copied, so the 8 spare elements of narrow never reach
            // the callback.
            for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = narrow[i];
        } else {
            synth.read(r, frame.data());
        }
        each(n, r, frame);
    }
}

std::vector<uint32_t> toPixelOrder(const ReadRecord &r, const std::vector<uint32_t> &ro) {
    const FrameGeom g = frameGeom(r.pixels);
    std::vector<uint32_t> out(ro.size());
    // pixelAt maps read-out position q to a pixel index, so each value is scattered to its place.
    for (std::size_t q = 0; q < ro.size(); ++q) out[static_cast<std::size_t>(pixelAt(g, static_cast<long>(q)))] = ro[q];
    return out;
}

}  // namespace

long readoutIndex(const FrameGeom &g, long row, long col) {
    // The inverse of the read-out order, kept for the latest frame size.
    static std::mutex lock;
    static long of = -1;
    static std::vector<uint32_t> inverse;
    const long n = g.scrambled ? g.rows / 2 * g.rowValues : g.cols;
    std::lock_guard<std::mutex> lk(lock);
    // The table is rebuilt only when the size n changes; of starts at -1, so the first call fills
    // it. The lock also covers the lookup below, since another thread's call could refill the
    // table meanwhile.
    if (n != of) {
        inverse.assign(static_cast<std::size_t>(n), 0);
        for (long q = 0; q < n; ++q) inverse[static_cast<std::size_t>(pixelAt(g, q))] = static_cast<uint32_t>(q);
        of = n;
    }
    const long p = row * g.cols + col;
    return p >= 0 && p < n ? static_cast<long>(inverse[static_cast<std::size_t>(p)]) : -1;
}

std::vector<uint32_t> frameInPixelOrder(const ReadRecord &r) {
    std::vector<uint32_t> out;
    std::vector<ReadRecord> reads = frameReads();
    long index = -1;
    for (std::size_t n = 0; n < reads.size(); ++n)
        if (reads[n].read == r.read && reads[n].exposure == r.exposure) index = static_cast<long>(n);
    // No matching record gives an empty vector, and so does an unfilled read, for which replay
    // makes no callback.
    if (index < 0) return out;
    replay(index, [&](std::size_t n, const ReadRecord &rec, const std::vector<uint32_t> &f) {
        if (static_cast<long>(n) == index) out = toPixelOrder(rec, f);
    });
    return out;
}

uint32_t deliveredValue(const ReadRecord &r, long row, long col) {
    std::vector<uint32_t> f = frameInPixelOrder(r);
    FrameGeom g = frameGeom(r.pixels);
    std::size_t p = static_cast<std::size_t>(row * g.cols + col);
    // A negative p becomes a huge unsigned value and fails this test, so it yields 0, as does an
    // empty frame.
    return p < f.size() ? f[p] : 0;
}

std::vector<uint32_t> predictImage(const std::vector<int> &weights) {
    std::vector<uint32_t> out;
    replay(static_cast<long>(weights.size()) - 1,
           [&](std::size_t n, const ReadRecord &r, const std::vector<uint32_t> &f) {
               if (weights[n] == 0 || r.status != 0) return;
               std::vector<uint32_t> px = toPixelOrder(r, f);
               if (out.size() < px.size()) out.resize(px.size(), 0);
               // Negative weights work through unsigned wrap-around: with weights -1 and 1 and
               // pixel values 5 and 8, the sum goes from 0 to 4294967291 and then to 3.
               uint32_t w = static_cast<uint32_t>(weights[n]);
               for (std::size_t i = 0; i < px.size(); ++i) out[i] += w * px[i];
           });
    return out;
}

double expectedSignal(const std::vector<int> &weights, long row, long col) {
    std::vector<ReadRecord> reads = frameReads();
    const FrameModel m = frameModel();
    double sum = 0.0;
    for (std::size_t n = 0; n < reads.size() && n < weights.size(); ++n) {
        const ReadRecord &r = reads[n];
        if (weights[n] == 0 || r.status != 0) continue;
        // pixelTruth is asked by read-out position, not by row and column, hence the conversion.
        long q = readoutIndex(frameGeom(r.pixels), row, col);
        if (q < 0) continue;
        const PixelTruth t = pixelTruth(r.pixels, q);
        // Each pixel integrates until its own sample moment: with intMs 100 and sampleMs 2, the
        // rate is multiplied by 102 ms.
        double v = t.bias + responseCounts(m, t.electronsPerMs * (r.intMs + t.sampleMs));
        sum += weights[n] * v;
    }
    return sum;
}

double sceneRate(long row, long col) { return sceneOf(frameModel(), row, col); }

}  // namespace sim
