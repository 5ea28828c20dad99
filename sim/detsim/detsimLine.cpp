// SPDX-License-Identifier: BSD-3-Clause
// detsimLine.cpp - line editing, history and completion for the shell.
#include "detsimLine.h"

#include <sys/stat.h>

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

}  // namespace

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
    rl_readline_name = "detsim";
    rl_instream = stdin;
    rl_outstream = stdout;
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
    char *got = readline("detsim> ");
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

}  // namespace detsim
