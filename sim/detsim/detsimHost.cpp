// SPDX-License-Identifier: BSD-3-Clause
// detsimHost.cpp - detsim's saving side (attribute blocks and FITS files)
// on the host's tasks, and the progress of the running exposure.
#include "detsimHost.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <map>
#include <mutex>
#include <thread>

#include "detmethods.h"
#include "detsimFits.h"
#include "detsimLook.h"
#include "simController.h"

namespace detsim {

namespace {

std::string bounded(const char *p, std::size_t cap) {
    std::size_t n = 0;
    while (n < cap && p[n] != '\0') ++n;
    return std::string(p, n);
}

void copyField(char *dst, std::size_t cap, const std::string &s) {
    std::memset(dst, 0, cap);
    std::memcpy(dst, s.data(), std::min(s.size(), cap - 1));
}

void fillBlocks(avBlock_t *blocks) {
    int n = cmdCfgMemP->nxtCmd;
    for (int i = 0; i < n; ++i) {
        copyField(blocks[i].avName, sizeof blocks[i].avName, cmdCfgMemP->cmdSpace[i].name);
        copyField(blocks[i].avValue, sizeof blocks[i].avValue, valueText(i));
        copyField(blocks[i].avComment, sizeof blocks[i].avComment,
                  bounded(cmdCfgMemP->cmdSpace[i].help, sizeof cmdCfgMemP->cmdSpace[i].help));
    }
}

// Mean, median and robust sigma (1.4826 x the median absolute deviation)
// of integer values, as statistics() gives them, by counting: one pass for
// the histogram, one for the deviations. Values spread over more than
// kMaxSpan counts go to statistics()'s selection instead.
constexpr long long kMaxSpan = 1LL << 22;

// The median of the values that a histogram counts from lo on: the middle
// one, or the mean of the two middle ones.
double histogramMedian(const std::vector<uint32_t> &h, long long lo, long n) {
    const long lowRank = (n - 1) / 2, highRank = n / 2;
    long seen = 0;
    double low = 0, high = 0;
    bool haveLow = false;
    for (std::size_t v = 0; v < h.size(); ++v) {
        if (h[v] == 0) continue;
        seen += h[v];
        if (!haveLow && seen > lowRank) {
            low = static_cast<double>(lo + static_cast<long long>(v));
            haveLow = true;
        }
        if (seen > highRank) {
            high = static_cast<double>(lo + static_cast<long long>(v));
            break;
        }
    }
    return 0.5 * (low + high);
}

Stats integerStatistics(const std::vector<int32_t> &v) {
    Stats s;
    s.n = static_cast<long>(v.size());
    if (v.empty()) return s;
    auto [mn, mx] = std::minmax_element(v.begin(), v.end());
    const long long lo = *mn, span = static_cast<long long>(*mx) - lo + 1;
    if (span > kMaxSpan) return statistics(std::vector<double>(v.begin(), v.end()));
    // Kept from one image to the next, as fresh pages cost more.
    thread_local std::vector<uint32_t> h, d;
    h.assign(static_cast<std::size_t>(span), 0);
    long long sum = 0;
    for (int32_t x : v) {
        ++h[static_cast<std::size_t>(x - lo)];
        sum += x;
    }
    s.mean = static_cast<double>(sum) / static_cast<double>(v.size());
    s.median = histogramMedian(h, lo, s.n);
    // Twice the deviations are whole numbers, at most twice the span.
    const long long twiceMedian = static_cast<long long>(2 * s.median);
    d.assign(static_cast<std::size_t>(2 * span + 1), 0);
    for (int32_t x : v) ++d[static_cast<std::size_t>(std::llabs(2LL * x - twiceMedian))];
    s.sigma = 1.4826 * histogramMedian(d, 0, s.n) / 2;
    return s;
}

// The statistics of each array of an image, from the buffer before it is
// saved, one line each as detsim look prints them.
std::vector<std::string> imageStatistics(const FitsImage &img) {
    std::vector<std::string> lines;
    const long n = img.width * img.rowsPerArray;
    thread_local std::vector<int32_t> data, ref;
    for (int a = 0; a < img.arrays; ++a) {
        data.clear();
        ref.clear();
        for (const int32_t *row = img.pixels + a * n, *end = row + n; row < end; row += img.width) {
            data.insert(data.end(), row, row + img.dataCols);
            ref.insert(ref.end(), row + img.dataCols, row + img.width);
        }
        const Stats d = integerStatistics(data), r = integerStatistics(ref);
        char b[256];
        int k = std::snprintf(b, sizeof b, "ARRAY%d  image: mean %.2f median %.2f sigma %.2f", a + 1, d.mean, d.median,
                              d.sigma);
        if (r.n > 0)
            std::snprintf(b + k, sizeof b - static_cast<std::size_t>(k), "  reference: mean %.2f median %.2f sigma %.2f",
                          r.mean, r.median, r.sigma);
        else
            std::snprintf(b + k, sizeof b - static_cast<std::size_t>(k), "  (no reference columns)");
        lines.push_back(b);
    }
    return lines;
}

}  // namespace

// Each finished buffer gets the attribute blocks of its exposure's start
// and of its arrival, and is written as a FITS file.
class FitsSaver : public tasks::Saver {
public:
    explicit FitsSaver(const Config &cfg) : cfg_(cfg), folder_(cfg.folder), imageType_(defaultImageType(cfg)) {}
    void setFolder(const std::string &folder) {
        folder_ = folder;
        dir_.close();
    }
    // How the saver learns the capture's result and of a stop.
    void watch(const tasks::Tasks *t, const std::atomic<int> *stoppedIn) {
        tasks_ = t;
        stoppedIn_ = stoppedIn;
    }

