// SPDX-License-Identifier: BSD-3-Clause
// detsimConfigApply.cpp - the simulated host made from a configuration:
// its records, buffers, attributes, telemetry, faults and frame model.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>

#include "detsimConfig.h"
#include "detmethods.h"

namespace detsim {

namespace {

// A number from 0 to 1 fixed by two integers (splitmix64 of both).
double hashUnit(uint64_t a, uint64_t b) {
    uint64_t z = a * 0x9e3779b97f4a7c15ULL + b + 0x632be59bd9b4e019ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// The stars scene: a sky at the rate, and in each cell of kStarCell x
// kStarCell pixels one star at a place of its own (the same in every run),
// a Gaussian of kStarSigma pixels whose peak adds 1 to 100 times the rate
// (spread evenly in log).
constexpr long kStarCell = 32;
constexpr double kStarSigma = 1.2;
double starsAt(double rate, long row, long col) {
    double v = rate;
    const long cy = row / kStarCell, cx = col / kStarCell;
    for (long y = cy - 1; y <= cy + 1; ++y)
        for (long x = cx - 1; x <= cx + 1; ++x) {
            if (y < 0 || x < 0) continue;
            const uint64_t cell = static_cast<uint64_t>(y) << 32 | static_cast<uint64_t>(x);
            const double sy = static_cast<double>(y * kStarCell) + 4 + (kStarCell - 8) * hashUnit(cell, 1);
            const double sx = static_cast<double>(x * kStarCell) + 4 + (kStarCell - 8) * hashUnit(cell, 2);
            const double dy = static_cast<double>(row) - sy, dx = static_cast<double>(col) - sx;
            const double r2 = dx * dx + dy * dy;
            if (r2 > 64) continue;
            v += rate * std::pow(100.0, hashUnit(cell, 3)) * std::exp(-r2 / (2 * kStarSigma * kStarSigma));
        }
    return v;
}

// The controller's frame model of a configuration: its scene over the
// image pixels of both arrays, and a new seed for each run when the seed is 0
// (the noise's, or the device's too when the old seed gives both).
sim::FrameModel frameModelOf(const Config &cfg) {
    sim::FrameModel m = cfg.model;
    if (m.seed == 0) {
        std::random_device rd;
        m.seed = 1 + rd() % 0x7fffffffu;
    }
    const double rate = cfg.sceneRate;
    const long rows = static_cast<long>(cfg.find("pxlRows")->def.value);
    const double cols = cfg.find("pxlCols")->def.value;
    if (cfg.scene == "flat") {
        m.scene = [rate](long, long) { return rate; };
    } else if (cfg.scene == "dark") {
        m.scene = [](long, long) { return 0.0; };
    } else if (cfg.scene == "stars") {
        m.scene = [rate](long row, long col) { return starsAt(rate, row, col); };
    } else if (cfg.scene == "gradient") {
        m.scene = [rate, cols](long, long col) { return rate * static_cast<double>(col + 1) / cols; };
    } else if (cfg.scene == "file") {
        // Nearest pixel of the file, stretched over the mosaic as DETSIZE
        // places the arrays (side by side: the controller's rows of array a
        // are rows a * pxlRows on), or over each array when repeated.
        auto img = std::make_shared<std::vector<float>>(cfg.sceneImage);
        const long w = cfg.sceneWidth, h = cfg.sceneHeight;
        const double unit = cfg.sceneUnit == "electrons" ? 1.0 / m.gain : 1.0;
        const long arrays = cfg.sceneRepeat ? 1 : static_cast<long>(cfg.find("mosaicCols")->def.value);
        m.scene = [img, w, h, rows, cols, unit, arrays](long row, long col) {
            const long array = arrays > 1 ? std::min(arrays - 1, row / rows) : 0;
            const double across = static_cast<double>(array) * cols + static_cast<double>(col);
            long y = (row % rows) * h / rows;
            long x = static_cast<long>(across * static_cast<double>(w) / (cols * static_cast<double>(arrays)));
            if (x >= w) x = w - 1;
            return (*img)[static_cast<std::size_t>(y * w + x)] * unit;
        };
    }
    return m;
}

}  // namespace

bool sceneKnown(const std::string &scene) {
    for (const char *k : {"pattern", "flat", "gradient", "stars", "dark", "file"})
        if (scene == k) return true;
    return false;
}

bool shutterClosedFor(const std::string &imageType) {
    return imageType == "dark" || imageType == "bias" || imageType == "zero";
}

void applyConfig(const Config &cfg) {
    sim::HostOptions opt;
    opt.buffers = cfg.buffers;
    opt.debug = cfg.debug;
    opt.simulation = cfg.simulation;
    int px = cfg.rawPixelBytes > cfg.finPixelBytes ? cfg.rawPixelBytes : cfg.finPixelBytes;
    opt.bufferBytes = static_cast<std::size_t>(cfg.imageRows()) * static_cast<std::size_t>(cfg.imageCols()) *
                      static_cast<std::size_t>(px);
    opt.avBlocks = static_cast<int>(cfg.attrs.size()) + 1;
    sim::createHost(opt);
    geomDesc_t &g = _panMemP->arrDesc;
    std::snprintf(g.arrName, sizeof g.arrName, "%s", cfg.arrayName.c_str());
    g.bpRawPixel = cfg.rawPixelBytes;
    g.bpFinPixel = cfg.finPixelBytes;
    g.mosaicRows = static_cast<int>(cfg.find("mosaicRows")->def.value);
    g.mosaicCols = static_cast<int>(cfg.find("mosaicCols")->def.value);
    g.pxlRows = static_cast<int>(cfg.find("pxlRows")->def.value);
    g.pxlCols = static_cast<int>(cfg.find("pxlCols")->def.value);
    sim::setFrameModel(frameModelOf(cfg));
    for (const AttrSpec &a : cfg.attrs) sim::defineAttr(a.def);
    // Masked fields share their register: it starts as all their values
    // together, not as the last one defined.
    constexpr unsigned kMaskedSlot = DET_MTHD_RDMSKWRT;
    for (const AttrSpec &a : cfg.attrs) {
        if (a.def.setMthd != kMaskedSlot || a.def.addr == 0) continue;
        ulong word = 0;
        for (const AttrSpec &b : cfg.attrs)
            if (b.def.setMthd == kMaskedSlot && b.def.addr == a.def.addr)
                word |= sim::valueToCounts(*sim::entry(b.def.name), b.def.value);
        sim::setReg(a.def.addr, word);
        sim::entry(a.def.name)->dValue.data.ul = word;
    }
    for (const AttrSpec &a : cfg.attrs)
        if (!a.telemetryOf.empty()) sim::deriveTelemetry(a.def.name, a.telemetryOf, a.drift);
    for (const sim::ControllerFaultPlan &p : cfg.faults) sim::injectControllerFault(p);
    // The seed the frames come from goes into every image header.
    if (sim::attrIndex("simSeed") >= 0) sim::setAttrValue("simSeed", static_cast<double>(sim::frameModel().noiseSeedOf()));
}

}  // namespace detsim
