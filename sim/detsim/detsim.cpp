// SPDX-License-Identifier: BSD-3-Clause
// detsim - a host for the detector methods library without hardware: it
// loads libdetmethods.so as the host daemon does, defines the detector's
// attributes from a configuration, runs exposures through the host's four
// tasks against the simulated controller and writes FITS images.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "detsimConfig.h"
#include "detsimHost.h"
#include "detsimLib.h"
#include "detsimLook.h"
#include "detsimReduce.h"
#include "detsimSave.h"
#include "detsimShell.h"
#include "detsimSignals.h"
#include "detsimText.h"
#include "hostTasks.h"
#include "simController.h"
#include "simHost.h"

namespace {

bool exists(const std::string &p) {
    struct stat sb;
    return !p.empty() && stat(p.c_str(), &sb) == 0;
}

std::string selfPath() {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// True when this is the program of the build tree rather than an installed
// copy.
bool inBuildTree() {
    char *built = realpath(DETSIM_BUILT_EXE, nullptr);
    bool same = built != nullptr && selfPath() == built;
    std::free(built);
    return same;
}

// An installed detsim finds its configuration beside it: PREFIX/bin/detsim
// and PREFIX/share/detmethods/detsim.toml.
std::string installedConfig() {
    std::string self = selfPath();
    std::size_t slash = self.rfind('/');
    std::string bin = slash == std::string::npos ? "." : self.substr(0, slash);
    return bin + "/../share/detmethods/detsim.toml";
}

// First of: the option, the environment, the build tree's file (for the
// program of the build tree), the installed one.
std::string pick(const std::string &opt, const char *env, const char *built, const std::string &installed) {
    if (!opt.empty()) return opt;
    const char *e = std::getenv(env);
    if (e != nullptr && e[0] != '\0') return e;
    if (inBuildTree() && exists(built)) return built;
    return installed;
}

// Checks with messages a user reads at a glance (CLI11's own ranges print
// the largest double in all its 309 digits).
std::string shownNumber(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

CLI::Validator numberFrom(double lo, bool strict, double hi) {
    std::string want = std::string("must be a number ") + (strict ? "above " : "of at least ") + shownNumber(lo);
    if (hi > 0) want += " and at most " + shownNumber(hi);
    return CLI::Validator(
        [=](std::string &text) -> std::string {
            char *end = nullptr;
            double v = std::strtod(text.c_str(), &end);
            bool number = end != text.c_str() && *end == '\0' && std::isfinite(v);
            if (number && (strict ? v > lo : v >= lo) && (hi <= 0 || v <= hi)) return std::string();
            return want + ", not " + text;
        },
        (strict ? "> " : ">= ") + std::to_string(static_cast<long>(lo)) + (hi > 0 ? ", <= " + shownNumber(hi) : ""));
}

CLI::Validator wholeFrom(long long lo, long long hi) {
    const std::string want = "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [=](std::string &text) -> std::string {
            char *end = nullptr;
            errno = 0;
            long long v = std::strtoll(text.c_str(), &end, 10);
            if (end != text.c_str() && *end == '\0' && errno == 0 && v >= lo && v <= hi) return std::string();
            return want + ", not " + text;
        },
        hi == 2147483647 ? ">= " + std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi));
}

// The subcommand that argv names, if any: the first word that is neither an
// option nor an option's value.
std::string firstWord(const CLI::App &app, int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.empty() || a[0] != '-') return a;
        // --name=value and -xvalue carry their value; --name and -x take
        // the next word when the option has one.
        bool attached = a.find('=') != std::string::npos || (a.size() > 2 && a[1] != '-');
        const CLI::Option *o = app.get_option_no_throw(a);
        if (!attached && o != nullptr && o->get_type_size() != 0) ++i;
    }
    return std::string();
}

