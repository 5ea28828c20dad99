// simHost.h - the simulated host daemon: shared records, attribute store,
// controller, semaphores, queues, time and reports, with the test hooks
// (fault injection, call log, standard-error capture) that drive them.
#ifndef SIMHOST_H
#define SIMHOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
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

struct HostOptions {
    int buffers = 4;                  // pixel buffers allocated; the rest stay null
    std::size_t bufferBytes = 1 << 20;  // bytes of each pixel buffer
    int avBlocks = 512;               // attribute/value blocks per buffer index
    int debug = 0;                    // dlibDebug
    bool simulation = false;          // _panMemP->simState
    bool guardedBuffers = false;      // pixel buffers against guard pages (simGuard.h)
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
// Engineering value <-> counts by the entry's law and size code.
double countsToValue(const cvEntryE &e, ulong counts);
ulong valueToCounts(const cvEntryE &e, double v);
// Value held in pValue's view for the letter.
double heldValue(const cvEntryE &e, const hData_t &h);
void storeHeld(const cvEntryE &e, hData_t &h, double v);

// ---- Controller --------------------------------------------------------------

ulong reg(ulong addr);
void setReg(ulong addr, ulong counts);
std::vector<ulong> ioctls();
bool abortSeen();
void clearAbort();

// Telemetry: the controller reports a read-back of a set value. Reads of the
// telemetry attribute (rdAttribute, and readValue of its register) give the
// source attribute's current value plus drift, in the telemetry's own units
// and counts. Throws on an unknown name.
void deriveTelemetry(const std::string &telemetry, const std::string &source, double drift);

// ---- Semaphores, queues, time, reports ---------------------------------------

int semCount(int sem);
// Runs fn on the giver's task right after each give of sem, standing in for
// the task that waits on it (for instance the capture task taking an
// exposure up on expStartSem). An empty fn removes the reaction.
void onSemGive(int sem, std::function<void()> fn);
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

// ---- Test hooks --------------------------------------------------------------

struct Fault {
    std::string service;  // "rdAttribute", "readValue", "semUtilTake", ...
    std::string key;      // attribute, queue or semaphore name; empty: any
    long status = -1;
    std::string text = "simulated failure";
    int after = 0;        // matching calls that pass before the first failure
    int times = 1;        // failures to give; -1: always
};
void injectFault(const Fault &f);
void clearFaults();
// Failures given by injected faults since the host was created.
long faultHitCount();
// While one lives on a thread, injected faults pass that thread's calls by:
// a test's own host tasks use it so that only the library's calls fail.
class FaultExempt {
public:
    FaultExempt();
    ~FaultExempt();
    FaultExempt(const FaultExempt &) = delete;
    FaultExempt &operator=(const FaultExempt &) = delete;

private:
    bool saved_;
};
// For the services: true when a fault applies, with *istat and resp set.
bool faultHits(const char *service, const std::string &key, long *istat, char *resp);

// One line per host service call, "service key args...".
std::vector<std::string> callLog();
void clearCallLog();
void logCall(const std::string &line);
// Called with each call-log line as a service begins (before it acts), on
// the calling task; an empty function removes it. Tests use it to act at an
// exact point of a loop (an abort between two frames, say).
void setCallHook(std::function<void(const std::string &line)> hook);

// Captures everything written to the standard error stream (fd 2) while it
// lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string text();  // what has been written so far
    void clear();

private:
    int saved_ = -1;
    int fd_ = -1;
};

// Writes a bounded reply into a host service's response buffer.
void hostReply(char *resp, const std::string &text);

}  // namespace sim

#endif  // SIMHOST_H
