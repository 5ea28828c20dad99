// SPDX-License-Identifier: BSD-3-Clause
// detsim end to end: the program loads the library, runs shell sessions and
// exposures through the host's tasks, and writes FITS files.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>

#include "detsimConfig.h"
#include "detsimFits.h"
#include "detsimLine.h"
#include "detsimTestLib.h"
#include "fitsChecks.h"
#include "simFitsRead.h"
#include "simHost.h"

namespace fs = std::filesystem;

namespace {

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
        return bare("--config " + config + " -o " + (dir / "out").string() + " " + args, script, env);
    }

    // The program with these arguments alone.
    Result bare(const std::string &args, const std::string &script = "", const std::string &env = "") {
        fs::path s = dir / "script.txt", o = dir / "stdout.txt", e = dir / "stderr.txt";
        std::ofstream(s) << script;
        std::string cmd = env + " " + std::string(DETSIM_PROGRAM) + " " + args + " < " + s.string() + " > " +
                          o.string() + " 2> " + e.string();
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
    // register holds the new time, and the integration of 5 s ends there.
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
    const long integrated = std::min(msec, 5000L);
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
    // The summary states the header's integration, not the planned one.
    std::snprintf(want, sizeof want, "exposure 2: STARE, 2 frame(s), 1 co-add(s), 1 Fowler sample(s), integration %.3f s",
                  exptime);
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
}

double number(const std::string &file, const char *key, int *st);

// A request with a fraction is told what it integrates; a capture that
// fails keeps its data, says so in the summary and fails the run.
TEST_F(Program, AFractionWarnsAndAFailedCaptureFailsTheRun) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    configWith("[host]", "[faults]\nread_timeout = { once = 2 }\n\n[host]");
    Result r = detsim("expose -t 1.5");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("detsim: warning: -t 1.5 integrates 1 s: the library takes whole seconds\n"),
              std::string::npos)
        << r.err;
    // The second read never came: the image and the summary say that
    // nothing was integrated.
    EXPECT_NE(r.out.find("exposure 1: STARE, 2 frame(s), 1 co-add(s), 1 Fowler sample(s), integration 0.000 s, failed\n"),
              std::string::npos)
        << r.out;
    const std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 1u);
    int st = 0;
    EXPECT_EQ(number(files[0], "EXPTIME", &st), 0.0);
    EXPECT_EQ(st, 0);
}

// A card's number (0 with *st set when it is missing).
double number(const std::string &file, const char *key, int *st) {
    fitsfile *f = nullptr;
    double v = 0;
    fits_open_diskfile(&f, file.c_str(), READONLY, st);
    fits_read_key_dbl(f, key, &v, nullptr, st);
    int closing = 0;
    fits_close_file(f, &closing);
    return v;
}

// Every pixel of the first array's last plane.
std::vector<int32_t> lastPlane(const std::string &file) {
    std::vector<int32_t> px;
    long width = 0, rows = 0, planes = 1;
    std::string why;
    EXPECT_TRUE(detsim::readFitsArray(file, 1, &px, &width, &rows, &why, 1, &planes)) << why;
    if (planes > 1) {
        EXPECT_TRUE(detsim::readFitsArray(file, 1, &px, &width, &rows, &why, planes)) << why;
    }
    return px;
}

// The median of a block of the first array's image (columns x0 to x1, rows
// 100 to 1900, every 5th pixel).
double blockMedian(const std::vector<int32_t> &px, long x0, long x1) {
    const long width = static_cast<long>(px.size() / 2048);
    std::vector<int32_t> v;
    for (long y = 100; y < 1900; y += 5)
        for (long x = x0; x < x1; x += 5) v.push_back(px[static_cast<std::size_t>(y * width + x)]);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The summary, the header and the warning agree on what is integrated: the
// request's whole seconds, or the shortest integration of the Fowler
// samples at the read time of the digital averages when that is longer.
TEST_F(Program, TheSummaryAndTheHeaderGiveTheIntegrationDone) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    const std::string base = readFile(config);
    const struct {
        const char *args;
        double digAvgs, want;
        bool warns;
    } cases[] = {
        {"-t 2 -f 4", 1, 2.25, true},  // four pedestal reads of 0.5 s and 0.25 s
        {"-t 0", 1, 0.75, true},
        {"-t 3 -f 2", 1, 3.0, false},
        {"-t 1 -f 2", 4, 4.25, true},  // four averages: reads of 2 s
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::ofstream(config) << base;
        configWith("value = 1.0, help = \"digital averages", "value = " + std::to_string(c.digAvgs) +
                                                             ", help = \"digital averages");
        fs::remove_all(dir / "out");
        Result r = detsim(std::string("expose ") + c.args);
        ASSERT_EQ(r.rc, 0) << r.out << r.err;
        char said[64];
        std::snprintf(said, sizeof said, "Fowler sample(s), integration %.3f s\n", c.want);
        EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
        std::snprintf(said, sizeof said, ": %.3f s is integrated\n", c.want);
        EXPECT_EQ(r.err.find(said) != std::string::npos, c.warns) << r.err;
        ASSERT_EQ(images().size(), 1u);
        int st = 0;
        EXPECT_NEAR(number(images()[0], "EXPTIME", &st), c.want, 1e-6);
        EXPECT_EQ(number(images()[0], "DIGAVGS", &st), c.digAvgs);
        EXPECT_EQ(st, 0);
    }
}

