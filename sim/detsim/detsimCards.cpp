// SPDX-License-Identifier: BSD-3-Clause
// detsimCards.cpp - what an image holds, from its buffer's record: the
// integration of one difference, the saturation level, the outcome.
#include "detsimCards.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "detsimFits.h"

namespace detsim {

double differenceSeconds(const Combination &c, const std::vector<tasks::ReadDone> &reads) {
    double sum = 0.0;
    std::size_t k = 0;
    for (const tasks::ReadDone &r : reads) {
        if (k >= c.weights.size()) break;
        sum += c.weights[k++] * r.intMs;
    }
    return sum / 1000.0 / static_cast<double>(std::max(c.differences, 1L));
}

Saturation saturation(const tasks::Converter &m, int rawPixelBytes, const Combination &c) {
    Saturation s;
    const double clip = rawPixelBytes == 2 ? 65535.0 : rawPixelBytes == 4 ? 4294967295.0 : 0.0;
    const bool well = m.fullWellCounts > 0;
    if (!well && clip == 0.0) return s;
    // Five sigma of the noise that a read adds to its level: the white read
    // noise, the 1/f components and the picture frame, whose fixed pattern
    // (unit rms) peaks at about 5 at the array's corners.
    const double pink2 = m.pinkNoise * m.pinkNoise;
    const double frame = 5.0 * 5.1 * m.pictureFrame;
    const double readSigma = 5.0 * std::sqrt(m.readNoise * m.readNoise + pink2) + frame;
    const double levelSigma = 5.0 * std::sqrt(m.resetNoise * m.resetNoise + m.readNoise * m.readNoise + pink2) + frame;
    // The bias spread of the pixels and five sigma of the outputs' offsets.
    const double lowBias = m.bias - m.biasSpread / 2 - 5.0 * m.outputOffset;
    const double highBias = m.bias + m.biasSpread / 2 + 5.0 * m.outputOffset;
    const double top = well ? m.fullWellCounts : clip;
    // A raw read of a saturated pixel: the full well on the lowest bias, or
    // the clip.
    const double raw = std::min(lowBias + top - levelSigma, clip > 0 ? clip : lowBias + top);
    if (c.differences == 0 && c.keptReads == 1) {
        s.level = std::floor(raw);
        s.comment = "[adu] saturated raw read: low bias, 5 sigma";
        return s;
    }
    if (c.keptReads < 0) return s;  // a raw read subtracted: no level holds
    // A pair whose signal read saturated and whose pedestal held at most
    // half the full well (brighter pixels can read lower).
    const double sat = clip > 0 ? std::min(top, clip - highBias - levelSigma) : top;
    const double pedestal = well ? m.halfWellCounts : (clip - lowBias) / 2;
    const double pair = std::max(0.0, sat - pedestal - std::sqrt(2.0) * readSigma);
    s.level = std::floor(static_cast<double>(c.differences) * pair +
                         static_cast<double>(c.keptReads) * std::max(0.0, raw));
    s.comment = "[adu] saturated signal, pedestal < half well";
    return s;
}

std::string outcomeState(long captureStatus, bool stopped, long delivered, long expected) {
    if (captureStatus == 99) return "aborted";
    if (captureStatus < 0 || delivered < expected) return "failed";
    return stopped ? "stopped" : "complete";
}

void describeSave(FitsImage *img, const tasks::BufferRecord &b, int rawPixelBytes) {
    const std::vector<tasks::ReadDone> &reads = b.reads;
    img->combination = b.combined;
    if (img->readIndex >= 0) {
        if (img->readIndex < static_cast<long>(reads.size())) {
            const std::size_t k = static_cast<std::size_t>(img->readIndex);
            img->readTimeSec = img->exptimeSec = reads[k].intMs / 1000.0;
            img->coaddNumber = std::count_if(reads.begin(), reads.begin() + static_cast<long>(k) + 1,
                                             [](const tasks::ReadDone &r) { return r.reset; });
        }
    } else {
        img->exptimeSec = differenceSeconds(img->combination, reads);
    }
    img->outcome.delivered = static_cast<long>(reads.size());
    img->outcome.expected = img->params.totFrames;
    img->clockSkewEnd = b.clockSkewNow;
    // GAIN in electrons per count and RDNOISE in electrons, as the field's
    // tools read them.
    img->gain = b.converter.gain;
    img->readNoise = b.converter.readNoise;  // counts: the card gives it in electrons
    img->saturation = saturation(b.converter, rawPixelBytes, img->combination);
    img->deviceSeed = b.converter.deviceSeed;
    img->noiseSeed = b.converter.noiseSeed;
    if (!reads.empty()) img->exposureNumber = reads.front().exposure;
}

void describeOutcome(Outcome *o, const tasks::CaptureResult &capture, bool stopped) {
    if (!capture.returned) {
        o->state = "running";
        return;
    }
    o->status = capture.status;
    o->reply = capture.reply;
    o->state = outcomeState(capture.status, stopped, o->delivered, o->expected);
}

}  // namespace detsim