// Reports a command line error the documented way: exit status 2.
int badCommandLine(const CLI::App &app, const CLI::ParseError &e, int argc, char **argv) {
    std::string what = e.what();
    if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr && app.get_subcommands().empty()) {
        std::string word = firstWord(app, argc, argv);
        std::vector<std::string> names;
        for (const CLI::App *sc : app.get_subcommands({})) names.push_back(sc->get_name());
        auto list = [&](const char *last) {
            std::string t;
            for (std::size_t k = 0; k < names.size(); ++k)
                t += (k == 0 ? "" : k + 1 == names.size() ? last : ", ") + names[k];
            return t;
        };
        if (word.empty())
            what = "no subcommand: give " + list(" or ");
        else if (std::find(names.begin(), names.end(), word) == names.end())
            what = "unknown subcommand '" + word + "' (the subcommands are " + list(" and ") + ")";
    } else if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        // In the order given (CLI11 lists them last first).
        std::vector<std::string> left = app.remaining(true);
        std::string words;
        for (int i = 1; i < argc; ++i) {
            auto at = std::find(left.begin(), left.end(), std::string(argv[i]));
            if (at == left.end()) continue;
            words += std::string(words.empty() ? "" : " ") + argv[i];
            left.erase(at);
        }
        what = "unexpected argument" + std::string(words.find(' ') == std::string::npos ? "" : "s") + ": " + words;
    }
    std::fprintf(stderr, "detsim: %s\nRun detsim --help for more information.\n", what.c_str());
    return 2;
}

struct Settings {
    std::string config, library, out;
    int debug = -1000;
    bool filePerRead = false;
    // expose
    double intTime = -1;
    long fsamples = -1, coadds = -1, frames = -1;
    std::string mode, imageType;
    double timeout = 600;
    long count = 1;          // exposures in the run
    std::string scene;       // flat, gradient, stars, dark, pattern or a FITS file of rates
    double rate = -1;        // the scene's rate, counts per second
    long long seed = -1;     // the noise seed (0: a new one for the run)
    // shell
    std::string script;
    // look, and expose --look
    std::string lookImage, lookPng;
    long plane = 0;          // of a cube; 0: the last
    bool overwrite = false;  // a PNG may replace an existing file (never a FITS one)
    std::string lookHdu;     // look: the extensions of this EXTNAME only
    int lookBit = -1;        // look: one bit of the values
    // reduce, calibrate, and expose --reduce
    std::vector<std::string> reduceInputs;
    detsim::ReduceOptions reduceOpt;
    std::string calibrationOut;
    bool exposeReduce = false;
};

// The subcommands as parsed.
struct Commands {
    CLI::App *expose = nullptr, *shell = nullptr, *look = nullptr, *reduce = nullptr, *calibrate = nullptr;
};