// expose -n: a dark series in one run, each cube with its end and its
// exposure number; the noise seed repeats it bit for bit, another seed
// does not; a dark is taken with the shutter closed (as a dark scene).
TEST_F(Program, ADarkSeriesFromTheCommandLine) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    auto series = [&](const std::string &args, const char *keep) {
        fs::remove_all(dir / "out");
        Result r = detsim("expose -t 1 -m sep " + args);
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
        std::vector<std::string> files = images();
        fs::remove_all(dir / keep);
        fs::rename(dir / "out", dir / keep);
        for (std::string &f : files) f = (dir / keep / fs::path(f).filename()).string();
        return std::make_pair(r, files);
    };
    const auto [run, files] = series("-n 3 --image-type dark --seed 11", "series");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_NE(run.out.find("expose 3 of 3: "), std::string::npos) << run.out;
    for (std::size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k]);
        int st = 0;
        EXPECT_EQ(number(files[k], "EXPNUM", &st), static_cast<double>(k + 1));
        EXPECT_EQ(number(files[k], "NOISSEED", &st), 11.0);
        const double start = number(files[k], "EXPSTART", &st), end = number(files[k], "EXPEND", &st);
        EXPECT_GE(end, start + 1.0);
        EXPECT_GT(number(files[k], "MJD-END", &st), number(files[k], "MJD-OBS", &st));
        fitsfile *f = nullptr;
        fits_open_diskfile(&f, files[k].c_str(), READONLY, &st);
        EXPECT_EQ(card(f, "IMAGETYP", &st), "'dark    '");
        EXPECT_NE(card(f, "DATE-END", &st), "");
        fits_close_file(f, &st);
        EXPECT_EQ(st, 0);
    }
    const std::vector<int32_t> first = lastPlane(files[0]);
    EXPECT_EQ(lastPlane(series("--image-type dark --seed 11", "again").second.at(0)), first);
    EXPECT_EQ(lastPlane(series("--scene dark --seed 11", "scene").second.at(0)), first);
    const std::vector<int32_t> other = lastPlane(series("--image-type dark --seed 12", "other").second.at(0));
    ASSERT_EQ(other.size(), first.size());
    EXPECT_GT(std::inner_product(first.begin(), first.end(), other.begin(), 0L, std::plus<>(),
                                 [](int32_t a, int32_t b) { return a != b ? 1L : 0L; }),
              static_cast<long>(first.size() / 2));
}

// --scene and --rate over the configuration's: each scene's signal above
// the dark's, in two blocks (columns 100-900 and 1100-1900) of a CDS image
// of 2 s; a file that is no image is refused.
TEST_F(Program, ScenesAndRatesFromTheCommandLine) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    const std::string scene = (dir / "rates.fits").string();
    {
        fitsfile *f = nullptr;
        int st = 0;
        long size[2] = {1, 1};
        float rate = 300;
        fits_create_diskfile(&f, scene.c_str(), &st);
        fits_create_img(f, FLOAT_IMG, 2, size, &st);
        fits_write_img(f, TFLOAT, 1, 1, &rate, &st);
        fits_close_file(f, &st);
        ASSERT_EQ(st, 0);
    }
    auto image = [&](const std::string &args) {
        fs::remove_all(dir / "out");
        Result r = detsim("expose -t 2 --seed 3 " + args);
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
        return images().size() == 1 ? lastPlane(images()[0]) : std::vector<int32_t>();
    };
    const std::vector<int32_t> dark = image("--scene dark");
    ASSERT_FALSE(dark.empty());
    const double left = blockMedian(dark, 100, 900), right = blockMedian(dark, 1100, 1900);
    const struct {
        const char *args;
        double left, right;  // counts above the dark in 2 s
    } cases[] = {
        {"--scene flat --rate 200", 400, 400},
        // rate x (column + 1) / 2048 at about columns 500 and 1500
        {"--scene gradient --rate 200", 400 * 500.0 / 2048, 400 * 1500.0 / 2048},
        {"--scene stars --rate 50", 100, 100},  // the sky between the stars
        {"--scene rates.fits", 600, 600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::string args = c.args;
        if (const std::size_t at = args.find("rates.fits"); at != std::string::npos) args.replace(at, 10, scene);
        const std::vector<int32_t> px = image(args);
        ASSERT_EQ(px.size(), dark.size());
        EXPECT_NEAR(blockMedian(px, 100, 900) - left, c.left, 0.05 * c.left + 3);
        EXPECT_NEAR(blockMedian(px, 1100, 1900) - right, c.right, 0.05 * c.right + 3);
        if (args.find("stars") == std::string::npos) continue;
        // Stars: a few pixels in a thousand above three times the sky.
        const long bright = std::count_if(px.begin(), px.end(), [&](int32_t v) { return v > left + 300; });
        EXPECT_GT(bright, static_cast<long>(px.size() / 2000));
        EXPECT_LT(bright, static_cast<long>(px.size() / 50));
    }
    fs::remove_all(dir / "out");
    Result bad = detsim("expose --scene " + config);
    EXPECT_EQ(bad.rc, 2);
    EXPECT_EQ(bad.err.rfind("detsim: --scene " + config + ": ", 0), 0u) << bad.err;
    EXPECT_TRUE(images().empty());
}

