// SPDX-License-Identifier: BSD-3-Clause
// detsimLine.cpp - line editing, history and completion for the shell.
#include "detsimLine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <editline/readline.h>

#include "detsimSignals.h"
#include "simHost.h"

namespace detsim {

namespace {

constexpr int kHistoryLines = 1000;

// The longest line the editor is given: longer than any command (a value
// holds at most 1023 characters, a name 319), and well short of the
// lengths at which the line editor has been seen to abort in its own
// string conversion. A longer line is dropped whole, with a word, never
// cut; a script on standard input, read without the editor, has no bound.
constexpr int kLineMax = 2048;

// libedit calls the completion back without an argument for it: the reader
// in use (there is one terminal) keeps its command names here.
const std::vector<std::string> *g_commands = nullptr;
std::vector<std::string> g_matches;

char *nextMatch(const char *, int state) {
    static std::size_t next = 0;
    if (state == 0) next = 0;
    if (next >= g_matches.size()) return nullptr;
    return strdup(g_matches[next++].c_str());
}

char **complete(const char *text, int start, int) {
    rl_attempted_completion_over = 1;  // never file names
    std::string line = rl_line_buffer != nullptr ? rl_line_buffer : "";
    if (static_cast<std::size_t>(start) > line.size()) return nullptr;
    std::vector<std::string> all =
        completions(line.substr(0, static_cast<std::size_t>(start)) + text, static_cast<std::size_t>(start),
                    g_commands != nullptr ? *g_commands : std::vector<std::string>());
    if (all.empty()) return nullptr;
    g_matches = std::move(all);
    return rl_completion_matches(text, nextMatch);
}

// The line that libedit's callback interface hands over: taken is set once
// a line is complete (got null at the end of the input).
bool g_taken = false;
char *g_got = nullptr;
void takeLine(char *line) {
    g_taken = true;
    g_got = line;
}

}  // namespace

HeldOutput::HeldOutput() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int term = out_ >= 0 ? ::fcntl(out_, F_DUPFD_CLOEXEC, 3) : -1;
    terminal_ = term >= 0 ? ::fdopen(term, "w") : nullptr;
    ok_ = out_ >= 0 && err_ >= 0 && terminal_ != nullptr;
}

HeldOutput::~HeldOutput() {
    release();
    if (terminal_ != nullptr) std::fclose(terminal_);
    for (int fd : {pipe_[0], pipe_[1], out_, err_})
        if (fd >= 0) ::close(fd);
}

void HeldOutput::hold() {
    if (!ok_ || held_) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(pipe_[1], STDOUT_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
    held_ = true;
}

void HeldOutput::release() {
    if (!held_) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    held_ = false;
    show();
    // What shows next starts a line of its own.
    if (midLine_) std::fputc('\n', terminal_);
    midLine_ = false;
    std::fflush(terminal_);
}

bool HeldOutput::show() {
    if (!ok_) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    bool any = false;
    char b[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_[0], b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!any && !midLine_) std::fputs("\r\033[K", terminal_);
        any = true;
        std::fwrite(b, 1, static_cast<std::size_t>(n), terminal_);
        midLine_ = b[n - 1] != '\n';
    }
    if (any && midLine_) {
        std::fputc('\n', terminal_);
        midLine_ = false;
    }
    std::fflush(terminal_);
    return any;
}

HeldOutput &heldOutput() {
    static HeldOutput held;
    return held;
}

std::string historyFile() {
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        mkdir(state, 0700);  // may exist already
        return std::string(state) + "/detsim_history";
    }
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.detsim_history";
    return std::string();
}

std::vector<std::string> completions(const std::string &line, std::size_t start,
                                     const std::vector<std::string> &commands) {
    std::istringstream before(line.substr(0, start));
    std::vector<std::string> words;
    for (std::string w; before >> w;) words.push_back(w);
    const std::string word = line.substr(start);
    std::vector<std::string> out;
    auto offer = [&](const std::string &name) {
        if (name.compare(0, word.size(), word) == 0) out.push_back(name);
    };
    if (words.empty()) {
        for (const std::string &c : commands) offer(c);
    } else if (words.size() == 1 && (words[0] == "get" || words[0] == "set") && cmdCfgMemP != nullptr) {
        for (int i = 0; i < cmdCfgMemP->nxtCmd; ++i) offer(cmdCfgMemP->cmdSpace[i].name);
    }
    return out;
}

