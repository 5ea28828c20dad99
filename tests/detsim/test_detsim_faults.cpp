// SPDX-License-Identifier: BSD-3-Clause
// Controller faults as detsim injects them, by its fault command or its
// configuration, and what the library answers to each.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "detsimHost.h"
#include "detsimShell.h"
#include "detsimTestLib.h"

namespace fs = std::filesystem;

namespace {

// The default configuration, with more text after it.
std::string config(const std::string &extra = "") {
    // The file is read again on each call. If it cannot be opened, the stream stays empty and the
    // result is just the extra text.
    std::ifstream in(DETSIM_CONFIG);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str() + extra;
}

// Set-up is a start() call in the test body instead of SetUp(), because a test may pass its own
// configuration text. run(), printed() and expose() use what start() creates, so it has to come
// first.
class Faults : public ::testing::Test {
protected:
    // The library is loaded before the configuration is parsed, because parseConfig() takes the
    // attribute names found in that library. The host and the shell come last, as both are built
    // from the finished configuration.
    void start(const std::string &extra = "") {
        dir = fs::temp_directory_path() / ("detsim-faults-" + std::to_string(getpid()));
        fs::remove_all(dir);
        std::string why;
        ASSERT_TRUE(detsim::load(DETM_LIBRARY_PATH, &lib, &why)) << why;
        cfg = detsim::parseConfig(config(extra), "small.toml", detsim::libraryAttributes(lib));
        // Folder and time scale are set after parsing, so they replace what the configuration text
        // says, and before applyConfig() and the host see them.
        cfg.folder = dir.string();
        cfg.model.timeScale = 0.0;
        detsim::applyConfig(cfg);
        dlibDebug = -1;
        out = std::tmpfile();
        host = std::make_unique<detsim::Host>(cfg, lib);
        sh = std::make_unique<detsim::Shell>(cfg, lib, *host, out, false);
    }
    // Teardown runs against the order of construction: the shell was given the host, and the host
    // the library. The output file is closed once the shell that was given it is gone, and the
    // library is unloaded after both.
    void TearDown() override {
        sh.reset();
        host.reset();
        if (out != nullptr) std::fclose(out);
        detsim::unload(&lib);
        sim::destroyHost();
        fs::remove_all(dir);
    }
    bool run(const std::string &line) {
        bool quit = false;
        return sh->command(line, &quit);
    }
    // What the shell printed since the last call.
    std::string printed() {
        // The shell writes to the same stream that is read back here, so it is flushed before the
        // rewind. Reading up to the end of the file leaves the position there, and later output is
        // appended.
        std::fflush(out);
        std::string all;
        std::rewind(out);
        char b[4096];
        std::size_t n;
        while ((n = std::fread(b, 1, sizeof b, out)) > 0) all.append(b, n);
        // The whole file is read each time and cut at the length already returned. After a first
        // output of 30 characters, seen is 30 and the next call returns what starts at offset 30.
        std::string fresh = all.substr(seen);
        seen = all.size();
        return fresh;
    }
    // Returns the newest entry of the host's list, so a second call gives the second exposure. The
    // result of the wait is not checked, since callers judge the recorded exposure. With an empty
    // list a default Exposure is returned, because back() needs an element.
    detsim::Exposure expose() {
        EXPECT_TRUE(run("expose"));
        run("wait 60");
        std::vector<detsim::Exposure> all = host->exposures();
        EXPECT_FALSE(all.empty());
        return all.empty() ? detsim::Exposure() : all.back();
    }