// expose takes each image's statistics from the buffer before saving it:
// they are what detsim look reads back from the file, to the last digit.
TEST_F(Program, ExposeStatisticsAreThoseOfTheFile) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    Result r = detsim("expose -t 1 -m sep --file-per-read");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 2u);
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        Result look = bare("look " + f + " -o " + (dir / "q.png").string());
        ASSERT_EQ(look.rc, 0) << look.out << look.err;
        std::size_t at = look.out.find("ARRAY1");
        ASSERT_NE(at, std::string::npos) << look.out;
        // The statistics, without the look's own line of its zscale limits.
        const std::size_t end = look.out.rfind('\n', look.out.find("zscale", at)) + 1;
        std::string lines = look.out.substr(at, end - at);
        EXPECT_NE(r.out.find("detsim: image written to " + f + "\n  " + lines.substr(0, lines.find('\n') + 1) + "  " +
                             lines.substr(lines.find('\n') + 1)),
                  std::string::npos)
            << r.out << lines;
        fs::remove(dir / "q.png");
    }
}

TEST_F(Program, ExposeWritesAnImageAndSaysWhere) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    Result r = detsim("expose -t 1 -m sep --image-type dark");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 1u);  // the SEP exposure's cube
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

// An interrupt while the configuration is still being read (from a FIFO
// that nobody writes) ends detsim at once.
TEST_F(Program, AnInterruptEndsTheReadingOfTheConfiguration) {
    const std::string fifo = (dir / "fifo.toml").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const std::string err = (dir / "stderr.txt").string(), out = (dir / "out").string();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!freopen(err.c_str(), "w", stderr)) _exit(120);
            execl(DETSIM_PROGRAM, DETSIM_PROGRAM, "--config", fifo.c_str(), "-o", out.c_str(), "expose", "-t", "1",
                  static_cast<char *>(nullptr));
            _exit(121);
        }
        usleep(300000);  // well into the open of the FIFO
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        pid_t got = 0;
        for (int waited = 0; (got = waitpid(pid, &status, WNOHANG)) == 0 && waited < 10000; waited += 20) usleep(20000);
        if (got == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_NE(got, 0) << "still reading the configuration 10 s after the interrupt";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
        EXPECT_EQ(readFile(err), std::string("detsim: ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                     ": ending before the first exposure\n");
    }
}

// An interrupt that arrives before the first exposure (here one waiting
// when detsim starts, its signal blocked) ends detsim without starting it.
TEST_F(Program, AnInterruptBeforeTheFirstExposureEndsWithoutStartingIt) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    for (const char *command : {"expose", "shell"}) {
        SCOPED_TRACE(command);
        const std::string o = (dir / "stdout.txt").string(), e = (dir / "stderr.txt").string();
        const std::string s = (dir / "script.txt").string(), out = (dir / "out").string();
        std::ofstream(s) << "expose\nwait\n";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGINT);
            sigprocmask(SIG_BLOCK, &block, nullptr);
            raise(SIGINT);
            if (!freopen(s.c_str(), "r", stdin) || !freopen(o.c_str(), "w", stdout) || !freopen(e.c_str(), "w", stderr))
                _exit(120);
            const bool expose = std::strcmp(command, "expose") == 0;
            execl(DETSIM_PROGRAM, DETSIM_PROGRAM, "--config", config.c_str(), "-o", out.c_str(), command,
                  expose ? "-t" : nullptr, "8", static_cast<char *>(nullptr));
            _exit(121);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status << readFile(o) << readFile(e);
        EXPECT_NE(readFile(e).find("detsim: SIGINT: no exposure under way; ending\n"), std::string::npos) << readFile(e);
        EXPECT_EQ(readFile(o).find("expose: "), std::string::npos) << readFile(o);
        EXPECT_TRUE(images().empty());
    }
}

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

// A SEP exposure interrupted once finishes as one whole cube; interrupted
// twice, it leaves no file.
TEST_F(Interrupted, ASepCubeIsWholeOrAbsent) {
    // In real time: the interrupts come well within the exposure.
    for (int kills : {1, 2}) {
        SCOPED_TRACE(kills);
        std::filesystem::remove_all(dir / "out");
        std::filesystem::remove(dir / "stdout.txt");  // the last round's
        start("set processMode 1\nset fSamples 2\nset intTime 4\nexpose\n");
        ASSERT_TRUE(waitFor("> expose\nstatus 0")) << readFile(out);
        for (int k = 0; k < kills; ++k) {
            ASSERT_EQ(kill(pid, SIGINT), 0);
            usleep(200000);
        }
        int rc = finish();
        std::string o = readFile(out), e = readFile(err);
        EXPECT_EQ(rc, 128 + SIGINT) << o << e;
        std::vector<std::string> files = images();
        if (kills == 2) {
            EXPECT_EQ(files, std::vector<std::string>());
            continue;
        }
        ASSERT_EQ(files.size(), 1u) << o;
        expectAstropyClean(files);
        fitsfile *f = nullptr;
        int st = 0, type = 0;
        fits_open_diskfile(&f, files[0].c_str(), READONLY, &st);
        fits_movabs_hdu(f, 2, &type, &st);
        EXPECT_EQ(card(f, "NAXIS3", &st), "4");
        fits_close_file(f, &st);
        EXPECT_EQ(st, 0);
    }
}

