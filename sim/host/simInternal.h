/* SPDX-License-Identifier: BSD-3-Clause */
// simInternal.h - what the host services' own files share.
#ifndef SIMINTERNAL_H
#define SIMINTERNAL_H

#include <mutex>
#include <string>

#include "cmdCfgUtil.h"

namespace sim {

void resetTasks();
void resetAttributes();
// A semaphore; onGive, if set, runs at each give before the waiter wakes
// (a signal line to the controller).
int newSemaphore(const std::string &name, long initial, void (*onGive)() = nullptr);
// The host's lock over its attribute store.
std::mutex &hostLock();
// Name of the attribute whose register is addr, or empty.
std::string attrAtAddr(unsigned long addr);
// The attribute store's value of an entry, and its holding of a value the
// controller measured.
double storeValue(const cvEntryE &e);
void storeMeasured(cvEntryE &e, double value);

// Shows the call to the observer, if any: true when the call is to fail
// (*istat and resp are then set).
bool observe(const char *service, const std::string &key, const std::string &line, long *istat,
             char *resp);
void observeGiven(int sem);
void observeHost(bool created);

}  // namespace sim

#endif  // SIMINTERNAL_H
