// SPDX-License-Identifier: BSD-3-Clause
// simSemQueues.cpp - the host's counting semaphores, buffer-index queues, time
// stamps and operator reports.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <sys/time.h>

#include "controller.h"
#include "simHost.h"
#include "simInternal.h"

namespace sim {

namespace {
// Slot 0 is never handed out, so ids run from 1 to 31 and at most 31 semaphores exist at once.
constexpr int kMaxSems = 32;

// The mutex m guards the count, and cv wakes takes blocked on it. Slots are static and reused:
// resetTasks clears used instead of destroying the mutex or condition variable, which a blocked
// take may still be using.
struct Semaphore {
    std::mutex m;
    std::condition_variable cv;
    long count = 0;
    std::string name;
    bool used = false;
    long reserve = 0;  // units only a reserve taker may take
    void (*onGive)() = nullptr;
};

Semaphore g_sems[kMaxSems];
std::mutex g_semTableLock;
std::mutex g_queueLock;
// Zero makes a take wait without limit. Each take reads this once before waiting, so a change does
// not affect takes already blocked.
std::atomic<long> g_semTimeoutMs{0};
thread_local bool t_reserveTaker = false;
// Guards both g_stamp and g_reports.
std::mutex g_misc;
std::string g_stamp;
std::vector<std::string> g_reports;
// Adds and End-Of-Data adds per queue, under g_queueLock.
std::vector<std::pair<const queue *, std::pair<long, long>>> g_adds;

// Call with g_queueLock held and drop the reference before releasing it, since a later push_back
// may move the pairs. A queue not seen before gets a zero entry, so even a plain query of its
// totals adds one.
std::pair<long, long> &addsOf(const queue *q) {
    for (auto &a : g_adds)
        if (a.first == q) return a.second;
    g_adds.push_back({q, {0, 0}});
    return g_adds.back().second;
}

Semaphore *semAt(int id) {
    if (id <= 0 || id >= kMaxSems || !g_sems[id].used) return nullptr;
    return &g_sems[id];
}
}  // namespace

// Blocked takes are woken with used already false, so they fail as deleted instead of waiting on a
// slot that is gone. The table lock is taken before a slot's own lock, the same order as in
// newSemaphore.
void resetTasks() {
    {
        std::lock_guard<std::mutex> lk(g_queueLock);
        g_adds.clear();
    }
    std::lock_guard<std::mutex> lk(g_semTableLock);
    for (auto &s : g_sems) {
        std::lock_guard<std::mutex> sl(s.m);
        s.count = 0;
        s.used = false;
        s.reserve = 0;
        s.onGive = nullptr;
        s.name.clear();
        s.cv.notify_all();
    }
}

// Takes the lowest free slot. A full table gives 0, an id that semAt rejects, so later takes and
// gives on it fail with a status.
int newSemaphore(const std::string &name, long initial, void (*onGive)()) {
    std::lock_guard<std::mutex> lk(g_semTableLock);
    for (int i = 1; i < kMaxSems; ++i) {
        if (!g_sems[i].used) {
            std::lock_guard<std::mutex> sl(g_sems[i].m);
            g_sems[i].used = true;
            g_sems[i].count = initial;
            g_sems[i].name = name;
            g_sems[i].onGive = onGive;
            return i;
        }
    }
    return 0;
}

int semCount(int id) {
    Semaphore *s = semAt(id);
    if (s == nullptr) return -1;
    std::lock_guard<std::mutex> lk(s->m);
    return static_cast<int>(s->count);
}

void setSemCount(int id, long count) {
    Semaphore *s = semAt(id);
    if (s == nullptr) return;
    {
        std::lock_guard<std::mutex> lk(s->m);
        s->count = count;
    }
    // Waiters recheck their own condition, so waking all of them is harmless if the new count is
    // still too low.
    s->cv.notify_all();
}

std::string semName(int id) {
    Semaphore *s = semAt(id);
    return s == nullptr ? "sem" + std::to_string(id) : s->name;
}

void setSemTimeoutMs(long ms) { g_semTimeoutMs = ms; }

void setSemReserve(int id, long units) {
    Semaphore *s = semAt(id);
    if (s == nullptr) return;
    {
        std::lock_guard<std::mutex> lk(s->m);
        s->reserve = units > 0 ? units : 0;
    }
    // Lowering the reserve can free a waiting take without any give, hence the wake-up.
    s->cv.notify_all();
}

// The flag belongs to the thread, so the object must be destroyed on the thread that made it.
// Restoring the saved value lets these nest: the end of an inner one leaves the outer one's right
// in place.
ReserveTaker::ReserveTaker() : saved_(t_reserveTaker) { t_reserveTaker = true; }
ReserveTaker::~ReserveTaker() { t_reserveTaker = saved_; }

// Queues are told apart by address within the shared record, not by content.
std::string queueName(const queue *q) {
    if (_panMemP == nullptr) return "queue";
    if (q == &_panMemP->emptyBufferQ) return "emptyBufferQ";
    if (q == &_panMemP->fullRawBufQ) return "fullRawBufQ";
    if (q == &_panMemP->fullFinBufQ) return "fullFinBufQ";
    if (q == &_panMemP->readyFinBufQ) return "readyFinBufQ";
    if (q == &_panMemP->fullAvBlockQ) return "fullAvBlockQ";
    return "queue";
}

// Copies the indices oldest first, wrapping past the last place, and removes nothing.
std::vector<long> queueIndices(const queue *q) {
    std::lock_guard<std::mutex> lk(g_queueLock);
    std::vector<long> out;
    for (int k = 0, p = q->head; k < q->count; ++k, p = (p + 1) % QUEUE_PLACES)
        out.push_back(q->dataSpace[p]);
    return out;
}

long queueAdds(const queue *q) {
    std::lock_guard<std::mutex> lk(g_queueLock);
    return addsOf(q).first;
}

long queueEndMarks(const queue *q) {
    std::lock_guard<std::mutex> lk(g_queueLock);
    return addsOf(q).second;
}

void setTimeStamp(const std::string &stamp) {
    std::lock_guard<std::mutex> lk(g_misc);
    // Cut to leave room for the terminating null in a PTIME_SIZE buffer.
    g_stamp = stamp.substr(0, PTIME_SIZE - 1);
}

std::vector<std::string> reports() {
    std::lock_guard<std::mutex> lk(g_misc);
    return g_reports;
}

void clearReports() {
    std::lock_guard<std::mutex> lk(g_misc);
    g_reports.clear();
}

}  // namespace sim

