// SPDX-License-Identifier: BSD-3-Clause
// detsimCards.cpp - what an image holds: the combination of its reads, the
// integration of one difference, the saturation level and the outcome.
#include "detsimCards.h"

#include <sys/time.h>

#include <ctime>

#include "detsimFits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace detsim {

Combination combination(long fSamples, long frmsPerRdOut, long coAdds, long frames) {
    Combination c;
    if (frames <= 0) {
        c.kind = "SUM";
        c.text = "no reads";
        return c;
    }
    std::vector<int> &w = c.weights;
    w.assign(static_cast<std::size_t>(frames), 0);
    // The first read is the image to begin with; each later one goes in by
    // the kernel that the processing loop picks for it.
    w[0] = 1;
    auto negate = [&](long upTo) {
        for (long i = 0; i < upTo; ++i) w[static_cast<std::size_t>(i)] = -w[static_cast<std::size_t>(i)];
    };
    const long r = frmsPerRdOut;
    long frmCnt = 1, fsCnt = 1;
    for (long k = 1; k < frames; ++k) {
        int &x = w[static_cast<std::size_t>(k)];
        if (fSamples > 1) {
            if (frmCnt == 1) {
                negate(k);  // fin = -fin - raw
                x = -1;
            } else {
                x = fsCnt < fSamples ? -1 : 1;
            }
        } else if (coAdds == 1 || frmCnt == 1) {
            negate(k);  // fin = raw - fin
            x = 1;
        } else {
            x = r > 0 && frmCnt % r != 0 ? 1 : -1;
        }
        ++frmCnt;
        ++fsCnt;
        if (fSamples > 1 ? fsCnt == 2 * fSamples : coAdds > 1 && r > 0 && frmCnt % r == 0) fsCnt = 0;
    }
    long pos = std::count(w.begin(), w.end(), 1), neg = std::count(w.begin(), w.end(), -1);
    c.differences = std::min(pos, neg);
    c.keptReads = pos - neg;
    if (frames == 1) {
        c.kind = "READ";
        c.text = "a single raw read";
        return c;
    }
    // Pedestal reads then as many signal reads, in each co-add.
    const long f = std::max(fSamples, 1L);
    bool pairs = r == 2 && coAdds > 0 && frames == 2 * f * coAdds;
    for (long k = 0; pairs && k < frames; ++k) pairs = w[static_cast<std::size_t>(k)] == (k % (2 * f) < f ? -1 : 1);
    const std::string adds = coAdds > 1 ? ", " + std::to_string(coAdds) + " co-adds" : "";
    if (pairs && f == 1) {
        c.kind = "CDS";
        c.text = "CDS difference: signal read - pedestal read" + adds;
    } else if (pairs) {
        c.kind = "FOWLER";
        c.text = "Fowler-" + std::to_string(f) + " sum: " + std::to_string(f) + " signal reads - " + std::to_string(f) +
                 " pedestal reads" + adds;
    } else {
        c.kind = "SUM";
        c.text = "sum of reads";
        for (long k = 0; k < frames; ++k)
            c.text += std::string(w[static_cast<std::size_t>(k)] > 0 ? " +r" : " -r") + std::to_string(k + 1);
        if (c.keptReads != 0)
            c.text += " (the bias of " + std::to_string(std::labs(c.keptReads)) + " read" +
                      (std::labs(c.keptReads) == 1 ? "" : "s") + " stays)";
    }
    return c;
}

double differenceSeconds(const Combination &c, const std::vector<sim::ReadRecord> &reads) {
    double sum = 0.0;
    std::size_t k = 0;
    for (const sim::ReadRecord &r : reads) {
        if (!r.filled) continue;
        if (k >= c.weights.size()) break;
        sum += c.weights[k++] * r.intMs;
    }
    return sum / 1000.0 / static_cast<double>(std::max(c.differences, 1L));
}

