// SPDX-License-Identifier: BSD-3-Clause
// hostTasks.cpp - the capture task, the processing task and the saving
// side of the host, and the host's bookkeeping of each exposure.
#include "hostTasks.h"

#include "detmethods.h"
#include "gatherRecord.h"
#include "simController.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <utility>
#include <pthread.h>

namespace tasks {

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

struct Call {
    long st = 0;
    char resp[RESP_SIZE] = {};
};

bool names(long idx) { return idx >= 0 && idx < MAX_BUFFERS && memBuffers[idx] != nullptr; }

// A copy of slot idx as the library may still be changing it: its flag and
// end stamp are only ever touched atomically (a buffer handed to two tasks
// by a misbehaving host may be claimed meanwhile), the rest is not written
// after the hand-over.
expParams_t slotNow(long idx) {
    const expParams_t &s = _panMemP->expParams[idx];
    expParams_t c;
    static_assert(offsetof(expParams_t, empty) == 0, "the flag leads the slot");
    constexpr std::size_t from = sizeof(int), at = offsetof(expParams_t, expEnd), past = at + sizeof(double);
    std::memcpy(reinterpret_cast<char *>(&c) + from, reinterpret_cast<const char *>(&s) + from, at - from);
    std::memcpy(reinterpret_cast<char *>(&c) + past, reinterpret_cast<const char *>(&s) + past, sizeof c - past);
    c.empty = __atomic_load_n(&s.empty, __ATOMIC_SEQ_CST);
    __atomic_load(&s.expEnd, &c.expEnd, __ATOMIC_ACQUIRE);
    return c;
}

// End-Of-Data indices taken from q since `added0` of them had been added:
// the adds since then less the ones still waiting on the queue. Read in that
// order, an add in between only makes the count smaller.
long endMarksTaken(const queue *q, long added0) {
    long added = sim::queueEndMarks(q) - added0;
    for (long i : sim::queueIndices(q))
        if (i == BADBUFINDEX) --added;
    return added;
}

}  // namespace

Tasks::Tasks(Entries lib, Saver &saver, Options opt) : lib_(std::move(lib)), saver_(saver), opt_(std::move(opt)) {
    sim::setSemReserve(emptyBufferSem, 1);
    // Named, so that a dump of the process's threads shows which task is which.
    auto task = [this](const char *name, void (Tasks::*body)()) {
        return std::thread([this, name, body] {
            pthread_setname_np(pthread_self(), name);
            (this->*body)();
        });
    };
    capture_ = task("capture", &Tasks::captureTask);
    processing_ = task("processing", &Tasks::processingTask);
    saving_ = task("saving", &Tasks::savingTask);
}

Tasks::~Tasks() {
    {
        std::lock_guard<std::mutex> lk(m_);
        quit_ = true;
    }
    cv_.notify_all();
    const long startsPending = sim::semCount(expStartSem);
    // Wake each task until it has left, wherever it waits: the capture task
    // may wait for its first buffer as well, which is given only after a
    // while so that an idle host's pool count stays as it was.
    std::thread *ts[3] = {&capture_, &processing_, &saving_};
    const int sems[3] = {expStartSem, fullRawBufSem, fullFinBufSem};
    for (int round = 0;; ++round) {
        bool all = true;
        for (int k = 0; k < 3; ++k) {
            bool left = false;
            {
                std::lock_guard<std::mutex> lk(m_);
                left = exited_[k];
            }
            if (left) continue;
            all = false;
            host([&] {
                Call c;
                semUtilGive(&c.st, c.resp, sems[k]);
                if (k == 0 && round >= 10) semUtilGive(&c.st, c.resp, emptyBufferSem);
            });
        }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread *t : ts) t->join();
    sim::setSemReserve(emptyBufferSem, 0);
    // A wake that its task no longer took (it left on a time-out, or after
    // an earlier wake of a round before) would outlive this host: the next
    // host's capture task would start an exposure nobody asked for. The
    // start semaphore goes back to its count before the wakes, each queue's
    // to no more than the indices its queue holds.
    if (sim::semCount(expStartSem) > startsPending) sim::setSemCount(expStartSem, startsPending);
    const std::pair<int, queue *> queues[] = {{fullRawBufSem, &_panMemP->fullRawBufQ},
                                              {fullFinBufSem, &_panMemP->fullFinBufQ},
                                              {emptyBufferSem, &_panMemP->emptyBufferQ}};
    for (const auto &[sem, q] : queues) {
        const long held = static_cast<long>(sim::queueIndices(q).size());
        if (sim::semCount(sem) > held) sim::setSemCount(sem, held);
    }
}

