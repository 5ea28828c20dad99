// SPDX-License-Identifier: BSD-3-Clause
// simController.h - the simulated detector controller (DHE) as detsim, the
// host's tasks, the test kit, tests and benchmarks see it: the frame model,
// the record of reads, the simulated clock, registers and faults. Its
// internals are private to the controller's own files.
//
// Frames. Each array (two, side by side in the read-out) is read by 64
// outputs in parallel, one sample per output per step: step 0 of a row reads
// each output's reference column (2048 + k), steps 1-32 its columns 32k to
// 32k + 31 from left to right. A row takes 33 steps plus the row overhead, a
// frame the frame overhead plus its rows, all in the read time. Each pixel
// (pixel order: row, column) collects charge in electrons from its dark
// current and the scene, with Poisson shot noise, from its last reset until
// the step that samples it. A read gives
//   bias(p) + output offset + reset level + telegraph level
//   + response(charge) / gain + read noise + correlated noise of the row
//   + 1/f noise (correlated per array, per output, alternating column)
//   + picture frame
// rounded and clipped to the pixel size. The reset level (kTC noise) is
// drawn at each reset and held until the next; the response bends by the
// nonlinearity and stops at the full well. The charge comes from the dark
// current and the scene (its rate scaled by the pixel's response, both
// coupled to the four neighbours by the inter-pixel capacitance) and the
// persistence of earlier fills. Cosmic rays land between reads and stay
// until the next reset. Reference columns collect no charge. Every
// noise-like term is made in time order per output; the 1/f noise runs on
// across rows, frames, reads and exposures. The fixed pattern follows from
// the device seed, the noise from the noise seed, the exposure and the
// read number, so a run repeats exactly.
#ifndef SIMCONTROLLER_H
#define SIMCONTROLLER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "panStructures.h"

