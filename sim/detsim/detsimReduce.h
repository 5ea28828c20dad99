// SPDX-License-Identifier: BSD-3-Clause
// detsimReduce.h - detsim's reduce and calibrate subcommands: a SEP
// exposure (a cube, or one file per read) reduced to its rate image with
// the reduction library, and the simulated detector's linearity written as
// a calibration that the reduction reads.
#ifndef DETSIMREDUCE_H
#define DETSIMREDUCE_H

#include <cstdio>
#include <string>
#include <vector>

#include "simController.h"

namespace detsim {

struct ReduceOptions {
    std::string out;          // the rate file; empty: the input's name with _rate.fits
    double threshold = 5.0;   // jumps, sigma (0: none)
    std::string calibration;  // linearity file; empty: no linearity correction
    int threads = 0;          // 0: the processors, at most 4
    bool progress = false;    // a progress line on standard error
};

// Reduces one cube, or the one-file-per-read images of one exposure; the
// rate file's name in *written. False with the reason in *why, and no file.
bool reduceExposure(const std::vector<std::string> &inputs, const ReduceOptions &opt, std::string *written,
                    std::string *why);

// The linearity correction of the model's response (the same for every
// pixel): coefficients, constant first, of the linear signal as a
// polynomial in the measured one, both in counts above the reset level;
// *validTo: the measured signal at the full well.
std::vector<double> linearityOf(const sim::FrameModel &m, double *validTo);

// Writes the model's linearity for `arrays` arrays as a calibration file.
bool writeCalibration(const sim::FrameModel &m, int arrays, const std::string &path, std::string *why);

}  // namespace detsim

#endif  // DETSIMREDUCE_H