// The command line: every subcommand and its options, declared here alone.
Commands declareCommandLine(CLI::App &app, Settings &s) {
    Commands c;
    app.require_subcommand(1);
    app.add_option("--config", s.config, "configuration file (TOML)");
    app.add_option("--library", s.library, "the detector methods library to load");
    app.add_option("-o,--out", s.out, "folder for the images");
    app.add_flag("--file-per-read", s.filePerRead, "SEP: one file per read instead of one cube per exposure");
    app.add_option("-d,--debug", s.debug, "debug level of the library (dlibDebug)")->check(wholeFrom(-1, 100000));
    CLI::App *expose = c.expose = app.add_subcommand("expose", "run one exposure and write its images");
    expose->add_option("-t,--int-time", s.intTime, "integration time, seconds")->check(numberFrom(0, false, 0));
    expose->add_option("-f,--fsamples", s.fsamples, "Fowler samples")->check(wholeFrom(1, 2147483647));
    expose->add_option("-c,--coadds", s.coadds, "co-adds")->check(wholeFrom(1, 2147483647));
    expose->add_option("-r,--frames-per-readout", s.frames, "frames per read-out")->check(wholeFrom(1, 2147483647));
    expose->add_option("-m,--mode", s.mode, "process mode")->check(CLI::IsMember({"stare", "sep"}));
    expose->add_option("--image-type", s.imageType, "IMAGETYP of the images")
        ->check(CLI::IsMember(detsim::imageTypes()));
    expose->add_option("-n,--count", s.count, "exposures, one after another (a dark series)")
        ->check(wholeFrom(1, 1000000));
    expose->add_option("--scene", s.scene, "flat, gradient, stars, dark, pattern or a FITS image of rates");
    expose->add_option("--rate", s.rate, "the scene's rate, counts per second")->check(numberFrom(0, false, 1e9));
    expose->add_option("--seed", s.seed, "the noise seed (0: a new one); the device stays the configuration's")
        ->check(wholeFrom(0, 2147483647));
    // Up to a million seconds (eleven days): the wait counts milliseconds.
    expose->add_option("--timeout", s.timeout, "seconds to wait for the exposure")->check(numberFrom(0, true, 1e6));
    expose->add_option("--look", s.lookPng, "also write a quick look of each image to this PNG");
    expose->add_flag("--overwrite", s.overwrite, "let --look replace an existing PNG (never a FITS image)");
    CLI::App *shell = c.shell = app.add_subcommand("shell", "read commands from the terminal or a script");
    shell->add_option("script", s.script, "script file (default: standard input)");
    CLI::App *look = c.look =
        app.add_subcommand("look", "print an image's statistics and write its quick look (PNG)");
    look->add_option("image", s.lookImage, "image file (FITS)")->required();
    look->add_option("-o,--out", s.lookPng, "PNG file (default: the image's name with .png)");
    look->add_option("--plane", s.plane, "plane of a three-dimensional image (default: the last)")
        ->check(wholeFrom(1, 2147483647));
    look->add_flag("--overwrite", s.overwrite, "replace an existing PNG (never a FITS image)");
    look->add_option("--hdu", s.lookHdu, "the extensions of this EXTNAME (default: SCI where there are, as DQ is on request)");
    look->add_option("--bit", s.lookBit, "show one bit (0-31) of the values: a plane of DQ")->check(wholeFrom(0, 31));
    CLI::App *reduce = c.reduce =
        app.add_subcommand("reduce", "reduce a SEP exposure to its rate image (SCI, ERR, DQ)");
    reduce->add_option("exposure", s.reduceInputs, "the SEP cube, or the files of one exposure's reads")->required();
    reduce->add_option("-o,--out", s.reduceOpt.out, "rate file (default: the cube's name with _rate.fits)");
    reduce->add_option("--threshold", s.reduceOpt.threshold, "jump threshold, sigma (0: no jump detection)")
        ->check(numberFrom(0, false, 1e6));
    reduce->add_option("--calibration", s.reduceOpt.calibration, "linearity calibration (detsim calibrate)");
    reduce->add_option("--threads", s.reduceOpt.threads, "threads over rows (default: the processors, at most 4)")
        ->check(wholeFrom(1, 64));
    CLI::App *calibrate = c.calibrate =
        app.add_subcommand("calibrate", "write the simulated detector's linearity calibration");
    calibrate->add_option("-o,--out", s.calibrationOut, "calibration file (FITS)")->required();
    expose->add_flag("--reduce", s.exposeReduce, "also write each SEP exposure's rate image beside it");
    // The common options may also follow expose and shell; look uses none
    // of them, and its own -o names the PNG.
    expose->fallthrough();
    shell->fallthrough();
    return c;
}

// reduce: the rate image of a cube or of one exposure's files of reads.
int reduceCommand(const std::vector<std::string> &inputs, detsim::ReduceOptions opt) {
    opt.progress = isatty(STDERR_FILENO) != 0;
    std::string out, why;
    if (!detsim::reduceExposure(inputs, opt, &out, &why)) {
        std::fprintf(stderr, "detsim: %s\n", why.c_str());
        return 1;
    }
    std::printf("detsim: rate image written to %s\n", out.c_str());
    return 0;
}

// calibrate: the simulated detector's linearity for the configuration in use.
int calibrateCommand(const Settings &s, const detsim::Config &cfg) {
    const detsim::AttrSpec *rows = cfg.find("mosaicRows"), *cols = cfg.find("mosaicCols");
    const int arrays = static_cast<int>((rows != nullptr ? rows->def.value : 1) * (cols != nullptr ? cols->def.value : 1));
    std::string why;
    if (!detsim::writeCalibration(cfg.model, arrays, s.calibrationOut, &why)) {
        std::fprintf(stderr, "detsim: %s\n", why.c_str());
        return 1;
    }
    std::printf("detsim: linearity calibration written to %s\n", s.calibrationOut.c_str());
    return 0;
}

