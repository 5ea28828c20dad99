// SPDX-License-Identifier: BSD-3-Clause
// detsim's [controller] table: the physics keys with their defaults and
// checks, the scene (scene_rate, a FITS file of rates) and the seed.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "detsimConfig.h"
#include "detsimTestLib.h"
#include "simController.h"
#include "simHost.h"

namespace {

// The file states the defaults that a configuration without the keys gets.
TEST(ControllerKeys, TheFileStatesTheDefaults) {
    // The shipped file as it stands, its [controller] table included, gives the expected values.
    const sim::FrameModel m = detsim::loadConfig(DETSIM_CONFIG, libraryNames()).model;
    std::string text = defaultText();
    // The cut drops the [controller] table and whatever follows it, so each value of bare's model
    // comes from the code's own defaults. The leading newline in the search matches the header
    // only at the start of a line, not a mention of it inside a comment.
    const sim::FrameModel bare = detsim::parseConfig(text.substr(0, text.find("\n[controller]")), "bare.toml", libraryNames()).model;
    EXPECT_EQ(bare.gain, m.gain);
    EXPECT_EQ(bare.shotNoise, m.shotNoise);
    EXPECT_EQ(bare.resetNoise, m.resetNoise);
    EXPECT_EQ(bare.fullWell, m.fullWell);
    EXPECT_EQ(bare.nonlinearity, m.nonlinearity);
    EXPECT_EQ(bare.correlatedNoise, m.correlatedNoise);
    EXPECT_EQ(bare.hotPixelFraction, m.hotPixelFraction);
    EXPECT_EQ(bare.cosmicRate, m.cosmicRate);
    EXPECT_EQ(bare.pinkUncorrelated, m.pinkUncorrelated);
    EXPECT_EQ(bare.pinkCorrelated, m.pinkCorrelated);
    EXPECT_EQ(bare.alternatingColumn, m.alternatingColumn);
    EXPECT_EQ(bare.outputOffset, m.outputOffset);
    EXPECT_EQ(bare.referenceNoiseRatio, m.referenceNoiseRatio);
    EXPECT_EQ(bare.pictureFrame, m.pictureFrame);
    EXPECT_EQ(bare.rowOverhead, m.rowOverhead);
    EXPECT_EQ(bare.frameOverhead, m.frameOverhead);
    EXPECT_EQ(bare.threads, m.threads);
    EXPECT_EQ(bare.seed, m.seed);
    // The comparison above only shows that both seeds agree; this pins the shared value to 0, the
    // one that asks for a new seed per run.
    EXPECT_EQ(m.seed, 0u);
}

// One refused setting: name becomes the test's suffix, line is both put into the configuration and
// handed to expectRefused to place the error, and problem is the message expected for it.
struct Bad {
    const char *name;
    const char *line;
    const char *problem;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Bad's namespace;
// without it a failure would print the struct's raw bytes.
void PrintTo(const Bad &b, std::ostream *os) { *os << b.name; }

class BadKey : public ::testing::TestWithParam<Bad> {};

TEST_P(BadKey, NamesFileLineAndProblem) {
    const Bad &b = GetParam();
    std::string text = withKeys(b.line);
    expectRefused(text, b.line, b.problem);
}

// The names must be unique and made of letters, digits or underscores, as they become test names.
// Infinity and nan have their own cases because a range check alone can miss them: gain = inf is
// above 0. NonlinearityHalf tries an upper limit that is itself refused, and SeedWithTheNew relies
// on the surrounding text already setting one of the two newer seed keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadKey,
    ::testing::Values(
        Bad{"GainZero", "gain = 0", "gain must be above 0"},
        Bad{"GainInfinite", "gain = inf", "gain must be a finite number, not inf"},
        Bad{"ResetNoiseNan", "reset_noise = nan", "reset_noise must be a finite number, not nan"},
        Bad{"ResetNoiseNegative", "reset_noise = -1.0", "reset_noise must be 0 to 1e+06"},
        Bad{"NonlinearityHalf", "nonlinearity = 0.5",
            "nonlinearity must be 0 to 0.5 (not reached)"},
        Bad{"FullWellNegative", "full_well = -5", "full_well must be 0 to 1e+09"},
        Bad{"HotFractionAboveOne", "hot_pixel_fraction = 1.5",
            "hot_pixel_fraction must be 0 to 1"},
        Bad{"CosmicRateText", "cosmic_rate = \"many\"", "cosmic_rate must be a number"},
        Bad{"ShotNoiseNumber", "shot_noise = 1", "shot_noise must be true or false"},
        Bad{"SceneUnknown", "scene = \"nebula\"", "scene must be pattern, flat, gradient, stars, dark or file"},
        Bad{"SceneUnit", "scene_unit = \"photons\"", "scene_unit must be counts or electrons"},
        Bad{"SceneFileMissingKey", "scene = \"file\"", "scene \"file\" needs scene_file"},
        Bad{"BiasInfinite", "bias = -inf", "bias must be a finite number, not inf"},
        Bad{"PinkNegative", "pink_correlated = -1.0", "pink_correlated must be 0 to 1e+06"},
        Bad{"ReferenceRatioNan", "reference_noise_ratio = nan",
            "reference_noise_ratio must be a finite number, not nan"},
        Bad{"ThreadsFive", "threads = 5", "threads must be 1 to 4"},
        Bad{"RowOverheadNegative", "row_overhead = -1", "row_overhead must be 0 to 10000"},
        Bad{"DeviceSeedZero", "device_seed = 0", "device_seed must be 1 to 2147483647"},
        Bad{"NoiseSeedNegative", "noise_seed = -1", "noise_seed must be 0 to 2147483647"},
        Bad{"SeedWithTheNew", "seed = 3", "seed gives both device_seed and noise_seed: not with either"},
        Bad{"IpcAboveAFifth", "ipc = 0.3", "ipc must be 0 to 0.2"},
        Bad{"FlatNegative", "flat_spread = -0.1", "flat_spread must be 0 to 1"},
        Bad{"PersistenceNan", "persistence = nan", "persistence must be a finite number, not nan"},
        Bad{"ThresholdAboveOne", "persistence_threshold = 2", "persistence_threshold must be 0 to 1"},
        Bad{"DwellZero", "rtn_dwell_ms = 0", "rtn_dwell_ms must be 1 to 1e+09"},
        Bad{"SharedNumber", "pink_correlated_shared = 1", "pink_correlated_shared must be true or false"}),
    [](const ::testing::TestParamInfo<Bad> &i) { return std::string(i.param.name); });

class Scene : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so neither the host nor the temporary file reaches the
    // next test. The path is still empty in a test that wrote no scene.
    void TearDown() override {
        sim::destroyHost();
        if (!path.empty()) std::filesystem::remove(path);
    }
    // A FITS image of w x h rates, each x + 10 y.
    void writeScene(long w, long h) {
        // The process id keeps test processes running at the same time from sharing a file.
        path = std::filesystem::temp_directory_path() / ("detsim-scene-" + std::to_string(getpid()) + ".fits");
        // CFITSIO refuses to create a file that already exists, so a leftover has to go first.
        std::filesystem::remove(path);
        fitsfile *f = nullptr;
        // CFITSIO calls do nothing once the status is nonzero, so the single check after closing
        // covers the whole sequence.
        int st = 0;
        // FITS gives the fastest varying axis first: width, then height.
        long size[2] = {w, h};
        std::vector<float> v(static_cast<std::size_t>(w * h));
        for (long y = 0; y < h; ++y)
            for (long x = 0; x < w; ++x) v[static_cast<std::size_t>(y * w + x)] = static_cast<float>(x + 10 * y);
        fits_create_file(&f, path.c_str(), &st);
        fits_create_img(f, FLOAT_IMG, 2, size, &st);
        fits_write_img(f, TFLOAT, 1, w * h, v.data(), &st);
        fits_close_file(f, &st);
        ASSERT_EQ(st, 0);
    }
    std::filesystem::path path;
};

