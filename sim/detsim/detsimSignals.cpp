// SPDX-License-Identifier: BSD-3-Clause
// detsimSignals.cpp - the interrupt thread of detsim.
#include "detsimSignals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "detsimFits.h"

namespace detsim {

namespace {

std::atomic<int> g_count{0};
std::atomic<int> g_signal{0};
std::atomic<bool> g_reading{false};
std::atomic<bool> g_quit{false};
pthread_t g_reader;
constexpr int kWake = SIGUSR1;  // ends a blocked read of commands
constexpr int kStop = SIGUSR2;  // ends the interrupt thread

void noAction(int) {}

sigset_t takenSet() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, kStop);
    return s;
}

const char *signalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal"; }

// Only what a signal handler may call: write and _exit.
void endAtOnce(int sig) {
    static const char kInt[] = "detsim: SIGINT: ending before the first exposure\n";
    static const char kTerm[] = "detsim: SIGTERM: ending before the first exposure\n";
    const bool isInt = sig == SIGINT;
    ssize_t n = ::write(STDERR_FILENO, isInt ? kInt : kTerm, isInt ? sizeof kInt - 1 : sizeof kTerm - 1);
    (void)n;
    _exit(128 + sig);
}

void handle(int sig, void (*action)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = action;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void endOnEarlyInterrupts() {
    handle(SIGINT, endAtOnce);
    handle(SIGTERM, endAtOnce);
}

void blockInterrupts() {
    sigset_t s = takenSet();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    // From now on the interrupt thread takes them.
    handle(SIGINT, SIG_DFL);
    handle(SIGTERM, SIG_DFL);
    // The wake signal interrupts a blocked read instead of restarting it.
    handle(kWake, noAction);
    g_reader = pthread_self();
}

int interrupts() { return g_count; }
int interruptSignal() { return g_signal; }

bool interrupted() {
    if (g_count > 0) return true;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}
void readingCommands(bool reading) { g_reading = reading; }
int wakeSignal() { return kWake; }

int interruptBeforeStart() {
    if (g_count > 0) return g_signal;
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    const struct timespec now = {0, 0};
    const int sig = sigtimedwait(&s, nullptr, &now);
    if (sig != SIGINT && sig != SIGTERM) return g_count > 0 ? g_signal.load() : 0;
    g_signal = sig;
    ++g_count;
    std::fprintf(stderr, "detsim: %s: no exposure under way; ending\n", signalName(sig));
    std::fflush(stderr);
    return sig;
}

Interrupts::Interrupts(Host &host, const Library &lib) : host_(host), lib_(lib) {
    thread_ = std::thread([this] { run(); });
}

Interrupts::~Interrupts() {
    g_quit = true;
    pthread_kill(thread_.native_handle(), kStop);
    thread_.join();
}

void Interrupts::run() {
    sigset_t s = takenSet();
    const struct timespec tick = {0, 100 * 1000 * 1000};
    while (!g_quit) {
        int sig = sigtimedwait(&s, nullptr, &tick);
        // After the first interrupt a read of commands is ended whenever
        // one is under way, however late it started.
        if (g_count > 0 && g_reading) pthread_kill(g_reader, kWake);
        if (sig != SIGINT && sig != SIGTERM) continue;
        g_signal = sig;
        // The first interrupt's line is out before the count shows it: the
        // command reader ends on the count and may leave the terminal (and
        // the output it holds) at once.
        const int n = g_count + 1;
        if (n == 1) {
            if (host_.waitIdle(1))
                std::fprintf(stderr, "detsim: %s: no exposure under way; ending\n", signalName(sig));
            else
                std::fprintf(stderr,
                             "detsim: %s: the exposure under way finishes and is saved; "
                             "interrupt again to abandon it\n",
                             signalName(sig));
            std::fflush(stderr);
        }
        g_count = n;
        if (n == 2) {
            std::fprintf(stderr, "detsim: %s again: abandoning the exposure under way\n", signalName(sig));
            abandonSaving();
            if (!host_.waitIdle(1)) {
                long st = 0;
                char resp[RESP_SIZE] = {};
                lib_.detAbortExp(&st, resp);
                if (st >= 0) host_.noteAbort();
            }
        } else if (n > 2) {
            std::fprintf(stderr, "detsim: %s a third time: ending at once\n", signalName(sig));
            std::fflush(nullptr);
            std::_Exit(128 + sig);
        }
        std::fflush(stderr);
        if (g_reading) pthread_kill(g_reader, kWake);
    }
}

}  // namespace detsim
