// SPDX-License-Identifier: BSD-3-Clause
// fuzz_descramble - detDescramble through the simulated host on full-width
// frames of a few rows in guarded pixel buffers, with the row width
// ("imageCols"), the source index, the frame's size and pixel width in the
// source's slot, the slot's empty mark, the pixel sizes, the pool of empty
// buffers (none, one or several, led perhaps by the source itself or by an
// index that names no buffer), missing attribute/value blocks, the parameter
// slot and attribute/value blocks, the source contents and failing host
// services chosen by the input; and the save hook on indices the input
// chooses.
//
// After each call: the response is terminated within its buffer, the
// canaries are intact, every buffer index is in exactly one place (the pool
// or the caller's hands), a refusal changes nothing, and on success every
// pixel of the output matches the closed form of the read-out order, the
// bytes of the output buffer beyond the frame are untouched and the source
// is marked empty. The frame's rows are the same loop at any count, so a few
// rows stand for the 2048 of a full frame at a thousandth of the cost.
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "detCmnds.h"
#include "fuzzInput.h"
#include "simTestkit.h"

namespace {

constexpr long kCols = DET_ROW_VALUES, kOut = DET_OUT_COLS, kImage = DET_IMAGE_COLS;
constexpr long kMaxRows = 3;
constexpr long kBufferPixels = kMaxRows * kCols;
constexpr int kBuffers = 4;
constexpr long kStray = 40;  // an index of the range that names no buffer
constexpr const char *kAttrs[] = {"imageCols", "expStrtTime", "expEndTime", "fuzzA", "fuzzB"};
constexpr int kAvBlocks = sizeof kAttrs / sizeof kAttrs[0];
constexpr uint32_t kTail = 0x7A11u;  // the output buffer's bytes beyond the frame

// The loops over whole frames carry no coverage tracing of their own: it
// would cost more than the descrambler, and they are the target's, not the
// code under test.
#define WHOLE_FRAME __attribute__((no_sanitize("coverage")))

// The source column that output column x of half h takes from its row.
WHOLE_FRAME long sourceColumn(long x, long h) {
    return x < kImage ? 128 * (x % 32 + 1) + 64 * h + x / 32 : 64 * h + (x - kImage);
}

// Source contents: a function of the position that the input picks.
struct Pattern {
    unsigned kind;
    uint32_t seed;
    WHOLE_FRAME uint32_t at(long y, long c) const {
        switch (kind) {
        case 0: return static_cast<uint32_t>(c);  // column numbers
        case 1: return seed;                      // constant
        default: {
            uint32_t x = seed ^ static_cast<uint32_t>(y * kCols + c) * 0x9e3779b1u;
            x ^= x >> 15;
            x *= 0x85ebca6bu;
            return x ^ (x >> 13);
        }
        }
    }
};

uint32_t *pixels(long i) { return reinterpret_cast<uint32_t *>(memBuffers[i]); }

WHOLE_FRAME void fillSource(long i, const Pattern &p, long rows) {
    uint32_t *s = pixels(i);
    for (long y = 0; y < rows; ++y)
        for (long c = 0; c < kCols; ++c) s[y * kCols + c] = p.at(y, c);
    for (long k = rows * kCols; k < kBufferPixels; ++k) s[k] = kTail;
}

WHOLE_FRAME uint32_t expected(const Pattern &p, long rows, long row, long x) {
    return p.at(row % rows, sourceColumn(x, row / rows));
}

// Writes into a buffer of the pool, over the frame, values that differ from
// the ones the descrambler must leave there, and the tail mark beyond it.
WHOLE_FRAME void poison(long i, const Pattern &p, long rows) {
    uint32_t *o = pixels(i);
    for (long r = 0; r < 2 * rows; ++r)
        for (long x = 0; x < kOut; ++x) o[r * kOut + x] = ~expected(p, rows, r, x);
    for (long k = rows * kCols; k < kBufferPixels; ++k) o[k] = kTail;
}

WHOLE_FRAME bool outputMatches(long i, const Pattern &p, long rows) {
    const uint32_t *o = pixels(i);
    for (long r = 0; r < 2 * rows; ++r)
        for (long x = 0; x < kOut; ++x)
            if (o[r * kOut + x] != expected(p, rows, r, x)) return false;
    for (long k = rows * kCols; k < kBufferPixels; ++k)
        if (o[k] != kTail) return false;
    return true;
}

WHOLE_FRAME bool sourceKept(long i, const Pattern &p, long rows) {
    const uint32_t *s = pixels(i);
    for (long y = 0; y < rows; ++y)
        for (long c = 0; c < kCols; ++c)
            if (s[y * kCols + c] != p.at(y, c)) return false;
    return true;
}

std::vector<long> pool() { return sim::queueIndices(&_panMemP->emptyBufferQ); }

// Empties the pool, then puts the given indices on it in order.
void setPool(const std::vector<long> &indices) {
    queue *q = &_panMemP->emptyBufferQ;
    long st = 0, idx = 0;
    char r[RESP_SIZE] = {};
    while (q->count > 0) queUtilQueueRemove(&st, r, q, &idx);
    for (long i : indices) queUtilQueueAdd(&st, r, q, i);
    sim::setSemCount(emptyBufferSem, static_cast<long>(indices.size()));
    fz::check(st == 0, "pool set up");
}

double rowWidth(fz::Input &in) {
    switch (in.pick(16)) {
    case 1: return kCols - 1;
    case 2: return kCols + 1;
    case 3: return kCols + 0.75;  // truncates to the layout's width
    case 4: return 4896;
    case 5: return 0;
    case 6: return -static_cast<double>(in.u32());
    case 7: return std::numeric_limits<double>::quiet_NaN();
    case 8: return in.flag() ? 1e300 : -1e300;
    case 9: return std::numeric_limits<double>::infinity();
    case 10: return in.raw<double>();
    default: return kCols;
    }
}

long sourceIndex(fz::Input &in) {
    switch (in.pick(16)) {
    case 11: return kStray;
    case 12: return -1;
    case 13: return MAX_BUFFERS;
    case 14: return in.flag() ? LONG_MIN : LONG_MAX;
    case 15: {
        // Any value, but a valid index names one of the host's buffers.
        const long v = static_cast<int32_t>(in.u32());
        return v >= 0 && v < MAX_BUFFERS ? v % kBuffers : v;
    }
    default: return static_cast<long>(in.pick(kBuffers));
    }
}

// The frame the source's slot describes: whole rows of 4-byte pixels that
// the buffer holds, mostly, or a size the layout refuses.
struct Frame {
    long rows;  // 0: refused
    long pixels, pxlSize;
};

Frame frame(fz::Input &in) {
    const long rows = 1 + static_cast<long>(in.pick(kMaxRows));
    switch (in.pick(8)) {
    case 5: return {0, rows * kCols + 1 + static_cast<long>(in.pick(kCols - 1)), 4};
    case 6: return {0, in.flag() ? 0 : -static_cast<long>(in.u32() & 0x7FFFFFFF), 4};
    case 7: {
        long size = static_cast<long>(in.u8()) - 128;
        if (size == 4) size = 2;
        return {0, rows * kCols, size};
    }
    default: return {rows, rows * kCols, 4};
    }
}

constexpr const char *kServices[][2] = {{"semUtilTake", "emptyBufferSem"},
                                        {"queUtilQueueRemove", "emptyBufferQ"},
                                        {"rdAttribute", "imageCols"},
                                        {"queUtilQueueAdd", "emptyBufferQ"},
                                        {"semUtilGive", "emptyBufferSem"}};

// The save hook: 0 for an index of the pool's range, -1 otherwise, an
// untouched status and reply when the status is negative on entry.
void specificSave(fz::Input &in) {
    long index = in.pick(4) == 0 ? static_cast<long>(static_cast<int32_t>(in.u32()))
                                 : static_cast<long>(in.pick(MAX_BUFFERS + 2)) - 1;
    long istat = in.pick(4) == 0 ? -static_cast<long>(in.u8()) - 1 : static_cast<long>(in.u8());
    const long before = istat;
    fz::Text resp(RESP_SIZE);
    resp.set(in.text(RESP_MAXLEN));
    const std::string respBefore = resp.p();
    dlibDebug = in.flag() ? 1000 : 0;
    detSpecificSave(&istat, resp.p(), static_cast<dhsHandle>(in.u32()), in.number(), index);
    fz::check(resp.sound(), "save hook: response buffer overrun or unterminated");
    if (before < 0) {
        fz::check(istat == before && respBefore == resp.p(), "save hook: acted on a failed status");
    } else if (index >= 0 && index < MAX_BUFFERS) {
        fz::check(istat == 0 && *resp.p() == '\0', "save hook: valid index refused");
    } else {
        const std::string want =
            "detSpecificSave(generic): bad parameter: invalid buf Index " + std::to_string(index);
        fz::check(istat == -1 && want == resp.p(), "save hook: bad index not refused");
    }
}

bool startsWith(const char *s, const char *lead) { return std::strncmp(s, lead, std::strlen(lead)) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sim::createHost({.buffers = kBuffers,
                     .bufferBytes = static_cast<std::size_t>(kBufferPixels) * 4,
                     .avBlocks = kAvBlocks,
                     .bufferSource = &sim::kGuardedBuffers});
    for (const char *n : kAttrs) sim::defineAttr({.name = n});
    fz::check(cmdCfgMemP->nxtCmd == kAvBlocks, "one attribute/value block per attribute");
    // An empty pool: the take gives up at once instead of waiting for ever.
    sim::setSemTimeoutMs(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The choices come first and a zero byte picks the usual case, so that
    // short inputs reach the descrambler; the bulk data comes last.
    fz::Input in(data, size);
    sim::clearFaults();
    if (in.pick(8) == 7) {
        specificSave(in);
        return 0;
    }

    const double cols = rowWidth(in);
    sim::setAttrValue("imageCols", cols);
    const long srcIdx = sourceIndex(in);
    const bool srcValid = srcIdx >= 0 && srcIdx < MAX_BUFFERS;
    const bool srcBuffer = srcIdx >= 0 && srcIdx < kBuffers;
    const Frame fr = frame(in);
    const bool markedEmpty = in.pick(16) == 15;

    // The pool: none, one or several of the buffers other than the source,
    // in the order the input gives, led at times by an index that is no
    // output: the source itself or one that names no buffer.
    std::vector<long> others;
    for (long i = 0; i < kBuffers; ++i)
        if (i != srcIdx) others.push_back(i);
    std::vector<long> start;
    switch (in.pick(8)) {
    case 6: start.push_back(kStray); break;
    case 7:
        if (srcBuffer) start.push_back(srcIdx);
        break;
    default: break;
    }
    // An empty pool makes the take wait for the host's time-out (1 ms), as
    // long as many calls take otherwise: it comes up one time in sixteen.
    const unsigned count = in.pick(16) == 15 ? 0 : 1 + in.pick(static_cast<unsigned>(others.size()));
    for (unsigned k = count; k > 0; --k) {
        const unsigned j = in.pick(static_cast<unsigned>(others.size()));
        start.push_back(others[j]);
        others.erase(others.begin() + j);
    }
    setPool(start);
    // Indices held by the caller beside the source: the buffers of no queue.
    const std::vector<long> outside = others;
    const bool leadIsNoOutput = !start.empty() && (start.front() == kStray || start.front() == srcIdx);

    // Attribute/value blocks missing for the source or the pool's first.
    avBlock_t *savedBlocks = nullptr;
    long blocksOf = -1;
    if (in.pick(16) == 15) {
        blocksOf = in.flag() || start.empty() ? srcIdx : start.front();
        if (blocksOf >= 0 && blocksOf < kBuffers) {
            savedBlocks = avFinBufS[blocksOf];
            avFinBufS[blocksOf] = nullptr;
        }
    }
    const bool srcBlocks = savedBlocks == nullptr || blocksOf != srcIdx;

    long faultStatus = 0;
    if (in.pick(3) == 2) {
        sim::Fault f;
        const auto &svc = kServices[in.pick(5)];
        f.service = svc[0];
        f.key = svc[1];
        f.after = static_cast<int>(in.pick(2));
        f.times = in.flag() ? 1 : -1;
        f.status = in.flag() ? -1 : -1307;
        f.text = in.text(2000);
        faultStatus = f.status;
        sim::injectFault(f);
    }
    long istat = 0;
    switch (in.pick(8)) {
    case 5: istat = -1; break;
    case 6: istat = LONG_MIN; break;
    case 7: istat = 7; break;
    default: break;
    }
    const long istatBefore = istat;
    fz::Text resp(RESP_SIZE);
    if (in.pick(4) == 3)
        resp.fill('R');
    else
        resp.set(in.text(RESP_MAXLEN));
    const std::string respBefore = resp.p();
    const bool nullDest = in.pick(16) == 15;
    sim::GuardedBuffer destBox(sizeof(long));
    long *destP = nullDest ? nullptr : reinterpret_cast<long *>(destBox.data());
    const long destMark = -77;
    if (destP != nullptr) *destP = destMark;
    const int sSize = static_cast<int>(in.u32()), dSize = static_cast<int>(in.u32());
    dlibDebug = in.pick(4) == 3 ? 1000 : 0;

    const Pattern pat{in.pick(3), 0x2545f491u * (in.pick(4) + 1)};
    const long rows = fr.rows > 0 ? fr.rows : 1;
    if (srcBuffer) {
        fillSource(srcIdx, pat, rows);
        // The input's bytes over a mark of this call, so that no other
        // slot or block holds the same bytes by chance.
        static uint32_t calls = 0;
        ++calls;
        auto mark = [&](void *rec, std::size_t n) {
            for (std::size_t b = 0; b < n; ++b)
                static_cast<uint8_t *>(rec)[b] =
                    static_cast<uint8_t>(in.u8() ^ (calls >> (8 * (b % 4))) ^ b);
        };
        expParams_t &p = _panMemP->expParams[srcIdx];
        mark(&p, sizeof p);
        if (in.flag()) p.expID = in.number();
        p.empty = markedEmpty ? 1 + static_cast<int>(in.pick(200)) : 0;
        p.pxlsPerFrame = fr.pixels;
        p.finPxlSize = fr.pxlSize;
        if (srcBlocks) {
            mark(avFinBufS[srcIdx], sizeof(avBlock_t) * kAvBlocks);
            mark(avFinBufE[srcIdx], sizeof(avBlock_t) * kAvBlocks);
        }
        for (long i : start)
            if (i != srcIdx && i < kBuffers) poison(i, pat, rows);
    }
    std::vector<expParams_t> slotsBefore(_panMemP->expParams, _panMemP->expParams + MAX_BUFFERS);

    const long hitsBefore = sim::faultHitCount();
    sim::clearCallLog();
    detDescramble(&istat, resp.p(), srcIdx, sSize, destP, dSize);
    if (savedBlocks != nullptr) avFinBufS[blocksOf] = savedBlocks;

    fz::check(resp.sound(), "response buffer overrun or unterminated");
    fz::check(destBox.intact() && sim::pixelGuardsIntact(), "canary overwritten");
    const std::vector<long> after = pool();
    if (istatBefore < 0) {
        fz::check(istat == istatBefore && respBefore == resp.p(), "acted on a failed status");
        fz::check(sim::callLog().empty(), "host service called on a failed status");
        fz::check(destP == nullptr || *destP == destMark, "destination written on a failed status");
        return 0;
    }
    if (!srcValid || destP == nullptr) {
        const std::string want = !srcValid
            ? "Bad Source Buffer Index " + std::to_string(srcIdx) + "."
            : "NULL destIdxP pointer";
        fz::check(istat == -1 && want == resp.p(), "bad argument not refused");
        fz::check(after == start && sim::callLog().empty(), "pool touched for a bad argument");
        fz::check(destP == nullptr || *destP == destMark, "destination written for a bad argument");
        return 0;
    }
    const long dest = *destP;
    if (!srcBuffer || !srcBlocks) {
        fz::check(istat == -1 && startsWith(resp.p(), "Source buffer ") && dest == srcIdx,
                  "source without a host buffer not refused");
        fz::check(after == start && sim::callLog().empty(), "pool touched for a source without a buffer");
        return 0;
    }

    fz::check(istat == 0 || istat == -1 || (faultStatus != 0 && istat == faultStatus),
              "status outside 0, -1 and the failing service's");
    // Every index in exactly one place: the pool, or the caller's hands.
    std::vector<long> places = after;
    places.insert(places.end(), outside.begin(), outside.end());
    // An unusable output that the host failed to take back is in no queue.
    if (dest == srcIdx && startsWith(resp.p(), "giving back empty buffer ")) {
        fz::check(sim::faultHitCount() > hitsBefore, "give-back failed without a failing service");
        bool queued = false;
        for (long i : after) queued = queued || i == start.front();
        if (!queued && start.front() != srcIdx) places.push_back(start.front());
    }
    if (dest != srcIdx) places.push_back(dest);
    bool srcQueued = false;
    for (long i : after) srcQueued = srcQueued || i == srcIdx;
    if (!srcQueued) places.push_back(srcIdx);
    std::vector<int> seen(kBuffers, 0);
    long strays = 0;
    for (long i : places) {
        if (i == kStray) {
            ++strays;
            continue;
        }
        fz::check(i >= 0 && i < kBuffers, "index outside the pool");
        ++seen[static_cast<std::size_t>(i)];
    }
    for (int n : seen) fz::check(n == 1, "buffer index lost or in two places");
    fz::check(strays == (start.empty() || start.front() != kStray ? 0 : 1), "stray index lost or added");
    // A failing take or give leaves the semaphore and the queue apart; the
    // host's to mend.
    if (sim::faultHitCount() == hitsBefore)
        fz::check(sim::semCount(emptyBufferSem) == static_cast<long>(after.size()),
                  "pool semaphore out of step with the queue");

    const bool widthOk = cols >= kCols && cols < kCols + 1;
    if (dest == srcIdx) {
        // No output: nothing copied, the source still the caller's, and
        // whatever was taken back on the pool.
        fz::check(istat != 0, "success without a buffer");
        std::vector<long> want = start;
        if (startsWith(resp.p(), "empty buffer ") || startsWith(resp.p(), "giving back empty buffer ")) {
            fz::check(leadIsNoOutput || (savedBlocks != nullptr && blocksOf == start.front()),
                      "a usable output refused");
            want.erase(want.begin());
            want.push_back(start.front());
        }
        fz::check(after == want || startsWith(resp.p(), "giving back empty buffer "),
                  "pool changed without an output");
        fz::check(std::memcmp(slotsBefore.data(), _panMemP->expParams, sizeof(expParams_t) * MAX_BUFFERS) == 0,
                  "parameter slots written without an output");
        fz::check(sourceKept(srcIdx, pat, rows), "source changed");
        fz::check(markedEmpty || !widthOk || fr.rows == 0 || start.empty() || leadIsNoOutput ||
                      savedBlocks != nullptr || faultStatus != 0,
                  "a sound call refused");
        return 0;
    }
    fz::check(!start.empty() && dest == start.front() && !leadIsNoOutput,
              "output buffer not the pool's first usable one");
    fz::check(widthOk, "a row width other than the layout's descrambled");
    fz::check(fr.rows > 0, "a frame other than whole rows of 4-byte pixels descrambled");
    fz::check(!markedEmpty, "a source marked empty descrambled");
    fz::check(outputMatches(dest, pat, fr.rows), "output differs from the read-out order");
    fz::check(sourceKept(srcIdx, pat, fr.rows), "source changed");
    for (long i = 0; i < MAX_BUFFERS; ++i) {
        expParams_t want = slotsBefore[static_cast<std::size_t>(i == dest ? srcIdx : i)];
        if (i == srcIdx) want.empty = 1;
        fz::check(std::memcmp(&_panMemP->expParams[i], &want, sizeof want) == 0,
                  "parameter slots not as copied");
    }
    const std::size_t avBytes = sizeof(avBlock_t) * kAvBlocks;
    fz::check(std::memcmp(avFinBufS[dest], avFinBufS[srcIdx], avBytes) == 0 &&
                  std::memcmp(avFinBufE[dest], avFinBufE[srcIdx], avBytes) == 0,
              "attribute/value blocks not copied");
    if (istat == 0) {
        std::vector<long> want(start.begin() + 1, start.end());
        want.push_back(srcIdx);
        fz::check(after == want, "source not given back to the pool");
        fz::check(*resp.p() == '\0', "reply on success");
    }
    return 0;
}
