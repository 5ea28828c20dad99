// SPDX-License-Identifier: BSD-3-Clause
// detsimConfigApply.cpp - the simulated host made from a configuration:
// its records, buffers, attributes, telemetry, faults and frame model.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

#include "detsimConfig.h"
#include "detmethods.h"

namespace detsim {

namespace {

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
