/* SPDX-License-Identifier: BSD-3-Clause */
// fitsChecks.h - the outside checkers of detsim's images, run as commands.
#ifndef FITSCHECKS_H
#define FITSCHECKS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// Standard output and error of a shell command; *status is pclose's.
inline std::string commandOutput(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    *status = pclose(p);
    return out;
}

// fitsverify finds no warning and no error in the file.
inline void expectFitsverifyClean(const std::string &file) {
    int status = 0;
    std::string text = commandOutput(std::string(FITSVERIFY) + " " + file, &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("Verification found 0 warning(s) and 0 error(s)."), std::string::npos) << text;
}

// astropy opens every file with its checksums verified, without a warning
// (check_fits.py).
inline void expectAstropyClean(const std::vector<std::string> &files) {
    std::string cmd = std::string(PYTHON3) + " " + CHECK_FITS;
    for (const std::string &f : files) cmd += " " + f;
    int status = 0;
    std::string text = commandOutput(cmd, &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(text, std::to_string(files.size()) + " images verified\n");
}

#endif  // FITSCHECKS_H