void Tasks::host(const std::function<void()> &f) const {
    if (opt_.hostCalls)
        opt_.hostCalls(f);
    else
        f();
}

// Hands an index on: onto the queue, then the semaphore.
void Tasks::put(queue *q, int sem, long idx) const {
    host([&] {
        Call c;
        queUtilQueueAdd(&c.st, c.resp, q, idx);
        semUtilGive(&c.st, c.resp, sem);
    });
}

// Takes the next index of a queue; false when the take or removal failed.
bool Tasks::take(queue *q, int sem, long *idx) const {
    Call c;
    host([&] {
        semUtilTake(&c.st, c.resp, sem);
        queUtilQueueRemove(&c.st, c.resp, q, idx);
    });
    return c.st >= 0;
}

bool Tasks::quitting() const {
    std::lock_guard<std::mutex> lk(m_);
    return quit_;
}

void Tasks::noteStart() {
    std::lock_guard<std::mutex> lk(m_);
    ++given_;
}

int Tasks::exposuresStarted() const {
    std::lock_guard<std::mutex> lk(m_);
    return given_;
}

bool Tasks::waitIdle(long timeoutMs, const std::function<void()> &report) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(m_);
            if (closed_ >= given_) return true;
            cv_.wait_for(lk, std::chrono::milliseconds(100));
            if (closed_ >= given_) return true;
        }
        if (timeoutMs > 0 && std::chrono::steady_clock::now() >= until) return false;
        if (report) report();
    }
}

std::vector<Run> Tasks::runs() const {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<Run> v = done_;
    if (current_ != 0) v.push_back(run_);
    return v;
}

Run Tasks::current() const {
    std::lock_guard<std::mutex> lk(m_);
    return current_ != 0 ? run_ : Run();
}

Counts Tasks::counts() const {
    std::lock_guard<std::mutex> lk(m_);
    return counts_;
}

void Tasks::waitClosed(int n) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return quit_ || closed_ >= n; });
}

