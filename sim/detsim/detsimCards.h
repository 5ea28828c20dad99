// SPDX-License-Identifier: BSD-3-Clause
// detsimCards.h - what an image holds, as its header says it: how the
// library combined the reads, the integration of one difference, the level
// at or above which saturated pixels read, and how the exposure ended.
#ifndef DETSIMCARDS_H
#define DETSIMCARDS_H

#include <string>
#include <vector>

#include "detsimConfig.h"
#include "simController.h"

namespace detsim {

// The sum of reads that STARE processing builds from `frames` reads of an
// exposure, replaying the processing loop's choice of kernel.
struct Combination {
    std::vector<int> weights;  // +1 or -1 for each read, in order
    std::string kind;          // COMBINE: CDS, FOWLER, READ or SUM
    std::string text;          // what the image is, for its COMMENT
    long differences = 0;      // NCOMBINE: pedestal and signal pairs summed
    long keptReads = 0;        // reads whose bias stays in the image (sum of the weights)
};
Combination combination(long fSamples, long frmsPerRdOut, long coAdds, long frames);

// The integration of one difference as done (seconds): the weighted sum of
// each read's time since its cycle's reset, over the differences, so that
// the signal is rate x EXPTIME x NCOMBINE. A single read: its own time.
double differenceSeconds(const Combination &c, const std::vector<sim::ReadRecord> &reads);

// SATURATE: a level at or above which every saturated pixel of the image
// reads (counts), and its comment; 0 when the frame model has no full well
// and the raw pixels no clip.
struct Saturation {
    double level = 0.0;
    std::string comment;
};
// A single raw read (differences 0, keptReads 1), or a sum as c describes.
Saturation saturation(const sim::FrameModel &m, int rawPixelBytes, const Combination &c);

// EXPSTAT: how the exposure ended.
struct Outcome {
    std::string state;   // complete, stopped, aborted, failed (or running)
    long status = 0;     // the capture's status
    std::string reply;   // and its reply
    long delivered = 0;  // reads delivered
    long expected = 0;   // reads of the exposure
};
// From the capture's status, whether a stop shortened it and the reads.
std::string outcomeState(long captureStatus, bool stopped, long delivered, long expected);

// Text fit for a FITS header: printable ASCII, other characters
// transliterated where a plain letter stands for them (accents dropped,
// ß as ss, æ as ae, ...), else '?'.
std::string asciiText(const std::string &utf8);

// Modified Julian Date of a time in seconds since the epoch.
double mjdOf(double unixSeconds);

struct FitsImage;
// What the saving side knows besides the buffer, from the controller's
// record of the reads it delivered: how they were combined and what one
// difference integrated (or a single read's time and co-add), the clocks'
// difference now, and the frame model's gain, read noise and saturation.
void describeSave(FitsImage *img, int rawPixelBytes);

// The real clock (seconds since the epoch), whatever the simulated
// controller's clock skipped.
double realClock();

// IMAGETYP values, and the default for a configuration's scene.
bool imageTypeValid(const std::string &type);
std::string defaultImageType(const Config &cfg);

// ISO 8601 UTC text of a host time (seconds since the epoch).
std::string isoTime(double t);


}  // namespace detsim

#endif  // DETSIMCARDS_H
