/* SPDX-License-Identifier: BSD-3-Clause */
// detsimShell.h - the command task: operator commands to the library, with
// the library's reply and status shown for every one.
#ifndef DETSIMSHELL_H
#define DETSIMSHELL_H

#include <cstdio>
#include <istream>
#include <string>

#include "detsimHost.h"

namespace detsim {

class Shell {
public:
    Shell(const Config &cfg, const Library &lib, Host &host, std::FILE *out, bool progressLine)
        : cfg_(cfg), lib_(lib), host_(host), out_(out), progress_(progressLine) {}

    // Runs one command line; false when it failed. *quit is set by quit.
    bool command(const std::string &line, bool *quit);
    // Reads commands until the end or quit; returns the number that failed.
    int run(std::istream &in, bool interactive);

    // The operator's set and get through the attribute's methods with the
    // current system state.
    bool set(const std::string &name, const std::string &value);
    bool get(const std::string &name);
    bool expose();
    // Waits for every exposure started so far and prints their summaries;
    // false when one of them failed or the wait timed out.
    bool wait(double seconds);
    bool stop();
    bool abort();
    bool state();
    bool health();
    bool attrs();
    bool fault(std::istream &args);
    // imagetype [TYPE]: shows or sets IMAGETYP of the images to come.
    bool imageType(std::istream &args);

private:
    bool access(bool setting, const std::string &name, const std::string &value);
    void show(long st, const char *resp, const char *value = nullptr);
    void summary(const Exposure &e);

    const Config &cfg_;
    const Library &lib_;
    Host &host_;
    std::FILE *out_;
    bool progress_;
    std::size_t reported_ = 0;  // exposures already summarised
};

const char *stateName(unsigned long state);

}  // namespace detsim

#endif  // DETSIMSHELL_H