    // Set by the command task while the saving task may be writing.
    void setImageType(const std::string &type) {
        std::lock_guard<std::mutex> lk(m_);
        imageType_ = type;
    }
    std::string imageType() const {
        std::lock_guard<std::mutex> lk(m_);
        return imageType_;
    }

    void exposureBegins(const tasks::Run &run) override {
        startBlocks_.assign(static_cast<std::size_t>(cmdCfgMemP->nxtCmd), avBlock_t{});
        fillBlocks(startBlocks_.data());
        clockSkew_ = run.started - realClock();
        buffersSaved_ = 0;
        number_ = run.number;
        cube_.discard();
        cubeLost_ = false;
        cubeSpan_ = 0.0;
        cubeStats_.clear();
    }

    void arrived(long idx) override {
        std::memcpy(avFinBufS[idx], startBlocks_.data(), sizeof(avBlock_t) * startBlocks_.size());
        fillBlocks(avFinBufE[idx]);
        readIndex_ = buffersSaved_++;
    }

    tasks::Saved save(const tasks::Finished &f) override {
        return timed([&] { return saveBuffer(f); });
    }

    // A SEP cube is complete once the stream has ended.
    tasks::Saved streamEnded() override {
        return timed([&] { return finishCube(); });
    }

    // What saving did, its real time and the bytes of the file it wrote.
    tasks::Saved timed(const std::function<tasks::Saved()> &saving) {
        const double began = tasks::wallSeconds();
        tasks::Saved out = saving();
        std::lock_guard<std::mutex> lk(m_);
        savingSeconds_ += tasks::wallSeconds() - began;
        if (!out.file.empty()) {
            // 64-bit sizes in the 32-bit build too: a SEP cube passes 2 GiB.
            struct stat64 sb;
            if (stat64(out.file.c_str(), &sb) == 0) savedBytes_ += static_cast<double>(sb.st_size);
        }
        return out;
    }

    // The time spent saving and the bytes saved since the saver began.
    void savingDone(double *seconds, double *bytes) const {
        std::lock_guard<std::mutex> lk(m_);
        *seconds = savingSeconds_;
        *bytes = savedBytes_;
    }