void Tasks::captureTask() {
    queue *raw = &_panMemP->fullRawBufQ;
    for (;;) {
        Call c;
        host([&] { semUtilTake(&c.st, c.resp, expStartSem); });
        if (quitting()) break;
        if (c.st < 0) continue;  // nothing to start yet
        Blocks blocks;
        if (saver_.wantsBlocks()) blocks = takeBlocks();
        Run begun;
        {
            std::lock_guard<std::mutex> lk(m_);
            startBlocks_ = std::move(blocks);
            lastFinished_ = -1;
            current_ = closed_ + 1;
            processed_ = saved_ = false;
            run_ = Run();
            run_.number = current_;
            run_.started = msd();
            run_.wallStart = wallSeconds();
            run_.modelStartMs = sim::simClockMs();
            run_.rawAddsAtStart = sim::queueAdds(raw);
            run_.rawEndsAtStart = sim::queueEndMarks(raw);
            run_.finEndsAtStart = sim::queueEndMarks(&_panMemP->fullFinBufQ);
            clockSkew_ = run_.started - realSeconds();
            begun = run_;
        }
        saver_.exposureBegins(begun);

        long idx = -1;
        bool gotFirst = false;
        while (!(gotFirst = take(&_panMemP->emptyBufferQ, emptyBufferSem, &idx)) && !quitting()) {
        }
        if (!gotFirst) break;
        Call p;
        lib_.detExpParams(&p.st, p.resp, static_cast<int>(idx));
        {
            std::lock_guard<std::mutex> lk(m_);
            run_.firstIdx = idx;
            run_.paramsStatus = p.st;
            run_.paramsReply = p.resp;
            if (p.st >= 0) run_.params = slotNow(idx);
        }
        if (p.st >= 0) {
            Call k;
            lib_.detCapture(&k.st, k.resp, idx);
            // Refused before it began, the capture left the buffer with the
            // host.
            if (k.st == -1202 || k.st == -1023) put(&_panMemP->emptyBufferQ, emptyBufferSem, idx);
            std::lock_guard<std::mutex> lk(m_);
            run_.captureReturned = true;
            run_.captureStatus = k.st;
            run_.captureReply = k.resp;
            run_.captureState = panState();
            run_.captureWallSeconds = wallSeconds() - run_.wallStart;
        } else {
            put(&_panMemP->emptyBufferQ, emptyBufferSem, idx);
        }
        // The processing task and the saving side wait for the stream's
        // end; the host closes it when the capture side did not.
        if (sim::queueEndMarks(raw) == begun.rawEndsAtStart) {
            put(raw, fullRawBufSem, BADBUFINDEX);
            std::lock_guard<std::mutex> lk(m_);
            run_.rawClosedByHost = true;
            ++counts_.rawClosedByHost;
        }
        {
            std::unique_lock<std::mutex> lk(m_);
            cv_.wait(lk, [&] { return quit_ || (processed_ && saved_); });
            if (quit_) break;
        }
        closeExposure();
    }
    std::lock_guard<std::mutex> lk(m_);
    exited_[0] = true;
}

void Tasks::closeExposure() {
    if (opt_.tidy) {
        // Whatever an abort or a failure left in the stream queues goes back
        // to the pool, and every buffer is on the empty queue again.
        long idx = 0;
        while (sim::semCount(fullRawBufSem) > 0) take(&_panMemP->fullRawBufQ, fullRawBufSem, &idx);
        while (sim::semCount(fullFinBufSem) > 0) take(&_panMemP->fullFinBufQ, fullFinBufSem, &idx);
        std::vector<long> present = sim::queueIndices(&_panMemP->emptyBufferQ);
        for (long i = 0; i < MAX_BUFFERS; ++i)
            if (memBuffers[i] != nullptr && std::find(present.begin(), present.end(), i) == present.end())
                put(&_panMemP->emptyBufferQ, emptyBufferSem, i);
        while (sim::semCount(expTrigGoSem) > 0) host([] {
            Call c;
            semUtilTake(&c.st, c.resp, expTrigGoSem);
        });
        // The controller is ready for the next exposure.
        sim::clearAbort();
        setPanState(PAN_IDLE);
    }
    Run closed;
    {
        std::lock_guard<std::mutex> lk(m_);
        run_.finished = msd();
        run_.wallSeconds = wallSeconds() - run_.wallStart;
        run_.modelSeconds = (sim::simClockMs() - run_.modelStartMs) / 1000.0;
        run_.done = true;
        closed = run_;
    }
    if (opt_.closed) opt_.closed(closed);
    {
        std::lock_guard<std::mutex> lk(m_);
        done_.push_back(run_);
        ++counts_.captured;
        closed_ = current_;
        current_ = 0;
    }
    cv_.notify_all();
}

