// SPDX-License-Identifier: BSD-3-Clause
/* methodTables.cpp - the exported method tables and the names of access
 * function codes and system states that the replies print. */
#include "methods.h"

/* Slot n holds the methods that the DET_MTHD_ names give n. */
const funcPtr setAccess[DET_MTHD_SLOTS] = {
    reinterpret_cast<funcPtr>(&noMethod),     reinterpret_cast<funcPtr>(&setSimple),
    reinterpret_cast<funcPtr>(&setIntTime),   reinterpret_cast<funcPtr>(&setRoiCols),
    reinterpret_cast<funcPtr>(&setRoiRows),   reinterpret_cast<funcPtr>(&setImageName),
    reinterpret_cast<funcPtr>(&setVOffset),   reinterpret_cast<funcPtr>(&setBiasV),
    reinterpret_cast<funcPtr>(&setFBias),     reinterpret_cast<funcPtr>(&wrtToRead),
    reinterpret_cast<funcPtr>(&setString),    reinterpret_cast<funcPtr>(&setRdMskWrt),
    reinterpret_cast<funcPtr>(&setDigAvg),    nullptr,
};

// Slots must stay in step with setAccess, because one method number selects from both tables. The
// last slot is null, so a caller has to test before calling. The casts erase the signature; a
// pointer must be converted back to the method's real type before the call.
const funcPtr getAccess[DET_MTHD_SLOTS] = {
    reinterpret_cast<funcPtr>(&noMethod),     reinterpret_cast<funcPtr>(&getSimple),
    reinterpret_cast<funcPtr>(&getIntTime),   reinterpret_cast<funcPtr>(&getRoiCols),
    reinterpret_cast<funcPtr>(&getRoiRows),   reinterpret_cast<funcPtr>(&getImageName),
    reinterpret_cast<funcPtr>(&getVOffset),   reinterpret_cast<funcPtr>(&getBiasV),
    reinterpret_cast<funcPtr>(&getFBias),     reinterpret_cast<funcPtr>(&wrtToRead),
    reinterpret_cast<funcPtr>(&getString),    reinterpret_cast<funcPtr>(&getRdMskWrt),
    reinterpret_cast<funcPtr>(&getDigAvg),    nullptr,
};

namespace detm {

// The first entries are indexed by the code itself; the fifth is the name of the override set.
const char *const accessList[5] = DET_ACCESS_NAMES;
// Indexed directly by state number, so the names must follow the numeric order of the states.
const char *const panStateList[DET_NUM_STATES] = DET_STATE_NAMES;

// The override code is mapped by hand because it is not used as an index; any other code above
// kChkRange gives "UNKNOWN".
const char *accessName(unsigned long func) {
    if (func <= kChkRange) return accessList[func];
    if (func == kOvrdSet) return accessList[4];
    return "UNKNOWN";
}


}  // namespace detm