// Interrupts while an image is being written (to an unnamed file of the
// image folder, as the process's open files show it): a second one
// abandons the write, a third ends the process at once; neither leaves a
// file, whole or partial, named or hidden.
TEST_F(Interrupted, InterruptsWhileSavingLeaveNoFile) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    for (int kills : {2, 3}) {
        SCOPED_TRACE(kills);
        std::filesystem::remove_all(dir / "out");
        // A slow disk (3.5 s per image); slower still where the third
        // interrupt must come before the abandoned write has noticed.
        start("expose\n", kills == 2 ? "DETSIM_FAULT_WRITE_PAUSE_MS=100" : "DETSIM_FAULT_WRITE_PAUSE_MS=3000");
        const std::string folder = (dir / "out").string();
        auto writing = [&] {
            std::error_code ec;
            for (auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
                if (target.rfind(folder + "/", 0) == 0 && target.find("(deleted)") != std::string::npos) return true;
            }
            return false;
        };
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!writing() && std::chrono::steady_clock::now() < until) usleep(20000);
        ASSERT_TRUE(writing()) << readFile(out);
        for (int k = 0; k < kills; ++k) {
            ASSERT_EQ(kill(pid, SIGINT), 0);
            usleep(kills == 3 ? 300000 : 100000);
        }
        int rc = finish();
        std::string o = readFile(out), e = readFile(err);
        EXPECT_NE(e.find("detsim: SIGINT again: abandoning the exposure under way\n"), std::string::npos) << e;
        if (kills == 2) {
            EXPECT_EQ(rc, 1) << o << e;
            EXPECT_NE(o.find("  problem     image not written: abandoned by a second interrupt\n"), std::string::npos)
                << o;
        } else {
            EXPECT_EQ(rc, 128 + SIGINT) << o << e;
        }
        EXPECT_EQ(images(), std::vector<std::string>());
    }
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
        {"set imageName -x%d", "set imageName: a file name does not begin with '-'\n"},
        {"set imageName  -x%d", "set imageName: a file name does not begin with '-'\n"},
        {"set imageName a\tb%d",
         "set imageName: image headers hold printable ASCII alone, and byte 0x09 is a control character\n"},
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

// Texts go into the image headers: what is not printable ASCII is refused
// when set, saying why, and the text stays as it was.
TEST_F(Program, HeaderTextsArePrintableAsciiWhenSet) {
    const Step steps[] = {
        {"set object M\u00e9lotte 20", "set object: image headers hold printable ASCII alone, and byte 0xC3 is not ASCII\n"},
        {"set observer a\x01" "b", "set observer: image headers hold printable ASCII alone, and byte 0x01 is a control character\n"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.command);
        const std::string name = std::string(s.command).substr(4, std::string(s.command).find(' ', 4) - 4);
        Result r = detsim("shell", std::string(s.command) + "\nget " + name + "\n");
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.out.find(std::string("> ") + s.command + "\n" + s.result + "> get " + name + "\nstatus 0  reply \"" +
                             name + "=" + (name == "object" ? "simulated scene" : "detsim") + " \"\n"),
                  std::string::npos)
            << r.out;
    }
    // A quick look's name likewise holds no control character and does not
    // begin with '-'.
    const std::pair<std::string, std::string> looks[] = {
        {(dir / "-q.png").string(), "a file name does not begin with '-'"},
        {(dir / "a\tb.png").string(), "a file name holds no tab"},
        {(dir / "a\x1b" ".png").string(), "a file name holds no control character"},
    };
    for (const auto &[png, why] : looks) {
        SCOPED_TRACE(png);
        Result r = detsim("expose -t 1 --look '" + png + "'");
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.err, "detsim: --look " + png + ": " + why + "\n");
        EXPECT_TRUE(images().empty());
    }
}

// A value longer than the attribute holds is refused whole, the old one
// kept; one that fills it is stored whole.
TEST_F(Program, SetRefusesAValuePastTheAttributesSizeAndNeverCutsIt) {
    const std::string fills(1023, 'y'), past(5000, 'x');
    Result r = detsim("shell", "set object " + past + "\nget object\nset object " + fills + "\nget object\n");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("set object: a value of 5000 characters is longer than the 1023 the attribute holds\n"
                         "> get object\nstatus 0  reply \"object=simulated scene \"\n"),
              std::string::npos)
        << r.out;
    // The replies are cut at the response's 1023 characters; the text is whole.
    const std::string stored = "object=" + fills;
    EXPECT_NE(r.out.find("status 0  reply \"object set to >" + fills.substr(0, 1023 - 15) + "\"\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("status 0  reply \"" + stored.substr(0, 1023) + "\"\n"), std::string::npos) << r.out;
}

// A value may carry the attribute's own unit; another unit is refused,
// naming both, and so is a unit for an attribute without one. An unknown
// name offers the attribute that differs from it in case alone.
TEST_F(Program, SetTakesTheAttributesOwnUnitAndNamesTheOther) {
    const Step steps[] = {
        {"set intTime 5 s", "status 0  reply \"intTime set to 5.000<5>\"\n"},
        {"set intTime 5 ms", "set intTime: the unit of intTime is s, not ms\n"},
        {"set loopDelay 20 ms", "status 0  reply \"loopDelay set to 20<0x00000014>\"\n"},
        {"set coadds 2 s", "set coadds: coadds has no unit, and s was given\n"},
        // More words after the unit: the whole text goes to the method.
        {"set intTime 5 s 7", "status -1  reply \"5.000<5 s 7> is out of range for intTime,  (0.000 to 3600.000 allowed)\"\n"},
        {"set inttime 5", "no attribute inttime (names are case-sensitive: intTime?)\n"},
        {"get COADDS", "no attribute COADDS (names are case-sensitive: coadds?)\n"},
        {"get noSuchThing", "no attribute noSuchThing\n"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.command);
        Result r = detsim("shell", std::string(s.command) + "\n");
        EXPECT_NE(r.out.find(std::string("> ") + s.command + "\n" + s.result), std::string::npos) << r.out;
        EXPECT_EQ(r.rc, std::string(s.result).rfind("status 0", 0) == 0 ? 0 : 1) << r.out;
    }
}

