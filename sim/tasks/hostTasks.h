/* SPDX-License-Identifier: BSD-3-Clause */
// hostTasks.h - the host daemon's tasks around the library: the capture
// task, the processing task and the saving side run as threads linked by
// the host's semaphores and queues; the command task is the caller's.
//
// A closed stream: a stream (fullRawBufQ from the capture side,
// fullFinBufQ from the processing side) is closed once an End-Of-Data index
// has been added to its queue. The tasks count the queue's End-Of-Data adds
// around each library call, and the host closes the stream itself when the
// call added none. The replies' texts play no part in it.
//
// Buffers the library leaves with the host: the first buffer of a capture
// refused before it began (status -1202 or -1023), and after a failed
// descramble that took an output, its source unless the source's slot is
// marked given back and the source is on the empty queue (then only the
// give is missing); the tasks give them back. No reply's text decides it.
//
// The saver gets each finished buffer with its record (bufferRecord.h),
// gathered here once.
//
// The pool: the last free buffer is kept for the saving side. Only the
// saving side's detDescramble may take it (a semaphore reserve on
// emptyBufferSem), so the capture loop can never take the buffer that a
// finished image held by the saving side waits for. A pool needs at least
// three buffers: one being read, the STARE image being built, the one kept.
#ifndef HOSTTASKS_H
#define HOSTTASKS_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bufferRecord.h"
#include "simHost.h"

namespace tasks {

// panState is shared with the library, which reads and writes it
// atomically: so does the host.
inline ulong panState() { return __atomic_load_n(&_panMemP->panState, __ATOMIC_SEQ_CST); }
inline void setPanState(ulong s) { __atomic_store_n(&_panMemP->panState, s, __ATOMIC_SEQ_CST); }

// The library's data-path entry points as the tasks call them.
struct Entries {
    std::function<void(long *, char *, int)> detExpParams;
    std::function<void(long *, char *, long)> detCapture;
    std::function<void(long *, char *, long)> detProcess;
    std::function<void(long *, char *, long, int, long *, int)> detDescramble;
    std::function<void(long *, char *, dhsHandle, double, long)> detSpecificSave;
};

// One exposure as the host's tasks saw it.
struct Run {
    int number = 0;
    long firstIdx = -1;              // the buffer the capture task started with
    long paramsStatus = 0;
    std::string paramsReply;
    bool captureReturned = false;    // detCapture has returned
    long captureStatus = 0;
    std::string captureReply;
    ulong captureState = 0;          // panState when the capture loop returned
    long processStatus = 0;
    std::string processReply;
    expParams_t params{};            // the slot as detExpParams filled it
    bool rawClosedByHost = false;    // the host closed the raw stream
    bool finClosedByHost = false;    // the host closed the finished stream
    std::vector<std::string> files;     // what the saver wrote
    std::vector<std::string> problems;  // saving side failures
    double integratedSec = -1.0;        // the integration its last file's header states; < 0: no file
    // The queues' counts when the capture task took it up.
    long rawAddsAtStart = 0, rawEndsAtStart = 0, finEndsAtStart = 0;
    long arrivals = 0;               // finished buffers of the exposure that reached the saving side
    double started = 0.0;            // host time when the capture task took it up
    double finished = 0.0;
    // Real time and the controller's modelled time: where taken up, and the
    // span to the close.
    double wallStart = 0.0, modelStartMs = 0.0;
    double wallSeconds = 0.0, modelSeconds = 0.0;
    double captureWallSeconds = 0.0;  // real time from the take-up to the capture's return
    bool done = false;
};

// Real seconds on a steady clock (msd() also counts the controller's time
// that was not slept).
double wallSeconds();

// What a saver did with a finished buffer.
struct Saved {
    bool keep = false;               // the saver keeps the buffer; else it goes back to the pool
    std::string file;                // written, if any
    std::string problem;             // what failed, if anything
    double integratedSec = -1.0;     // the integration the file's header states, if a file was written
};

// The saving side's own work, on the saving task.
class Saver {
public:
    virtual ~Saver() = default;
    // The capture task took up an exposure (before its parameters are set).
    virtual void exposureBegins(const Run &) {}
    // A finished buffer arrived, before it is descrambled.
    virtual void arrived(long idx) { (void)idx; }
    // Whether finished buffers are descrambled before they are saved.
    virtual bool descrambles() const { return true; }
    // Whether the saver wants the attribute blocks: the tasks then fill
    // the buffer's blocks (avFinBufS, avFinBufE) before the descramble and
    // put them in its record.
    virtual bool wantsBlocks() const { return false; }
    virtual Saved save(const BufferRecord &b) = 0;
    // The finished stream of the exposure ended (its End-Of-Data index
    // came), before the exposure is closed: a saver that builds one file
    // from the whole stream completes it here.
    virtual Saved streamEnded(const StreamEnd &end) {
        (void)end;
        return Saved();
    }
};

struct Options {
    // After each exposure: whatever is left in the stream queues and every
    // buffer missing from the pool go back to it, the trigger-go semaphore
    // is emptied, the controller's abort cleared, panState set to IDLE.
    // A test that audits the pool itself turns it off.
    bool tidy = true;
    // Runs the host's own queue and semaphore calls (a test wraps them so
    // that injected faults pass them by).
    std::function<void(const std::function<void()> &)> hostCalls;
    // On the capture task, once an exposure is closed.
    std::function<void(const Run &)> closed;
};

// What the tasks have done since they started.
struct Counts {
    long captured = 0;   // exposures the capture task took up and ended
    long processed = 0;  // detProcess calls
    long endsSaved = 0;  // End-Of-Data indices that reached the saving side
    long rawClosedByHost = 0, finClosedByHost = 0;
};

class Tasks {
public:
    // The host must exist; the saver outlives the tasks.
    Tasks(Entries lib, Saver &saver, Options opt = Options());
    ~Tasks();
    Tasks(const Tasks &) = delete;
    Tasks &operator=(const Tasks &) = delete;

