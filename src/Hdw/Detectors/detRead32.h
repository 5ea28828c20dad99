/* SPDX-License-Identifier: BSD-3-Clause */
/* detRead32.h - reading an attribute into one of the library's 32-bit
 * unsigned variables (the shutter state, the message vector). */
#ifndef DETREAD32_H
#define DETREAD32_H

#include <stdint.h>
#include <string.h>

#include "detCmnds.h"

namespace detm {

/* The host's rdAttribute is handed an 8-byte variable of the call's own, so
 * that a host which writes a whole double writes nothing past it, and one
 * which writes a 32-bit value fills its first 4 bytes. The last 4 bytes are
 * set beforehand to a mark that no double the host writes has there (the
 * upper half of a quiet NaN with a payload of its own): still there, the
 * host wrote 4 bytes, the value itself; overwritten, a double, truncated
 * toward zero. The variable is written only when the read succeeded. */
inline void rdAttribute32(long *istat, char *resp, const char *name, ulong *value) {
    constexpr uint32_t kMark = 0x7FFA5C3Du;
    unsigned char box[sizeof(double)];
    static_assert(sizeof box == 8, "a double is 8 bytes");
    memset(box, 0, 4);
    memcpy(box + 4, &kMark, 4);
    double d = 0.0;
    memcpy(&d, box, sizeof d);
    rdAttribute(istat, resp, name, &d);
    if (failed(istat)) return;
    memcpy(box, &d, sizeof d);
    uint32_t upper = 0, lower = 0;
    memcpy(&upper, box + 4, 4);
    memcpy(&lower, box, 4);
    *value = upper == kMark ? static_cast<ulong>(lower) : toULong(d);
}

}  // namespace detm

#endif /* DETREAD32_H */
