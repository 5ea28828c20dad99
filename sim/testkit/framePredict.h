/* SPDX-License-Identifier: BSD-3-Clause */
// framePredict.h - what tests compare finished images with: the frames the
// simulated controller delivered, made again from its model and its record
// of reads, and the noiseless signal they carry.
#ifndef FRAMEPREDICT_H
#define FRAMEPREDICT_H

#include <cstdint>
#include <vector>

#include "simController.h"

namespace sim {

// Position in the delivered frame of the pixel at (row, col).
long readoutIndex(const FrameGeom &g, long row, long col);
// Value the controller delivered for pixel (row, col) in a read.
uint32_t deliveredValue(const ReadRecord &r, long row, long col);
// A read's frame in pixel order, as 32-bit values.
std::vector<uint32_t> frameInPixelOrder(const ReadRecord &r);
// The finished image of the delivered reads combined with weights (one per
// read in frameReads() order, 0 for reads left out), in pixel order with
// 32-bit wrap-around: what processing must produce.
std::vector<uint32_t> predictImage(const std::vector<int> &weights);
// The noiseless signal of the same combination at one pixel: bias, dark
// current and scene over each read's integration up to the pixel's moment
// in the read-out, through the response (the bias cancels when the weights
// sum to 0).
double expectedSignal(const std::vector<int> &weights, long row, long col);
// The scene rate of the model at a pixel (counts per second).
double sceneRate(long row, long col);

}  // namespace sim

#endif  // FRAMEPREDICT_H
