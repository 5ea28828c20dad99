// SPDX-License-Identifier: BSD-3-Clause
// taskWatchdog.h - tells a hung run from a slow one. Progress is any host
// service call of any task (the caller counts them). The run hangs when
// nothing has progressed for a while and every other thread of the process
// is asleep: on a loaded machine the tasks are runnable, waiting for a CPU,
// and their calls trickle on, so no speed of the machine trips it. When it
// trips it prints the caller's description of the tasks, then every
// thread's kernel state and stack, and ends the process with status 3.
#ifndef TASKWATCHDOG_H
#define TASKWATCHDOG_H

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <execinfo.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define TASKWATCH_SANITIZED 1
#endif

namespace watch {

inline long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

struct ThreadState {
    long tid;
    std::string name;
    char state;  // R running or runnable, S asleep, D in the kernel, ...
    std::string wchan;
};

inline std::string readLine(const std::string &path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

inline std::vector<ThreadState> threads() {
    std::vector<ThreadState> out;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        const std::string stat = readLine(dir + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        out.push_back({std::atol(e->d_name), readLine(dir + "/comm"), stat[close + 2], readLine(dir + "/wchan")});
    }
    closedir(d);
    return out;
}

namespace detail {
// The stack of the thread that took the signal, as return addresses: the
// handler only unwinds (nothing that allocates), the watchdog prints.
constexpr int kFrames = 64;
inline void *g_frames[kFrames];
inline std::atomic<int> g_count{0};
inline std::atomic<long> g_acked{0};
inline void takeStack(int) {
    void *f[kFrames];
    const int n = backtrace(f, kFrames);
    for (int i = 0; i < n; ++i) __atomic_store_n(&g_frames[i], f[i], __ATOMIC_RELAXED);
    g_count = n;
    g_acked = threadId();
}
inline void printStack() {
    const int n = g_count;
    void *f[kFrames];
    for (int i = 0; i < n; ++i) f[i] = __atomic_load_n(&g_frames[i], __ATOMIC_RELAXED);
#if defined(TASKWATCH_SANITIZED)
    for (int i = 0; i < n; ++i) {
        char line[512];
        __sanitizer_symbolize_pc(f[i], "%p %F %L", line, sizeof line);
        std::printf("    #%d %s\n", i, line);
    }
#else
    std::fflush(stdout);
    backtrace_symbols_fd(f, n, 1);
#endif
}
}  // namespace detail

class HangWatch {
public:
    // describe prints the tasks' state (exposure, queues, semaphores) to
    // standard output.
    explicit HangWatch(std::function<void()> describe, double stallSeconds = 10.0)
        : describe_(std::move(describe)), stall_(stallSeconds) {
        // The first unwind loads the unwinder, which a signal handler must not.
        void *f[1];
        backtrace(f, 1);
        thread_ = std::thread([this] { run(); });
    }
    ~HangWatch() {
        stop_ = true;
        thread_.join();
    }
    HangWatch(const HangWatch &) = delete;
    HangWatch &operator=(const HangWatch &) = delete;

    void progress() { progress_.fetch_add(1, std::memory_order_relaxed); }
    // Longest span without progress seen so far, in seconds.
    double longestStall() const { return longest_.load(); }

private:
    void run() {
        self_ = threadId();
        using clock = std::chrono::steady_clock;
        long seen = progress_.load();
        auto last = clock::now();
        int asleep = 0;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const long now = progress_.load();
            const auto t = clock::now();
            if (now != seen) {
                seen = now;
                last = t;
                asleep = 0;
                continue;
            }
            const double quiet = std::chrono::duration<double>(t - last).count();
            if (quiet > longest_.load()) longest_ = quiet;
            // Asleep for three samples running, every thread but this one.
            asleep = allAsleep() ? asleep + 1 : 0;
            if (quiet >= stall_ && asleep >= 3) fire(quiet);
        }
    }
    bool allAsleep() const {
        for (const ThreadState &s : threads())
            if (s.tid != self_ && s.state != 'S') return false;
        return true;
    }
    [[noreturn]] void fire(double quiet) {
        std::fflush(stdout);
        // The run ends here: the stacks go to standard output, whatever the
        // test did with standard error.
        dup2(1, 2);
        std::printf("watchdog: no task made a call for %.1f s and every thread sleeps: the run hangs\n", quiet);
        if (describe_) describe_();
        struct sigaction sa = {};
        sa.sa_handler = detail::takeStack;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR2, &sa, nullptr);
        for (const ThreadState &s : threads()) {
            std::printf("thread %ld (%s): state %c, waiting in %s\n", s.tid, s.name.c_str(), s.state,
                        s.wchan.c_str());
            if (s.tid == self_) continue;
            detail::g_acked = 0;
            syscall(SYS_tgkill, getpid(), s.tid, SIGUSR2);
            for (int k = 0; k < 50 && detail::g_acked != s.tid; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (detail::g_acked == s.tid) {
                std::printf("--- stack of thread %ld\n", s.tid);
                detail::printStack();
            }
        }
        std::fflush(stdout);
        std::_Exit(3);
    }

    std::function<void()> describe_;
    const double stall_;
    std::atomic<long> progress_{0};
    std::atomic<double> longest_{0.0};
    std::atomic<bool> stop_{false};
    long self_ = 0;
    std::thread thread_;
};

}  // namespace watch

#endif  // TASKWATCHDOG_H
