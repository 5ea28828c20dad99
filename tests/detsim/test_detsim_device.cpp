// SPDX-License-Identifier: BSD-3-Clause
// detsim's detector as one device: the seeds of its configuration (the
// device's fixed, the noise's new each run, the old seed both at once), the
// device's keys and their checks, and the voltage check through the
// controller's bus.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "detsimConfig.h"
#include "detsimHost.h"
#include "detsimShell.h"
#include "detsimTestLib.h"
#include "simController.h"
#include "simHost.h"

namespace {

// The text without the [controller] line of key.
std::string without(std::string text, const std::string &key) {
    const std::size_t at = text.find("\n" + key + " = ", text.find("\n[controller]"));
    if (at != std::string::npos) text.erase(at, text.find('\n', at + 1) - at);
    return text;
}

// The device and noise seeds of a configuration's runs.
struct Seeds {
    uint64_t device, noise;
};
Seeds seedsOf(const std::string &text) {
    detsim::applyConfig(detsim::parseConfig(text, "cfg/seeds.toml", libraryNames()));
    const sim::FrameModel m = sim::frameModel();
    Seeds s{m.deviceSeedOf(), m.noiseSeedOf()};
    EXPECT_EQ(sim::attrValue("simSeed"), static_cast<double>(s.noise));
    sim::destroyHost();
    return s;
}

// The shipped configuration: one device (its seed fixed), new noise each
// run; a noise seed repeats it; the old seed gives both, 0 both new.
TEST(DeviceSeeds, OneDeviceNewNoiseEachRunAndTheOldSeedGivesBoth) {
    const Seeds a = seedsOf(defaultText()), b = seedsOf(defaultText());
    EXPECT_EQ(a.device, 1u);
    EXPECT_EQ(b.device, 1u);
    EXPECT_NE(a.noise, b.noise);
    const Seeds fixed = seedsOf(withKeys("device_seed = 7\nnoise_seed = 9"));
    EXPECT_EQ(fixed.device, 7u);
    EXPECT_EQ(fixed.noise, 9u);
    const std::string oldStyle = without(without(defaultText(), "device_seed"), "noise_seed");
    const Seeds old = seedsOf(oldStyle);
    EXPECT_EQ(old.device, 1u);  // without any seed key: the default device
    std::string five = oldStyle;
    five.insert(five.find('\n', five.find("\n[controller]") + 1) + 1, "seed = 5\n");
    const Seeds both = seedsOf(five);
    EXPECT_EQ(both.device, 5u);
    EXPECT_EQ(both.noise, 5u);
    std::string zero = oldStyle;
    zero.insert(zero.find('\n', zero.find("\n[controller]") + 1) + 1, "seed = 0\n");
    const Seeds z1 = seedsOf(zero), z2 = seedsOf(zero);
    EXPECT_NE(z1.device, z2.device);
    EXPECT_EQ(z1.device, z1.noise);
}

// The shell's image types close the shutter for darks and biases; the
// voltage check reads each telemetry read-back over the controller's bus:
// with every register silent it fails as a read-back failure.
TEST(DeviceShell, ShutterForDarksAndHealthFailsWithASilentRegister) {
    detsim::Library lib;
    std::string why;
    ASSERT_TRUE(detsim::load(DETM_LIBRARY_PATH, &lib, &why)) << why;
    detsim::Config cfg = detsim::loadConfig(DETSIM_CONFIG, detsim::libraryAttributes(lib));
    cfg.model.timeScale = 0.0;
    detsim::applyConfig(cfg);
    dlibDebug = -1;
    std::FILE *out = std::tmpfile();
    {
        detsim::Host host(cfg, lib);
        detsim::Shell sh(cfg, lib, host, out, false);
        bool quit = false;
        // Darks and biases are taken with the shutter closed.
        const struct {
            const char *type;
            bool open;
        } types[] = {{"dark", false}, {"object", true}, {"bias", false}, {"flat", true}};
        for (const auto &t : types) {
            EXPECT_TRUE(sh.command(std::string("imagetype ") + t.type, &quit));
            EXPECT_EQ(sim::shutterOpen(), t.open) << t.type;
        }
        EXPECT_TRUE(sh.command("health", &quit));
        EXPECT_TRUE(sh.command("fault register-silent every 1", &quit));
        EXPECT_FALSE(sh.command("health", &quit));
        sim::clearControllerFaults();
    }
    std::fflush(out);
    std::rewind(out);
    std::string all;
    char b[4096];
    for (std::size_t n; (n = std::fread(b, 1, sizeof b, out)) > 0;) all.append(b, n);
    std::fclose(out);
    const std::size_t ok = all.find("All voltages check in Range.");
    EXPECT_NE(ok, std::string::npos) << all;
    EXPECT_NE(all.find("At least one voltage readback failed", ok), std::string::npos) << all;
    detsim::unload(&lib);
    sim::destroyHost();
}


// Each image says how to repeat it: the device seed, the noise seed and the
// exposure's number, one more for each exposure of the run.
class DeviceCards : public ::testing::Test, protected DefaultHost {
protected:
    void TearDown() override { stopHost(HasFailure()); }
};

TEST_F(DeviceCards, EachImageNamesItsSeedsAndExposure) {
    startHost("detsim-device-cards");
    cfg.model.seed = 0;
    cfg.model.deviceSeed = 41;
    cfg.model.noiseSeed = 43;
    detsim::applyConfig(cfg);
    long numbers[2] = {-1, -1};
    {
        detsim::Host host(cfg, lib);
        detsim::Shell sh(cfg, lib, host, out, false);
        for (long &n : numbers) {
            ASSERT_TRUE(sh.set("intTime", "0"));
            ASSERT_TRUE(sh.expose());
            sh.wait(600);
            const std::vector<detsim::Exposure> all = host.exposures();
            ASSERT_FALSE(all.empty());
            ASSERT_FALSE(all.back().files.empty());
            fitsfile *f = nullptr;
            int st = 0;
            long device = 0, noise = 0;
            fits_open_file(&f, all.back().files.back().c_str(), READONLY, &st);
            fits_read_key(f, TLONG, "DEVSEED", &device, nullptr, &st);
            fits_read_key(f, TLONG, "NOISSEED", &noise, nullptr, &st);
            fits_read_key(f, TLONG, "EXPNUM", &n, nullptr, &st);
            int closing = 0;
            fits_close_file(f, &closing);
            ASSERT_EQ(st, 0);
            EXPECT_EQ(device, 41);
            EXPECT_EQ(noise, 43);
        }
    }
    EXPECT_EQ(numbers[1], numbers[0] + 1);
}

}  // namespace
