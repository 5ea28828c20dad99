// detsimHost.cpp - the capture task, the processing task and the saving
// side of the host, and the host's bookkeeping of each exposure.
#include "detsimHost.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "detsimFits.h"

namespace detsim {

namespace {

struct Call {
    long st = 0;
    char resp[RESP_SIZE] = {};
};

// Hands an index on: onto the queue, then the semaphore.
void put(queue *q, int sem, long idx) {
    Call c;
    queUtilQueueAdd(&c.st, c.resp, q, idx);
    semUtilGive(&c.st, c.resp, sem);
}

// Takes the next index of a queue; false when the take or removal failed.
bool take(queue *q, int sem, long *idx) {
    Call c;
    semUtilTake(&c.st, c.resp, sem);
    queUtilQueueRemove(&c.st, c.resp, q, idx);
    return c.st >= 0;
}

std::string bounded(const char *p, std::size_t cap) {
    std::size_t n = 0;
    while (n < cap && p[n] != '\0') ++n;
    return std::string(p, n);
}

void copyField(char *dst, std::size_t cap, const std::string &s) {
    std::memset(dst, 0, cap);
    std::memcpy(dst, s.data(), std::min(s.size(), cap - 1));
}

}  // namespace

bool Exposure::aborted() const { return captureStatus == DHE_ABORTED; }

// An exposure aborted on request ended as asked.
bool Exposure::ok() const {
    return paramsStatus == 0 && (captureStatus == 0 || aborted()) && processStatus == 0 && problems.empty();
}

std::string valueText(int i) {
    const cvEntryE &e = cmdCfgMemP->entries[i];
    if (e.panType == 'T') return bounded(e.sValue, sizeof e.sValue);
    char b[64];
    std::snprintf(b, sizeof b, "%.10g", sim::attrValue(cmdCfgMemP->cmdSpace[i].name));
    return b;
}

Host::Host(const Config &cfg, const Library &lib)
    : cfg_(cfg), lib_(lib), folder_(cfg.folder), timeScale_(cfg.model.timeScale) {
    capture_ = std::thread([this] { captureTask(); });
    processing_ = std::thread([this] { processingTask(); });
    saving_ = std::thread([this] { savingTask(); });
}

Host::~Host() {
    {
        std::lock_guard<std::mutex> lk(m_);
        quit_ = true;
    }
    cv_.notify_all();
    // Wake each task until it has left, wherever it waits.
    bool left[3] = {false, false, false};
    std::thread *ts[3] = {&capture_, &processing_, &saving_};
    int sems[3] = {expStartSem, fullRawBufSem, fullFinBufSem};
    for (;;) {
        bool all = true;
        for (int k = 0; k < 3; ++k) {
            if (left[k]) continue;
            {
                std::lock_guard<std::mutex> lk(m_);
                left[k] = exited_[k];
            }
            if (!left[k]) {
                Call c;
                semUtilGive(&c.st, c.resp, sems[k]);
                all = false;
            }
        }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread *t : ts) t->join();
}

int Host::exposuresStarted() const {
    std::lock_guard<std::mutex> lk(m_);
    return given_;
}

void Host::noteStart() {
    std::lock_guard<std::mutex> lk(m_);
    ++given_;
}

void Host::noteAbort() {
    // A capture loop that waits for an empty buffer while an abort drops
    // frames would wait for ever: takes fail after a while until the
    // exposure is closed.
    sim::setSemTimeoutMs(2000);
}

void Host::noteStop() {
    std::lock_guard<std::mutex> lk(m_);
    stoppedIn_ = current_ != 0 ? current_ : closed_ + 1;
}

bool Host::waitIdle(long timeoutMs, void (*report)(const Progress &, void *), void *arg) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(m_);
            if (closed_ >= given_) return true;
            cv_.wait_for(lk, std::chrono::milliseconds(100));
            if (closed_ >= given_) return true;
        }
        if (timeoutMs > 0 && std::chrono::steady_clock::now() >= until) return false;
        if (report != nullptr) report(progress(), arg);
    }
}