    tasks::Saved saveBuffer(const tasks::Finished &f) {
        tasks::Saved out;
        if (!f.descrambled) return out;  // the saving side has the failure
        const long dest = f.idx;
        const expParams_t par = _panMemP->expParams[dest];
        FitsImage img;
        img.width = par.xSize;
        img.rowsPerArray = par.ySize;
        img.dataCols = par.xSize - par.refColPre;
        long perArray = par.xSize * par.ySize;
        img.arrays = perArray > 0 ? static_cast<int>(par.pxlsPerFrame / perArray) : 0;
        img.pixels = reinterpret_cast<const int32_t *>(memBuffers[dest]);
        img.instrument = cfg_.instrument;
        img.detector = cfg_.arrayName;
        img.imageType = imageType();
        img.params = par;
        img.startBlocks = avFinBufS[dest];
        img.endBlocks = avFinBufE[dest];
        img.blocks = cmdCfgMemP->nxtCmd;
        // A SEP buffer is one read of the exposure, in order.
        img.readIndex = par.procMode == 1 ? readIndex_ : -1;
        img.clockSkew = clockSkew_;
        describeSave(&img, cfg_.rawPixelBytes);
        describeOutcome(&img.outcome, par.procMode == 1);
        if (par.procMode == 1 && !cfg_.filePerRead) return addToCube(img, dest);
        std::string note, why;
        // The folder is opened once: a link put in its place meanwhile is
        // not followed.
        if (!dir_.isOpen() && !dir_.open(folder_, true, &why))
            out.problem = "image not written: " + why;
        else if (saveImage(img, dir_, sim::attrText("imageName"), &nextImage_, &out.file, &note, &why))
            out.problem = note;  // kept under a fallback name
        else
            out.problem = "image not written: " + why;
        if (!out.file.empty() && keepStatistics_) {
            std::vector<std::string> lines = imageStatistics(img);
            std::lock_guard<std::mutex> lk(m_);
            statistics_[out.file] = std::move(lines);
        }
        return out;
    }

private:
    // A SEP read as the cube's next plane; the cube is begun by the
    // exposure's first read. After a failure the exposure's later reads are
    // dropped: the cube is gone, and the failure was said once.
    tasks::Saved addToCube(const FitsImage &img, long dest) {
        tasks::Saved out;
        if (cubeLost_) return out;
        std::string why;
        const CubeRead row{img.readIndex + 1, img.coaddNumber, img.readTimeSec, realClock()};
        const bool ok = (dir_.isOpen() || dir_.open(folder_, true, &why)) &&
                        (cube_.isOpen() || cube_.begin(img, img.params.totFrames, cfg_.rawPixelBytes == 2, dir_, &why)) &&
                        cube_.add(img, row, &why);
        if (!ok) {
            cubeLost_ = true;
            cube_.discard();
            out.problem = "image not written: " + why;
            return out;
        }
        // The primary header is the last read's, with the blocks copied
        // before the buffer goes back to the pool.
        cubeHead_ = img;
        cubeHead_.pixels = nullptr;
        cubeStart_.assign(avFinBufS[dest], avFinBufS[dest] + img.blocks);
        cubeEnd_.assign(avFinBufE[dest], avFinBufE[dest] + img.blocks);
        cubeDest_ = dest;
        cubeSpan_ = std::max(cubeSpan_, img.readTimeSec);
        // The statistics of the exposure's last plane (the one a look shows).
        if (keepStatistics_ && img.readIndex + 1 == img.params.totFrames) cubeStats_ = imageStatistics(img);
        return out;
    }

    tasks::Saved finishCube() {
        tasks::Saved out;
        if (!cube_.isOpen()) {
            cube_.discard();
            return out;
        }
        FitsImage head = cubeHead_;
        // The exposure's end as the library set it by the end of the stream.
        head.params = _panMemP->expParams[cubeDest_];
        head.startBlocks = cubeStart_.data();
        head.endBlocks = cubeEnd_.data();
        head.exptimeSec = cubeSpan_;
        head.clockSkewEnd = msd() - realClock();
        head.outcome.delivered = cube_.planes();
        describeOutcome(&head.outcome, false);
        std::string note, why;
        if (cube_.finish(head, sim::attrText("imageName"), &nextImage_, &out.file, &note, &why))
            out.problem = note;
        else
            out.problem = "image not written: " + why;
        if (!out.file.empty() && keepStatistics_ && !cubeStats_.empty()) {
            std::lock_guard<std::mutex> lk(m_);
            statistics_[out.file] = cubeStats_;
        }
        return out;
    }