// The rates of the file stretched over the mosaic (arrays side by side, as
// DETSIZE places them) or, repeated, over each array, in counts or
// electrons per second; scene_rate is the gradient's rate at the last
// image column.
TEST_F(Scene, FileRatesAndGradientMeanWhatTheySay) {
    // The file's two rows are 0 1 2 3 and 10 11 12 13, so a rate tells which pixel it came from.
    writeScene(4, 2);
    // row counts through both arrays, the second starting at 2048; col counts within one array.
    struct Case {
        const char *name;
        std::string lines;
        long row, col;
        double rate;
    };
    const std::string file = "scene = \"file\"\nscene_file = \"" + path.string() + "\"";
    const std::string repeated = file + "\nscene_repeat = true";
    // Row 1500 of 2048 falls in the file's second row. Stretched over 4096 columns, a file pixel
    // covers 1024: column 1600 is pixel 1 (rate 11) in array 1, and 2048 + 1600 is pixel 3 (rate
    // 13) in array 2. Repeated, a pixel covers 512 columns, so 1600 is pixel 3 in both. The
    // gradient is scene_rate * (col + 1) / 2048, giving 150 at column 1023.
    const Case cases[] = {
        {"counts, array 1", file, 0, 0, 0},
        {"mosaic: array 1 holds the file's left half", file, 1500, 1600, 11},
        {"mosaic: array 2 holds the file's right half", file, 2048 + 1500, 1600, 13},
        {"mosaic: array 2's first column", file, 2048 + 1500, 0, 12},
        {"repeated: array 1 holds the whole file", repeated, 1500, 1600, 13},
        {"repeated: array 2 is the same image", repeated, 2048 + 1500, 1600, 13},
        {"electrons: halved by the gain of 2", file + "\nscene_unit = \"electrons\"", 1500, 1600, 5.5},
        {"gradient at the last image column", "scene = \"gradient\"\nscene_rate = 300.0", 10, 2047, 300},
        {"gradient halfway", "scene = \"gradient\"\nscene_rate = 300.0", 10, 1023, 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        detsim::Config cfg = detsim::parseConfig(withKeys(c.lines), "scene.toml", libraryNames());
        // sceneOf takes the model in force, so each case has to be applied before its rate is
        // read.
        detsim::applyConfig(cfg);
        EXPECT_DOUBLE_EQ(sim::sceneOf(sim::frameModel(), c.row, c.col), c.rate);
    }
}

TEST_F(Scene, AMissingFileIsNamedWithItsLine) {
    std::string text = withKeys("scene = \"file\"\nscene_file = \"no-such-scene.fits\"");
    try {
        detsim::parseConfig(text, "cfg/scene.toml", libraryNames());
        // FAIL returns from the test rather than throwing, so the handler below can't swallow it.
        FAIL();
    } catch (const detsim::ConfigError &e) {
        // The error has to point at the scene_file line, not at the scene line above it, and ends
        // with CFITSIO's own text for a file it can't open.
        std::string want = "cfg/scene.toml:" + std::to_string(lineOf(text, "scene_file = ")) +
                           ": scene_file no-such-scene.fits: could not open the named file";
        EXPECT_EQ(std::string(e.what()), want);
    }
}

// Seed 0 draws a new seed for each run, into the header's simSeed; any other
// seed is used as it is.
TEST(ControllerSeed, ZeroDrawsANewSeedEachRunIntoSimSeed) {
    detsim::Config cfg = detsim::loadConfig(DETSIM_CONFIG, libraryNames());
    // Checked before anything is applied, so an early return here leaves no host behind.
    ASSERT_EQ(cfg.model.seed, 0u);
    uint64_t seeds[2] = {};
    for (uint64_t &s : seeds) {
        // The same cfg is applied twice: a drawn seed written back into it would be reused on the
        // second pass and fail the comparison after the loop.
        detsim::applyConfig(cfg);
        s = sim::frameModel().seed;
        EXPECT_NE(s, 0u);
        // Attribute values are doubles, so the seed is converted the same way before comparing;
        // above 2^53 both sides round alike.
        EXPECT_EQ(sim::attrValue("simSeed"), static_cast<double>(s));
    }
    EXPECT_NE(seeds[0], seeds[1]);
    cfg.model.seed = 1234;
    detsim::applyConfig(cfg);
    EXPECT_EQ(sim::frameModel().seed, 1234u);
    EXPECT_EQ(sim::attrValue("simSeed"), 1234.0);
    // No fixture cleans up here, so the test destroys the host itself.
    sim::destroyHost();
}

}  // namespace
