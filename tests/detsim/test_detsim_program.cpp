// detsim end to end: the program loads the library, runs shell sessions and
// exposures through the host's tasks, and writes FITS files.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "detsimConfig.h"
#include "detsimFits.h"
#include "detsimLine.h"
#include "simHost.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Result {
    int rc = -1;
    std::string out, err;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("detsim-prog-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        config = DETSIM_CONFIG;
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir);
    }

    // A configuration from the default one with text replaced.
    void configWith(const std::string &what, const std::string &by) {
        std::string text = readFile(DETSIM_CONFIG);
        std::size_t at = text.find(what);
        ASSERT_NE(at, std::string::npos) << what;
        text.replace(at, what.size(), by);
        config = (dir / "detsim.toml").string();
        std::ofstream(config) << text;
    }

    Result detsim(const std::string &args, const std::string &script = "") {
        return bare("--config " + config + " -o " + (dir / "out").string() + " " + args, script);
    }

    // The program with these arguments alone.
    Result bare(const std::string &args, const std::string &script = "") {
        fs::path s = dir / "script.txt", o = dir / "stdout.txt", e = dir / "stderr.txt";
        std::ofstream(s) << script;
        std::string cmd = std::string(DETSIM_PROGRAM) + " " + args + " < " + s.string() + " > " + o.string() +
                          " 2> " + e.string();
        int status = std::system(cmd.c_str());
        Result r;
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readFile(o);
        r.err = readFile(e);
        return r;
    }

    std::vector<std::string> images() {
        std::vector<std::string> v;
        if (!fs::exists(dir / "out")) return v;
        for (auto &f : fs::directory_iterator(dir / "out")) v.push_back(f.path().string());
        std::sort(v.begin(), v.end());
        return v;
    }

    fs::path dir;
    std::string config;
};

// Each command with the reply and status the library gives for it.
struct Step {
    const char *command;
    const char *result;  // the lines detsim prints after "> command"
};

TEST_F(Program, ShellSetsAndReadsAttributesOfEveryFamily) {
    const Step steps[] = {
        {"set coadds 3", "status 0  reply \"coadds set to 3<0x00000003>\"\n"},
        {"get coadds", "status 0  reply \"coadds=3<Ox00000003> \"\n"},
        {"set coadds 5000",
         "status -1  reply \"5000<5000> is out of range for coadds,  (1<0x00000001> to 1000<0x000003e8> allowed)\"\n"},
        {"set mcbControl 6", "status 0  reply \"mcbControl set to 6.000<6>\"\n"},
        {"get mcbControl", "status 0  reply \"mcbControl=Ox00000006<6> \"\n"},
        {"set intTime 0.25", "status 0  reply \"intTime set to 0.250<0>\"\n"},
        {"get intTime", "status 0  reply \"intTime=0.250 \"\n"},
        {"get mcbIntTime", "status 0  reply \"mcbIntTime=0.250<0x000000fa> \"\n"},
        {"set digAvgs 4", "status 0  reply \"digAvgs set to 4.000 \"\n"},
        {"get seqDigAvgCntr", "status 0  reply \"seqDigAvgCntr=4.000<0x00000004> \"\n"},
        {"set digAvgs 3", "status -1  reply \"requested digAvgs 3 not Valid\"\n"},
        {"set observer  Jane Doe ", "status 0  reply \"observer set to >Jane Doe <\"\n"},
        {"get observer", "status 0  reply \"observer=Jane Doe  \"\n"},
        {"set imageName run_", "status 0  reply \"imageName Set to \"run_%05d%s\"\"\n"},
        {"get imageName", "status 0  reply \"imageName=\"run_%05d%s\" \"\n"},
        {"set adcGain 5", "status 0  reply \"adcGain set to 0x00000050<5.000>\"\n"},
        {"get adcGain", "status 0  reply \"adcGain=0x00000050<5.000> \"\n"},
        {"get adcMode", "status 0  reply \"adcMode=0x00000002<2.000> \"\n"},
        {"set vOffset_Ary1 0.5", "status 0  reply \"vOffset_Ary1 set to 0.500<2098>\"\n"},
        {"set fastVReset_Ary1 -6.25", "status 0  reply \"_cnvrtToDHE(generic): Success \"\n"},
        {"get detTemp", "status 0  reply \"detTemp=77.000<0x00001e14>\"\n"},
        {"set tempSetPoint 90", "status 0  reply \"tempSetPoint set to 90.000\"\n"},
        {"get detTemp", "status 0  reply \"Warning. \\\\ detTemp=90.000<0x00002328> is out of safe range\"\n"},
        {"get roiCols", "status 0  reply \"getRoiCols(generic): attribute roiCols, GET method not yet implemented\"\n"},
        {"health", "status 0  reply \"All voltages check in Range.\"\n"},
        {"set VddOut_Ary1 -1.625", "status 0  reply \"_cnvrtToDHE(generic): Success \"\n"},
        {"get VddOutAry1_Tel", "status 0  reply \"VddOutAry1_Tel=-1.625<0x000020b7> \"\n"},
        {"health", "status -1  reply \"At least one voltage is incorrectly set (see rudUvivov xterm or log)\"\n"},
        {"get pxlRows", "status 0  reply \"pxlRows=2048<Ox00000800> \"\n"},
        {"set pxlRows 10",
         "status 0  reply \"noMethod(generic): the attribute >pxlRows< cannot do a SET\"\n"},
        {"state", "panState 0 IDLE\n"},
    };
    std::string script;
    for (const Step &s : steps) script += std::string(s.command) + "\n";
    Result r = detsim("shell", script);
    for (const Step &s : steps) {
        std::string want = std::string("> ") + s.command + "\n" + s.result;
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n---- got:\n" << r.out;
    }
    // Two commands failed: the out-of-range set and the invalid number of
    // averages, and the failed health check.
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("ERROR: detGetState(QUILMAR):  VddOut_Ary1 was set to -1.625 volts, nominal is -1.500\n"),
              std::string::npos)
        << r.err;
}

