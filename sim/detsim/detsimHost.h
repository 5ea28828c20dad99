// detsimHost.h - the host daemon's tasks around the library: the capture
// task, the processing task and the saving side run as threads linked by
// the host's semaphores and queues; the caller is the command task.
#ifndef DETSIMHOST_H
#define DETSIMHOST_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "detsimConfig.h"
#include "detsimLib.h"

namespace detsim {

// One exposure as the host saw it.
struct Exposure {
    int number = 0;
    long paramsStatus = 0;
    std::string paramsReply;
    long captureStatus = 0;
    std::string captureReply;
    unsigned long captureState = 0;  // panState when the capture loop returned
    long processStatus = 0;
    std::string processReply;
    expParams_t params{};            // the slot as detExpParams filled it
    std::vector<std::string> files;  // images written
    std::vector<std::string> problems;  // saving side failures
    double started = 0.0;            // host time when the capture task took it up
    double finished = 0.0;
    bool done = false;
    bool ok() const;
    bool aborted() const;
};

struct Progress {
    bool active = false;
    int number = 0;
    long frames = 0;       // frames read and queued
    long totFrames = 0;
    long coadds = 0;       // co-adds done
    long totCoadds = 0;
    double secondsLeft = 0.0;
};

class Host {
public:
    // The host must exist (applyConfig) and the library be loaded.
    Host(const Config &cfg, const Library &lib);  // time scale from cfg
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Real time per controller time, for the time left.
    void setTimeScale(double scale) { timeScale_ = scale > 0 ? scale : 0.0; }
    void setFolder(const std::string &folder) { folder_ = folder; }

    // Exposures that the capture task has taken up or finished, and the ones
    // given to it but not yet taken up.
    int exposuresStarted() const;
    // Waits until every exposure given so far has finished; false after
    // timeoutMs (0: no limit). report, if set, is called about every
    // 100 ms meanwhile.
    bool waitIdle(long timeoutMs, void (*report)(const Progress &, void *) = nullptr,
                  void *arg = nullptr);
    // Counts a start that the library reported as given.
    void noteStart();
    // Tells the host that an abort was requested.
    void noteAbort();
    // Tells the host that a stop shortened the running exposure's
    // integration (to the time now in mcbIntTime), for the time left.
    void noteStop();
    Progress progress() const;
    std::vector<Exposure> exposures() const;

private:
    void captureTask();
    void processingTask();
    void savingTask();
    void saveBuffer(long idx);
    void closeExposure();
    // Waits until the capture task has closed exposure n (or shutdown).
    void waitClosed(int n);
    void fillBlocks(avBlock_t *blocks);

    const Config &cfg_;
    const Library &lib_;
    std::string folder_;
    double timeScale_ = 1.0;
    long nextImage_ = 1;

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool exited_[3] = {false, false, false};  // capture, processing, saving
    int given_ = 0;            // starts given to the capture task
    int current_ = 0;          // exposure being run (0: none)
    int closed_ = 0;           // last exposure closed
    int stoppedIn_ = 0;        // exposure that a stop shortened (0: none)
    bool processed_ = false;   // processing task done with current_
    bool saved_ = false;       // saving side saw the end of current_
    long rawAddsAtStart_ = 0, rawEndsAtStart_ = 0;
    std::size_t reportsAtStart_ = 0;
    std::vector<Exposure> done_;
    Exposure run_;
    std::vector<avBlock_t> startBlocks_;

    std::thread capture_, processing_, saving_;
};

// Value text of an attribute as the host holds it, for attribute blocks and
// listings.
std::string valueText(int attIdx);

}  // namespace detsim

#endif  // DETSIMHOST_H
