/* SPDX-License-Identifier: BSD-3-Clause */
// detsimLine.h - the shell's line reading: on a terminal, line editing with
// history kept between sessions and completion of commands and attribute
// names (libedit); from a script or a pipe, plain lines.
#ifndef DETSIMLINE_H
#define DETSIMLINE_H

#include <cstdio>
#include <istream>
#include <string>
#include <vector>

namespace detsim {

// While the prompt or the progress line is up, what any thread writes to
// standard output and standard error is held in a pipe, so that it can be
// shown above that line, which is then drawn again, instead of over it.
class HeldOutput {
public:
    HeldOutput();
    ~HeldOutput();
    HeldOutput(const HeldOutput &) = delete;
    HeldOutput &operator=(const HeldOutput &) = delete;

    bool ok() const { return ok_; }
    // Standard output and standard error go into the pipe until release.
    void hold();
    void release();
    // The read end of the pipe, for poll.
    int fd() const { return pipe_[0]; }
    // The terminal itself, for the prompt and the progress line.
    std::FILE *terminal() const { return terminal_; }
    // Shows what arrived on lines of their own where the cursor's line is,
    // which it clears first; true when there was anything.
    bool show();

private:
    bool ok_ = false, held_ = false;
    int pipe_[2] = {-1, -1};
    int out_ = -1, err_ = -1;  // the terminal's standard output and error
    std::FILE *terminal_ = nullptr;
    bool midLine_ = false;     // the last text shown did not end its line
};

// The one of the process, made at the first call (on the terminal that
// standard output then is).
HeldOutput &heldOutput();

class LineReader {
public:
    // editing: read the terminal on standard input through libedit, with
    // the prompt; otherwise read in line by line without a prompt.
    LineReader(std::istream &in, bool editing, std::vector<std::string> commands);
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line without its line end; false at the end of the input.
    bool read(std::string *line);

private:
    bool edit(std::string *line);
    std::istream &in_;
    bool editing_;
    std::string history_;  // file of the history; empty: none
    HeldOutput *held_ = nullptr;
};

// Where the shell keeps its history: $XDG_STATE_HOME/detsim_history, else
// ~/.detsim_history; empty when neither is set.
std::string historyFile();

// Completions of the word that starts at start in line: command names for
// the first word, attribute names for the word after get or set.
std::vector<std::string> completions(const std::string &line, std::size_t start,
                                     const std::vector<std::string> &commands);

}  // namespace detsim

#endif  // DETSIMLINE_H