void Tasks::processingTask() {
    queue *raw = &_panMemP->fullRawBufQ;
    queue *fin = &_panMemP->fullFinBufQ;
    for (;;) {
        long first = BADBUFINDEX;
        bool got = take(raw, fullRawBufSem, &first);
        int n = 0;
        long rawEnds0 = 0, finEnds0 = 0;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (quit_) break;
            n = current_;
            rawEnds0 = run_.rawEndsAtStart;
            finEnds0 = run_.finEndsAtStart;
        }
        if (!got) continue;
        if (n == 0) {
            // An index outside any exposure: a buffer goes back to the pool.
            if (names(first)) put(&_panMemP->emptyBufferQ, emptyBufferSem, first);
            continue;
        }
        Call c;
        lib_.detProcess(&c.st, c.resp, first);
        bool hostClosed = false;
        if (sim::queueEndMarks(fin) == finEnds0) {
            put(fin, fullFinBufSem, BADBUFINDEX);
            hostClosed = true;
        }
        // A loop that stopped before the raw stream's End-Of-Data index
        // leaves the rest of the stream to the host, which gives it back.
        while (endMarksTaken(raw, rawEnds0) < 1 && !quitting()) {
            long idx = 0;
            if (!take(raw, fullRawBufSem, &idx)) continue;
            if (idx == BADBUFINDEX) break;
            if (names(idx)) put(&_panMemP->emptyBufferQ, emptyBufferSem, idx);
        }
        {
            std::lock_guard<std::mutex> lk(m_);
            ++counts_.processed;
            if (hostClosed) {
                run_.finClosedByHost = true;
                ++counts_.finClosedByHost;
            }
            run_.processStatus = c.st;
            run_.processReply = c.resp;
            processed_ = true;
        }
        cv_.notify_all();
        waitClosed(n);
    }
    std::lock_guard<std::mutex> lk(m_);
    exited_[1] = true;
}

void Tasks::savingTask() {
    // The saving side's descramble may take the last free buffer.
    sim::ReserveTaker reserve;
    for (;;) {
        long idx = BADBUFINDEX;
        bool got = take(&_panMemP->fullFinBufQ, fullFinBufSem, &idx);
        int n = 0;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (quit_) break;
            n = current_;
        }
        if (!got) continue;
        if (n == 0) {
            if (names(idx)) put(&_panMemP->emptyBufferQ, emptyBufferSem, idx);
            continue;
        }
        if (idx != BADBUFINDEX) {
            saveBuffer(idx);
            continue;
        }
        StreamEnd end;
        end.exposure = n;
        end.lastIdx = lastFinished_;
        end.capture = captureResult(n, false);
        if (names(end.lastIdx)) end.params = slotNow(end.lastIdx);
        // A SEP stream's last slot was copied before the capture stamped the
        // exposure's end, which it does into the slot it started with.
        long first = -1;
        {
            std::lock_guard<std::mutex> lk(m_);
            first = run_.firstIdx;
        }
        if (end.params.expEnd <= 0 && end.capture.returned && names(first)) {
            double t = 0;
            __atomic_load(&_panMemP->expParams[first].expEnd, &t, __ATOMIC_ACQUIRE);
            end.params.expEnd = t;
        }
        end.clockSkewNow = msd() - realSeconds();
        record(saver_.streamEnded(end));
        {
            std::lock_guard<std::mutex> lk(m_);
            ++counts_.endsSaved;
            saved_ = true;
        }
        cv_.notify_all();
        waitClosed(n);
    }
    std::lock_guard<std::mutex> lk(m_);
    exited_[2] = true;
}

void Tasks::record(const Saved &sv) {
    std::lock_guard<std::mutex> lk(m_);
    if (!sv.file.empty()) run_.files.push_back(sv.file);
    if (!sv.file.empty() && sv.integratedSec >= 0) run_.integratedSec = sv.integratedSec;
    if (!sv.problem.empty()) run_.problems.push_back(sv.problem);
}

CaptureResult Tasks::captureResult(int n, bool mayRun) const {
    // A STARE image is finished once the capture has closed its stream,
    // and its result follows at once; a SEP read may come while the
    // capture still runs.
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (current_ != n) break;
            if (run_.captureReturned) return CaptureResult{true, run_.captureStatus, run_.captureReply};
        }
        if (mayRun) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return CaptureResult();
}

