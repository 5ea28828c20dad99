/* SPDX-License-Identifier: BSD-3-Clause */
// simHost.h - the simulated host daemon's services: shared records,
// attribute store, semaphores, queues, time and reports. The controller
// they drive is in simController.h; what only tests use is in the test kit.
#ifndef SIMHOST_H
#define SIMHOST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmdCfgUtil.h"
#include "dhsUtil.h"
#include "msgUtil.h"
#include "panMemory.h"
#include "panStructures.h"
#include "queUtil.h"

namespace sim {

// ---- Shared records --------------------------------------------------------

// Where the pixel buffers come from; null: zeroed heap memory.
struct BufferSource {
    void *(*alloc)(std::size_t bytes);  // zeroed, or null on failure
    void (*release)(void *p);
};

struct HostOptions {
    int buffers = 4;                  // pixel buffers allocated; the rest stay null
    std::size_t bufferBytes = 1 << 20;  // bytes of each pixel buffer
    int avBlocks = 512;               // attribute/value blocks per buffer index
    int debug = 0;                    // dlibDebug
    bool simulation = false;          // _panMemP->simState
    const BufferSource *bufferSource = nullptr;  // pixel buffers from elsewhere
};

// Creates every shared record zeroed, publishes the host globals, creates the
// semaphores and puts the buffers 0..buffers-1 on emptyBufferQ. Destroys any
// earlier host first.
void createHost(const HostOptions &opt = HostOptions());
void destroyHost();
bool hostExists();
const HostOptions &hostOptions();
std::size_t bufferBytes();

// RAII form for tests.
struct ScopedHost {
    explicit ScopedHost(const HostOptions &opt = HostOptions()) { createHost(opt); }
    ~ScopedHost() { destroyHost(); }
    ScopedHost(const ScopedHost &) = delete;
    ScopedHost &operator=(const ScopedHost &) = delete;
};

// ---- Attribute store -------------------------------------------------------

struct AttrDef {
    std::string name;
    unsigned setMthd = 0;
    unsigned getMthd = 0;
    char panType = 'd';
    char dheSize = 4;
    float coef1 = 1.0f;
    float coef2 = 0.0f;
    unsigned funcID = 2;
    double min = -1.0e300;
    double max = 1.0e300;
    ulong addr = 0;      // non-zero: a controller register
    unsigned creg = 0;   // attribCReg control bits
    double value = 0.0;  // initial engineering value
    std::string text;    // initial text (letter T)
    std::string units;
    std::string help;
};

// Defines an attribute at the next index; its limits and value are held in
// the view that its type letter selects. A DHE attribute's register is set
// to the counts of its value. Returns the index, or throws on a duplicate
// name or a full table.
int defineAttr(const AttrDef &def);
int attrIndex(const std::string &name);  // -1 when not defined
cvEntryE *entry(const std::string &name);  // null when not defined
cmdTblE *node(const std::string &name);
// The attribute's engineering value as the host's rdAttribute gives it.
double attrValue(const std::string &name);
std::string attrText(const std::string &name);
// Sets the value as the host's setAttribute does (throws on an unknown name).
void setAttrValue(const std::string &name, double v);
// How rdAttribute fills the caller's variable: a whole double (the default)
// or, as some hosts do, a 32-bit unsigned value in its first 4 bytes.
void setReads32(bool on);
// Engineering value <-> counts by the entry's law and size code.
double countsToValue(const cvEntryE &e, ulong counts);
ulong valueToCounts(const cvEntryE &e, double v);
// Value held in pValue's view for the letter.
double heldValue(const cvEntryE &e, const hData_t &h);
void storeHeld(const cvEntryE &e, hData_t &h, double v);

// ---- Semaphores, queues, time, reports ---------------------------------------

int semCount(int sem);
// Sets a semaphore's count, as a host does when it resets its queues.
void setSemCount(int sem, long count);
// A take that waits longer than this fails (status -1); 0 waits for ever.
void setSemTimeoutMs(long ms);
// Keeps the last `units` of a semaphore for the tasks that hold a
// ReserveTaker: every other take waits while the count is at or below it
// (0, the default, keeps nothing). The host's tasks keep the last free
// buffer for the saving side this way.
void setSemReserve(int sem, long units);
class ReserveTaker {
public:
    ReserveTaker();
    ~ReserveTaker();
    ReserveTaker(const ReserveTaker &) = delete;
    ReserveTaker &operator=(const ReserveTaker &) = delete;

private:
    bool saved_;
};
std::vector<long> queueIndices(const queue *q);
// Name of a shared queue or semaphore, for faults and logs.
std::string queueName(const queue *q);
std::string semName(int sem);
// Indices added to a queue since the host was created, and how many of them
// were the End-Of-Data index: lets a host tell whether a stream was closed.
long queueAdds(const queue *q);
long queueEndMarks(const queue *q);

void setTimeStamp(const std::string &stamp);  // fixed pTime text; empty: real time
std::vector<std::string> reports();            // zoltReport texts
void clearReports();

// ---- Observation point -------------------------------------------------------

// A host service call as an observer sees it.
struct ServiceCall {
    const char *service;  // "rdAttribute", "readValue", "semUtilTake", ...
    std::string key;      // attribute, queue or semaphore name; empty: none
    std::string line;     // "service key args..."
};
// Sees every host service call on the calling task. The host runs with
// none; tools that drive and watch it (call logs, injected failures) plug in.
class ServiceObserver {
public:
    virtual ~ServiceObserver() = default;
    // Before the service acts. True: the call fails with *status and reply
    // instead, and the service does nothing.
    virtual bool before(const ServiceCall &call, long *status, std::string *reply) = 0;
    // After a give of sem has woken its waiter.
    virtual void given(int sem) { (void)sem; }
    // The host was created or destroyed.
    virtual void hostChanged(bool created) { (void)created; }
};
void setServiceObserver(ServiceObserver *observer);

}  // namespace sim

#endif  // SIMHOST_H