using sim::observe;
using sim::controller::reply;

extern "C" void semUtilTake(long *istat, char *resp, int id) {
    // A negative status on entry makes the call do nothing, so a chain of calls keeps the first
    // failure's status and reply.
    if (*istat < 0) return;
    std::string name = sim::semName(id);
    if (observe("semUtilTake", name, "semUtilTake " + name, istat, resp)) return;
    sim::Semaphore *s = sim::semAt(id);
    if (s == nullptr) {
        *istat = -1;
        reply(resp, "semUtilTake: no semaphore " + std::to_string(id));
        return;
    }
    std::unique_lock<std::mutex> lk(s->m);
    long ms = sim::g_semTimeoutMs;
    const bool mayTakeReserve = sim::t_reserveTaker;
    // With count 1 and reserve 1, an ordinary take waits because 1 > 1 is false, while a reserve
    // taker goes on because 1 > 0. A cleared slot also ends the wait, so used must be checked
    // again before the count is lowered.
    auto ready = [s, mayTakeReserve] { return s->count > (mayTakeReserve ? 0 : s->reserve) || !s->used; };
    if (ms > 0) {
        if (!s->cv.wait_for(lk, std::chrono::milliseconds(ms), ready)) {
            *istat = -1;
            reply(resp, "semUtilTake: " + name + " timed out");
            return;
        }
    } else {
        s->cv.wait(lk, ready);
    }
    if (!s->used) {
        *istat = -1;
        reply(resp, "semUtilTake: " + name + " deleted");
        return;
    }
    --s->count;
}

