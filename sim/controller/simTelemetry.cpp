// SPDX-License-Identifier: BSD-3-Clause
// simTelemetry.cpp - telemetry that the simulated controller derives from
// what was written: a telemetry attribute reads back its source attribute's
// current value, plus a drift that a configuration can give to one voltage.
#include <mutex>
#include <stdexcept>
#include <vector>

#include "controller.h"
#include "simController.h"
#include "simHost.h"

namespace sim {

using controller::HostLink;

namespace {
struct Link {
    int tel;
    int src;
    double drift;
};
std::mutex g_linkLock;
std::vector<Link> g_links;

bool find(const cvEntryE *e, unsigned long addr, Link *out) {
    if (cmdCfgMemP == nullptr) return false;
    std::lock_guard<std::mutex> lk(g_linkLock);
    for (const Link &l : g_links) {
        const cvEntryE &t = cmdCfgMemP->entries[l.tel];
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
    const cvEntryE &src = cmdCfgMemP->entries[l.src];
    return (h.valueOf != nullptr ? h.valueOf(src) : 0.0) + l.drift;
}
}  // namespace

void resetTelemetry() {
    std::lock_guard<std::mutex> lk(g_linkLock);
    g_links.clear();
}

void deriveTelemetry(const std::string &telemetry, const std::string &source, double drift) {
    int t = attrIndex(telemetry);
    int s = attrIndex(source);
    if (t < 0) throw std::invalid_argument("no telemetry attribute " + telemetry);
    if (s < 0) throw std::invalid_argument("no source attribute " + source);
    if (t == s) throw std::invalid_argument("telemetry of itself: " + telemetry);
    std::lock_guard<std::mutex> lk(g_linkLock);
    // Chains are refused so that a read never loops.
    for (const Link &l : g_links)
        if (l.tel == s || l.src == t)
            throw std::invalid_argument("telemetry chained through " + telemetry + " and " + source);
    for (Link &l : g_links)
        if (l.tel == t) {
            l = {t, s, drift};
            return;
        }
    g_links.push_back({t, s, drift});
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
    *counts = valueToCounts(cmdCfgMemP->entries[l.tel], derived(l));
    return true;
}

}  // namespace sim