namespace sim {

// ---- The frame model -------------------------------------------------------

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
    double correlatedNoise = 0.0;  // counts (sigma), white, common to a read-out row
    double hotPixelFraction = 0.0;  // of the image pixels
    double cosmicRate = 0.0;     // events per square centimetre per second
    // The read-out electronics, counts (rms of one output's time series):
    double pinkUncorrelated = 0.0;   // 1/f noise of each output, independent
    double pinkCorrelated = 0.0;     // 1/f noise common to every output
    double alternatingColumn = 0.0;  // even / odd samples: independent 1/f of opposite sign
    double outputOffset = 0.0;       // spread of the outputs' fixed bias offsets
    double referenceNoiseRatio = 1.0;  // read noise of reference samples / image pixels'
    double pictureFrame = 0.0;       // rms of the edge pattern's amplitude (1/f over reads)
    long rowOverhead = 0;            // steps of each row that sample nothing
    long frameOverhead = 0;          // steps before a frame's first row
    int threads = 1;                 // threads that make one read (1 to 4)
    // Reads of a co-add cycle: each cycle starts from a reset. 0: the
    // exposure's fSamples x frmsPerRdOut when the host defines both, else
    // only the exposure's first read follows a reset.
    long coaddReads = 0;
    // Scene in counts per second at an image pixel (row, column in pixel
    // order); empty: a fixed test pattern.
    std::function<double(long row, long col)> scene;
    // The detector and its noise: the device seed fixes bias, offsets,
    // dark and hot pixels, response and telegraph pixels; the noise seed
    // with the exposure's number gives each exposure's noise. 0: seed.
    uint64_t seed = 1;
    uint64_t deviceSeed = 0;
    uint64_t noiseSeed = 0;
    uint64_t deviceSeedOf() const { return deviceSeed != 0 ? deviceSeed : seed; }
    uint64_t noiseSeedOf() const { return noiseSeed != 0 ? noiseSeed : seed; }
    // Signal effects (0: off).
    double flatSpread = 0.0;      // pixel response rms (fraction), on the scene's signal
    double ipc = 0.0;             // share of a pixel's signal seen by each of its 4 neighbours
    double rtnFraction = 0.0;     // of the image pixels: random telegraph pixels
    double rtnAmplitude = 0.0;    // counts between a telegraph pixel's two levels
    double rtnDwellMs = 1000.0;   // mean time in each level
    double persistence = 0.0;     // counts/s of excess dark 1000 s after a fill to full well
    double persistenceThreshold = 0.5;  // fill (of full well) at which it is half that
    double persistenceAlpha = 1.0;      // power law of its decay with time
    bool pinkCorrelatedShared = false;  // one correlated 1/f series for both arrays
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
// noise, reset noise, full well and non-linearity, hot pixels, cosmic rays
// and the read-out's 1/f noise. A plain FrameModel keeps these off, so that
// tests see only what they ask for.
inline void setInfraredDefaults(FrameModel &m) {
    m.gain = 2.0;
    m.shotNoise = true;
    m.resetNoise = 20.0;
    m.fullWell = 100000.0;
    m.nonlinearity = 0.05;
    m.hotPixelFraction = 0.001;
    m.cosmicRate = 0.02;
    m.pinkUncorrelated = 0.5;
    m.pinkCorrelated = 1.5;
    m.alternatingColumn = 0.25;
    m.outputOffset = 50.0;
    m.referenceNoiseRatio = 0.8;
    m.pictureFrame = 2.0;
    m.persistence = 0.05;  // 0.1 electrons per second 1000 s after a fill to full well
    m.persistenceThreshold = 0.7;
    m.persistenceAlpha = 1.0;
    m.ipc = 0.015;
    m.flatSpread = 0.03;
    m.rtnFraction = 0.001;
    m.rtnAmplitude = 10.0;
    m.rtnDwellMs = 1000.0;
}

// Sets the model (and resets the clock and the record of reads).
void setFrameModel(const FrameModel &m);
// A copy of the model of the current exposure: the model set, with the
// exposure's digital averages (the host's digAvgs at its reset) applied:
// the read time the host gives for them (rdOutTime[log2 digAvgs]) and the
// read noise divided by the square root of digAvgs.
FrameModel frameModel();

// ---- Frames and their read-out order ------------------------------------------

// The pixel-order geometry of a frame of n pixels. A frame of whole rows of
// 4224 values is delivered in the read-out order (33 blocks of 128 per row,
// one block a step: a reference block, then 32 data blocks; value k of a
// block from output k, the first 64 for the image's first half, the next 64
// for its second): it has 2 x rows rows of 2112 columns, 2048 image columns
// and 64 reference columns each. Any other n is one row of n image pixels
// read by one output in pixel order.
struct FrameGeom {
    long rows = 0;
    long cols = 0;
    long imageCols = 0;  // columns from imageCols on are reference columns
    bool scrambled = false;
    long rowValues = 0;  // values of one read-out row
};
FrameGeom frameGeom(long pixels);
// Pixel-order index of the value at read-out position q.
long pixelAt(const FrameGeom &g, long q);
// Output (0-127; 0 for a frame of one output) of read-out position q.
int outputAt(const FrameGeom &g, long q);
// Time from a read's start to the step that samples position q (ms).
double sampleMs(const FrameModel &m, const FrameGeom &g, long q);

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
    double clockMs = 0.0;  // simulated clock at the start of the read (ms since the model was set)
};
// Reads since the last reset (trigger-go or setFrameModel).
std::vector<ReadRecord> frameReads();

