// detsim end to end: the program loads the library, runs shell sessions and
// exposures through the host's tasks, and writes FITS files.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "detsimFits.h"
#include "fitsChecks.h"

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

    // The configuration so far (the default one at first) with text replaced.
    void configWith(const std::string &what, const std::string &by) {
        std::string text = readFile(config);
        std::size_t at = text.find(what);
        ASSERT_NE(at, std::string::npos) << what;
        text.replace(at, what.size(), by);
        config = (dir / "detsim.toml").string();
        std::ofstream(config) << text;
    }

    Result detsim(const std::string &args, const std::string &script = "", const std::string &env = "") {
        fs::path s = dir / "script.txt", o = dir / "stdout.txt", e = dir / "stderr.txt";
        std::ofstream(s) << script;
        std::string cmd = env + " " + std::string(DETSIM_PROGRAM) + " --config " + config + " -o " + (dir / "out").string() +
                          " " + args + " < " + s.string() + " > " + o.string() + " 2> " + e.string();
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
        for (auto &f : fs::directory_iterator(dir / "out")) v.push_back(f.path().string());  // temporaries too
        std::sort(v.begin(), v.end());
        return v;
    }

    fs::path dir;
    std::string config;
};

// A card's value as written (texts in their quotes).
std::string card(fitsfile *f, const char *key, int *st) {
    char v[FLEN_VALUE] = {};
    fits_read_keyword(f, key, v, nullptr, st);
    return v;
}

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
        {"imagetype sky", "imagetype: TYPE is one of object, dark, flat, bias, zero, test\n"},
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
    // EXPTIME is the integration as the stop shortened it.
    fitsfile *f = nullptr;
    int st = 0;
    double exptime = 0;
    fits_open_diskfile(&f, files[0].c_str(), READONLY, &st);
    fits_read_key(f, TDOUBLE, "EXPTIME", &exptime, nullptr, &st);
    fits_close_file(f, &st);
    EXPECT_EQ(st, 0);
    EXPECT_NEAR(exptime, static_cast<double>(integrated) / 1000.0, 0.0006);
}

TEST_F(Program, ExposeWritesAnImageAndSaysWhere) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    Result r = detsim("expose -t 1 -m sep --image-type dark");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(r.out.find("set processMode 1: status 0  reply \"processMode set to 1<0x00000001>\"\n"), std::string::npos)
        << r.out;
    for (const std::string &f : files) {
        EXPECT_NE(r.out.find("detsim: image written to " + f + "\n"), std::string::npos) << r.out;
        fitsfile *ff = nullptr;
        int st = 0;
        fits_open_diskfile(&ff, f.c_str(), READONLY, &st);
        EXPECT_EQ(card(ff, "IMAGETYP", &st), "'dark    '") << f;
        fits_close_file(ff, &st);
        EXPECT_EQ(st, 0);
    }
}

// detsim as a child process with its standard input held open, so that it
// waits for commands while signals reach it.
class Interrupted : public Program {
protected:
    void start(const std::string &script, const char *env = nullptr) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        out = dir / "stdout.txt";
        err = dir / "stderr.txt";
        std::string o = (dir / "out").string();
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(fds[0], 0);
            close(fds[1]);
            if (env != nullptr) putenv(const_cast<char *>(env));
            if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(120);
            execl(DETSIM_PROGRAM, DETSIM_PROGRAM, "--config", config.c_str(), "-o", o.c_str(), "shell",
                  static_cast<char *>(nullptr));
            _exit(121);
        }
        close(fds[0]);
        in = fds[1];
        ASSERT_EQ(write(in, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    }
    // Waits until the child's standard output holds the text.
    bool waitFor(const std::string &text, int seconds = 60) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (readFile(out).find(text) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }
    // The exit status (-1 when it did not end within a minute).
    int finish() {
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                close(in);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(20000);
        }
        return -1;
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        Program::TearDown();
    }
    pid_t pid = -1;
    int in = -1;
    fs::path out, err;
};

TEST_F(Interrupted, AFirstInterruptLetsTheExposureFinishAndBeSaved) {
    configWith("time_scale = 1.0", "time_scale = 0.2");
    start("set intTime 5\nexpose\n");
    ASSERT_TRUE(waitFor("> expose\nstatus 0")) << readFile(out);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int rc = finish();
    std::string o = readFile(out), e = readFile(err);
    EXPECT_EQ(rc, 128 + SIGINT) << o << e;
    EXPECT_NE(e.find("detsim: SIGINT: the exposure under way finishes and is saved; interrupt again to abandon it\n"),
              std::string::npos)
        << e;
    EXPECT_NE(o.find("interrupted: waiting for the exposure under way\n"), std::string::npos) << o;
    std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(o.find("  image       " + files[0] + "\n"), std::string::npos) << o;
}