    fs::path dir;
    detsim::Config cfg;
    detsim::Library lib;
    std::FILE *out = nullptr;
    std::unique_ptr<detsim::Host> host;
    std::unique_ptr<detsim::Shell> sh;
    // Length of the output that printed() has already handed out.
    std::size_t seen = 0;
};

struct ReadCase {
    const char *name;
    const char *command;
    long status;        // the capture's status
    const char *reply;  // the capture's reply
    // The capture's state; PAN_ABORTING here also means that aborted() must be true.
    unsigned long state;
};
// The case by its name, in test listings and failure messages.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

// Faults is already a Test, so the parameter comes in through WithParamInterface instead of
// TestWithParam.
class ReadFaults : public Faults, public ::testing::WithParamInterface<ReadCase> {};

// A fault at the first read of an exposure; the next exposure runs clean.
TEST_P(ReadFaults, TheCaptureAnswersAndTheNextExposureRuns) {
    const ReadCase &c = GetParam();
    start();
    // The fault is planned before the exposure starts. It is planned once, so the first exposure
    // uses it up and the second needs no "fault clear".
    ASSERT_TRUE(run(c.command));
    detsim::Exposure e = expose();
    EXPECT_EQ(e.captureStatus, c.status);
    EXPECT_EQ(e.captureReply, c.reply);
    EXPECT_EQ(e.captureState, c.state);
    EXPECT_EQ(e.aborted(), c.state == PAN_ABORTING);
    // The sign of the status decides: a negative one means that the exposure must not be ok.
    EXPECT_EQ(e.ok(), c.status >= 0);
    detsim::Exposure next = expose();
    EXPECT_TRUE(next.ok()) << next.captureReply;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadFaults,
    ::testing::Values(
        ReadCase{"ReadTimeout", "fault read-timeout once", DHE_TIMEOUT,
                 "data capture timed out. - dheUtilGetData: no data within 1250 ms", PAN_IDLE},
        ReadCase{"ReadFailed", "fault read-failed once", -1, "dheUtilGetData: read failed", PAN_IDLE},
        ReadCase{"Abort", "fault abort once", DHE_ABORTED,
                 "detCapture(dirirAVE): Aborting Exposure. Aborting Exposure at frame 0", PAN_ABORTING}),
    [](const ::testing::TestParamInfo<ReadCase> &i) { return std::string(i.param.name); });

TEST_F(Faults, SilentRegisterFailsTheGetEveryNthTime) {
    start();
    ASSERT_TRUE(run("fault register-silent every 2"));
    EXPECT_EQ(printed(), "fault register-silent every 2\n");  // what was set
    // With "every 2" the first and third get succeed and the second and fourth fail, so four calls
    // show that the count starts over after a failure.
    const char *want[] = {"status 0", "status -1", "status 0", "status -1"};
    for (const char *w : want) {
        SCOPED_TRACE(w);
        run("get mcbControl");
        std::string p = printed();
        // rfind() with position 0 matches at the start of the text only, so this tests for a
        // prefix.
        EXPECT_EQ(p.rfind(w, 0), 0u) << p;
        if (std::string(w) == "status -1") {
            EXPECT_NE(p.find("readValue: register 0x1004 does not answer"), std::string::npos) << p;
        }
    }
    // Without arguments the command lists the plans and leaves them in place; after the clear
    // below the same command prints nothing.
    ASSERT_TRUE(run("fault"));
    EXPECT_EQ(printed(), "fault register-silent every 2\n");
    ASSERT_TRUE(run("fault clear"));
    EXPECT_EQ(printed(), "fault clear: no fault planned\n");
    ASSERT_TRUE(run("fault"));
    EXPECT_EQ(printed(), "");
    ASSERT_TRUE(run("fault abort once"));
    // The count may be left out after "once" and is then 1, while "every" without a count is
    // refused in the next test.
    EXPECT_EQ(printed(), "fault abort once 1\n");
}

TEST_F(Faults, BadFaultCommandsAreRefused) {
    start();
    for (const char *bad : {"fault read-timeout", "fault read-timeout every", "fault read-timeout every 0",
                            "fault slow-read once", "fault abort twice", "fault abort once 2 3",
                            "fault read-failed once x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(run(bad));
    }
    // A refused command must not leave a partly read plan behind.
    EXPECT_TRUE(sim::controllerFaults().empty());
}

TEST_F(Faults, TheConfigurationPlansThemFromTheStart) {
    // The configuration spells the kinds with underscores where the command has hyphens. "every =
    // 2" becomes a repeating plan with n 2, "once = 3" a single one with n 3.
    start("\n[faults]\nread_failed = { every = 2 }\nabort = { once = 3 }\n");
    std::vector<sim::ControllerFaultPlan> p = sim::controllerFaults();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].kind, sim::ControllerFault::readFailed);
    EXPECT_TRUE(p[0].repeat);
    EXPECT_EQ(p[0].n, 2);
    EXPECT_EQ(p[1].kind, sim::ControllerFault::abort);
    EXPECT_FALSE(p[1].repeat);
    EXPECT_EQ(p[1].n, 3);
}

TEST(FaultsConfig, BadPlansNameTheLine) {
    struct Bad {
        const char *text, *problem;
    } cases[] = {
        {"read_timeout = 3", "read_timeout must be { once = N } or { every = N }"},
        {"read_timeout = { every = 0 }", "read_timeout.every must be 1 to 1000000"},
        {"read_timeout = { often = 2 }", "unknown key 'often' in read_timeout"},
        {"slow = { once = 1 }", "unknown key 'slow' in [faults]"},
    };
    const std::string base = config();
    const long line = std::count(base.begin(), base.end(), '\n') + 3;
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.text);
        try {
            detsim::parseConfig(config(std::string("\n[faults]\n") + b.text + "\n"), "f.toml", libraryNames());
            // Reached when parsing throws nothing. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const detsim::ConfigError &e) {
            EXPECT_EQ(std::string(e.what()), "f.toml:" + std::to_string(line) + ": " + b.problem);
        }
    }
}

}  // namespace