TEST_F(Program, ImagesThatCannotBeWrittenFailTheRunAndLeaveNothing) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    // A full disk (the writer's fault hook): the temporary file goes again.
    Result r = detsim("expose -t 1", "", "DETSIM_FAULT_WRITE_LIMIT=100000");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    const std::string full = "  problem     image not written: writing " + (dir / "out").string() +
                             "/detsim_00001.fits: No space left on device\n";
    EXPECT_NE(r.out.find(full), std::string::npos) << r.out;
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

// A SEP cube that the disk cannot hold: its first read is written, the
// second fills the disk, and no file is left, named or unnamed.
TEST_F(Program, ASepCubeThatCannotBeWrittenLeavesNothing) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    Result r = detsim("expose -t 1 -m sep", "", "DETSIM_FAULT_WRITE_LIMIT=20000000");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("  problem     image not written: writing the SEP cube in " + (dir / "out").string() +
                         ": No space left on device\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(images(), std::vector<std::string>());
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
// OBJECT and OBSERVER as the shell set them, whole: 1000 characters of a
// text attribute reach the image, on CONTINUE cards, in a STARE image and
// a SEP cube alike.
TEST_F(Program, HeaderTextsCarryTheWholeAttribute) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    std::string object;
    for (int i = 0; object.size() < 1000; ++i) object += static_cast<char>('a' + i % 26);
    const std::string observer = std::string(68, 'o') + "!";
    Result r = detsim("shell", "set object " + object + "\nset observer " + observer +
                                   "\nexpose\nwait\nset processMode 1\nexpose\nwait\n");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 2u);
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        fitsfile *f = nullptr;
        int st = 0;
        fits_open_diskfile(&f, file.c_str(), READONLY, &st);
        for (const auto &[key, text] : {std::pair<const char *, std::string>{"OBJECT", object},
                                        {"OBSERVER", observer},
                                        {"HIERARCH START object", object}}) {
            char *v = nullptr;
            fits_read_key_longstr(f, key, &v, nullptr, &st);
            EXPECT_EQ(v != nullptr ? std::string(v) : "", text) << key;
            if (v != nullptr) fits_free_memory(v, &st);
        }
        fits_close_file(f, &st);
        EXPECT_EQ(st, 0);
    }
    expectFitsverifyClean(files[0]);
    expectAstropyClean(files);
}