TEST_F(Interrupted, ASecondInterruptAbandonsTheExposure) {
    configWith("time_scale = 1.0", "time_scale = 0.2");
    start("set intTime 5\nexpose\n");
    ASSERT_TRUE(waitFor("> expose\nstatus 0")) << readFile(out);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    usleep(200000);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int rc = finish();
    std::string o = readFile(out), e = readFile(err);
    EXPECT_EQ(rc, 128 + SIGTERM) << o << e;
    EXPECT_NE(e.find("detsim: SIGTERM again: abandoning the exposure under way\n"), std::string::npos) << e;
    EXPECT_NE(o.find("integration 5.000 s, aborted\n"), std::string::npos) << o;
    EXPECT_EQ(images(), std::vector<std::string>());  // no image, no temporary file
}

TEST_F(Interrupted, ASecondInterruptWhileSavingRemovesTheTemporaryFile) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    start("expose\n", "DETSIM_FAULT_WRITE_PAUSE_MS=100");  // a slow disk: 3.5 s per image
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto writing = [&] {
        for (const std::string &f : images())
            if (f.find("/.detsim-") != std::string::npos) return true;
        return false;
    };
    while (!writing() && std::chrono::steady_clock::now() < until) usleep(20000);
    ASSERT_TRUE(writing()) << readFile(out);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    usleep(100000);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int rc = finish();
    std::string o = readFile(out), e = readFile(err);
    EXPECT_EQ(rc, 1) << o << e;
    EXPECT_NE(e.find("detsim: SIGINT again: abandoning the exposure under way\n"), std::string::npos) << e;
    EXPECT_NE(o.find("  problem     image not written: abandoned by a second interrupt\n"), std::string::npos) << o;
    EXPECT_EQ(images(), std::vector<std::string>());
}

TEST_F(Program, EndOfInputWaitsForTheExposureAndSavesIt) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    Result r = detsim("shell", "expose\n");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(r.out.find("exposure 1: STARE"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("aborting"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  image       " + files[0] + "\n"), std::string::npos) << r.out;
}

TEST_F(Program, AnEmptyImageFolderIsRefused) {
    std::string cmd = std::string(DETSIM_PROGRAM) + " --config " + config + " -o '' expose > " +
                      (dir / "o.txt").string() + " 2> " + (dir / "e.txt").string();
    int status = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
    EXPECT_EQ(readFile(dir / "e.txt"), "detsim: -o/--out: the image folder must not be empty\n");
    EXPECT_EQ(readFile(dir / "o.txt"), "");
}

TEST_F(Program, ImageNameTemplatesAreCheckedWhenSet) {
    const Step steps[] = {
        {"set imageName a%d%d",
         "set imageName: image-name template \"a%d%d\" has a conversion other than one %d and one %s\n"},
        {"set imageName x%", "set imageName: image-name template \"x%\" has a conversion other than one %d and one %s\n"},
        {"set imageName %s", "set imageName: image-name template \"%s\" has no number conversion (%d)\n"},
        {"set imageName run/%d", "set imageName: image-name template \"run/%d\" gives no plain file name\n"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.command);
        Result r = detsim("shell", std::string(s.command) + "\nget imageName\n");
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.out.find(std::string("> ") + s.command + "\n" + s.result +
                             "> get imageName\nstatus 0  reply \"imageName=\"detsim_%05d%s\" \"\n"),
                  std::string::npos)
            << r.out;
    }
    Result r = detsim("shell", "set imageName " + std::string(300, 'n') + "\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("characters: File name too long (at most 255)\n"), std::string::npos) << r.out;
}

TEST_F(Program, ImagesThatCannotBeWrittenFailTheRunAndLeaveNothing) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    // A full disk (the writer's fault hook): the temporary file goes again.
    Result r = detsim("expose -t 1", "", "DETSIM_FAULT_WRITE_LIMIT=100000");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    const std::string full = "  problem     image not written: writing " + (dir / "out").string() + "/.detsim-";
    EXPECT_NE(r.out.find(full), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(".tmp: No space left on device\n"), std::string::npos) << r.out;
    EXPECT_EQ(images(), std::vector<std::string>());
    // A folder that cannot be made.
    fs::remove_all(dir / "out");
    std::ofstream(dir / "out") << "x";
    r = detsim("expose -t 1");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("  problem     image not written: cannot create the image folder " + (dir / "out").string() +
                         ": Not a directory\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Program, ATemplateThatFailsAtSavingKeepsTheImageUnderAFallbackName) {
    configWith("value = \"detsim_%05d%s\"", "value = \"a%d%d\"");
    configWith("time_scale = 1.0", "time_scale = 0.0");
    Result r = detsim("expose -t 1");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).filename(), "detsim_fallback_00001.fits");
    EXPECT_NE(r.out.find("  image       " + files[0] + "\n  problem     image kept as " + files[0] +
                         ": image-name template \"a%d%d\" has a conversion other than one %d and one %s\n"),
              std::string::npos)
        << r.out;
}

