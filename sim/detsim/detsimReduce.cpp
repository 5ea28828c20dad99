// SPDX-License-Identifier: BSD-3-Clause
// detsimReduce.cpp - the reduce and calibrate subcommands.
#include "detsimReduce.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <thread>

#include "reduceFits.h"

namespace detsim {

namespace {
// Reduces the reads of an exposure to a rate image through the red library, and turns a simulated
// detector's response into a linearity file of the kind a reduction can load. reduceExposure
// refuses empty input and reports a lack of memory around reduceHeld, which reads, loads the
// optional linearity, reduces the ramp and writes, stopping at the first failure. linearityOf fits
// the response backwards, and writeCalibration stores that one fit for every array.
bool reduceHeld(const std::vector<std::string> &inputs, const ReduceOptions &opt, std::string *written,
                std::string *why);
}  // namespace

bool reduceExposure(const std::vector<std::string> &inputs, const ReduceOptions &opt, std::string *written,
                    std::string *why) {
    if (inputs.empty()) {
        *why = "no exposure to reduce";
        return false;
    }
    try {
        return reduceHeld(inputs, opt, written, why);
    } catch (const std::bad_alloc &) {
        *why = "not enough memory to reduce " + inputs.front();
        return false;
    }
}

namespace {

bool reduceHeld(const std::vector<std::string> &inputs, const ReduceOptions &opt, std::string *written,
                std::string *why) {
    red::Exposure e;
    const bool cube = inputs.size() == 1;
    if (!(cube ? red::readCube(inputs.front(), &e, why) : red::readReadFiles(inputs, &e, why))) return false;
    red::Params p;
    p.gain = e.gain;
    p.saturation = e.saturation;
    p.threshold = opt.threshold;
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. With
    // opt.threads at 0, 16 processors give 4 threads and 2 give 2.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    p.threads = opt.threads > 0 ? opt.threads : static_cast<int>(std::min(4u, hw));
    red::Provenance prov;
    if (!opt.calibration.empty()) {
        if (!red::readLinearity(opt.calibration, e.ramp, &p.linearity, why)) return false;
        prov.calibration = opt.calibration;
    }
    if (opt.progress)
        p.progress = [](long done, long total) {
            // Every 1% or so: a line that writes over itself.
            const long step = std::max(1L, total / 100);
            // The floor of 1 on step keeps the remainder defined below 100 rows. With 2048 rows
            // step is 20, which does not divide 2048, so the second test is what prints the final
            // 100%.
            if (done % step == 0 || done == total)
                std::fprintf(stderr, "\rreduce: %3ld%% of %ld rows", done * 100 / total, total);
        };
    red::Result r;
    const bool ok = red::reduceRamp(e.ramp, p, &r, why);
    if (opt.progress) std::fprintf(stderr, "\n");
    if (!ok) return false;
    std::string out = opt.out.empty() ? red::rateName(inputs.front()) : opt.out;
    if (!red::writeRate(out, e, p, r, prov, why)) return false;
    *written = out;
    return true;
}

}  // namespace

std::vector<double> linearityOf(const sim::FrameModel &m, double *validTo) {
    // Written as negated comparisons so that a NaN full well or gain also lands here. The
    // coefficients 0 and 1 leave a measured value unchanged.
    if (!(m.fullWell > 0) || m.nonlinearity == 0 || !(m.gain > 0)) {
        *validTo = m.fullWell > 0 && m.gain > 0 ? sim::responseCounts(m, m.fullWell) : 0.0;
        return {0.0, 1.0};
    }
    // The response sampled up to the full well: the charge in counts
    // (linear) against the counts it reads (measured).
    std::vector<double> measured, linear;
    // Both ends are included, 401 points in all, so the last measured value is the response at the
    // full well and becomes *validTo.
    for (int i = 0; i <= 400; ++i) {
        const double e = m.fullWell * i / 400.0;
        measured.push_back(sim::responseCounts(m, e));
        linear.push_back(e / m.gain);
    }
    *validTo = measured.back();
    return red::fitPolynomial(measured, linear, 5);
}

bool writeCalibration(const sim::FrameModel &m, int arrays, const std::string &path, std::string *why) {
    double top = 0;
    const std::vector<double> c = linearityOf(m, &top);
    char line[96];
    std::snprintf(line, sizeof line, "Simulated response: full well %.0f e-, loss %.3g at it, gain %.4g e-/adu.",
                  m.fullWell, m.nonlinearity, m.gain);
    return red::writeLinearity(path, std::vector<std::vector<double>>(static_cast<std::size_t>(std::max(arrays, 1)), c),
                               top, {line, "Made by detsim calibrate from the simulated detector's response curve."},
                               why);
}

}  // namespace detsim
