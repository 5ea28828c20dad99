// SPDX-License-Identifier: BSD-3-Clause
// simFrames.h - inside the simulated controller: the frame synthesis (the
// physics of the array on the simulated clock, read by its outputs) and the
// tables it reads from.
#ifndef SIMFRAMES_H
#define SIMFRAMES_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "simController.h"

namespace sim {

// Storage on 64-byte boundaries, for the whole-frame passes.
template <class T>
struct Aligned {
    using value_type = T;
    Aligned() = default;
    template <class U>
    Aligned(const Aligned<U> &) {}
    T *allocate(std::size_t n) {
        void *p = std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) { std::free(p); }
    template <class U>
    bool operator==(const Aligned<U> &) const { return true; }
    template <class U>
    bool operator!=(const Aligned<U> &) const { return false; }
};
using Floats = std::vector<float, Aligned<float>>;

// The read-out: outputs sampled together, one step at a time.
constexpr long kOutputs = 128;     // 64 of each array
constexpr long kGroupOutputs = 32; // outputs made together (one thread's share)
constexpr long kGroups = kOutputs / kGroupOutputs;
constexpr long kRowSteps = 33;     // samples of each output in a row
struct Readout {
    long outputs = 1;     // outputs of the frame (the lanes of its time series)
    long rowSteps = 0;    // steps of a row that sample, from 0
    long stepsPerRow = 0; // those and the row overhead
    long rows = 0;        // rows of each output
    long steps = 0;       // steps of the frame, overheads included
    double stepMs = 0;
};
Readout readoutOf(const FrameModel &m, const FrameGeom &g);

// What does not change between the reads of one model and frame size. The
// per-pixel values (here and the synthesis's levels and charge) are kept at
// slotOf (simFrameParts.h) their read-out position.
struct FrameTables {
    FrameGeom geom;
    long pixels = 0;
    std::vector<uint32_t> pixelAt;  // pixel-order index of each read-out position
    Floats bias;                    // counts, the output's offset included
    Floats rate;                    // electrons per ms: dark, hot pixels, scene
    // The picture frame: e(row) + e(column) over an array's image pixels,
    // rising towards its edges, unit rms; e(column) in a row's read-out order.
    Floats frameRow, frameCol;
    // Without the scene (the shutter closed).
    Floats darkRate;
    std::vector<uint32_t> telegraph;  // slots of the telegraph pixels, rising
};
// The tables of the model set, for frames of n pixels (built once).
std::shared_ptr<const FrameTables> frameTables(long pixels);
// The model of the current exposure (simBusRead.cpp).
FrameModel modelNow();

// 1/f noise in lanes of independent processes: a bank of first-order
// (Ornstein-Uhlenbeck) filters with time constants an octave apart, each of
// equal variance, so that their Lorentzian spectra add up to 1/f between
// the fastest and the slowest corner. A filter of time constant tau is
// updated every tau and held in between, the filters taking turns, so a
// sample costs two updates however many octaves the bank spans.
struct Rng4;
struct GroupNoise;
struct Draws;
struct Pass;
using PassFn = void (*)(const Pass &, long, long, long, long, long, float, float, bool, const float *,
                        const uint32_t *, const float *, const float *);
constexpr int kMaxFilters = 28;
struct alignas(64) PinkBank {
    int vecs = 0;      // lanes / 4
    int filters = 0;
    float a[kMaxFilters] = {}, b[kMaxFilters] = {};
    double tauMs[kMaxFilters] = {};
    uint32_t every[kMaxFilters] = {};  // samples between updates (a power of two)
    float sd = 0;                      // standard deviation of one filter
    uint32_t count = 0;                // samples made
    alignas(16) float s[kMaxFilters][kGroupOutputs];
    alignas(16) float slow[kGroupOutputs];  // sum of the filters from 1 on
    // rms sigma about the mean over frameMs (0: in all), one sample every
    // dtMs, 1/f from about 1 / spanMs up; lanes (4 to 32) drawn from their
    // stationary distribution.
    void init(double sigma, double dtMs, double spanMs, double frameMs, int lanes, uint64_t key);
    // Moves every lane on by ms (exactly, as the filters decay and gather).
    void advance(double ms, uint64_t key);
    // out[lane] = this sample's value; then one sample on.
    void next(Rng4 &rng, float *out);
    // n samples of a bank of four lanes: out[4 i + lane] the i-th.
    void series(Rng4 &rng, float *out, long n);
    float value(int lane) const;
    bool on() const { return filters > 0; }
};

// The charge state of a frame: the controller's, or a replay of its reads.
// reset() and read() in the order of the records repeat the delivered
// frames exactly.
class FrameSynth {
public:
    FrameSynth(const FrameModel &m, std::shared_ptr<const FrameTables> t);
    // A reset before the read r: new reset levels, no charge (the charge
    // before it leaves its persistence).
    void reset(const ReadRecord &r);
    // Moves the charge on to the read and writes its frame (pxlSize 2 or 4
    // bytes a value) in read-out order.
    void read(const ReadRecord &r, void *out);
    long pixels() const { return t_->pixels; }
    // What carries over to the next exposure (1/f noise, persistence,
    // telegraph levels), without the charge: a reset comes first.
    std::unique_ptr<FrameSynth> carried() const;
    long readTimeMs() const { return m_.readTimeMs; }

private:
    void startNoise(const ReadRecord &r);
    // The telegraph pixels' levels moved on to the read (into level_): the
    // read's switching law, then the switches of the pixels at slots s0 to
    // s1, each decided by its own draw (so that the slots may be taken in
    // any order).
    void telegraphTo(const ReadRecord &r);
    void telegraphRange(long s0, long s1);
    // The persistence charge gathered from the last read to this one.
    void persistTo(const ReadRecord &r);
    void keepFill(double atMs);
    // That charge onto slots q0 to q1.
    void persistRange(long q0, long q1);
    // A group of outputs' persistence entries, taken in slot order: the
    // next of each fill and the end of the group's.
    static constexpr std::size_t kFills = 4;  // fills kept
    struct PersistCursor {
        std::size_t next[kFills] = {}, end[kFills] = {};
    };
    PersistCursor persistCursor(long group) const;
    // The charge of the group's entries before slot q1.
    void persistRow(PersistCursor &c, long q1);
    void resetLevels(const ReadRecord &r);
    // The electronics noise of a group of outputs (its lanes of each block
    // in turn) in row y into row, with what all outputs of the group's array
    // share at step b of the row, common[2 b].
    void groupNoise(long group, long y, GroupNoise &gn, const float *common, float *row);
    // A frame of one output, all of it.
    void readSerial(const ReadRecord &r, Draws &d, const Pass &p, PassFn pass);

