/* SPDX-License-Identifier: BSD-3-Clause */
// detsimHost.h - detsim's host: the host's tasks (sim/tasks) with a saving
// side that writes FITS images, and the progress of the running exposure;
// the caller is the command task.
#ifndef DETSIMHOST_H
#define DETSIMHOST_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "detsimConfig.h"
#include "detsimLib.h"
#include "hostTasks.h"

namespace detsim {

// One exposure as the host saw it.
struct Exposure : tasks::Run {
    Exposure() = default;
    explicit Exposure(const tasks::Run &r) : tasks::Run(r) {}
    bool ok() const;
    bool aborted() const;
    // complete, stopped, aborted or failed (the images' EXPSTAT).
    std::string outcome() const;
    bool stopped = false;  // a stop shortened its integration
    double integratedSec = 0.0;  // integrationSeconds of its parameters
};

// The integration (s) that the controller does for an exposure's
// parameters, as its images' EXPTIME gives it: the library's whole seconds
// of the request, or the shortest that its Fowler samples allow (their
// reads at the read time of its digital averages, and the controller's
// own time) when that is longer.
double integrationSeconds(const expParams_t &p);

struct Progress {
    bool active = false;
    int number = 0;
    long frames = 0;       // frames read and queued
    long totFrames = 0;
    long coadds = 0;       // co-adds done
    long totCoadds = 0;
    double secondsLeft = 0.0;
    double integrationSec = 0.0;  // integrationSeconds of the exposure
    double wallSeconds = 0.0;   // real time since the exposure was taken up
    double modelSeconds = 0.0;  // controller time since then
};

class FitsSaver;

class Host {
public:
    // The host must exist (applyConfig) and the library be loaded.
    Host(const Config &cfg, const Library &lib);  // time scale from cfg
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Real time per controller time, for the time left.
    void setTimeScale(double scale) { timeScale_ = scale > 0 ? scale : 0.0; }
    void setFolder(const std::string &folder);
    // Whether the saving side keeps each image's statistics (taken from the
    // buffer before it is saved), and those of an image written.
    void keepStatistics(bool keep);
    std::vector<std::string> statistics(const std::string &file) const;
    // Real seconds that the saving side spent on images, and their bytes.
    void savingDone(double *seconds, double *bytes) const;
    // IMAGETYP of the images to come.
    void setImageType(const std::string &type);
    std::string imageType() const;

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
    double timeScale_ = 1.0;
    std::unique_ptr<FitsSaver> saver_;
    std::unique_ptr<tasks::Tasks> tasks_;
    std::atomic<int> stoppedIn_{0};  // exposure that a stop shortened (0: none)
};

// Value text of an attribute as the host holds it, for attribute blocks and
// listings.
std::string valueText(int attIdx);

}  // namespace detsim

#endif  // DETSIMHOST_H