// look: the statistics and quick look of an image file.
int lookCommand(const std::string &fits, std::string png, const detsim::LookOptions &opt) {
    if (png.empty()) png = detsim::lookName(fits);
    std::string why;
    if (!detsim::lookAt(stdout, fits, "", png, opt, &why)) {
        std::fprintf(stderr, "detsim: %s\n", why.c_str());
        return 1;
    }
    std::printf("detsim: quick look written to %s\n", png.c_str());
    return 0;
}

// The quick look of the n-th of several images: PNG with _n before .png.
std::string nthLook(const std::string &png, std::size_t n, std::size_t of) {
    if (of <= 1) return png;
    std::string stem = png, ext;
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".png") == 0) {
        stem.resize(stem.size() - 4);
        ext = ".png";
    }
    return stem + "_" + std::to_string(n) + ext;
}

// expose's choices of scene, rate and noise seed over the configuration's;
// false (with the message printed) when the scene cannot be read.
bool sceneOptions(const Settings &s, detsim::Config *cfg) {
    if (s.rate >= 0) cfg->sceneRate = s.rate;
    if (s.seed >= 0) {
        // The device stays the one the configuration gives (also when its
        // old seed gives both).
        sim::FrameModel &m = cfg->model;
        m.deviceSeed = m.deviceSeedOf();
        m.noiseSeed = static_cast<uint64_t>(s.seed);
        if (s.seed == 0) m.seed = 0;
    }
    if (s.scene.empty()) return true;
    if (s.scene != "file" && detsim::sceneKnown(s.scene)) {
        cfg->scene = s.scene;
        return true;
    }
    // Any other word names a FITS image of rates, from the current folder.
    cfg->scene = "file";
    cfg->sceneFile = s.scene;
    const std::string problem = detsim::readSceneFile(s.scene, cfg);
    if (problem.empty()) return true;
    std::fprintf(stderr, "detsim: --scene %s%s\n", s.scene.c_str(), problem.c_str());
    return false;
}

// The library and the configuration, and the host that the configuration
// defines; false (with the message printed) when either fails.
bool startHost(const Settings &s, const std::string &cfgPath, const std::string &libPath, detsim::Library *lib,
               detsim::Config *cfg) {
    // The library first: the configuration must define what it asks for.
    std::string why;
    if (!detsim::load(libPath, lib, &why)) {
        std::fprintf(stderr, "detsim: cannot load the library: %s\n", why.c_str());
        return false;
    }
    try {
        *cfg = detsim::loadConfig(cfgPath, detsim::libraryAttributes(*lib));
        if (!s.out.empty()) cfg->folder = s.out;
        if (s.filePerRead) cfg->filePerRead = true;
        if (!sceneOptions(s, cfg)) return false;
        // Interrupts are taken by one thread of their own (started with the
        // host) from here on.
        detsim::blockInterrupts();
        detsim::applyConfig(*cfg);
    } catch (const detsim::ConfigError &e) {
        std::fprintf(stderr, "detsim: %s\n", e.what());
        return false;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "detsim: %s: %s\n", cfgPath.c_str(), e.what());
        return false;
    }
    if (s.debug != -1000) dlibDebug = s.debug;
    return true;
}

// Warns when a request of `seconds` (integrated: the library's part of it)
// is shorter than the shortest integration of the Fowler samples set, at
// the read time of the digital averages set: that is what is integrated.
void warnShortest(double seconds, double integrated) {
    const long fsamples = static_cast<long>(sim::attrValue("fSamples"));
    const double shortest =
        sim::integrationForRequestMs(0.0, fsamples, sim::nextReadTimeMs()) / 1000.0;
    if (integrated >= shortest) return;
    std::fprintf(stderr,
                 "detsim: warning: -t %.6g is shorter than the shortest integration of %ld Fowler sample(s): "
                 "%.3f s is integrated\n",
                 seconds, fsamples, shortest);
}