    FrameModel m_;
    std::shared_ptr<const FrameTables> t_;
    Readout ro_;
    Floats level_, charge_;
    double lastMs_ = -1.0;  // intMs of the last read since the reset, -1: none
    double lastClockMs_ = 0;  // clock of the last read or reset
    // Persistence: the charge of the latest fills (at their resets), each
    // an excess dark current (electrons per second at 1000 s) decaying as a
    // power of the time since.
    struct Fill {
        double atMs = 0;
        std::vector<uint32_t> at;  // slots
        std::vector<float> eps;    // electrons per second 1000 s after
        // A fill of many pixels: eps at every slot (0: none) in steps of
        // denseStep (1 / 65535 of the largest), at and eps empty.
        std::vector<uint16_t, Aligned<uint16_t>> dense;
        float denseStep = 0;
        // Group k's entries (rising) are from[k] to from[k + 1], or of a
        // dense fill its slots; a frame of one output has one group.
        std::size_t from[kGroups + 1] = {};
    };
    std::vector<std::shared_ptr<const Fill>> fills_;
    std::vector<float> fillSeconds_;  // (t / 1000 s)^-alpha of each gathered over the read's interval
    std::size_t passFill_ = 0;        // the fill the read's pass gathers (none: past the fills)
    std::vector<uint8_t> telegraphHigh_;  // level of each telegraph pixel
    double telegraphMs_ = -1;             // clock of the levels, -1: not drawn
    bool telegraphOn_ = false, telegraphFirst_ = false;  // this read: switches, first levels drawn
    double telegraphFlip_ = 0;                           // this read: chance of a switch
    uint64_t telegraphKey_ = 0;                          // this read's draws
    // The electronics' 1/f noise, running on through the exposure.
    bool noiseOn_ = false;     // drawn
    double noiseEndMs_ = 0;    // clock where the last read ended
    PinkBank own_[kGroups], evenCols_[kGroups], oddCols_[kGroups], common_, frameAmp_;
    Floats commonSeries_;      // per step of the frame and array: common 1/f and row noise
    Floats frameAmpRow_;       // the picture frame's amplitude at each row
};

}  // namespace sim

#endif  // SIMFRAMES_H
