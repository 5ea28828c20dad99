// simFrames.h - the simulated controller's frames: a physical pixel model on
// a simulated clock, the read-out order in which the controller delivers a
// frame, and the predictions that tests compare finished images with.
//
// Each pixel of the image (pixel order: row, column) holds
//   bias(p) + (dark(p) + scene(p)) * t / 1000 + noise(read, p)
// rounded to an integer and clipped to the pixel size, where t is the
// simulated time in milliseconds from the last reset to the start of the
// read. Reference columns carry bias and noise only. Bias and dark current
// vary per pixel, the read noise is Gaussian and drawn afresh for every
// read; everything follows from the seed, so a run repeats exactly.
#ifndef SIMFRAMES_H
#define SIMFRAMES_H

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

struct FrameModel {
    double bias = 1000.0;        // mean bias, counts
    double biasSpread = 200.0;   // per-pixel bias spread (uniform, counts)
    double dark = 2.0;           // mean dark current, counts per second
    double darkSpread = 1.0;     // per-pixel dark spread (uniform, counts per second)
    double readNoise = 4.0;      // Gaussian read noise, counts (sigma)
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
};
FrameGeom frameGeom(long pixels);
// Position in the delivered frame of the pixel at (row, col).
long readoutIndex(const FrameGeom &g, long row, long col);

// One read as the controller saw it.
struct ReadRecord {
    long read = 0;       // number within the exposure, from 0
    long delay = 0;      // delay argument
    long timeout = 0;
    long status = 0;     // 0 delivered, 99 aborted, -1307 timed out, -1 refused
    int buffer = -1;     // buffer index written
    long pixels = 0;
    long pxlSize = 0;
    double tMs = 0.0;    // simulated ms from the reset to the start of the read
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

// Value the controller delivered for pixel (row, col) in a read.
uint32_t deliveredValue(const ReadRecord &r, long row, long col);
// A read's frame in pixel order, as 32-bit values.
std::vector<uint32_t> frameInPixelOrder(const ReadRecord &r);
// The finished image of the delivered reads combined with weights (one per
// read in frameReads() order, 0 for reads left out), in pixel order with
// 32-bit wrap-around: what processing must produce.
std::vector<uint32_t> predictImage(const std::vector<int> &weights);
// The noiseless signal of the same combination at one pixel: dark current
// and scene times the weighted read times (the bias cancels when the
// weights sum to 0).
double expectedSignal(const std::vector<int> &weights, long row, long col);
// The scene rate of the model at a pixel (counts per second).
double sceneRate(long row, long col);

}  // namespace sim

#endif  // SIMFRAMES_H
