/* SPDX-License-Identifier: BSD-3-Clause */
// detsimStats.h - the statistics of an image from its buffer, before it is
// saved: those of detsim look (detsimLook.h), counted on integer values.
#ifndef DETSIMSTATS_H
#define DETSIMSTATS_H

#include <string>
#include <vector>

#include "detsimFits.h"

namespace detsim {

// The statistics of each array of an image, one line each as detsim look
// prints them: mean, median and robust sigma of the image columns and of
// the reference columns.
std::vector<std::string> imageStatistics(const FitsImage &img);

}  // namespace detsim

#endif  // DETSIMSTATS_H
