// SPDX-License-Identifier: BSD-3-Clause
// detsimCards.h - what an image holds, as its header says it, from its
// buffer's record (bufferRecord.h): the integration of one difference, the
// level at or above which saturated pixels read, how the exposure ended.
#ifndef DETSIMCARDS_H
#define DETSIMCARDS_H

#include <string>
#include <vector>

#include "bufferRecord.h"

namespace detsim {

// How the reads were combined: the host's tasks decide it once.
using tasks::Combination;

// The integration of one difference as done (seconds): the weighted sum of
// each read's time since its cycle's reset, over the differences, so that
// the signal is rate x EXPTIME x NCOMBINE. A single read: its own time.
double differenceSeconds(const Combination &c, const std::vector<tasks::ReadDone> &reads);

// SATURATE: a level at or above which every saturated pixel of the image
// reads (counts), and its comment; 0 when the converter has no full well
// and the raw pixels no clip.
struct Saturation {
    double level = 0.0;
    std::string comment;
};
// A single raw read (differences 0, keptReads 1), or a sum as c describes.
Saturation saturation(const tasks::Converter &m, int rawPixelBytes, const Combination &c);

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
// The outcome of o's reads from the capture's result ("running" while it runs).
void describeOutcome(Outcome *o, const tasks::CaptureResult &capture, bool stopped);

struct FitsImage;
// What the saving side knows besides the buffer, from its record: how the
// reads were combined and what one difference integrated (or a single
// read's time and co-add), the clocks' difference, and the converter's
// gain, read noise and saturation.
void describeSave(FitsImage *img, const tasks::BufferRecord &b, int rawPixelBytes);

}  // namespace detsim

#endif  // DETSIMCARDS_H