// expose's options as the shell's set commands; false when one failed.
bool setExposure(const Settings &s, detsim::Shell &sh) {
    bool ok = true;
    auto setIf = [&](bool given, const char *name, const std::string &v) {
        if (!given) return;
        std::printf("set %s %s: ", name, v.c_str());
        ok = sh.set(name, v) && ok;
    };
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", s.intTime);
    const double integrated = tasks::libraryIntegrationMs(s.intTime) / 1000.0;
    if (s.intTime >= 0 && s.intTime != integrated)
        std::fprintf(stderr, "detsim: warning: -t %s integrates %.0f s: the library takes whole seconds\n", b,
                     integrated);
    setIf(s.intTime >= 0, "intTime", b);
    setIf(s.fsamples > 0, "fSamples", std::to_string(s.fsamples));
    setIf(s.coadds > 0, "coadds", std::to_string(s.coadds));
    setIf(s.frames > 0, "frmsPerRdOut", std::to_string(s.frames));
    setIf(!s.mode.empty(), "processMode", s.mode == "sep" ? "1" : "0");
    if (s.intTime >= 0) warnShortest(s.intTime, integrated);
    return ok;
}

// Each image written, with its statistics (taken before it was saved) and,
// if asked, its quick look; false when a quick look failed.
bool reportImages(const Settings &s, const detsim::Host &host, const detsim::LookOptions &lookOpt) {
    bool ok = true;
    std::vector<std::string> files;
    for (const detsim::Exposure &e : host.exposures()) files.insert(files.end(), e.files.begin(), e.files.end());
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::printf("detsim: image written to %s\n", std::filesystem::absolute(files[i]).c_str());
        for (const std::string &line : host.statistics(files[i])) std::printf("  %s\n", line.c_str());
        if (i + 1 == files.size()) {
            double sec = 0, bytes = 0;
            host.savingDone(&sec, &bytes);
            std::printf("detsim: saving took %.2f s for %.0f MB (%.0f MB/s); the capture returned after "
                        "%.2f s of wall time\n",
                        sec, bytes / 1e6, sec > 0 ? bytes / 1e6 / sec : 0.0,
                        host.exposures().empty() ? 0.0 : host.exposures().back().captureWallSeconds);
        }
        if (s.lookPng.empty()) continue;
        std::string problem;
        std::string png = nthLook(s.lookPng, i + 1, files.size());
        if (detsim::writeLook(files[i], png, lookOpt, &problem, stdout, "  ")) {
            std::printf("detsim: quick look written to %s\n", png.c_str());
        } else {
            std::fprintf(stderr, "detsim: %s\n", problem.c_str());
            ok = false;
        }
    }
    return ok;
}

// The run's exposures one after another, each waited for; an interrupt
// ends the series after the exposure under way. False when one failed.
bool exposeSeries(const Settings &s, detsim::Shell &sh) {
    // An interrupt taken before the first ends detsim without starting it,
    // with the signal's status.
    if (detsim::interruptBeforeStart() != 0) return true;
    bool ok = true;
    for (long k = 0; k < s.count && ok; ++k) {
        if (k > 0 && detsim::interrupted()) break;
        if (s.count > 1) std::printf("expose %ld of %ld: ", k + 1, s.count);
        else std::printf("expose: ");
        ok = sh.expose() && sh.wait(s.timeout);
    }
    return ok;
}

// expose: the run's exposures, their images and their statistics; the exit
// status.
int exposeCommand(const Settings &s, detsim::Shell &sh, const detsim::Host &host,
                  const detsim::LookOptions &lookOpt) {
    bool ok = setExposure(s, sh);
    if (ok) ok = exposeSeries(s, sh);
    const bool looked = reportImages(s, host, lookOpt);
    // The rate image of each exposure, beside it.
    bool reduced = true;
    for (const detsim::Exposure &e : host.exposures()) {
        if (!s.exposeReduce || e.files.empty()) continue;
        std::vector<std::string> in(e.files.begin(), e.files.end());
        if (reduceCommand(in, s.reduceOpt) != 0) reduced = false;
    }
    return ok && looked && reduced ? 0 : 1;
}

