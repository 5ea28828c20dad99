/* SPDX-License-Identifier: BSD-3-Clause */
// accessCodes.h - the access function codes that the host passes to the
// attribute methods, for every test that calls them.
#ifndef ACCESSCODES_H
#define ACCESSCODES_H

#include "detmethods.h"

constexpr unsigned long GET = DET_GET, SET = DET_SET, CHK_ACCESS = DET_CHK_ACCESS,
                        CHK_RANGE = DET_CHK_RANGE, OVRDSET = DET_OVRDSET;

#endif  // ACCESSCODES_H