TEST_F(Program, HeadersCarryWhatTheFieldsToolsRead) {
    configWith("time_scale = 1.0", "time_scale = 0.0");
    Result r = detsim("shell",
                      "set adcGain 5\nset intTime 2.5\nexpose\nwait\nattrs\n"
                      "imagetype flat\nset processMode 1\nexpose\nwait\n");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("adcGain                  DHE set 11 get 11 type d  5  (0 to 15)  bits 4-7 of the ADC register\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clkPolarity              DHE set 11 get 11 type d  0  (0 to 1)  bit 3 of the ADC register\n"), std::string::npos) << r.out;
    std::vector<std::string> files = images();
    ASSERT_EQ(files.size(), 2u);  // the CDS image and the SEP exposure's cube
    struct Want {
        const char *key, *value;
    };
    // -t 2.5 integrates like -t 2: whole seconds, every read pair 2 s apart.
    const std::vector<std::vector<Want>> want = {
        {{"EXPTIME", "2.000"}, {"EXPREQ", "2.5"}, {"NCOMBINE", "1"}, {"COMBINE", "'CDS     '"}, {"EXPTOTAL", "2.000"},
         {"COADDS", "1"}, {"IMAGETYP", "'object  '"}, {"EXPSTAT", "'complete'"}, {"NREADS", "2"}, {"CAPSTAT", "0"},
         {"OBJECT", "'simulated scene'"}, {"OBSERVER", "'detsim  '"}, {"INSTRUME", "'detsim  '"},
         {"DETECTOR", "'2x2048x2048 mosaic'"}, {"TIMESYS", "'UTC     '"}, {"DETSIZE", "'[1:4096,1:2048]'"},
         {"HIERARCH START ADCGAIN", "5."}, {"HIERARCH END CLKPOLARITY", "0."}, {"HIERARCH END COADDS", "1"},
         {"HIERARCH END RDOUTTIME_0", "0.5"}},
        // The cube's primary header describes the exposure: its reads
        // span 2 s from the reset; each read's own cards are in READS.
        {{"EXPTIME", "2.000"}, {"COMBINE", "'READ    '"}, {"IMAGETYP", "'flat    '"}, {"NEXTEND", "3"},
         {"NREADS", "2"}, {"NFRAMES", "2"}, {"EXPSTAT", "'complete'"}},
    };
    const sim::FrameModel model = detsim::loadConfig(DETSIM_CONFIG, libraryNames()).model;
    for (std::size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k]);
        fitsfile *f = nullptr;
        int st = 0;
        fits_open_diskfile(&f, files[k].c_str(), READONLY, &st);
        for (const Want &w : want[k]) EXPECT_EQ(card(f, w.key, &st), w.value) << w.key;
        EXPECT_EQ(st, 0);
        // Dates on the real clock: the file was written after the start;
        // the MJD is the same time.
        double mjd = 0;
        fits_read_key(f, TDOUBLE, "MJD-OBS", &mjd, nullptr, &st);
        std::tm tmv{};
        strptime(card(f, "DATE-OBS", &st).substr(1, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tmv);
        EXPECT_NEAR(mjd, static_cast<double>(timegm(&tmv)) / 86400.0 + 40587.0, 1.5e-5);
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
        // The frame model's gain, read noise in electrons, and a level that
        // no saturated pixel reads below: a raw read at the lowest bias (of
        // the pixels and the outputs' offsets), or a difference from a
        // pedestal of half the full well.
        double gain = 0, noise = 0, saturate = 0;
        fits_read_key(f, TDOUBLE, "GAIN", &gain, nullptr, &st);
        fits_read_key(f, TDOUBLE, "RDNOISE", &noise, nullptr, &st);
        fits_read_key(f, TDOUBLE, "SATURATE", &saturate, nullptr, &st);
        EXPECT_EQ(gain, model.gain);
        EXPECT_DOUBLE_EQ(noise, model.readNoise * model.gain);
        const double full = sim::responseCounts(model, model.fullWell);
        const double lowest = k == 0 ? full - sim::responseCounts(model, model.fullWell / 2)
                                     : model.bias - model.biasSpread / 2 - 5 * model.outputOffset + full;
        EXPECT_LT(saturate, lowest);
        EXPECT_GT(saturate, lowest - 200);
        fits_movabs_hdu(f, 3, &type, &st);
        EXPECT_EQ(card(f, "DETSEC", &st), "'[2049:4096,1:2048]'");
        EXPECT_EQ(card(f, "BITPIX", &st), k == 0 ? "32" : "16");
        EXPECT_EQ(card(f, "NAXIS", &st), k == 0 ? "2" : "3");
        if (k == 1) {
            // Each read: its number, co-add, time from the reset, and the
            // real clock between the exposure's start and the file's date.
            EXPECT_EQ(card(f, "NAXIS3", &st), "2");
            fits_movabs_hdu(f, 4, &type, &st);
            EXPECT_EQ(type, BINARY_TBL);
            EXPECT_EQ(card(f, "EXTNAME", &st), "'READS   '");
            long num[2] = {0, 0}, coadd[2] = {0, 0};
            double readTime[2] = {-1, -1}, utc[2] = {0, 0};
            int anynul = 0;
            fits_read_col(f, TLONG, 1, 1, 1, 2, nullptr, num, &anynul, &st);
            fits_read_col(f, TLONG, 2, 1, 1, 2, nullptr, coadd, &anynul, &st);
            fits_read_col(f, TDOUBLE, 3, 1, 1, 2, nullptr, readTime, &anynul, &st);
            fits_read_col(f, TDOUBLE, 5, 1, 1, 2, nullptr, utc, &anynul, &st);
            EXPECT_EQ(num[0], 1);
            EXPECT_EQ(num[1], 2);
            EXPECT_EQ(coadd[0], 1);
            EXPECT_EQ(coadd[1], 1);
            EXPECT_DOUBLE_EQ(readTime[0], 0.0);
            EXPECT_DOUBLE_EQ(readTime[1], 2.0);
            EXPECT_GE(utc[0], mjd - 1e-7);
            EXPECT_GE(utc[1], utc[0]);
            EXPECT_LE(utc[1], static_cast<double>(std::time(nullptr) + 1) / 86400.0 + 40587.0);  // whole seconds
        }
        fits_close_file(f, &st);
        EXPECT_EQ(st, 0);
    }
    expectAstropyClean(files);
    for (const std::string &f : files) expectFitsverifyClean(f);
}

