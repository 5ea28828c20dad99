/* SPDX-License-Identifier: BSD-3-Clause */
// simFitsRead.h - reading back the images that detsim writes, for tests.
#ifndef SIMFITSREAD_H
#define SIMFITSREAD_H

#include <cstdint>
#include <string>
#include <vector>

namespace detsim {

// Reads back one extension's pixels (1 = first array): plane `plane` (from
// 1) of a cube; *planes, if given, gets the cube's planes (1 for an image).
bool readFitsArray(const std::string &path, int array, std::vector<int32_t> *pixels, long *width,
                   long *rows, std::string *why, long plane = 1, long *planes = nullptr);

}  // namespace detsim

#endif  // SIMFITSREAD_H