Progress Host::progress() const {
    std::lock_guard<std::mutex> lk(m_);
    Progress p;
    if (current_ == 0) return p;
    p.active = true;
    p.number = current_;
    const expParams_t &e = run_.params;
    p.totFrames = e.totFrames;
    p.totCoadds = e.coAdds;
    long adds = sim::queueAdds(&_panMemP->fullRawBufQ) - rawAddsAtStart_;
    long ends = sim::queueEndMarks(&_panMemP->fullRawBufQ) - rawEndsAtStart_;
    p.frames = adds - ends;
    std::vector<std::string> reps = sim::reports();
    for (std::size_t i = reportsAtStart_; i < reps.size(); ++i)
        if (reps[i].find("Coadd") != std::string::npos) ++p.coadds;
    if (ends > 0 && run_.captureStatus == 0) p.coadds = p.totCoadds;
    // The capture loop's own timing: sweeps, then per co-add the
    // integration delay, and one read time per frame.
    double rd = e.rdOutTime > 0 ? static_cast<double>(e.rdOutTime) : 750.0;
    double intMs = std::trunc(static_cast<double>(e.intTimeSec)) * 1000.0;
    double dly = intMs - static_cast<double>(e.fSamples) * rd;
    dly = dly >= 250.0 ? dly - 250.0 : 0.0;
    // A stop ends this co-add's integration and those of later ones at the
    // time it wrote to the controller.
    if (stoppedIn_ == current_) {
        const cvEntryE *it = sim::entry("mcbIntTime");
        if (it != nullptr) dly = std::min(dly, 1000.0 * sim::countsToValue(*it, sim::reg(it->addr)));
    }
    double sweep = std::max(0.0, static_cast<double>((e.extVars[0] - 1) * e.extVars[1]));
    double total = (sweep + static_cast<double>(e.coAdds) * dly + static_cast<double>(e.totFrames) * rd) /
                   1000.0 * timeScale_;
    p.secondsLeft = std::max(0.0, total - (msd() - run_.started));
    if (ends > 0) p.secondsLeft = 0.0;
    return p;
}

std::vector<Exposure> Host::exposures() const {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<Exposure> v = done_;
    if (current_ != 0) v.push_back(run_);
    return v;
}

void Host::fillBlocks(avBlock_t *blocks) {
    int n = cmdCfgMemP->nxtCmd;
    for (int i = 0; i < n; ++i) {
        copyField(blocks[i].avName, sizeof blocks[i].avName, cmdCfgMemP->cmdSpace[i].name);
        copyField(blocks[i].avValue, sizeof blocks[i].avValue, valueText(i));
        copyField(blocks[i].avComment, sizeof blocks[i].avComment,
                  bounded(cmdCfgMemP->cmdSpace[i].help, sizeof cmdCfgMemP->cmdSpace[i].help));
    }
}

void Host::waitClosed(int n) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return quit_ || closed_ >= n; });
}