TEST_F(Program, ScriptWithoutFailuresExitsZero) {
    Result r = detsim("shell", "# a comment\n\nget coadds\nstate\nattrs\nhelp\nquit\nget nothing\n");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("   0 expID"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DHE set  1 get  1 type l  7"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("nothing"), std::string::npos) << "quit ends the script";
}

TEST_F(Program, BadCommandsAreNamedAndFail) {
    const Step steps[] = {
        {"frobnicate", "unknown command 'frobnicate' (help lists the commands)\n"},
        {"get", "get: needs an attribute name\n"},
        {"get coadds extra", "get: takes one attribute name\n"},
        {"set coadds", "set: needs a value\n"},
        {"get nothing", "no attribute nothing\n"},
        {"wait soon", "wait: SECONDS must be a number\n"},
        {"expose now", "expose: takes no argument\n"},
        {"stop", "status -1  reply \"No exposure Active which can be stopped\"\n"},
        {"abort", "status -1  reply \"No exposure Active\"\n"},
    };
    for (const Step &s : steps) {
        Result r = detsim("shell", std::string(s.command) + "\n");
        EXPECT_EQ(r.rc, 1) << s.command;
        EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), std::string("> ") + s.command + "\n" + s.result);
    }
}

TEST_F(Program, BadConfigurationStopsWithFileLineAndProblem) {
    configWith("help = \"exposure identifier, 0: host time\"", "colour = 3");
    long line = 0;
    std::string text = readFile(config);
    for (std::size_t i = 0; i < text.find("colour"); ++i) line += text[i] == '\n';
    Result r = detsim("shell", "state\n");
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err, "detsim: " + config + ":" + std::to_string(line + 1) + ": unknown key 'colour' in an attribute\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Program, BadCommandLineAndMissingScriptFail) {
    Result r = detsim("expose --mode fast");
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.err.find("--mode"), std::string::npos) << r.err;
    r = detsim("shell /nonexistent/script.txt");
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err, "detsim: cannot read script /nonexistent/script.txt\n");
    r = detsim("--library /nonexistent/lib.so shell");
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err.rfind("detsim: cannot load the library: /nonexistent/lib.so", 0), 0u) << r.err;
}