// shell: commands from the script or standard input; the exit status.
int shellCommand(const Settings &s, detsim::Shell &sh, std::istream &script) {
    bool interactive = s.script.empty() && isatty(STDIN_FILENO) != 0;
    std::istream &in = s.script.empty() ? std::cin : script;
    // An interrupt taken before the first command ends detsim too.
    if (detsim::interruptBeforeStart() != 0) return 0;
    return sh.run(in, interactive) > 0 ? 1 : 0;
}

// Leaves no exposure running behind the host's back.
void endRunningExposure(detsim::Host &host, detsim::Shell &sh) {
    if (host.waitIdle(10)) return;
    std::printf("detsim: aborting the running exposure\n");
    sh.abort();
    if (!host.waitIdle(30000)) {
        std::fprintf(stderr, "detsim: the exposure did not end\n");
        std::fflush(nullptr);
        std::_Exit(3);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Until the host's interrupt thread takes them, an interrupt ends
    // detsim at once: nothing is under way that could be saved.
    detsim::endOnEarlyInterrupts();
    Settings s;
    CLI::App app{"detsim - run the detector methods library on a simulated host"};
    const Commands cmd = declareCommandLine(app, s);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        return badCommandLine(app, e, argc, argv);
    }
    detsim::LookOptions lookOpt;
    lookOpt.plane = s.plane;
    lookOpt.overwrite = s.overwrite;
    lookOpt.hdu = s.lookHdu;
    lookOpt.bit = s.lookBit;
    if (cmd.reduce->parsed()) return reduceCommand(s.reduceInputs, s.reduceOpt);
    if (!s.lookPng.empty()) {
        if (std::string why = detsim::fileNameProblem(s.lookPng); !why.empty()) {
            std::fprintf(stderr, "detsim: %s %s: %s\n", cmd.look->parsed() ? "-o" : "--look", s.lookPng.c_str(),
                         why.c_str());
            return 2;
        }
    }
    if (cmd.look->parsed()) return lookCommand(s.lookImage, s.lookPng, lookOpt);
    if (app.count("--out") > 0 && s.out.empty()) {
        std::fprintf(stderr, "detsim: -o/--out: the image folder must not be empty\n");
        return 2;
    }
    const std::string cfgPath = pick(s.config, "DETSIM_CONFIG", DETSIM_BUILT_CONFIG, installedConfig());
    const std::string libPath = pick(s.library, "DETSIM_LIBRARY", DETM_LIBRARY_PATH, "libdetmethods.so.1");
    detsim::Library lib;
    detsim::Config cfg;
    if (!startHost(s, cfgPath, libPath, &lib, &cfg)) return 2;
    if (cmd.calibrate->parsed()) return calibrateCommand(s, cfg);

    std::ifstream script;
    if (!s.script.empty()) {
        script.open(s.script);
        if (!script) {
            std::fprintf(stderr, "detsim: cannot read script %s\n", s.script.c_str());
            return 2;
        }
    }
    bool tty = isatty(STDOUT_FILENO) != 0;
    std::printf("detsim: library %s, configuration %s\n", libPath.c_str(), cfgPath.c_str());
    long st = 0;
    char resp[RESP_SIZE] = {};
    lib.detInit(&st, resp, 1, nullptr);
    int rc = 0;
    {
        detsim::Host host(cfg, lib);
        detsim::Shell sh(cfg, lib, host, stdout, tty);
        detsim::Interrupts interrupts(host, lib);
        if (!s.imageType.empty()) host.setImageType(s.imageType);
        host.keepStatistics(cmd.expose->parsed());
        rc = cmd.expose->parsed() ? exposeCommand(s, sh, host, lookOpt) : shellCommand(s, sh, script);
        endRunningExposure(host, sh);
    }
    // Interrupted with every image written: the signal's status.
    if (rc == 0 && detsim::interrupts() > 0) rc = 128 + detsim::interruptSignal();
    st = 0;
    lib.detUninit(&st, resp, 1, nullptr);
    detsim::unload(&lib);
    sim::destroyHost();
    return rc;
}
