/* SPDX-License-Identifier: BSD-3-Clause */
// simFrames.h - the simulated controller's frames: the physics of an
// infrared array on a simulated clock, and the read-out order in which the
// controller delivers a frame.
//
// Each pixel (pixel order: row, column) collects charge in electrons from
// its dark current and the scene, with Poisson shot noise, from its last
// reset until the moment the read-out order reaches it. A read gives
//   bias(p) + reset level + response(charge) / gain + read noise
//   + correlated noise of the read-out row
// rounded and clipped to the pixel size. The reset level (kTC noise) is
// drawn at each reset and held until the next; the response bends by the
// nonlinearity and stops at the full well. Cosmic rays land between reads
// and stay until the next reset. Reference columns collect no charge.
// Everything follows from the seed, the exposure and the read number, so a
// run repeats exactly.
#ifndef SIMFRAMES_H
#define SIMFRAMES_H

#include <cstdint>
#include <cstdlib>
#include <new>
#include <functional>
#include <memory>
#include <vector>

namespace sim {

struct FrameModel {
    double bias = 1000.0;        // mean bias, counts
    double biasSpread = 200.0;   // per-pixel bias spread (uniform, counts)
    double dark = 2.0;           // mean dark current, counts per second
    double darkSpread = 1.0;     // per-pixel dark spread (uniform, counts per second)
    double readNoise = 4.0;      // Gaussian read noise, counts (sigma)
    double gain = 1.0;           // electrons per count
    bool shotNoise = false;      // Poisson noise on dark and scene charge
    double resetNoise = 0.0;     // kTC noise, counts (sigma), drawn at each reset
    double fullWell = 0.0;       // electrons; 0: no full well
    double nonlinearity = 0.0;   // fractional loss of response at the full well
    double correlatedNoise = 0.0;  // counts (sigma), common to a read-out row
    double hotPixelFraction = 0.0;  // of the image pixels
    double cosmicRate = 0.0;     // events per square centimetre per second
    // Reads of a co-add cycle: each cycle starts from a reset. 0: the
    // exposure's fSamples x frmsPerRdOut when the host defines both, else
    // only the exposure's first read follows a reset.
    long coaddReads = 0;
    // Scene in counts per second at an image pixel (row, column in pixel
    // order); empty: a fixed test pattern.
    std::function<double(long row, long col)> scene;
    uint64_t seed = 1;
    long readTimeMs = 750;       // time of one frame read-out
    double timeScale = 0.0;      // real milliseconds slept per simulated one
    long stallRead = -1;         // this read of the exposure never delivers (time-out)
    long abortAtRead = -1;       // an abort reaches the controller before this read
    // Called by the controller after each delivered read (read number from 0).
    std::function<void(long read)> afterRead;
    // Called on the reading task when a read's integration delay reaches
    // this elapsed integration time (ms), standing in for a command that
    // arrives then (a stop, say); the clock stands while it runs. -1: never.
    double atIntegrationMs = -1;
    std::function<void(long read)> atIntegration;
};

// Gives m the physics of a real 2048 x 2048 infrared array: gain, shot
// noise, reset noise, full well and non-linearity, hot pixels and cosmic
// rays. A plain FrameModel keeps these off, so that tests see only what
// they ask for.
inline void setInfraredDefaults(FrameModel &m) {
    m.gain = 2.0;
    m.shotNoise = true;
    m.resetNoise = 20.0;
    m.fullWell = 100000.0;
    m.nonlinearity = 0.05;
    m.hotPixelFraction = 0.001;
    m.cosmicRate = 0.02;
}

// Sets the model (and resets the clock and the record of reads).
void setFrameModel(const FrameModel &m);
const FrameModel &frameModel();

// The pixel-order geometry of a frame of n pixels. A frame of whole rows of
// 4224 values is delivered in the read-out order (33 blocks of 128 per row:
// a reference block, then 32 data blocks; the first 64 values of a block
// for the image's first half, the next 64 for its second): it has 2 x rows
// rows of 2112 columns, 2048 image columns and 64 reference columns each.
// Any other n is one row of n image pixels delivered in pixel order.
struct FrameGeom {
    long rows = 0;
    long cols = 0;
    long imageCols = 0;  // columns from imageCols on are reference columns
    bool scrambled = false;
    long rowValues = 0;  // values of one read-out row
};
FrameGeom frameGeom(long pixels);
// Pixel-order index of the value at read-out position q: the read-out
// order itself (FrameTables::pixelAt holds it for a whole frame).
long pixelAt(const FrameGeom &g, long q);

// One read as the controller saw it.
struct ReadRecord {
    long read = 0;       // number within the exposure, from 0
    long delay = 0;      // delay argument
    long timeout = 0;
    long status = 0;     // 0 delivered, 99 aborted, -1307 timed out, -1 refused
    int buffer = -1;     // buffer index written
    long pixels = 0;
    long pxlSize = 0;
    double tMs = 0.0;    // simulated ms from the exposure's reset to the start of the read
    double intMs = 0.0;  // simulated ms from the last reset to the start of the read
    bool reset = false;  // a reset came before this read (exposure or co-add start)
    bool filled = false; // the frame was written (and the charge moved on)
    long exposure = 0;   // exposures (resets) since the model was set
};
// Reads since the last reset (trigger-go or setFrameModel).
std::vector<ReadRecord> frameReads();
// Simulated clock, ms since the model was set.
double simClockMs();
// Integration time elapsed in the current exposure (ms): 0 until the first
// co-add cycle's integration delay begins, growing during each delay, then
// what the delay really integrated (kept until the next delay begins). The
// attribute "actInttime" reads it in seconds once an exposure has started;
// before that it holds what was set. A positive delay on any read but an
// exposure's first is an integration delay; a stop (stopExp) ends the delay
// in progress, and those of later co-add cycles, at its new time.
double integrationMs();
// Resets the exposure: accumulation starts now, reads count from 0, a seen
// abort is cleared. The host does this when the trigger-go semaphore is given.
void resetExposure();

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

// What does not change between the reads of one model and frame size, in
// read-out order.
struct FrameTables {
    FrameGeom geom;
    long pixels = 0;
    std::vector<uint32_t> pixelAt;  // pixel-order index of each read-out position
    Floats bias;                    // counts
    Floats rate;                    // electrons per ms: dark, hot pixels, scene
    Floats rootRate;                // its square root
};
// The tables of the model set, for frames of n pixels (built once).
std::shared_ptr<const FrameTables> frameTables(long pixels);
// Scene rate of a model at an image pixel, counts per second.
double sceneOf(const FrameModel &m, long row, long col);
// Charge (electrons) to counts above the reset level: the nonlinear
// response and the full well.
double responseCounts(const FrameModel &m, double electrons);

// The charge state of a frame: the controller's, or a replay of its reads.
// reset() and read() in the order of the records repeat the delivered
// frames exactly.
class FrameSynth {
public:
    FrameSynth(const FrameModel &m, std::shared_ptr<const FrameTables> t);
    // A reset before read `read` of exposure `exposure`: new reset levels,
    // no charge.
    void reset(long exposure, long read);
    // Moves the charge on to the read and writes its frame (pxlSize 2 or 4
    // bytes a value) in read-out order.
    void read(const ReadRecord &r, void *out);
    long pixels() const { return t_->pixels; }

private:
    FrameModel m_;
    std::shared_ptr<const FrameTables> t_;
    Floats level_, charge_;
    double lastMs_ = -1.0;  // intMs of the last read since the reset, -1: none
};

}  // namespace sim

#endif  // SIMFRAMES_H
