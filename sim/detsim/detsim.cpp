// detsim - a host for the detector methods library without hardware: it
// loads libdetmethods.so as the host daemon does, defines the detector's
// attributes from a configuration, runs exposures through the host's four
// tasks against the simulated controller and writes FITS images.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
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
#include "detsimShell.h"
#include "detsimSignals.h"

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

struct Settings {
    std::string config, library, out;
    int debug = -1000;
    // expose
    double intTime = -1;
    long fsamples = -1, coadds = -1, frames = -1;
    std::string mode, imageType;
    double timeout = 600;
    // shell
    std::string script;
    // look, and expose --look
    std::string lookImage, lookPng;
};

// look: the statistics and quick look of an image file.
int lookCommand(const std::string &fits, std::string png) {
    if (png.empty()) png = detsim::lookName(fits);
    std::string why;
    if (!detsim::lookAt(stdout, fits, "", png, &why)) {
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

}  // namespace

int main(int argc, char **argv) {
    Settings s;
    CLI::App app{"detsim - run the detector methods library on a simulated host"};
    app.require_subcommand(1);
    app.add_option("--config", s.config, "configuration file (TOML)");
    app.add_option("--library", s.library, "the detector methods library to load");
    app.add_option("-o,--out", s.out, "folder for the images");
    app.add_option("-d,--debug", s.debug, "debug level of the library (dlibDebug)");
    CLI::App *expose = app.add_subcommand("expose", "run one exposure and write its images");
    expose->add_option("-t,--int-time", s.intTime, "integration time, seconds")->check(CLI::NonNegativeNumber);
    expose->add_option("-f,--fsamples", s.fsamples, "Fowler samples")->check(CLI::PositiveNumber);
    expose->add_option("-c,--coadds", s.coadds, "co-adds")->check(CLI::PositiveNumber);
    expose->add_option("-r,--frames-per-readout", s.frames, "frames per read-out")->check(CLI::PositiveNumber);
    expose->add_option("-m,--mode", s.mode, "process mode")->check(CLI::IsMember({"stare", "sep"}));
    expose->add_option("--image-type", s.imageType, "IMAGETYP of the images")
        ->check(CLI::IsMember({"object", "dark", "flat", "bias", "zero", "test"}));
    expose->add_option("--timeout", s.timeout, "seconds to wait for the exposure")->check(CLI::PositiveNumber);
    expose->add_option("--look", s.lookPng, "also write a quick look of each image to this PNG");
    CLI::App *shell = app.add_subcommand("shell", "read commands from the terminal or a script");
    shell->add_option("script", s.script, "script file (default: standard input)");
    CLI::App *look = app.add_subcommand("look", "print an image's statistics and write its quick look (PNG)");
    look->add_option("image", s.lookImage, "image file (FITS)")->required();
    look->add_option("-o,--out", s.lookPng, "PNG file (default: the image's name with .png)");
    CLI11_PARSE(app, argc, argv);
    if (look->parsed()) return lookCommand(s.lookImage, s.lookPng);
    if (app.count("--out") > 0 && s.out.empty()) {
        std::fprintf(stderr, "detsim: -o/--out: the image folder must not be empty\n");
        return 2;
    }
    // Interrupts are taken by one thread of their own (started with the host).
    detsim::blockInterrupts();

    std::string cfgPath = pick(s.config, "DETSIM_CONFIG", DETSIM_BUILT_CONFIG, installedConfig());
    std::string libPath = pick(s.library, "DETSIM_LIBRARY", DETM_LIBRARY_PATH, "libdetmethods.so.1");
    // The library first: the configuration must define what it asks for.
    detsim::Library lib;
    std::string why;
    if (!detsim::load(libPath, &lib, &why)) {
        std::fprintf(stderr, "detsim: cannot load the library: %s\n", why.c_str());
        return 2;
    }
    detsim::Config cfg;
    try {
        cfg = detsim::loadConfig(cfgPath, detsim::libraryAttributes(lib));
        if (!s.out.empty()) cfg.folder = s.out;
        detsim::applyConfig(cfg);
    } catch (const detsim::ConfigError &e) {
        std::fprintf(stderr, "detsim: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "detsim: %s: %s\n", cfgPath.c_str(), e.what());
        return 2;
    }
    if (s.debug != -1000) dlibDebug = s.debug;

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
        if (expose->parsed()) {
            bool ok = true;
            auto setIf = [&](bool given, const char *name, const std::string &v) {
                if (!given) return;
                std::printf("set %s %s: ", name, v.c_str());
                ok = sh.set(name, v) && ok;
            };
            char b[64];
            std::snprintf(b, sizeof b, "%.6g", s.intTime);
            setIf(s.intTime >= 0, "intTime", b);
            setIf(s.fsamples > 0, "fSamples", std::to_string(s.fsamples));
            setIf(s.coadds > 0, "coadds", std::to_string(s.coadds));
            setIf(s.frames > 0, "frmsPerRdOut", std::to_string(s.frames));
            setIf(!s.mode.empty(), "processMode", s.mode == "sep" ? "1" : "0");
            if (ok) {
                std::printf("expose: ");
                ok = sh.expose() && sh.wait(s.timeout);
            }
            if (!ok) rc = 1;
            std::vector<std::string> files;
            for (const detsim::Exposure &e : host.exposures())
                files.insert(files.end(), e.files.begin(), e.files.end());
            // Each image with its statistics and, if asked, its quick look.
            for (std::size_t i = 0; i < files.size(); ++i) {
                std::printf("detsim: image written to %s\n", std::filesystem::absolute(files[i]).c_str());
                std::string problem;
                std::string png = s.lookPng.empty() ? "" : nthLook(s.lookPng, i + 1, files.size());
                bool seen = detsim::lookAt(stdout, files[i], "  ", png, &problem);
                if (seen && !png.empty()) std::printf("detsim: quick look written to %s\n", png.c_str());
                if (!seen) {
                    std::fprintf(stderr, "detsim: %s\n", problem.c_str());
                    rc = 1;
                }
            }
        } else {
            bool interactive = s.script.empty() && isatty(STDIN_FILENO) != 0;
            std::istream &in = s.script.empty() ? std::cin : script;
            rc = sh.run(in, interactive) > 0 ? 1 : 0;
        }
        // Leave no exposure running behind the host's back.
        if (!host.waitIdle(10)) {
            std::printf("detsim: aborting the running exposure\n");
            sh.abort();
            if (!host.waitIdle(30000)) {
                std::fprintf(stderr, "detsim: the exposure did not end\n");
                std::fflush(nullptr);
                std::_Exit(3);
            }
        }
    }
    // Interrupted with every image written: the signal's status.
    if (rc == 0 && detsim::interrupts() > 0) rc = 128 + detsim::interruptSignal();
    st = 0;
    lib.detUninit(&st, resp, 1, nullptr);
    detsim::unload(&lib);
    sim::destroyHost();
    return rc;
}
