/* SPDX-License-Identifier: BSD-3-Clause */
// gatherRecord.h - what the host's tasks ask the controller for when they
// gather a buffer's record (the tasks' own; no saver includes it).
#ifndef GATHERRECORD_H
#define GATHERRECORD_H

#include <vector>

#include "bufferRecord.h"
#include "simController.h"

namespace tasks {

// The reads that the controller delivered since the exposure's reset.
std::vector<ReadDone> readsDone();
// The converter of a frame model, and of the one set.
Converter converterOf(const sim::FrameModel &m);
Converter converterNow();

}  // namespace tasks

#endif  // GATHERRECORD_H