void Tasks::giveBackSource(long idx) {
    // The library marks the source given back before it adds it to the
    // empty queue: marked and on the queue, only its give is missing.
    const bool marked = __atomic_load_n(&_panMemP->expParams[idx].empty, __ATOMIC_SEQ_CST) == DET_SLOT_GIVEN_BACK;
    const std::vector<long> pool = sim::queueIndices(&_panMemP->emptyBufferQ);
    if (marked && std::find(pool.begin(), pool.end(), idx) != pool.end())
        host([] {
            Call g;
            semUtilGive(&g.st, g.resp, emptyBufferSem);
        });
    else
        put(&_panMemP->emptyBufferQ, emptyBufferSem, idx);
}

void Tasks::saveBuffer(long idx) {
    auto problem = [this](const std::string &s) {
        std::lock_guard<std::mutex> lk(m_);
        run_.problems.push_back(s);
    };
    if (!names(idx)) {
        problem("finished buffer index " + std::to_string(idx) + " names no buffer");
        return;
    }
    BufferRecord b;
    {
        std::lock_guard<std::mutex> lk(m_);
        b.exposure = current_;
        b.arrival = run_.arrivals++;
    }
    // The blocks of the exposure's start and of the buffer's arrival, for
    // the library's save and the saver.
    if (saver_.wantsBlocks()) {
        b.start = startBlocks_;
        b.arrived = takeBlocks();
        const std::size_t bytes = sizeof(avBlock_t) * b.arrived.blocks.size();
        if (avFinBufS[idx] != nullptr && b.start.blocks.size() == b.arrived.blocks.size())
            std::memcpy(avFinBufS[idx], b.start.blocks.data(), bytes);
        if (avFinBufE[idx] != nullptr) std::memcpy(avFinBufE[idx], b.arrived.blocks.data(), bytes);
    }
    saver_.arrived(idx);
    b.idx = b.source = idx;
    if (saver_.descrambles()) {
        const int px = static_cast<int>(_panMemP->expParams[idx].finPxlSize);
        long dest = idx;
        Call d;
        lib_.detDescramble(&d.st, d.resp, idx, px, &dest, px);
        if (d.st >= 0) {
            b.idx = dest;
            b.descrambled = true;
        } else {
            problem("detDescramble status " + std::to_string(d.st) + ": " + d.resp);
            // An output taken while the source's give-back failed: the
            // output goes back, and the source where it stayed with the
            // host.
            if (dest != idx) {
                if (names(dest)) put(&_panMemP->emptyBufferQ, emptyBufferSem, dest);
                giveBackSource(idx);
                return;
            }
            // Nothing taken: the source stays with the saving side.
        }
    }
    Call s;
    lib_.detSpecificSave(&s.st, s.resp, 0, _panMemP->expParams[b.idx].expID, b.idx);
    b.saveStatus = s.st;
    b.saveReply = s.resp;
    if (s.st < 0) problem("detSpecificSave status " + std::to_string(s.st) + ": " + s.resp);
    // What made the image, as the library's slot and the controller say.
    const expParams_t &p = b.params = slotNow(b.idx);
    b.pixels = reinterpret_cast<const int32_t *>(memBuffers[b.idx]);
    b.reads = readsDone();
    const bool oneRead = p.procMode == 1;
    b.combined = oneRead ? combination(1, 1, 1, 1)
                         : combination(p.fSamples, p.frmsPerRdOut, p.coAdds, static_cast<long>(b.reads.size()));
    b.converter = converterNow();
    b.clockSkew = clockSkew_;
    b.realNow = realSeconds();
    b.clockSkewNow = msd() - b.realNow;
    b.capture = captureResult(b.exposure, oneRead);
    if (b.descrambled) lastFinished_ = b.idx;
    Saved sv = saver_.save(b);
    record(sv);
    if (!sv.keep) put(&_panMemP->emptyBufferQ, emptyBufferSem, b.idx);
}

}  // namespace tasks