TEST_F(Program, DriftingVoltageFailsTheHealthCheck) {
    configWith("telemetry_of = \"VddCl_Ary2\"", "telemetry_of = \"VddCl_Ary2\", drift = 0.25");
    Result r = detsim("shell", "health\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("status -1  reply \"At least one voltage is incorrectly set (see rudUvivov xterm or log)\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("VddCl_Ary2=-3.750 volts Out of Range, requested was -4.000\n"), std::string::npos) << r.err;
}

// An abort and a stop while an exposure runs on the controller's clock
// (a fifth of real time: the integration takes about a second).
TEST_F(Program, AbortAndStopDuringAnExposure) {
    configWith("time_scale = 1.0", "time_scale = 0.2");
    Result r = detsim("shell",
                      "set intTime 5\n"
                      "expose\nabort\nwait 120\n"
                      "expose\nstop\nwait 120\nget mcbIntTime\nget actInttime\n");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("> abort\nstatus 0  reply \"abortExp: exposure aborted\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("exposure 1: STARE, 2 frame(s), 1 co-add(s), 1 Fowler sample(s), integration 5.000 s, aborted\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  capture     status 99  reply \"detCapture(dirirAVE): Aborting Exposure. Aborting Exposure at frame 0\"  state ABORTING\n"),
              std::string::npos)
        << r.out;
    // The stop shortens the integration to the elapsed time and two seconds
    // (2000 ms when it lands before the integration has begun): the
    // register holds the new time, and the integration of 4.25 s ends there.
    const std::string stop = "> stop\nstatus 0  reply \"stopExp: integration time set to ";
    const std::size_t at = r.out.find(stop);
    ASSERT_NE(at, std::string::npos) << r.out;
    const long msec = std::atol(r.out.c_str() + at + stop.size());
    EXPECT_EQ(r.out.find(stop + std::to_string(msec) + " ms\"\n"), at) << r.out;
    EXPECT_GE(msec, 2000);
    char want[160];
    std::snprintf(want, sizeof want, "> get mcbIntTime\nstatus 0  reply \"mcbIntTime=%.3f<0x%08lx> \"\n",
                  static_cast<double>(msec) / 1000.0, static_cast<unsigned long>(msec));
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
    const long integrated = std::min(msec, 4250L);
    std::snprintf(want, sizeof want, "> get actInttime\nstatus 0  reply \"actInttime=%.3f<Ox%08lx> \"\n",
                  static_cast<double>(integrated) / 1000.0, static_cast<unsigned long>(integrated / 1000));
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
    // The aborted exposure wrote nothing; the next one, after the host had
    // recovered, wrote its image.
    std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(r.out.find("exposure 2: STARE"), std::string::npos);
    EXPECT_NE(r.out.find("  image       " + files[0] + "\n"), std::string::npos) << r.out;
}

TEST_F(Program, ExposeWritesAnImageAndSaysWhere) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    Result r = detsim("expose -t 1 -m sep");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(r.out.find("set processMode 1: status 0  reply \"processMode set to 1<0x00000001>\"\n"), std::string::npos)
        << r.out;
    for (const std::string &f : files)
        EXPECT_NE(r.out.find("detsim: image written to " + f + "\n"), std::string::npos) << r.out;
}

// Every command line error exits 2, the documented status, with one plain
// line that names what was wrong.
TEST_F(Program, CommandLineErrorsExitTwoAndSayWhatWasWrong) {
    const Step cases[] = {
        {"expose -t -1", "--int-time: must be a number of at least 0, not -1"},
        {"expose -t nan", "--int-time: must be a number of at least 0, not nan"},
        {"expose -c 0", "--coadds: must be a whole number from 1 to 2147483647, not 0"},
        {"expose -f 1.5", "--fsamples: must be a whole number from 1 to 2147483647, not 1.5"},
        {"expose -r 99999999999", "--frames-per-readout: must be a whole number from 1 to 2147483647, not 99999999999"},
        {"expose --timeout 0", "--timeout: must be a number above 0 and at most 1e+06, not 0"},
        {"expose -m fast", "--mode: fast not in {stare,sep}"},
        {"-d 7e5 shell", "--debug: must be a whole number from -1 to 100000, not 7e5"},
        {"frob", "unknown subcommand 'frob' (the subcommands are expose and shell)"},
        {"", "no subcommand: give expose or shell"},
        {"--bogus shell", "unexpected argument: --bogus"},
        {"expose X Y", "unexpected arguments: X Y"},
        {"shell a b", "unexpected argument: b"},
        {"shell --library", "--library: 1 required TEXT missing"},
    };
    for (const Step &c : cases) {
        SCOPED_TRACE(c.command);
        Result r = detsim(c.command);
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.err, std::string("detsim: ") + c.result + "\nRun detsim --help for more information.\n");
        EXPECT_EQ(r.out, "");
    }
    Result help = bare("--help");
    EXPECT_EQ(help.rc, 0);
    EXPECT_NE(help.out.find("Subcommands:"), std::string::npos) << help.out;
}