extern "C" void semUtilGive(long *istat, char *resp, int id) {
    if (*istat < 0) return;
    std::string name = sim::semName(id);
    if (observe("semUtilGive", name, "semUtilGive " + name, istat, resp)) return;
    sim::Semaphore *s = sim::semAt(id);
    if (s == nullptr) {
        *istat = -1;
        reply(resp, "semUtilGive: no semaphore " + std::to_string(id));
        return;
    }
    // Runs before the count rises and without the semaphore's lock held, so the signal is out
    // before this give can let a take through.
    if (s->onGive != nullptr) s->onGive();
    {
        std::lock_guard<std::mutex> lk(s->m);
        ++s->count;
    }
    // Every waiter: with a reserve, the one woken may be one that must
    // leave the unit to a reserve taker.
    s->cv.notify_all();
    sim::observeGiven(id);
}

extern "C" void queUtilQueueAdd(long *istat, char *resp, queue *q, long index) {
    if (*istat < 0) return;
    std::string name = sim::queueName(q);
    if (observe("queUtilQueueAdd", name, "queUtilQueueAdd " + name + " " + std::to_string(index), istat, resp))
        return;
    std::lock_guard<std::mutex> lk(sim::g_queueLock);
    // A full queue refuses the index and leaves the totals unchanged; it neither waits nor
    // overwrites.
    if (q->count >= QUEUE_PLACES) {
        *istat = -1;
        reply(resp, "queUtilQueueAdd: " + name + " full");
        return;
    }
    q->dataSpace[q->tail] = index;
    q->tail = (q->tail + 1) % QUEUE_PLACES;
    ++q->count;
    auto &a = sim::addsOf(q);
    ++a.first;
    // An End-Of-Data index counts in both totals: two buffers and one end mark give 3 adds and 1
    // mark.
    if (index == BADBUFINDEX) ++a.second;
}

extern "C" void queUtilQueueRemove(long *istat, char *resp, queue *q, long *index) {
    if (*istat < 0) return;
    std::string name = sim::queueName(q);
    if (observe("queUtilQueueRemove", name, "queUtilQueueRemove " + name, istat, resp)) return;
    std::lock_guard<std::mutex> lk(sim::g_queueLock);
    // An empty queue fails at once and leaves *index untouched.
    if (q->count <= 0) {
        *istat = -1;
        reply(resp, "queUtilQueueRemove: " + name + " empty");
        return;
    }
    *index = q->dataSpace[q->head];
    q->head = (q->head + 1) % QUEUE_PLACES;
    --q->count;
}

// The caller's buffer must hold PTIME_SIZE bytes. The stamp is copied under the lock so that
// formatting runs without it.
extern "C" char *pTime(char *buf) {
    std::string fixed;
    {
        std::lock_guard<std::mutex> lk(sim::g_misc);
        fixed = sim::g_stamp;
    }
    if (!fixed.empty()) {
        std::snprintf(buf, PTIME_SIZE, "%s", fixed.c_str());
        return buf;
    }
    std::time_t t = std::time(nullptr);
    std::tm tmv;
    localtime_r(&t, &tmv);
    std::strftime(buf, PTIME_SIZE, "%Y-%m-%dT%H:%M:%S", &tmv);
    return buf;
}

// Host time: real time plus the simulated controller time that the frame
// model did not sleep for real.
extern "C" double msd(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Skipped time is in milliseconds and the result in seconds: 1500 ms skipped puts this clock
    // 1.5 s ahead of real time.
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1.0e6 +
           sim::controller::skippedMs() / 1000.0;
}

extern "C" void zoltReport(int level, const char *text) {
    long st = 0;
    // The observer's verdict is ignored here, so the report is kept even when it asks for a
    // failure.
    observe("zoltReport", "", "zoltReport " + std::to_string(level), &st, nullptr);
    std::lock_guard<std::mutex> lk(sim::g_misc);
    sim::g_reports.emplace_back(text != nullptr ? text : "");
}