// The frames of recorded reads made again from the model set: read() in
// the order of the records repeats the delivered frames exactly.
class FrameReplay {
public:
    FrameReplay();
    ~FrameReplay();
    FrameReplay(const FrameReplay &) = delete;
    FrameReplay &operator=(const FrameReplay &) = delete;
    // Writes the read's frame (pxlSize 2 or 4 bytes a value) in read-out order.
    void read(const ReadRecord &r, void *out);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// What the model makes of the value at read-out position q of frames of n
// pixels, without noise: its bias (output offset included) and charge rate.
struct PixelTruth {
    long pixel = 0;          // pixel-order index
    double bias = 0;         // counts
    double electronsPerMs = 0;
    double sampleMs = 0;     // from the read's start to its step
};
PixelTruth pixelTruth(long pixels, long q);
// Scene rate of a model at an image pixel, counts per second.
double sceneOf(const FrameModel &m, long row, long col);
// Charge (electrons) to counts above the reset level: the nonlinear
// response and the full well.
double responseCounts(const FrameModel &m, double electrons);

// ---- The clock ----------------------------------------------------------------

// Simulated clock, ms since the model was set.
double simClockMs();
// Integration time elapsed in the current co-add cycle (ms), on the scale
// of the requested integration time: 0 from the exposure's start until its
// first read is delivered, growing with the cycle's pedestal reads and
// through the integration delay and the controller's own part after it, then
// what the cycle really integrated (kept until the next cycle's first read).
// The attribute "actInttime" reads it in seconds once an exposure has
// started; before that it holds what was set. A stop (stopExp) ends the
// integration in progress, and those of later co-add cycles, at its new time.
double integrationMs();
// The fixed time (ms) that the library's delay leaves to the controller,
// which spends it inside each integration.
double hardwareIntegrationMs();
// What each co-add cycle of the current exposure integrated so far (ms,
// from its first pedestal read to its first signal read).
std::vector<double> cycleIntegrationsMs();
// The integration (ms) that the controller does for a request of
// requestMs with fSamples pedestal reads of readMs each: the request, but
// never less than the pedestal reads and the controller's own part.
double integrationForRequestMs(double requestMs, long fSamples, long readMs);
// The read time (ms) that the next exposure will have: that of the host's
// digAvgs now (as an exposure's reset takes them up).
long nextReadTimeMs();
// The integration delays that an exposure of coAdds cycles with fSamples
// pedestal reads still has to wait out (ms), as the controller does them:
// the rest of the delay under way and those of the cycles to come, for a
// request of requestMs or the stop's time. fresh: the exposure has not
// begun at the controller.
double integrationLeftMs(long coAdds, long fSamples, double requestMs, bool fresh);
// The shutter: closed, the array sees no scene (dark current, hot pixels,
// persistence and the electronics stay). Open when the model is set.
void setShutter(bool open);
bool shutterOpen();
// Resets the exposure: accumulation starts now, reads count from 0, a seen
// abort is cleared. The host does this when the trigger-go semaphore is given.
void resetExposure();

// ---- Registers, control requests, aborts, telemetry ----------------------------

ulong reg(ulong addr);
void setReg(ulong addr, ulong counts);
std::vector<ulong> ioctls();
bool abortSeen();
void clearAbort();

// Telemetry: the controller reports a read-back of a set value. Reads of the
// telemetry attribute (rdAttribute, and readValue of its register) give the
// source attribute's current value plus drift, in the telemetry's own units
// and counts. Throws on an unknown name.
void deriveTelemetry(const std::string &telemetry, const std::string &source, double drift);

// ---- Controller faults ---------------------------------------------------------
// What goes wrong with real controllers, for testing a host's and a
// pipeline's error handling:
//   readTimeout     a frame read delivers nothing within its time-out
//   readFailed      a frame read fails
//   registerSilent  a register read or write gets no answer
//   abort           the controller aborts the exposure at a frame read
enum class ControllerFault { readTimeout, readFailed, registerSilent, abort };

struct ControllerFaultPlan {
    ControllerFault kind = ControllerFault::readTimeout;
    bool repeat = false;  // false: once, at the n-th call; true: every n-th call
    long n = 1;           // 1 or more
};
// Adds a plan (replacing an earlier one of the same kind); calls count from
// now. Throws on n below 1.
void injectControllerFault(const ControllerFaultPlan &plan);
void clearControllerFaults();
std::vector<ControllerFaultPlan> controllerFaults();
// "read-timeout", "read-failed", "register-silent", "abort".
const char *controllerFaultName(ControllerFault kind);
// False for a name that is none of those.
bool controllerFaultByName(const std::string &name, ControllerFault *kind);

}  // namespace sim

#endif  // SIMCONTROLLER_H