Saturation saturation(const sim::FrameModel &m, int rawPixelBytes, const Combination &c) {
    Saturation s;
    const double clip = rawPixelBytes == 2 ? 65535.0 : rawPixelBytes == 4 ? 4294967295.0 : 0.0;
    const bool well = m.fullWell > 0 && m.gain > 0;
    if (!well && clip == 0.0) return s;
    // Five sigma of the noise that a read adds to its level: the white read
    // noise, the 1/f components and the picture frame, whose fixed pattern
    // (unit rms) peaks at about 5 at the array's corners.
    const double pink2 = m.pinkUncorrelated * m.pinkUncorrelated + m.pinkCorrelated * m.pinkCorrelated +
                         m.alternatingColumn * m.alternatingColumn;
    const double frame = 5.0 * 5.1 * m.pictureFrame;
    const double readSigma = 5.0 * std::sqrt(m.readNoise * m.readNoise + pink2) + frame;
    const double levelSigma = 5.0 * std::sqrt(m.resetNoise * m.resetNoise + m.readNoise * m.readNoise + pink2) + frame;
    // The bias spread of the pixels and five sigma of the outputs' offsets.
    const double lowBias = m.bias - m.biasSpread / 2 - 5.0 * m.outputOffset;
    const double highBias = m.bias + m.biasSpread / 2 + 5.0 * m.outputOffset;
    const double top = well ? sim::responseCounts(m, m.fullWell) : clip;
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
    const double pedestal = well ? sim::responseCounts(m, m.fullWell / 2) : (clip - lowBias) / 2;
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

namespace {
// Latin-1 letters U+00C0 to U+00FF as plain ones ('\0': two letters below).
const char kLatin1[] = "AAAAAA\0CEEEEIIII" "DNOOOOOxOUUUUY\0\0" "aaaaaa\0ceeeeiiii" "dnooooo/ouuuuy\0y";

std::string latin1(unsigned cp) {
    switch (cp) {
    case 0xC6: return "AE";
    case 0xDE: return "TH";
    case 0xDF: return "ss";
    case 0xE6: return "ae";
    case 0xFE: return "th";
    default: break;
    }
    if (cp >= 0xC0 && cp <= 0xFF && kLatin1[cp - 0xC0] != '\0') return std::string(1, kLatin1[cp - 0xC0]);
    return "?";
}
}  // namespace

std::string asciiText(const std::string &utf8) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const std::size_t n = utf8.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char b = p[i];
        if (b < 0x80) {
            out += b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '?';
            ++i;
            continue;
        }
        // A multi-byte sequence: its code point, or '?' when it is broken.
        std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        unsigned cp = len == 2 ? b & 0x1Fu : len == 3 ? b & 0x0Fu : b & 0x07u;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
        }
        if (!ok) {
            out += '?';
            ++i;
            continue;
        }
        out += latin1(cp);
        i += len;
    }
    return out;
}

double mjdOf(double unixSeconds) { return unixSeconds / 86400.0 + 40587.0; }

std::string isoTime(double t) {
    double whole = std::floor(t);
    std::time_t s = static_cast<std::time_t>(whole);
    int ms = static_cast<int>((t - whole) * 1000.0);
    if (ms > 999) ms = 999;
    std::tm tmv;
    gmtime_r(&s, &tmv);
    char b[40] = {};
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tmv);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d", b, ms % 1000);
    return out;
}

void describeSave(FitsImage *img, int rawPixelBytes) {
    std::vector<sim::ReadRecord> reads = sim::frameReads();
    reads.erase(std::remove_if(reads.begin(), reads.end(), [](const sim::ReadRecord &r) { return !r.filled; }),
                reads.end());
    const expParams_t &p = img->params;
    if (img->readIndex >= 0) {
        img->combination = combination(1, 1, 1, 1);
        if (img->readIndex < static_cast<long>(reads.size())) {
            const std::size_t k = static_cast<std::size_t>(img->readIndex);
            img->readTimeSec = img->exptimeSec = reads[k].intMs / 1000.0;
            img->coaddNumber = std::count_if(reads.begin(), reads.begin() + static_cast<long>(k) + 1,
                                             [](const sim::ReadRecord &r) { return r.reset; });
        }
    } else {
        img->combination = combination(p.fSamples, p.frmsPerRdOut, p.coAdds, static_cast<long>(reads.size()));
        img->exptimeSec = differenceSeconds(img->combination, reads);
    }
    img->outcome.delivered = static_cast<long>(reads.size());
    img->outcome.expected = p.totFrames;
    img->clockSkewEnd = msd() - realClock();
    const sim::FrameModel &m = sim::frameModel();
    // GAIN in electrons per count and RDNOISE in electrons, as the field's
    // tools read them.
    img->gain = m.gain;
    img->readNoise = m.readNoise;  // counts: the card gives it in electrons
    img->saturation = saturation(m, rawPixelBytes, img->combination);
    img->deviceSeed = m.deviceSeedOf();
    img->noiseSeed = m.noiseSeedOf();
    if (!reads.empty()) img->exposureNumber = reads.front().exposure;
}

const char *const kImageTypes[] = {"object", "dark", "flat", "bias", "zero", "test"};

bool imageTypeValid(const std::string &type) {
    for (const char *t : kImageTypes)
        if (type == t) return true;
    return false;
}

std::string defaultImageType(const Config &cfg) {
    if (!(cfg.sceneRate > 0)) return "dark";
    if (cfg.scene == "flat") return "flat";
    if (cfg.scene == "pattern") return "test";
    return "object";
}


double realClock() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1.0e6;
}


}  // namespace detsim