    // Counts a start that the library reported as given.
    void noteStart();
    int exposuresStarted() const;
    // Waits until every exposure given so far has been closed; false after
    // timeoutMs (0: no limit). report, if set, is called about every 100 ms
    // meanwhile.
    bool waitIdle(long timeoutMs, const std::function<void()> &report = nullptr);
    // Closed exposures, then the one in progress, if any.
    std::vector<Run> runs() const;
    // The exposure in progress; number 0 when there is none.
    Run current() const;
    Counts counts() const;

private:
    void captureTask();
    void processingTask();
    void savingTask();
    void saveBuffer(long idx);
    // The capture's result, waited for (up to 5 s) unless mayRun.
    CaptureResult captureResult(int n, bool mayRun) const;
    // Gives back a failed descramble's source that stayed with the host.
    void giveBackSource(long idx);
    void record(const Saved &sv);  // what the saver wrote or failed at
    void closeExposure();
    void waitClosed(int n);
    void host(const std::function<void()> &f) const;
    void put(queue *q, int sem, long idx) const;
    bool take(queue *q, int sem, long *idx) const;
    bool quitting() const;

    Entries lib_;
    Saver &saver_;
    Options opt_;

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool exited_[3] = {false, false, false};  // capture, processing, saving
    int given_ = 0;           // starts given to the capture task
    int current_ = 0;         // exposure being run (0: none)
    int closed_ = 0;          // last exposure closed
    bool processed_ = false;  // processing task done with current_
    bool saved_ = false;      // saving side saw the end of current_
    std::vector<Run> done_;
    Run run_;
    Counts counts_;
    Blocks startBlocks_;      // current_'s, when the capture task took it up (wantsBlocks)
    double clockSkew_ = 0.0;  // host clock less the real clock then
    long lastFinished_ = -1;  // the last buffer saved in current_

    std::thread capture_, processing_, saving_;
};

}  // namespace tasks

#endif  // HOSTTASKS_H
