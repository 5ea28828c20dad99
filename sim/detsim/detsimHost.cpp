// SPDX-License-Identifier: BSD-3-Clause
// detsimHost.cpp - detsim's host: the host's tasks with detsim's saver
// (detsimSaver.h), the exposures as they ended, and the progress of the
// running exposure.
#include "detsimHost.h"

#include <algorithm>
#include <cmath>

#include "detsimSaver.h"
#include "simController.h"

namespace detsim {

bool Exposure::aborted() const { return captureStatus == DHE_ABORTED; }

std::string Exposure::outcome() const {
    if (paramsStatus < 0) return "failed";
    return outcomeState(captureStatus, stopped, 0, 0);
}

// An exposure aborted on request ended as asked.
bool Exposure::ok() const {
    return paramsStatus == 0 && (captureStatus == 0 || aborted()) && processStatus == 0 && problems.empty();
}

std::string valueText(int i) { return tasks::valueText(i); }

namespace {
SaverSettings saverSettings(const Config &cfg) {
    SaverSettings s;
    s.folder = cfg.folder;
    s.instrument = cfg.instrument;
    s.detector = cfg.arrayName;
    s.imageType = defaultImageType(cfg.sceneRate, cfg.scene);
    s.rawPixelBytes = cfg.rawPixelBytes;
    s.filePerRead = cfg.filePerRead;
    return s;
}
}  // namespace

Host::Host(const Config &cfg, const Library &lib)
    : timeScale_(cfg.model.timeScale), saver_(std::make_unique<FitsSaver>(saverSettings(cfg))) {
    tasks::Entries e{lib.detExpParams, lib.detCapture, lib.detProcess, lib.detDescramble, lib.detSpecificSave};
    tasks::Options o;
    // The abort's time-out on takes ends with the exposure.
    o.closed = [](const tasks::Run &) { sim::setSemTimeoutMs(0); };
    tasks_ = std::make_unique<tasks::Tasks>(e, *saver_, o);
    saver_->watchStops(&stoppedIn_);
}

Host::~Host() = default;

void Host::setFolder(const std::string &folder) { saver_->setFolder(folder); }

int Host::exposuresStarted() const { return tasks_->exposuresStarted(); }

void Host::noteStart() { tasks_->noteStart(); }

void Host::noteAbort() {
    // A capture loop that waits for an empty buffer while an abort drops
    // frames would wait for ever: takes fail after a while until the
    // exposure is closed.
    sim::setSemTimeoutMs(2000);
}

void Host::noteStop() {
    // The exposure under way, or else the next one (given but not yet
    // taken up).
    int n = tasks_->current().number;
    if (n == 0) {
        const std::vector<tasks::Run> runs = tasks_->runs();
        n = (runs.empty() ? 0 : runs.back().number) + 1;
    }
    stoppedIn_ = n;
}

bool Host::waitIdle(long timeoutMs, void (*report)(const Progress &, void *), void *arg) {
    if (report == nullptr) return tasks_->waitIdle(timeoutMs);
    return tasks_->waitIdle(timeoutMs, [&] { report(progress(), arg); });
}

double integrationSeconds(const expParams_t &p) {
    return sim::integrationForRequestMs(tasks::libraryIntegrationMs(static_cast<double>(p.intTimeSec)), p.fSamples,
                                        p.rdOutTime) /
           1000.0;
}

Progress Host::progress() const {
    Progress p;
    const tasks::Run run = tasks_->current();
    if (run.number == 0) return p;
    p.active = true;
    p.number = run.number;
    const expParams_t &e = run.params;
    p.totFrames = e.totFrames;
    p.totCoadds = e.coAdds;
    p.integrationSec = integrationSeconds(e);
    const queue *raw = &_panMemP->fullRawBufQ;
    long adds = sim::queueAdds(raw) - run.rawAddsAtStart;
    long ends = sim::queueEndMarks(raw) - run.rawEndsAtStart;
    p.frames = adds - ends;
    // Co-adds done: the frames that processing took up, whole co-adds of
    // them, from the queue's counts.
    long waiting = 0;
    for (long i : sim::queueIndices(raw))
        if (i != BADBUFINDEX) ++waiting;
    const long perCoadd = e.coAdds > 0 ? e.totFrames / e.coAdds : 0;
    if (perCoadd > 0) p.coadds = std::min(std::max(0L, p.frames - waiting) / perCoadd, std::max(0L, p.totCoadds - 1));
    if (ends > 0 && run.captureStatus == 0) p.coadds = p.totCoadds;
    // What the controller still does: the reads not yet delivered, one
    // read time each, the integrations it still spends, and before the
    // first read the reset sweeps.
    const double rd = static_cast<double>(sim::frameModel().readTimeMs);
    const bool fresh = p.frames == 0;  // no integration comes before the first read
    double left = static_cast<double>(std::max(0L, e.totFrames - p.frames)) * rd +
                  sim::integrationLeftMs(e.coAdds, e.fSamples,
                                         tasks::libraryIntegrationMs(static_cast<double>(e.intTimeSec)), fresh);
    if (p.frames == 0) left += std::max(0.0, static_cast<double>((e.extVars[0] - 1) * e.extVars[1]));
    p.secondsLeft = left / 1000.0 * timeScale_;
    p.wallSeconds = tasks::wallSeconds() - run.wallStart;
    p.modelSeconds = (sim::simClockMs() - run.modelStartMs) / 1000.0;
    if (ends > 0) p.secondsLeft = 0.0;
    return p;
}

void Host::setImageType(const std::string &type) {
    saver_->setImageType(type);
    sim::setShutter(!shutterClosedFor(type));
}

void Host::keepStatistics(bool keep) { saver_->keepStatistics(keep); }

std::vector<std::string> Host::statistics(const std::string &file) const { return saver_->statistics(file); }

void Host::savingDone(double *seconds, double *bytes) const { saver_->savingDone(seconds, bytes); }

std::string Host::imageType() const { return saver_->imageType(); }

std::vector<Exposure> Host::exposures() const {
    std::vector<Exposure> v;
    for (const tasks::Run &r : tasks_->runs()) {
        v.emplace_back(r);
        v.back().stopped = stoppedIn_ == r.number;
        // The header's integration where a file was written (a stop
        // shortens it), else the one the parameters plan.
        v.back().integratedSec = r.integratedSec >= 0 ? r.integratedSec : integrationSeconds(r.params);
    }
    return v;
}

}  // namespace detsim
