// SPDX-License-Identifier: BSD-3-Clause
/* detGetState.cpp - the detector's health check: every bias voltage of both
 * arrays against its set value and its nominal value. */
#include <string.h>

#include "detCmnds.h"

namespace {
constexpr char kTag[] = "detGetState(QUILMAR): ";
constexpr char kFailedTag[] = "detGetState(QUILMAR): Failed. \\\\";
// Entries 0 to 3 of vNames and vNom are never read or compared, so a bad value there does not
// affect the result.
constexpr int kFirstChecked = 4;
constexpr size_t kListingSize = 4096;
constexpr size_t kNameSize = 64;

void traceListing(const char *listing, size_t len) {
    detm::tracef(80, "detGetState:4 sPos=%p \n", static_cast<const void *>(listing + len));
    detm::tracef(80, "detGetState: len=0x%x \n", static_cast<unsigned>(len));
}
}  // namespace

// Returns at once, leaving resp untouched, if istat already holds a failure. Otherwise one bad
// voltage does not end the check: the loop goes on and the verdict is given after it from two
// flags.
void detGetState(long *istat, char *resp, void * /*sPtr: not used*/) {
    if (detm::failed(istat)) return;
    detm::empty(resp);
    char listing[kListingSize];
    char resp2[RESP2_SIZE];
    memset(listing, 0, sizeof listing);
    memset(resp2, 0, sizeof resp2);
    bool badVoltage = false;
    bool failedRead = false;
    size_t len = 0;

    for (int i = kFirstChecked; i < DET_NUM_VOLTAGES; ++i) {
        for (int ary = 1; ary <= 2; ++ary) {
            char setName[kNameSize];
            char telName[kNameSize];
            // The two names differ in form: for a vNames entry "X" and array 1, the set value is
            // "X_Ary1" but the telemetry is "XAry1_Tel".
            detm::textf(setName, sizeof setName, "%s_Ary%1d", vNames[i], ary);
            detm::textf(telName, sizeof telName, "%sAry%1d_Tel", vNames[i], ary);
            detm::tracef(80, "detGetState(QUILMAR): voltage name =>%s<\n", setName);

            double telem = 0.0;
            double setValue = 0.0;
            rdAttribute(istat, resp2, telName, &telem);
            rdAttribute(istat, resp2, setName, &setValue);
            if (detm::failed(istat)) {
                // Names the set value whichever of the two reads failed.
                detm::replyf(resp, "voltage check failed for %s. - %s", setName, resp2);
                detm::errorLine(kFailedTag, resp);
                *istat = 0;  // the remaining voltages are still checked
                failedRead = true;
                continue;
            }

            char *line = listing + len;
            size_t room = sizeof listing - len;
            // Telemetry is compared with the set value first, and the set value with the nominal
            // only if that passes, so a voltage adds at most one line to the listing.
            if (chkVoltage(istat, resp, setValue, telem) == -1) {
                detm::textf(line, room, "%s=%.3f volts Out of Range, requested was %.3f\n",
                            setName, telem, setValue);
            } else if (chkVoltage(istat, resp, vNom[i], setValue) == -1) {
                detm::textf(line, room, "%s was set to %.3f volts, nominal is %.3f\n", setName,
                            setValue, vNom[i]);
            } else {
                continue;
            }
            // Advances by the text now in the buffer, so the next line starts on this one's
            // terminator and room shrinks to match.
            len += strlen(line);
            detm::errorLine(kTag, line);
            badVoltage = true;
        }
        traceListing(listing, len);
    }
    traceListing(listing, len);
    detm::tracef(80, "detGetState:\n%s\n", listing);

    // An incorrect voltage outranks a failed read: when both occurred, the final reply mentions
    // only the voltage, and the read failure appears just in its own error line.
    if (badVoltage) {
        detm::fail(istat, -1, resp, kFailedTag, "%s",
                   "At least one voltage is incorrectly set (see rudUvivov xterm or log)");
    } else if (failedRead) {
        detm::fail(istat, -1, resp, kFailedTag, "%s",
                   "At least one voltage readback failed (see rudUvivov xterm or log)");
    } else {
        *istat = 0;
        detm::reply(resp, "All voltages check in Range.");
        detm::okLine("detGetState(QUILMAR): Success. \\\\", resp);
    }
}