void Host::captureTask() {
    for (;;) {
        Call c;
        semUtilTake(&c.st, c.resp, expStartSem);
        {
            std::lock_guard<std::mutex> lk(m_);
            if (quit_) break;
        }
        if (c.st < 0) continue;
        {
            std::lock_guard<std::mutex> lk(m_);
            current_ = closed_ + 1;
            processed_ = saved_ = false;
            run_ = Exposure();
            run_.number = current_;
            run_.started = msd();
            rawAddsAtStart_ = sim::queueAdds(&_panMemP->fullRawBufQ);
            rawEndsAtStart_ = sim::queueEndMarks(&_panMemP->fullRawBufQ);
            reportsAtStart_ = sim::reports().size();
        }
        startBlocks_.assign(static_cast<std::size_t>(cmdCfgMemP->nxtCmd), avBlock_t{});
        fillBlocks(startBlocks_.data());

        long idx = -1;
        Call p;
        semUtilTake(&p.st, p.resp, emptyBufferSem);
        queUtilQueueRemove(&p.st, p.resp, &_panMemP->emptyBufferQ, &idx);
        if (p.st >= 0) lib_.detExpParams(&p.st, p.resp, static_cast<int>(idx));
        {
            std::lock_guard<std::mutex> lk(m_);
            run_.paramsStatus = p.st;
            run_.paramsReply = p.resp;
            if (p.st >= 0) run_.params = _panMemP->expParams[idx];
        }
        long endsBefore = sim::queueEndMarks(&_panMemP->fullRawBufQ);
        if (p.st >= 0) {
            Call k;
            lib_.detCapture(&k.st, k.resp, idx);
            std::lock_guard<std::mutex> lk(m_);
            run_.captureStatus = k.st;
            run_.captureReply = k.resp;
            run_.captureState = _panMemP->panState;
        } else if (idx >= 0) {
            put(&_panMemP->emptyBufferQ, emptyBufferSem, idx);
        }
        // The processing task and the saving side wait for the stream's
        // end; the host closes it when the capture side did not.
        if (sim::queueEndMarks(&_panMemP->fullRawBufQ) == endsBefore)
            put(&_panMemP->fullRawBufQ, fullRawBufSem, BADBUFINDEX);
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

void Host::closeExposure() {
    // Whatever an abort or a failure left in the stream queues goes back to
    // the pool, and every buffer is on the empty queue again.
    long idx = 0;
    while (sim::semCount(fullRawBufSem) > 0) take(&_panMemP->fullRawBufQ, fullRawBufSem, &idx);
    while (sim::semCount(fullFinBufSem) > 0) take(&_panMemP->fullFinBufQ, fullFinBufSem, &idx);
    std::vector<long> present = sim::queueIndices(&_panMemP->emptyBufferQ);
    for (long i = 0; i < MAX_BUFFERS; ++i)
        if (memBuffers[i] != nullptr && std::find(present.begin(), present.end(), i) == present.end())
            put(&_panMemP->emptyBufferQ, emptyBufferSem, i);
    while (sim::semCount(expTrigGoSem) > 0) {
        Call c;
        semUtilTake(&c.st, c.resp, expTrigGoSem);
    }
    sim::setSemTimeoutMs(0);
    // The controller is ready for the next exposure.
    sim::clearAbort();
    _panMemP->panState = PAN_IDLE;
    {
        std::lock_guard<std::mutex> lk(m_);
        run_.finished = msd();
        run_.done = true;
        done_.push_back(run_);
        closed_ = current_;
        current_ = 0;
    }
    cv_.notify_all();
}

void Host::processingTask() {
    for (;;) {
        long idx = BADBUFINDEX;
        bool got = take(&_panMemP->fullRawBufQ, fullRawBufSem, &idx);
        int n = 0;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (quit_) break;
            n = current_;
        }
        if (!got || n == 0) continue;
        long endsBefore = sim::queueEndMarks(&_panMemP->fullFinBufQ);
        Call c;
        lib_.detProcess(&c.st, c.resp, idx);
        if (sim::queueEndMarks(&_panMemP->fullFinBufQ) == endsBefore)
            put(&_panMemP->fullFinBufQ, fullFinBufSem, BADBUFINDEX);
        {
            std::lock_guard<std::mutex> lk(m_);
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

void Host::savingTask() {
    for (;;) {
        long idx = BADBUFINDEX;
        bool got = take(&_panMemP->fullFinBufQ, fullFinBufSem, &idx);
        int n = 0;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (quit_) break;
            n = current_;
        }
        if (!got || n == 0) continue;
        if (idx != BADBUFINDEX) {
            saveBuffer(idx);
            continue;
        }
        {
            std::lock_guard<std::mutex> lk(m_);
            saved_ = true;
        }
        cv_.notify_all();
        waitClosed(n);
    }
    std::lock_guard<std::mutex> lk(m_);
    exited_[2] = true;
}

void Host::saveBuffer(long idx) {
    auto problem = [this](const std::string &s) {
        std::lock_guard<std::mutex> lk(m_);
        run_.problems.push_back(s);
    };
    if (idx < 0 || idx >= MAX_BUFFERS || memBuffers[idx] == nullptr) {
        problem("finished buffer index " + std::to_string(idx) + " names no buffer");
        return;
    }
    int blocks = cmdCfgMemP->nxtCmd;
    std::memcpy(avFinBufS[idx], startBlocks_.data(), sizeof(avBlock_t) * static_cast<std::size_t>(blocks));
    fillBlocks(avFinBufE[idx]);
    const int px = _panMemP->arrDesc.bpFinPixel;
    long dest = idx;
    Call d;
    lib_.detDescramble(&d.st, d.resp, idx, px, &dest, px);
    if (d.st < 0) {
        problem("detDescramble status " + std::to_string(d.st) + ": " + d.resp);
        if (dest != idx && dest >= 0 && dest < MAX_BUFFERS) put(&_panMemP->emptyBufferQ, emptyBufferSem, dest);
        return;
    }
    const expParams_t par = _panMemP->expParams[dest];
    Call s;
    lib_.detSpecificSave(&s.st, s.resp, 0, par.expID, dest);
    if (s.st < 0) problem("detSpecificSave status " + std::to_string(s.st) + ": " + s.resp);

    FitsImage img;
    img.width = par.xSize;
    img.rowsPerArray = par.ySize;
    img.dataCols = par.xSize - par.refColPre;
    long perArray = par.xSize * par.ySize;
    img.arrays = perArray > 0 ? static_cast<int>(par.pxlsPerFrame / perArray) : 0;
    img.pixels = reinterpret_cast<const int32_t *>(memBuffers[dest]);
    img.instrument = cfg_.arrayName;
    img.params = par;
    img.startBlocks = avFinBufS[dest];
    img.endBlocks = avFinBufE[dest];
    img.blocks = blocks;
    std::string why;
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::create_directories(folder_, ec);
    long number = nextImage_;
    bool ok = nextFileName(folder_, sim::attrText("imageName"), &number, &img.path, &why);
    if (ok) {
        img.imageNumber = number;
        nextImage_ = number + 1;
        ok = writeFits(img, &why);
    }
    if (ok) {
        std::lock_guard<std::mutex> lk(m_);
        run_.files.push_back(img.path);
    } else {
        problem(why);
    }
    put(&_panMemP->emptyBufferQ, emptyBufferSem, dest);
}

}  // namespace detsim
