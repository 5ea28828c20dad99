// SPDX-License-Identifier: BSD-3-Clause
// simTelemetry.cpp - telemetry that the simulated controller derives from
// what was written: a telemetry attribute reads back its source attribute's
// current value, plus a drift that a configuration can give to one voltage.
#include <mutex>
#include <stdexcept>
#include <vector>

#include "ctlState.h"

namespace sim {

using controller::HostLink;

namespace {
using Link = TelemetryLink;

bool find(const cvEntryE *e, unsigned long addr, Link *out) {
    std::lock_guard<std::mutex> lk(ctl().telemetryLock);
    for (const Link &l : ctl().telemetry) {
        const cvEntryE &t = *l.tel;
        if ((e != nullptr && &t == e) || (e == nullptr && addr != 0 && t.addr == addr)) {
            *out = l;
            return true;
        }
    }
    return false;
}

// What the host holds for the source now, plus the drift.
double derived(const Link &l) {
    const HostLink &h = hostLink();
    return (h.valueOf != nullptr ? h.valueOf(*l.src) : 0.0) + l.drift;
}
}  // namespace

void resetTelemetry() {
    std::lock_guard<std::mutex> lk(ctl().telemetryLock);
    ctl().telemetry.clear();
}

void deriveTelemetry(const std::string &telemetry, const std::string &source, double drift) {
    const HostLink &h = hostLink();
    cvEntryE *t = h.entryOf != nullptr ? h.entryOf(telemetry.c_str()) : nullptr;
    cvEntryE *s = h.entryOf != nullptr ? h.entryOf(source.c_str()) : nullptr;
    if (t == nullptr) throw std::invalid_argument("no telemetry attribute " + telemetry);
    if (s == nullptr) throw std::invalid_argument("no source attribute " + source);
    if (t == s) throw std::invalid_argument("telemetry of itself: " + telemetry);
    std::lock_guard<std::mutex> lk(ctl().telemetryLock);
    // Chains are refused so that a read never loops.
    for (const Link &l : ctl().telemetry)
        if (l.tel == s || l.src == t)
            throw std::invalid_argument("telemetry chained through " + telemetry + " and " + source);
    for (Link &l : ctl().telemetry)
        if (l.tel == t) {
            l = {t, s, drift};
            return;
        }
    ctl().telemetry.push_back({t, s, drift});
}

bool telemetryValue(const cvEntryE *e, double *value) {
    Link l{};
    if (!find(e, 0, &l)) return false;
    *value = derived(l);
    return true;
}

bool telemetryCounts(unsigned long addr, unsigned long *counts) {
    Link l{};
    if (!find(nullptr, addr, &l)) return false;
    const HostLink &h = hostLink();
    *counts = h.toCounts != nullptr ? h.toCounts(*l.tel, derived(l)) : 0;
    return true;
}

}  // namespace sim
