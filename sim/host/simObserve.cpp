// SPDX-License-Identifier: BSD-3-Clause
// simObserve.cpp - the host's observation point: every service shows its
// call to the observer plugged in, if any, before it acts.
#include <atomic>

#include "controller.h"
#include "simHost.h"
#include "simInternal.h"

namespace sim {

namespace {
std::atomic<ServiceObserver *> g_observer{nullptr};
}  // namespace

void setServiceObserver(ServiceObserver *observer) { g_observer = observer; }

bool observe(const char *service, const std::string &key, const std::string &line, long *istat,
             char *resp) {
    ServiceObserver *o = g_observer;
    if (o == nullptr) return false;
    long status = 0;
    std::string text;
    if (!o->before(ServiceCall{service, key, line}, &status, &text)) return false;
    *istat = status;
    controller::reply(resp, text);
    return true;
}

void observeGiven(int sem) {
    if (ServiceObserver *o = g_observer) o->given(sem);
}

void observeHost(bool created) {
    if (ServiceObserver *o = g_observer) o->hostChanged(created);
}

}  // namespace sim
