// detsim end to end: the program loads the library, runs shell sessions and
// exposures through the host's tasks, and writes FITS files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "detsimFits.h"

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

}  // namespace
