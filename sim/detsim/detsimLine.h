/* SPDX-License-Identifier: BSD-3-Clause */
// detsimLine.h - the shell's line reading: on a terminal, line editing with
// history kept between sessions and completion of commands and attribute
// names (libedit); from a script or a pipe, plain lines.
#ifndef DETSIMLINE_H
#define DETSIMLINE_H

#include <istream>
#include <string>
#include <vector>

namespace detsim {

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
    std::istream &in_;
    bool editing_;
    std::string history_;  // file of the history; empty: none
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