// The common options work after the subcommand, and after its arguments.
TEST_F(Program, CommonOptionsFollowTheSubcommand) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    const std::string out = (dir / "out").string();
    std::ofstream(dir / "cmds.txt") << "get coadds\n";
    Result r = bare("shell " + (dir / "cmds.txt").string() + " --config " + config + " -o " + out + " -d -1");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("configuration " + config + "\n> get coadds\nstatus 0"), std::string::npos) << r.out;
    r = bare("expose -t 0 --config=" + config + " --out=" + out);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(images().size(), 1u) << r.out;
}

TEST_F(Program, AttrsShowUnitsLimitsAndHelp) {
    Result r = detsim("shell", "attrs\n");
    EXPECT_EQ(r.rc, 0) << r.err;
    for (const char *line : {
             "   1 intTime                  PAN set  2 get  2 type d  1 s  (0 to 3600 s)  integration time\n",
             "  35 mcbControl               DHE set  1 get  1 type l  7  (0 to 65535)  control word\n",
             "  54 detTemp                  DHE set  9 get  9 type d  77 K  (70 to 85 K)  detector temperature, safe 70-85 K\n",
             "   0 expID                    PAN set  1 get  1 type d  0  exposure identifier, 0: host time\n",
             "  56 object                   PAN set 10 get 10 type T  dark  object observed\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

// The time left after a stop counts the shortened integration: 100 s at a
// tenth of real time leaves about 10 s before it, the 2 s a stop before
// the integration sets leave well under one after.
TEST_F(Program, StateRightAfterAStopShowsTheNewTimeLeft) {
    configWith("time_scale = 1.0", "time_scale = 0.1");
    Result r = detsim("shell", "set intTime 100\nexpose\nstate\nstop\nstate\nwait 120\n");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // The time left that the state command after this one shows; -1: none.
    auto timeLeft = [&](const std::string &after) {
        std::size_t at = r.out.find(after);
        if (at == std::string::npos) return -1.0;
        at = r.out.find("> state\n", at);
        if (at == std::string::npos) return -1.0;
        std::size_t t = r.out.find("time left ", at), next = r.out.find("> ", at + 2);
        if (t == std::string::npos || t > next) return -1.0;
        return std::atof(r.out.c_str() + t + 10);
    };
    const double before = timeLeft("> expose\n"), after = timeLeft("> stop\n");
    ASSERT_GE(after, 0.0) << r.out;
    EXPECT_LT(after, 1.0) << r.out;
    if (before >= 0.0) {
        EXPECT_GT(before, 9.0) << r.out;
    }
}

// Completion offers the commands for the first word and attribute names
// after get and set, nothing elsewhere.
TEST(DetsimCompletion, CommandsThenAttributeNames) {
    detsim::applyConfig(detsim::loadConfig(DETSIM_CONFIG));
    const std::vector<std::string> commands = {"get", "set", "expose", "exit", "quit"};
    struct Case {
        const char *line;
        std::size_t start;
        std::vector<std::string> want;
    } cases[] = {
        {"", 0, commands},
        {"ex", 0, {"expose", "exit"}},
        {"  q", 2, {"quit"}},
        {"get coa", 4, {"coadds"}},
        {"set  mcbI", 5, {"mcbIntTime"}},
        {"set rdOutTime[", 4, {"rdOutTime[0]", "rdOutTime[1]", "rdOutTime[2]", "rdOutTime[3]", "rdOutTime[4]",
                               "rdOutTime[5]", "rdOutTime[6]"}},
        {"get nothing", 4, {}},
        {"get coadds c", 11, {}},
        {"expose co", 7, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(detsim::completions(c.line, c.start, commands), c.want);
    }
    sim::destroyHost();
}

TEST(DetsimHistory, KeptInTheStateFolderOrHome) {
    struct Case {
        const char *state, *home, *want;
    } cases[] = {{"/s/state", "/h", "/s/state/detsim_history"}, {nullptr, "/h", "/h/.detsim_history"},
                 {"", "/h", "/h/.detsim_history"}, {"relative", "/h", "/h/.detsim_history"},
                 {nullptr, nullptr, ""}};
    const char *oldState = std::getenv("XDG_STATE_HOME"), *oldHome = std::getenv("HOME");
    const std::string keepState = oldState != nullptr ? oldState : "", keepHome = oldHome != nullptr ? oldHome : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.state != nullptr ? c.state : "(unset)") + " " + (c.home != nullptr ? c.home : "(unset)"));
        if (c.state != nullptr) setenv("XDG_STATE_HOME", c.state, 1); else unsetenv("XDG_STATE_HOME");
        if (c.home != nullptr) setenv("HOME", c.home, 1); else unsetenv("HOME");
        EXPECT_EQ(detsim::historyFile(), c.want);
    }
    if (oldState != nullptr) setenv("XDG_STATE_HOME", keepState.c_str(), 1); else unsetenv("XDG_STATE_HOME");
    if (oldHome != nullptr) setenv("HOME", keepHome.c_str(), 1); else unsetenv("HOME");
}

// The shell on a terminal: a pseudo-terminal types as a user would, with
// the tab key and the arrow keys.
class Terminal : public Program {
protected:
    // Starts detsim shell on a new pseudo-terminal.
    void start() {
        const std::string out = (dir / "out").string();
        // All made before the fork: the child of a process with threads
        // only calls exec.
        std::vector<std::string> env = {"TERM=xterm", "XDG_STATE_HOME=" + (dir / "state").string()};
        for (char **e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "TERM=", 5) != 0 && std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0) env.push_back(*e);
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = DETSIM_PROGRAM;
        std::vector<std::string> args = {program, "--config", config, "-o", out, "shell"};
        std::vector<char *> argp;
        for (std::string &a : args) argp.push_back(a.data());
        argp.push_back(nullptr);
        pid = forkpty(&fd, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execve(program.c_str(), argp.data(), envp.data());
            _exit(127);
        }
        seen.clear();
    }
    // Reads what the terminal shows until text appears (false after 20 s).
    bool until(const std::string &text) {
        for (int waited = 0; seen.find(text) == std::string::npos; waited += 50) {
            if (waited > 20000) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char b[4096];
            ssize_t n = ::read(fd, b, sizeof b);
            if (n <= 0) return seen.find(text) != std::string::npos;
            seen.append(b, static_cast<std::size_t>(n));
        }
        return true;
    }
    void type(const std::string &keys) { ASSERT_EQ(::write(fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    // Waits for the reply and the next prompt: the editor reads keys only
    // once it has shown the prompt (a key typed before might be taken by
    // the terminal's own line editing).
    bool answered(const std::string &reply) { return until(reply + "\r\ndetsim> "); }
    // The exit status; -1 when the program had to be killed after 20 s.
    int finish() {
        until("\x01");  // the rest of the output, up to the end
        int status = 0;
        pid_t got = 0;
        for (int waited = 0; (got = waitpid(pid, &status, WNOHANG)) == 0 && waited < 20000; waited += 50)
            usleep(50000);
        if (got == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        close(fd);
        pid = -1;
        return got != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void TearDown() override {
        if (pid > 0) {  // a check failed on the way
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(fd);
        }
        Program::TearDown();
    }

    pid_t pid = -1;
    int fd = -1;
    std::string seen;
};

TEST_F(Terminal, CompletesEditsAndKeepsHistoryBetweenSessions) {
    start();
    ASSERT_TRUE(until("detsim> ")) << seen;
    // Tab completes the command and the attribute; a typo is mended with
    // the left arrow and backspace.
    type("ge\tcoad\t\n");
    ASSERT_TRUE(answered("status 0  reply \"coadds=1<Ox00000001> \"")) << seen;
    type("se\tcoadds 2x3\x1b[D\x7f\n");
    ASSERT_TRUE(answered("status 0  reply \"coadds set to 23<0x00000017>\"")) << seen;
    type("quit\n");
    EXPECT_EQ(finish(), 0) << seen;
    std::string history = readFile(dir / "state" / "detsim_history");
    EXPECT_NE(history.find("set\\040coadds\\04023"), std::string::npos) << history;

    // The next session recalls the earlier lines with the up arrow.
    start();
    ASSERT_TRUE(until("detsim> ")) << seen;
    type("\x1b[A\x1b[A\n");
    ASSERT_TRUE(answered("status 0  reply \"coadds set to 23<0x00000017>\"")) << seen;
    type("\x04");  // end of input
    EXPECT_EQ(finish(), 0) << seen;
}

}  // namespace