// The header cards that the field's tools read, and every image opened by
// astropy with its checksums verified and passed by fitsverify.
TEST_F(Program, HeadersCarryWhatTheFieldsToolsRead) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    Result r = detsim("shell",
                      "set adcGain 5\nset intTime 2.5\nexpose\nwait\nattrs\n"
                      "imagetype flat\nset processMode 1\nexpose\nwait\n");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("adcGain                  DHE set 11 get 11 type d  5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clkPolarity              DHE set 11 get 11 type d  0\n"), std::string::npos) << r.out;
    std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 3u);
    struct Want {
        const char *key, *value;
    };
    // -t 2.5 integrates like -t 2: whole seconds less the read and the delay.
    const std::vector<std::vector<Want>> want = {
        {{"EXPTIME", "1.250"}, {"EXPREQ", "2.5"}, {"EXPTOTAL", "1.250"}, {"COADDS", "1"}, {"IMAGETYP", "'object  '"},
         {"OBJECT", "'dark    '"}, {"OBSERVER", "'detsim  '"}, {"DETSIZE", "'[1:4096,1:2048]'"},
         {"HIERARCH START ADCGAIN", "5."}, {"HIERARCH END CLKPOLARITY", "0."}, {"HIERARCH END COADDS", "1"},
         {"HIERARCH END RDOUTTIME_0", "0.5"}},
        {{"EXPTIME", "0.000"}, {"READNUM", "1"}, {"READTIME", "0.000"}, {"IMAGETYP", "'flat    '"}},
        {{"EXPTIME", "1.750"}, {"READNUM", "2"}, {"READTIME", "1.750"}, {"IMAGETYP", "'flat    '"}},
    };
    for (std::size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k]);
        fitsfile *f = nullptr;
        int st = 0;
        fits_open_diskfile(&f, files[k].c_str(), READONLY, &st);
        for (const Want &w : want[k]) EXPECT_EQ(card(f, w.key, &st), w.value) << w.key;
        EXPECT_EQ(st, 0);
        // Dates on the real clock: the file was written after the start.
        // The controller's clock, ahead by what it skipped, has its own
        // card from the second exposure on.
        std::string obs = card(f, "DATE-OBS", &st), date = card(f, "DATE", &st);
        EXPECT_LE(obs.substr(1, 19), date.substr(1, 19));
        if (k > 0) {
            EXPECT_GT(card(f, "SIM-OBS", &st), obs);
        }
        // Every file carries its own exposure's start in both blocks.
        double start = 0, blockStart[2] = {0, 0};
        fits_read_key(f, TDOUBLE, "EXPSTART", &start, nullptr, &st);
        fits_read_key(f, TDOUBLE, "HIERARCH START expStrtTime", &blockStart[0], nullptr, &st);
        fits_read_key(f, TDOUBLE, "HIERARCH END expStrtTime", &blockStart[1], nullptr, &st);
        EXPECT_NEAR(blockStart[0], start, 1e-5);
        EXPECT_NEAR(blockStart[1], start, 1e-5);
        EXPECT_EQ(st, 0);
        int type = 0;
        fits_movabs_hdu(f, 2, &type, &st);
        EXPECT_EQ(card(f, "DETSEC", &st), "'[1:2048,1:2048]'");
        fits_movabs_hdu(f, 3, &type, &st);
        EXPECT_EQ(card(f, "DETSEC", &st), "'[2049:4096,1:2048]'");
        EXPECT_EQ(card(f, "BITPIX", &st), k == 0 ? "32" : "16");
        fits_close_file(f, &st);
        EXPECT_EQ(st, 0);
    }
    std::string cmd = std::string(PYTHON3) + " " + CHECK_FITS;
    for (const std::string &f : files) cmd += " " + f;
    int status = 0;
    std::string text = commandOutput(cmd, &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(text, "3 images verified\n");
    for (const std::string &f : files) expectFitsverifyClean(f);
}

}  // namespace