    // The capture's result: a STARE image is finished once the capture has
    // closed its stream, and its result follows at once; a SEP read may
    // come while the capture still runs.
    void describeOutcome(Outcome *o, bool mayRun) const {
        tasks::Run run;
        for (int i = 0; tasks_ != nullptr && i < 5000; ++i) {
            run = tasks_->current();
            if (run.number != number_ || !run.captureReply.empty() || mayRun) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (run.number != number_ || run.captureReply.empty()) {
            o->state = "running";
            return;
        }
        o->status = run.captureStatus;
        o->reply = run.captureReply;
        const bool stopped = stoppedIn_ != nullptr && *stoppedIn_ == number_;
        o->state = outcomeState(run.captureStatus, stopped, o->delivered, o->expected);
    }

public:
    std::atomic<bool> keepStatistics_{false};
    std::vector<std::string> statistics(const std::string &file) const {
        std::lock_guard<std::mutex> lk(m_);
        auto it = statistics_.find(file);
        return it == statistics_.end() ? std::vector<std::string>() : it->second;
    }

private:
    std::map<std::string, std::vector<std::string>> statistics_;
    double savingSeconds_ = 0.0, savedBytes_ = 0.0;
    const tasks::Tasks *tasks_ = nullptr;
    const std::atomic<int> *stoppedIn_ = nullptr;
    int number_ = 0;
    const Config &cfg_;
    std::string folder_;
    Folder dir_;
    long nextImage_ = 1;
    std::vector<avBlock_t> startBlocks_;
    double clockSkew_ = 0.0;  // host time less real time when the exposure was taken up
    long buffersSaved_ = 0;   // finished buffers of the exposure that arrived
    long readIndex_ = 0;      // the arrived buffer's place among them
    // The SEP exposure's cube, and the last read's header and blocks.
    CubeFile cube_;
    bool cubeLost_ = false;
    FitsImage cubeHead_;
    std::vector<avBlock_t> cubeStart_, cubeEnd_;
    long cubeDest_ = 0;
    double cubeSpan_ = 0.0;   // the longest read time from a reset
    std::vector<std::string> cubeStats_;
    mutable std::mutex m_;
    std::string imageType_;
};

bool Exposure::aborted() const { return captureStatus == DHE_ABORTED; }

std::string Exposure::outcome() const {
    if (paramsStatus < 0) return "failed";
    return outcomeState(captureStatus, stopped, 0, 0);
}

// An exposure aborted on request ended as asked.
bool Exposure::ok() const {
    return paramsStatus == 0 && (captureStatus == 0 || aborted()) && processStatus == 0 && problems.empty();
}

std::string valueText(int i) {
    const cvEntryE &e = cmdCfgMemP->entries[i];
    if (e.panType == 'T') return bounded(e.sValue, sizeof e.sValue);
    char b[64];
    double v = sim::attrValue(cmdCfgMemP->cmdSpace[i].name);
    // A bit field of a shared register (the masked methods) is its field's
    // counts only, as its get method reads it, not the whole register word.
    if (e.getMthd == DET_MTHD_RDMSKWRT && e.addr != 0) {
        ulong mask = static_cast<ulong>(static_cast<uint32_t>(static_cast<long long>(e.max.data.d * e.coef1)));
        ulong word = _panMemP->simState == 1 ? e.dValue.data.ul : sim::reg(e.addr);
        v = sim::countsToValue(e, word & mask);
    }
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

Host::Host(const Config &cfg, const Library &lib)
    : timeScale_(cfg.model.timeScale), saver_(std::make_unique<FitsSaver>(cfg)) {
    tasks::Entries e{lib.detExpParams, lib.detCapture, lib.detProcess, lib.detDescramble, lib.detSpecificSave};
    tasks::Options o;
    // The abort's time-out on takes ends with the exposure.
    o.closed = [](const tasks::Run &) { sim::setSemTimeoutMs(0); };
    tasks_ = std::make_unique<tasks::Tasks>(e, *saver_, o);
    saver_->watch(tasks_.get(), &stoppedIn_);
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

Progress Host::progress() const {
    Progress p;
    const tasks::Run run = tasks_->current();
    if (run.number == 0) return p;
    p.active = true;
    p.number = run.number;
    const expParams_t &e = run.params;
    p.totFrames = e.totFrames;
    p.totCoadds = e.coAdds;
    long adds = sim::queueAdds(&_panMemP->fullRawBufQ) - run.rawAddsAtStart;
    long ends = sim::queueEndMarks(&_panMemP->fullRawBufQ) - run.rawEndsAtStart;
    p.frames = adds - ends;
    std::vector<std::string> reps = sim::reports();
    for (std::size_t i = run.reportsAtStart; i < reps.size(); ++i)
        if (reps[i].find("Coadd") != std::string::npos) ++p.coadds;
    if (ends > 0 && run.captureStatus == 0) p.coadds = p.totCoadds;
    // What the controller still does: the reads not yet delivered, one
    // read time each, the integrations it still spends, and before the
    // first read the reset sweeps.
    const double rd = static_cast<double>(sim::frameModel().readTimeMs);
    const bool fresh = p.frames == 0;  // no integration comes before the first read
    double left = static_cast<double>(std::max(0L, e.totFrames - p.frames)) * rd +
                  sim::integrationLeftMs(e.coAdds, e.fSamples, std::trunc(static_cast<double>(e.intTimeSec)) * 1000.0,
                                         fresh);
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

void Host::keepStatistics(bool keep) { saver_->keepStatistics_ = keep; }

std::vector<std::string> Host::statistics(const std::string &file) const { return saver_->statistics(file); }

void Host::savingDone(double *seconds, double *bytes) const { saver_->savingDone(seconds, bytes); }

std::string Host::imageType() const { return saver_->imageType(); }

std::vector<Exposure> Host::exposures() const {
    std::vector<Exposure> v;
    for (const tasks::Run &r : tasks_->runs()) {
        v.emplace_back(r);
        v.back().stopped = stoppedIn_ == r.number;
    }
    return v;
}

}  // namespace detsim
