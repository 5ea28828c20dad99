/* SPDX-License-Identifier: BSD-3-Clause */
// bufferRecord.h - what the saving side knows of a finished buffer, gathered
// once by the host's tasks where they take the buffer from the library and
// handed to the saver with it: the exposure's parameters, the controller's
// record of the reads that made the image, how the library combined them,
// the detector's converter, the attribute blocks, the clocks and the
// capture's result. A saver reads neither the host's globals nor the
// controller.
#ifndef BUFFERRECORD_H
#define BUFFERRECORD_H

#include <cstdint>
#include <string>
#include <vector>

#include "simHost.h"

namespace tasks {

// One read that the controller delivered, as its record gives it.
struct ReadDone {
    long read = 0;       // of the exposure, from 0
    double intMs = 0.0;  // controller ms from its co-add's reset to the start of the read
    bool reset = false;  // a reset came before it (exposure or co-add start)
    long exposure = 0;   // the controller's exposure of the run
};

// The sum of reads that STARE processing builds from `frames` reads of an
// exposure: the processing loop's choice of kernel for each read, stated
// here once (a test ties it to the library's images).
struct Combination {
    std::vector<int> weights;  // +1 or -1 for each read, in order
    std::string kind;          // COMBINE: CDS, FOWLER, READ or SUM
    std::string text;          // what the image is, for its COMMENT
    long differences = 0;      // NCOMBINE: pedestal and signal pairs summed
    long keptReads = 0;        // reads whose bias stays in the image (sum of the weights)
};
Combination combination(long fSamples, long frmsPerRdOut, long coAdds, long frames);

// The controller's converter and detector as the header cards give them
// (counts unless said).
struct Converter {
    double gain = 1.0;         // electrons per count
    double readNoise = 0.0;    // of one read
    double resetNoise = 0.0;   // kTC
    double pinkNoise = 0.0;    // rms of the 1/f components and the alternating columns together
    double pictureFrame = 0.0; // rms of the edge pattern's amplitude
    double bias = 0.0, biasSpread = 0.0, outputOffset = 0.0;
    double fullWellCounts = 0.0;  // response at the full well above the reset level; 0: no full well
    double halfWellCounts = 0.0;  // at half the full well
    uint64_t deviceSeed = 0, noiseSeed = 0;  // the simulated device's and its noise's seeds
};

// An attribute as the header gives it: its whole value text (a text
// attribute's up to its 1023 characters), its type letter and units.
struct AttrText {
    std::string value;
    char type = 0;
    std::string units;
};
// The attribute/value blocks of one moment, as the library's save reads
// them (values of 32 bytes), and each block's attribute in full.
struct Blocks {
    std::vector<avBlock_t> blocks;
    std::vector<AttrText> texts;
};
// The host's attributes now.
Blocks takeBlocks();
// Value text of an attribute as the host holds it.
std::string valueText(int attIdx);

// The capture's result as the exposure's record has it.
struct CaptureResult {
    bool returned = false;  // false: the capture still runs
    long status = 0;
    std::string reply;
};

// A finished buffer, as the saving side hands it to the saver.
struct BufferRecord {
    int exposure = 0;                // the exposure's number
    long idx = -1;                   // the buffer holding the image
    long source = -1;                // the buffer it came in on fullFinBufQ
    bool descrambled = false;        // idx holds the descrambled image
    long saveStatus = 0;             // detSpecificSave
    std::string saveReply;
    long arrival = 0;                // the buffer's place among the exposure's finished buffers, from 0
    expParams_t params{};            // idx's slot after the library's save
    const int32_t *pixels = nullptr; // idx's image, valid until the saver returns
    std::vector<ReadDone> reads;     // the exposure's delivered reads so far
    Combination combined;            // how the image combines them (SEP: one read)
    Converter converter;
    Blocks start, arrived;           // when the exposure was taken up, when the buffer arrived
    double clockSkew = 0.0;          // host clock less the real clock when the exposure was taken up
    double clockSkewNow = 0.0;       // the same now
    double realNow = 0.0;            // the real clock now (seconds since the epoch)
    CaptureResult capture;           // a STARE image waits for it, a SEP read may not
};

// The end of an exposure's finished stream (its End-Of-Data index).
struct StreamEnd {
    int exposure = 0;
    long lastIdx = -1;               // the stream's last buffer (-1: none)
    expParams_t params{};            // its slot as the library left it at the end
    CaptureResult capture;
    double clockSkewNow = 0.0;
};

// The integration (ms) that the library does for a request of `seconds`:
// its whole steps of DET_INTTIME_STEP_MS (whole seconds).
double libraryIntegrationMs(double seconds);

// The real clock (seconds since the epoch), whatever the simulated
// controller's clock skipped.
double realSeconds();

}  // namespace tasks

#endif  // BUFFERRECORD_H
