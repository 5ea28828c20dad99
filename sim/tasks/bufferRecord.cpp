// SPDX-License-Identifier: BSD-3-Clause
// bufferRecord.cpp - the parts of a finished buffer's record: the
// combination of its reads, the attribute blocks, the converter and the
// reads as the controller recorded them.
#include "bufferRecord.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>

#include "detmethods.h"
#include "gatherRecord.h"
#include "simController.h"

namespace tasks {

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
            // A co-add's last read goes in negated; with no frames per
            // read-out no co-add ends, and every read adds.
            x = r > 0 && frmCnt % r == 0 ? -1 : 1;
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

namespace {

std::string bounded(const char *p, std::size_t cap) {
    std::size_t n = 0;
    while (n < cap && p[n] != '\0') ++n;
    return std::string(p, n);
}

void copyField(char *dst, std::size_t cap, const std::string &s) {
    std::memset(dst, 0, cap);
    std::memcpy(dst, s.data(), std::min(s.size(), cap - 1));
}

}  // namespace

std::string valueText(int i) {
    const cvEntryE &e = cmdCfgMemP->entries[i];
    if (e.panType == 'T') return bounded(e.sValue, sizeof e.sValue);
    char b[64];
    double v = sim::attrValue(cmdCfgMemP->cmdSpace[i].name);
    // A bit field of a shared register (the masked methods) is its field's
    // counts only, as its get method reads it, not the whole register word.
    if (e.getMthd == DET_MTHD_RDMSKWRT && e.addr != 0) {
        ulong mask = static_cast<ulong>(static_cast<uint32_t>(static_cast<long long>(e.max.data.d * e.coef1)));
        ulong word = _panMemP->simState == 1 ? e.dValue.data.ul : sim::reg(e.addr);
        v = sim::countsToValue(e, word & mask);
    }
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

Blocks takeBlocks() {
    Blocks b;
    const int n = cmdCfgMemP->nxtCmd;
    b.blocks.assign(static_cast<std::size_t>(std::max(n, 0)), avBlock_t{});
    b.texts.reserve(b.blocks.size());
    for (int i = 0; i < n; ++i) {
        avBlock_t &k = b.blocks[static_cast<std::size_t>(i)];
        const cvEntryE &e = cmdCfgMemP->entries[i];
        b.texts.push_back(AttrText{valueText(i), e.panType, bounded(e.units, sizeof e.units)});
        copyField(k.avName, sizeof k.avName, cmdCfgMemP->cmdSpace[i].name);
        copyField(k.avValue, sizeof k.avValue, b.texts.back().value);
        copyField(k.avComment, sizeof k.avComment,
                  bounded(cmdCfgMemP->cmdSpace[i].help, sizeof cmdCfgMemP->cmdSpace[i].help));
    }
    return b;
}

double libraryIntegrationMs(double seconds) {
    return std::trunc(seconds * 1000.0 / DET_INTTIME_STEP_MS) * DET_INTTIME_STEP_MS;
}

double realSeconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1.0e6;
}

std::vector<ReadDone> readsDone() {
    std::vector<ReadDone> v;
    for (const sim::ReadRecord &r : sim::frameReads())
        if (r.filled) v.push_back(ReadDone{r.read, r.intMs, r.reset, r.exposure});
    return v;
}

Converter converterNow() { return converterOf(sim::frameModel()); }

Converter converterOf(const sim::FrameModel &m) {
    Converter c;
    c.gain = m.gain;
    c.readNoise = m.readNoise;
    c.resetNoise = m.resetNoise;
    c.pinkNoise = std::sqrt(m.pinkUncorrelated * m.pinkUncorrelated + m.pinkCorrelated * m.pinkCorrelated +
                            m.alternatingColumn * m.alternatingColumn);
    c.pictureFrame = m.pictureFrame;
    c.bias = m.bias;
    c.biasSpread = m.biasSpread;
    c.outputOffset = m.outputOffset;
    c.deviceSeed = m.deviceSeedOf();
    c.noiseSeed = m.noiseSeedOf();
    if (m.fullWell > 0 && m.gain > 0) {
        c.fullWellCounts = sim::responseCounts(m, m.fullWell);
        c.halfWellCounts = sim::responseCounts(m, m.fullWell / 2);
    }
    return c;
}

}  // namespace tasks
