/* SPDX-License-Identifier: BSD-3-Clause */
// detsimTestLib.h - the library under test as detsim loads it, and the
// default configuration applied for it.
#ifndef DETSIMTESTLIB_H
#define DETSIMTESTLIB_H

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detsimConfig.h"
#include "detsimLib.h"

// The whole text of a file; empty if it cannot be read.
inline std::string readFile(const std::filesystem::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// The text of the default configuration.
inline std::string defaultText() { return readFile(DETSIM_CONFIG); }

// The attribute names the library asks the host for, which a configuration
// must define.
inline const std::vector<std::string> &libraryNames() {
    static const std::vector<std::string> names = [] {
        detsim::Library lib;
        std::string why;
        if (!detsim::load(DETM_LIBRARY_PATH, &lib, &why)) throw std::runtime_error(why);
        std::vector<std::string> v = detsim::libraryAttributes(lib);
        detsim::unload(&lib);
        return v;
    }();
    return names;
}

// The default text with [controller] lines `key = value` set: each
// replaces the line of its key, or follows the table's header.
inline std::string withKeys(const std::string &lines) {
    std::string text = defaultText();
    const std::size_t table = text.find("\n[controller]");
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        std::string key = line.substr(0, line.find(" = "));
        std::size_t at = text.find("\n" + key + " = ", table);
        if (at == std::string::npos)
            text.insert(text.find('\n', table + 1) + 1, line + "\n");
        else
            text.replace(at + 1, text.find('\n', at + 1) - at - 1, line);
    }
    return text;
}

// Line number (from 1) of the first place what stands in text; -1 if nowhere.
inline long lineOf(const std::string &text, const std::string &what) {
    std::size_t at = text.find(what);
    if (at == std::string::npos) return -1;
    long line = 1;
    for (std::size_t i = 0; i < at; ++i) line += text[i] == '\n';
    return line;
}

// The configuration text, read as cfg/bad.toml, is refused with
// "cfg/bad.toml:LINE: problem", LINE being where `at` stands.
inline void expectRefused(const std::string &text, const std::string &at, const std::string &problem) {
    const long line = lineOf(text, at);
    ASSERT_GT(line, 0) << at;
    try {
        detsim::parseConfig(text, "cfg/bad.toml", libraryNames());
        ADD_FAILURE() << "accepted: " << problem;
    } catch (const detsim::ConfigError &e) {
        EXPECT_EQ(std::string(e.what()), "cfg/bad.toml:" + std::to_string(line) + ": " + problem);
    }
}

// The library loaded, then the default configuration applied for it with
// its images going to a fresh folder and the controller's clock running
// without waiting; and a file for the shell's output.
class DefaultHost {
protected:
    void startHost(const std::string &folder) {
        dir = std::filesystem::temp_directory_path() / (folder + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::string why;
        ASSERT_TRUE(detsim::load(DETM_LIBRARY_PATH, &lib, &why)) << why;
        cfg = detsim::loadConfig(DETSIM_CONFIG, detsim::libraryAttributes(lib));
        cfg.folder = dir.string();
        cfg.model.timeScale = 0.0;  // the controller's clock runs without waiting
        cfg.model.seed = 1;         // the same frames each run
        detsim::applyConfig(cfg);
        dlibDebug = -1;
        out = std::tmpfile();
    }
    void stopHost(bool keepImages) {
        if (out != nullptr) std::fclose(out);
        out = nullptr;
        detsim::unload(&lib);
        sim::destroyHost();
        if (!keepImages) std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    detsim::Config cfg;
    detsim::Library lib;
    std::FILE *out = nullptr;
};

#endif  // DETSIMTESTLIB_H