// Every command line error exits 2, the documented status, with one plain
// line that names what was wrong.
// A scene file covers the mosaic as DETSIZE places the arrays, side by
// side with the first FITS row at the bottom; repeated, each array holds
// all of it.
TEST_F(Program, ASceneFileCoversTheMosaicOrEachArrayWhenRepeated) {
    const std::string scene = (dir / "scene.fits").string();
    fitsfile *f = nullptr;
    int st = 0;
    long size[2] = {2, 2};
    float rates[4] = {100, 300, 200, 400};  // bottom row, then top row
    fits_create_diskfile(&f, scene.c_str(), &st);
    fits_create_img(f, FLOAT_IMG, 2, size, &st);
    fits_write_img(f, TFLOAT, 1, 4, rates, &st);
    fits_close_file(f, &st);
    ASSERT_EQ(st, 0);
    configWith("time_scale = 1.0", "time_scale = 0.0");
    // One seed: the same frames in every run, whatever the 1/f noise of
    // another seed would put in a quarter's median.
    configWith("seed = 0 ", "seed = 7 ");
    const std::string base = readFile(config);
    struct Case {
        const char *name, *keys;
        double want[2][2][2];  // array, half (bottom, top), column half (left, right): rates
    } cases[] = {
        {"over the mosaic", "", {{{100, 100}, {200, 200}}, {{300, 300}, {400, 400}}}},
        {"repeated", "\nscene_repeat = true", {{{100, 300}, {200, 400}}, {{100, 300}, {200, 400}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(config) << base;
        configWith("scene = \"gradient\"", "scene = \"file\"\nscene_file = \"" + scene + "\"" + c.keys);
        fs::remove_all(dir / "out");
        Result r = detsim("expose -t 2");
        ASSERT_EQ(r.rc, 0) << r.out << r.err;
        ASSERT_EQ(images().size(), 1u);
        double unit = 0;  // counts of a rate of 1 in the first quarter
        for (int a = 0; a < 2; ++a) {
            std::vector<int32_t> px;
            long width = 0, rows = 0;
            std::string why;
            ASSERT_TRUE(detsim::readFitsArray(images()[0], a + 1, &px, &width, &rows, &why)) << why;
            for (int half = 0; half < 2; ++half)
                for (int side = 0; side < 2; ++side) {
                    // The median of a block well inside the quarter.
                    std::vector<int32_t> v;
                    for (long y = half * rows / 2 + 100; y < (half + 1) * rows / 2 - 100; y += 7)
                        for (long x = side * 1024 + 100; x < (side + 1) * 1024 - 100; x += 7)
                            v.push_back(px[static_cast<std::size_t>(y * width + x)]);
                    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
                    const double m = v[v.size() / 2];
                    if (unit == 0) unit = m / c.want[0][0][0];
                    EXPECT_NEAR(m, unit * c.want[a][half][side], 0.03 * unit * c.want[a][half][side])
                        << "array " << a + 1 << " half " << half << " side " << side;
                }
        }
    }
}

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
        {"frob", "unknown subcommand 'frob' (the subcommands are expose, shell, look, reduce and calibrate)"},
        {"", "no subcommand: give expose, shell, look, reduce or calibrate"},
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
             "  56 object                   PAN set 10 get 10 type T  simulated scene  object observed\n"})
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
    detsim::applyConfig(detsim::loadConfig(DETSIM_CONFIG, libraryNames()));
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
        // The test keeps the terminal's own side open as well, so that the
        // program's last output is read before its end is seen: with the
        // program's side alone, its end may be seen first and that output
        // lost (the load-sensitive end of an interrupt).
        ASSERT_EQ(openpty(&fd, &slave, nullptr, nullptr, nullptr), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fd);
            if (login_tty(slave) != 0) _exit(126);
            execve(program.c_str(), argp.data(), envp.data());
            _exit(127);
        }
        seen.clear();
    }
    // Reads what the terminal shows until text appears at from or later
    // (false after 20 s).
    bool until(const std::string &text, std::size_t from = 0) {
        // Real time: a terminal that shows much reads at once, many times.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char b[4096];
            ssize_t n = ::read(fd, b, sizeof b);
            if (n <= 0) return seen.find(text, from) != std::string::npos;
            seen.append(b, static_cast<std::size_t>(n));
        }
        return true;
    }
    void type(const std::string &keys) { ASSERT_EQ(::write(fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    // Waits for the reply and the next prompt: the editor reads keys only
    // once it has shown the prompt (a key typed before might be taken by
    // the terminal's own line editing).
    bool answered(const std::string &reply) { return ready(reply + "\r\ndetsim> "); }
    // Waits for text, then for the line editor to take the terminal over
    // (it may show its prompt before it leaves canonical mode).
    bool ready(const std::string &text) {
        if (!until(text)) return false;
        for (int waited = 0; waited <= 20000; waited += 10) {
            termios t{};
            if (tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
            usleep(10000);
        }
        return false;
    }
    // Reads what the terminal shows for ms milliseconds; true when anything came.
    bool readFor(int ms) {
        bool any = false;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            char b[4096];
            const ssize_t n = ::read(fd, b, sizeof b);
            if (n <= 0) break;
            seen.append(b, static_cast<std::size_t>(n));
            any = true;
        }
        return any;
    }
    // The exit status, with the rest of the output read; -1 when the
    // program had to be killed after 20 s.
    int finish() {
        int status = 0;
        pid_t got = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) readFor(50);
        if (got == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        while (readFor(100)) {
        }
        closeTerminal();
        pid = -1;
        return got != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void closeTerminal() {
        close(fd);
        close(slave);
        fd = slave = -1;
    }
    void TearDown() override {
        if (pid > 0) {  // a check failed on the way
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            closeTerminal();
        }
        Program::TearDown();
    }

    pid_t pid = -1;
    int fd = -1, slave = -1;
    std::string seen;
};

TEST_F(Terminal, CompletesEditsAndKeepsHistoryBetweenSessions) {
    start();
    ASSERT_TRUE(ready("detsim> ")) << seen;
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
    ASSERT_TRUE(ready("detsim> ")) << seen;
    type("\x1b[A\x1b[A\n");
    ASSERT_TRUE(answered("status 0  reply \"coadds set to 23<0x00000017>\"")) << seen;
    type("\x04");  // end of input
    EXPECT_EQ(finish(), 0) << seen;
}

// Lines that other threads write while the prompt is up (the library's
// report of a failed capture here) appear above it, and the prompt is drawn
// again under them with what was typed so far; typing then goes on.
TEST_F(Terminal, LinesThatArriveAtThePromptAppearAboveIt) {
    start();
    ASSERT_TRUE(ready("detsim> ")) << seen;
    type("fault read-timeout once 2\n");
    ASSERT_TRUE(answered("fault read-timeout once 2")) << seen;
    // The planned time-out takes the second read at once, as soon as the
    // first is in: reset sweeps that hold the first read back by 3 s leave
    // the typing below that long to be seen first, even on a loaded machine.
    type("set sweeps 2\n");
    ASSERT_TRUE(answered("status 0  reply \"sweeps set to 2<0x00000002>\"")) << seen;
    type("set sweeptime 3000\n");
    ASSERT_TRUE(answered("status 0  reply \"sweeptime set to 3000<0x00000bb8>\"")) << seen;
    type("expose\n");
    ASSERT_TRUE(ready("sequencer loop setup succeeded. \"\r\ndetsim> ")) << seen;
    type("get coa");
    ASSERT_TRUE(until("get coa")) << seen;
    const std::size_t typedAt = seen.rfind("get coa");
    ASSERT_EQ(seen.find("ERROR: detCapture"), std::string::npos) << "the time-out came before the typing\n" << seen;
    ASSERT_TRUE(until("data capture timed out.", typedAt)) << seen;
    const std::size_t error = seen.find("ERROR: detCapture", typedAt);
    ASSERT_NE(error, std::string::npos) << seen;
    // The line is cleared before the report, and the prompt comes after it
    // (the prompt drawn before the report has the typed text too, so the
    // wait is for the one under the report).
    EXPECT_EQ(seen.compare(error - 4, 4, "\r\x1b[K"), 0) << seen;
    EXPECT_TRUE(until("detsim> get coa", error)) << seen;
    type("dds\n");
    ASSERT_TRUE(answered("status 0  reply \"coadds=1<Ox00000001> \"")) << seen;
    type("quit\n");
    EXPECT_EQ(finish(), 1) << seen;  // the exposure failed
}

// A line past what the editor is given is dropped whole with a word, and
// the shell goes on: nothing of it is set.
TEST_F(Terminal, AnOverlongLineIsDroppedAndTheShellGoesOn) {
    start();
    ASSERT_TRUE(ready("detsim> ")) << seen;
    type("get coadds\n");
    ASSERT_TRUE(answered("status 0  reply \"coadds=1<Ox00000001> \"")) << seen;
    const std::string line = "set object " + std::string(5000, 'x') + "\n";
    for (std::size_t at = 0; at < line.size(); at += 500) {
        type(line.substr(at, 500));
        // What the terminal shows meanwhile is read, so that its echo
        // never fills the terminal's buffer.
        for (int k = 0; k < 10; ++k) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            char b[4096];
            const ssize_t n = ::read(fd, b, sizeof b);
            if (n > 0) seen.append(b, static_cast<std::size_t>(n));
        }
    }
    ASSERT_TRUE(answered("a line of more than 2048 characters is not taken at the terminal (a script may carry it)"))
        << seen;
    type("get object\n");
    ASSERT_TRUE(answered("status 0  reply \"object=simulated scene \"")) << seen;
    type("quit\n");
    EXPECT_EQ(finish(), 0) << seen;
}

// An interrupt at the prompt ends the line editor's read: the terminal's
// ^C and a SIGTERM from elsewhere both reach detsim, which drops the line
// typed so far and ends with the signal's status.
TEST_F(Terminal, AnInterruptAtThePromptEndsTheShell) {
    struct Case {
        const char *name;
        int sig;
        bool typed;  // ^C on the terminal; else sent with kill
    } cases[] = {{"SIGINT", SIGINT, true}, {"SIGTERM", SIGTERM, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_TRUE(ready("detsim> ")) << seen;
        type("get coadds");
        ASSERT_TRUE(until("get coadds")) << seen;
        if (c.typed)
            type("\x03");
        else
            ASSERT_EQ(kill(pid, c.sig), 0);
        ASSERT_TRUE(until(std::string("detsim: ") + c.name + ": no exposure under way; ending")) << seen;
        EXPECT_EQ(finish(), 128 + c.sig) << seen;
        EXPECT_EQ(seen.find("reply \"coadds="), std::string::npos) << seen;
    }
}

}  // namespace

// The progress line on a terminal gives the integration done: four Fowler
// samples of 0.5 s and the controller's 0.25 s for a request of 2 s.
TEST_F(Terminal, TheProgressLineGivesTheIntegrationDone) {
    configWith("time_scale = 1.0", "time_scale = 0.2");
    start();
    ASSERT_TRUE(ready("detsim> ")) << seen;
    type("set fSamples 4\n");
    ASSERT_TRUE(answered("status 0  reply \"fSamples set to 4<0x00000004>\"")) << seen;
    type("set intTime 2\n");
    ASSERT_TRUE(until("intTime set to 2")) << seen;
    ASSERT_TRUE(ready("detsim> ")) << seen;
    type("expose\n");
    ASSERT_TRUE(ready("sequencer loop setup succeeded. \"\r\ndetsim> ")) << seen;
    type("wait\n");
    EXPECT_TRUE(until("exposure 1: integration 2.250 s  frames ")) << seen;
    EXPECT_TRUE(until("Fowler sample(s), integration 2.250 s\r\n")) << seen;
    type("quit\n");
    EXPECT_EQ(finish(), 0) << seen;
}
