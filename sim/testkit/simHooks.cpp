// simHooks.cpp - fault injection, the call log and the standard-error
// capture that tests use to drive and observe the host.
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

#include "simHost.h"
#include "simInternal.h"

namespace sim {

namespace {
std::mutex g_faultLock;
std::vector<Fault> g_faults;
std::mutex g_logLock;
std::vector<std::string> g_log;
std::mutex g_hookLock;
std::function<void(const std::string &)> g_hook;
thread_local bool t_exempt = false;
std::atomic<long> g_hits{0};
}  // namespace

void setCallHook(std::function<void(const std::string &)> hook) {
    std::lock_guard<std::mutex> lk(g_hookLock);
    g_hook = std::move(hook);
}

FaultExempt::FaultExempt() : saved_(t_exempt) { t_exempt = true; }
FaultExempt::~FaultExempt() { t_exempt = saved_; }

void injectFault(const Fault &f) {
    std::lock_guard<std::mutex> lk(g_faultLock);
    g_faults.push_back(f);
}

void clearFaults() {
    std::lock_guard<std::mutex> lk(g_faultLock);
    g_faults.clear();
}

long faultHitCount() { return g_hits; }

bool faultHits(const char *service, const std::string &key, long *istat, char *resp) {
    if (t_exempt) return false;
    std::lock_guard<std::mutex> lk(g_faultLock);
    for (auto &f : g_faults) {
        if (f.service != service || (!f.key.empty() && f.key != key) || f.times == 0) continue;
        if (f.after > 0) {
            --f.after;
            continue;
        }
        if (f.times > 0) --f.times;
        ++g_hits;
        *istat = f.status;
        hostReply(resp, f.text);
        return true;
    }
    return false;
}

std::vector<std::string> callLog() {
    std::lock_guard<std::mutex> lk(g_logLock);
    return g_log;
}

void clearCallLog() {
    std::lock_guard<std::mutex> lk(g_logLock);
    g_log.clear();
}

void logCall(const std::string &line) {
    {
        std::lock_guard<std::mutex> lk(g_logLock);
        g_log.push_back(line);
    }
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard<std::mutex> lk(g_hookLock);
        hook = g_hook;
    }
    if (hook) hook(line);
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    fd_ = memfd_create("stderr-capture", 0);
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    saved_ = dup(2);
    dup2(fd_, 2);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
}

std::string StderrCapture::text() {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    off_t pos = 0;
    for (;;) {
        ssize_t n = pread(fd_, buf, sizeof buf, pos);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        pos += n;
    }
    return out;
}

void StderrCapture::clear() {
    std::fflush(stderr);
    if (ftruncate(fd_, 0) != 0) throw std::runtime_error("ftruncate failed");
    lseek(fd_, 0, SEEK_SET);
}

}  // namespace sim