LineReader::LineReader(std::istream &in, bool editing, std::vector<std::string> commands)
    : in_(in), editing_(editing) {
    if (!editing_) return;
    static std::vector<std::string> names;
    names = std::move(commands);
    g_commands = &names;
    // libedit draws on the terminal itself, so that it is never held.
    if (heldOutput().ok()) held_ = &heldOutput();
    rl_readline_name = "detsim";
    rl_instream = stdin;
    rl_outstream = held_ != nullptr ? held_->terminal() : stdout;
    rl_attempted_completion_function = complete;
    using_history();
    stifle_history(kHistoryLines);
    history_ = historyFile();
    if (!history_.empty()) read_history(history_.c_str());
}

LineReader::~LineReader() {
    if (!editing_) return;
    if (!history_.empty()) write_history(history_.c_str());
    rl_attempted_completion_function = nullptr;
    g_commands = nullptr;
}

bool LineReader::read(std::string *line) {
    if (!editing_) {
        if (!std::getline(in_, *line)) return false;
        return true;
    }
    // An interrupt wakes the read with a signal that does not restart it
    // (readingCommands): libedit then returns as at the end of the input,
    // or with the part of a line typed so far, which is dropped. SIGINT and
    // SIGTERM stay blocked here, so libedit's own handlers never take them.
    char *got = nullptr;
    if (held_ == nullptr) {
        got = readline("detsim> ");
    } else {
        std::string typed;
        if (edit(&typed)) got = strdup(typed.c_str());
    }
    if (got != nullptr && interrupts() > 0) {
        std::free(got);
        got = nullptr;
    }
    if (got == nullptr) {
        std::fputc('\n', stdout);  // leave the prompt's line at the end
        std::fflush(stdout);
        return false;
    }
    *line = got;
    std::free(got);
    // Each line once, and kept on disk at once: a session that ends
    // abnormally keeps what was typed.
    if (line->find_first_not_of(" \t") != std::string::npos) {
        HIST_ENTRY *last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
        if (last == nullptr || *line != last->line) {
            add_history(line->c_str());
            if (!history_.empty()) write_history(history_.c_str());
        }
    }
    return true;
}

// One line through libedit's callback interface: while the prompt is up,
// the output of other threads is held and shown above it, and the prompt
// with what was typed so far is drawn again under it. A line never grows
// past kLineMax characters in the editor: what is typed beyond is taken
// out again, and the line, once ended, is dropped with a word (the shell
// gets an empty line).
bool LineReader::edit(std::string *line) {
    g_taken = false;
    g_got = nullptr;
    // The wake signal only while waiting: a wake that met the drawing of a
    // line or of held output would cut that write short and lose its text.
    sigset_t wake, waiting;
    sigemptyset(&wake);
    sigaddset(&wake, wakeSignal());
    pthread_sigmask(SIG_BLOCK, &wake, &waiting);
    sigdelset(&waiting, wakeSignal());
    held_->hold();
    rl_callback_handler_install("detsim> ", takeLine);
    bool tooLong = false;
    while (!g_taken && interrupts() == 0) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {held_->fd(), POLLIN, 0}};
        if (::ppoll(p, 2, nullptr, &waiting) < 0) {
            if (errno == EINTR) continue;  // the wake of an interrupt, which the loop sees
            break;
        }
        if ((p[1].revents & POLLIN) != 0 && held_->show()) rl_forced_update_display();
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        rl_callback_read_char();
        if (!g_taken && rl_end > kLineMax) {
            tooLong = true;
            rl_delete_text(kLineMax, rl_end);
            rl_point = std::min(rl_point, rl_end);
        }
    }
    rl_callback_handler_remove();
    std::fflush(held_->terminal());
    held_->release();
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    if (tooLong && g_taken) {
        std::free(g_got);
        g_got = nullptr;
        std::fprintf(stdout, "a line of more than %d characters is not taken at the terminal (a script may carry it)\n",
                     kLineMax);
        std::fflush(stdout);
        line->clear();
        return true;
    }
    if (!g_taken || g_got == nullptr) return false;
    *line = g_got;
    std::free(g_got);
    g_got = nullptr;
    return true;
}

}  // namespace detsim
