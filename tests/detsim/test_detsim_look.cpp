// SPDX-License-Identifier: BSD-3-Clause
// The quick look: statistics of image and reference columns, the zscale
// stretch, the PNG's layout and pixels, and detsim's look subcommand and
// expose --look.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "detsimLook.h"

namespace fs = std::filesystem;

namespace {

// A synthetic array: 30 image columns and 6 reference columns by default.
// Image values cycle level-10, level, level+10 along rows and columns, so
// that each occurs equally often (mean and median level, robust sigma
// 1.4826 x 10); reference values cycle ref-2, ref, ref+2.
struct Synth {
    // The defaults give a width of 36 and 20 rows, which means 600 image and 120 reference pixels.
    // Both column counts are multiples of 3, so each row holds the three steps of the cycle
    // equally often.
    long dataCols = 30, refCols = 6, rows = 20;
    double level = 1000, ref = 500;
    int bitpix = LONG_IMG;
    std::vector<std::pair<long, long>> hot, dead;  // (column, row), 0-based
    long width() const { return dataCols + refCols; }
    std::vector<double> pixels() const {
        std::vector<double> v(static_cast<std::size_t>(width() * rows));
        for (long r = 0; r < rows; ++r)
            for (long c = 0; c < width(); ++c) {
                // The remainder 0, 1 or 2 becomes a step of -1, 0 or 1. Column 0 of row 0 is level
                // - 10 = 990, and column 30, the first reference column, is ref - 2 = 498.
                double step = static_cast<double>((c + r) % 3 - 1);
                v[static_cast<std::size_t>(r * width() + c)] = c < dataCols ? level + 10 * step : ref + 2 * step;
            }
        // Hot and dead pixels are set last, over the pattern. They upset its exact mean, so the
        // tests that check statistics leave both lists empty.
        for (auto [c, r] : hot) v[static_cast<std::size_t>(r * width() + c)] = 60000;
        for (auto [c, r] : dead) v[static_cast<std::size_t>(r * width() + c)] = 0;
        return v;
    }
};

void writeSynth(const std::string &path, const std::vector<Synth> &arrays) {
    // cfitsio does not create a file over an existing one, so an earlier file of that name has to
    // go first.
    fs::remove(path);
    fitsfile *f = nullptr;
    int st = 0;
    fits_create_diskfile(&f, path.c_str(), &st);
    // The primary HDU has no axes and no data; the arrays follow as extensions, named ARRAY1
    // onwards. With an empty list the file is valid but has no image in it, which one test relies
    // on.
    fits_create_img(f, BYTE_IMG, 0, nullptr, &st);
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const Synth &a = arrays[i];
        long axes[2] = {a.width(), a.rows};
        fits_create_img(f, a.bitpix, 2, axes, &st);
        std::string name = "ARRAY" + std::to_string(i + 1);
        fits_write_key(f, TSTRING, "EXTNAME", const_cast<char *>(name.c_str()), nullptr, &st);
        // FITS sections count from 1 and include both ends. The default array has DATASEC
        // [1:30,1:20] and BIASSEC [31:36,1:20]; without reference columns BIASSEC is left out, as
        // it would name an empty range.
        std::string data = "[1:" + std::to_string(a.dataCols) + ",1:" + std::to_string(a.rows) + "]";
        fits_write_key(f, TSTRING, "DATASEC", const_cast<char *>(data.c_str()), nullptr, &st);
        if (a.refCols > 0) {
            std::string bias = "[" + std::to_string(a.dataCols + 1) + ":" + std::to_string(a.width()) + ",1:" +
                               std::to_string(a.rows) + "]";
            fits_write_key(f, TSTRING, "BIASSEC", const_cast<char *>(bias.c_str()), nullptr, &st);
        }
        std::vector<double> px = a.pixels();
        long first[2] = {1, 1};
        // cfitsio converts the doubles to the array's own type. For USHORT_IMG this includes the
        // shift by BZERO, so the caller gives true pixel values.
        fits_write_pix(f, TDOUBLE, first, static_cast<long>(px.size()), px.data(), &st);
    }
    fits_close_file(f, &st);
    ASSERT_EQ(st, 0) << "cfitsio status " << st;
}

struct Png {
    long width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    // y counts from the top of the picture, the opposite of FITS rows. Each pixel takes three
    // bytes, red, green and blue, and the position is not checked against the size.
    std::vector<int> at(long x, long y) const {
        const std::uint8_t *p = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
        return {p[0], p[1], p[2]};
    }
};

bool readPng(const std::string &path, Png *out) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    // libpng's simplified interface needs a zeroed structure with the version set before the first
    // call. The format has to be chosen between begin and finish, as PNG_IMAGE_SIZE and the
    // conversion both depend on it.
    img.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&img, path.c_str()) == 0) return false;
    img.format = PNG_FORMAT_RGB;
    out->width = img.width;
    out->height = img.height;
    out->rgb.resize(PNG_IMAGE_SIZE(img));
    return png_image_finish_read(&img, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

class Look : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("detsim-look-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // A failed test leaves its folder on disk. The folder's name holds the process id, so a
        // later run usually neither reuses nor removes it.
        if (!HasFailure()) fs::remove_all(dir);
    }
    std::string path(const std::string &name) const { return (dir / name).string(); }
    fs::path dir;
};

// n is the count of values used, which is smaller than the size of values when some are not
// numbers. sigma is 1.4826 times the median distance from the median.
struct StatsCase {
    const char *name;
    std::vector<double> values;
    long n;
    double mean, median, sigma;
};

// In the first case the distances from the median 3 are 2, 1, 0, 1 and 97. Their median is 1, so
// sigma is 1.4826, while the outlier pulls the mean up to 110 / 5 = 22. In the fourth case the
// not-a-number is dropped, the distances are 10, 0 and 10, and sigma is 14.826.
TEST(LookStatistics, MeanMedianAndRobustSigma) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const StatsCase cases[] = {
        {"odd count with an outlier", {1, 2, 3, 4, 100}, 5, 22, 3, 1.4826},
        {"even count", {4, 1, 3, 2}, 4, 2.5, 2.5, 1.4826},
        {"constant", {7, 7, 7}, 3, 7, 7, 0},
        {"not-a-number left out", {nan, 10, 20, 30}, 3, 20, 20, 14.826},
        {"empty", {}, 0, 0, 0, 0},
    };
    for (const StatsCase &c : cases) {
        SCOPED_TRACE(c.name);
        detsim::Stats s = detsim::statistics(c.values);
        EXPECT_EQ(s.n, c.n);
        EXPECT_NEAR(s.mean, c.mean, 1e-9);
        EXPECT_NEAR(s.median, c.median, 1e-9);
        EXPECT_NEAR(s.sigma, c.sigma, 1e-9);
    }
}

TEST(LookZscale, NoiseWithHotAndDeadPixelsStretchesTheNoise) {
    // The fixed seed gives the same noise in each run, so the test cannot pass one time and fail
    // the next.
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(1000, 10);
    std::vector<double> v(20000);
    // About 2% of the values are outliers, 207 hot and 222 dead. With a noise of 10, the bounds
    // below ask for limits between 1 and 8 sigma from the level; a plain minimum and maximum would
    // give 0 and 60000.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 97 == 0 ? 60000 : (i % 89 == 0 ? 0 : noise(gen));
    detsim::Limits l = detsim::zscale(v);
    // The limits bracket the level a few sigma out, untouched by outliers.
    EXPECT_GT(l.low, 1000 - 80);
    EXPECT_LT(l.low, 1000 - 10);
    EXPECT_GT(l.high, 1000 + 10);
    EXPECT_LT(l.high, 1000 + 80);
}

TEST(LookZscale, RampSpansItsRangeAndConstantCollapses) {
    std::vector<double> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
    detsim::Limits l = detsim::zscale(ramp);
    // At the default contrast the limits end exactly on the least and the greatest value of the
    // ramp.
    EXPECT_DOUBLE_EQ(l.low, 0);
    EXPECT_DOUBLE_EQ(l.high, 999);
    // Equal values give a range of zero width, so code that scales by high - low has to handle 0.
    // No values at all give 0 and 0.
    l = detsim::zscale(std::vector<double>(500, 42.0));
    EXPECT_DOUBLE_EQ(l.low, 42);
    EXPECT_DOUBLE_EQ(l.high, 42);
    l = detsim::zscale({});
    EXPECT_DOUBLE_EQ(l.low, 0);
    EXPECT_DOUBLE_EQ(l.high, 0);
    // At contrast 2 the ramp's slope of 1 becomes 0.5 around its median
    // 499.5: center - 1 = 498 slopes below it, n - center = 501 above.
    l = detsim::zscale(ramp, 2.0);
    EXPECT_DOUBLE_EQ(l.low, 250.5);
    EXPECT_DOUBLE_EQ(l.high, 750.0);
}

TEST_F(Look, StatisticsOfImageAndReferenceColumnsPerArray) {
    Synth a1, a2;
    a2.level = 2000;
    a2.ref = 700;
    a2.bitpix = USHORT_IMG;  // 16-bit with BZERO 32768: values come back scaled
    writeSynth(path("s.fits"), {a1, a2});
    std::vector<detsim::LookArray> arrays;
    std::string why;
    ASSERT_TRUE(detsim::readLookArrays(path("s.fits"), &arrays, &why)) << why;
    std::vector<detsim::ArrayStats> s = detsim::arrayStatistics(arrays);
    ASSERT_EQ(s.size(), 2u);
    const double want[2][2] = {{1000, 500}, {2000, 700}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(s[i].name);
        EXPECT_EQ(s[i].name, "ARRAY" + std::to_string(i + 1));
        // Each part is counted by itself, and with a step of 2 the reference sigma is 1.4826 x 2 =
        // 2.9652. If one reference column were taken as an image column, both the counts and the
        // means would be off.
        EXPECT_EQ(s[i].image.n, 30 * 20);
        EXPECT_EQ(s[i].ref.n, 6 * 20);
        EXPECT_NEAR(s[i].image.mean, want[i][0], 1e-9);
        EXPECT_NEAR(s[i].image.median, want[i][0], 1e-9);
        EXPECT_NEAR(s[i].image.sigma, 14.826, 1e-9);
        EXPECT_NEAR(s[i].ref.mean, want[i][1], 1e-9);
        EXPECT_NEAR(s[i].ref.median, want[i][1], 1e-9);
        EXPECT_NEAR(s[i].ref.sigma, 2.9652, 1e-9);
    }

    std::FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(detsim::printStatistics(out, path("s.fits"), "  ", &why)) << why;
    // A stream that was written to has to be repositioned before it is read. The text is then
    // compared in full, so the two decimals count: 14.826 appears as 14.83 and 2.9652 as 2.97.
    std::rewind(out);
    char text[1024] = {};
    std::size_t n = std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(text, n),
              "  ARRAY1  image: mean 1000.00 median 1000.00 sigma 14.83  reference: mean 500.00 median 500.00 sigma 2.97\n"
              "  ARRAY2  image: mean 2000.00 median 2000.00 sigma 14.83  reference: mean 700.00 median 700.00 sigma 2.97\n");
}

TEST_F(Look, UnreadableFilesSayWhy) {
    std::vector<detsim::LookArray> arrays;
    std::string why;
    EXPECT_FALSE(detsim::readLookArrays(path("none.fits"), &arrays, &why));
    EXPECT_NE(why.find("cannot open " + path("none.fits")), std::string::npos) << why;
    // This file opens without error but holds just the empty primary HDU, so the reason differs
    // from that of a missing file.
    writeSynth(path("empty.fits"), {});
    EXPECT_FALSE(detsim::readLookArrays(path("empty.fits"), &arrays, &why));
    EXPECT_NE(why.find("no two-dimensional image"), std::string::npos) << why;
    EXPECT_FALSE(detsim::writeLook(path("none.fits"), path("none.png"), {}, &why));
    EXPECT_FALSE(fs::exists(path("none.png")));
}

// Layout: 8 px margins and gaps, a 14 px name, a 6 px strip, the array,
// 6 px, a 96 px histogram, then 10 px, the 10 px colour bar, 4 px ticks,
// 14 px of numbers and 14 px of limits; at least 256 px wide.
constexpr long kName = 14, kUnder = 10 + 10 + 4 + 14 + 14;

TEST_F(Look, PngShowsArraysSideBySideFirstRowAtTheBottom) {
    Synth a1, a2;
    // These two pixels fix the picture's orientation: one in the first row, the other in the last.
    a1.hot = {{0, 0}};    // first column of the first row: bottom left
    a1.dead = {{1, 19}};  // second column of the last row: top
    writeSynth(path("p.fits"), {a1, a2});
    std::string why;
    ASSERT_TRUE(detsim::writeLook(path("p.fits"), path("p.png"), {}, &why)) << why;
    Png png;
    ASSERT_TRUE(readPng(path("p.png"), &png));
    // Two panels of 36 with margins and gap need 96, so the least width of 256 applies.
    EXPECT_EQ(png.width, 256);  // 8 + 36 + 8 + 36 + 8 is less
    // The sum is 8 + 14 + 6 + 20 + 6 + 96 + 52 + 8 = 210.
    EXPECT_EQ(png.height, 8 + kName + 6 + 20 + 6 + 96 + kUnder + 8);
    const long strip = 8 + kName, top = strip + 6;  // first shown row
    using V = std::vector<int>;
    // Row 0 of the file is the lowest of the 20 shown rows, at top + 19, and row 19 is at top.
    EXPECT_EQ(png.at(8, top + 19), (V{255, 255, 255}));  // hot
    EXPECT_EQ(png.at(9, top), (V{0, 0, 0}));             // dead
    // The panels start at x = 8 and x = 52. A change to the margin or gap in the layout has to be
    // followed here.
    for (long x0 : {8L, 8L + 36 + 8}) {
        SCOPED_TRACE(x0);
        // The strip: grey over image columns, orange over reference columns.
        EXPECT_EQ(png.at(x0 + 29, strip), (V{96, 96, 96}));
        EXPECT_EQ(png.at(x0 + 30, strip), (V{255, 140, 0}));
        EXPECT_EQ(png.at(x0 + 35, strip + 5), (V{255, 140, 0}));
        // Image columns at the level are mid grey; the reference columns,
        // far below the stretch, dark and tinted blue.
        V mid = png.at(x0 + 5, top + 7);
        EXPECT_GT(mid[0], 40);
        EXPECT_LT(mid[0], 215);
        EXPECT_EQ(mid[0], mid[2]);
        V ref = png.at(x0 + 32, top + 7);
        // 500 is below the lower limit and so is drawn black; the 64 of blue is the tint alone.
        EXPECT_EQ(ref, (V{0, 0, 64}));
        // The histogram: bars of the image columns reach up to the top.
        bool bar = false, orange = false, limit = false;
        // Which column carries a bar or a limit line depends on the data, so each colour need only
        // appear somewhere in the row examined: the top row of the histogram for bars and limits,
        // its bottom row, 95 further down, for the reference columns.
        for (long x = x0; x < x0 + 36; ++x) {
            bar = bar || png.at(x, top + 20 + 6) == V{200, 200, 200};
            orange = orange || png.at(x, top + 20 + 6 + 95) == V{255, 140, 0};
            limit = limit || png.at(x, top + 20 + 6) == V{80, 160, 255};
        }
        EXPECT_TRUE(bar);
        EXPECT_TRUE(orange);
        EXPECT_TRUE(limit);
    }
}

TEST_F(Look, LargeArraysAreShrunkWithoutMixingReferenceColumns) {
    Synth a;
    a.dataCols = 2048;
    a.refCols = 64;
    a.rows = 64;
    writeSynth(path("big.fits"), {a});
    std::string why;
    ASSERT_TRUE(detsim::writeLook(path("big.fits"), path("big.png"), {}, &why)) << why;
    Png png;
    ASSERT_TRUE(readPng(path("big.png"), &png));
    // Shrunk five times: 410 image and 13 reference columns, 13 rows.
    EXPECT_EQ(png.width, 8 + 410 + 13 + 8);
    EXPECT_EQ(png.height, 8 + kName + 6 + 13 + 6 + 96 + kUnder + 8);
    EXPECT_EQ(png.at(8 + 409, 8 + kName), (std::vector<int>{96, 96, 96}));
    EXPECT_EQ(png.at(8 + 410, 8 + kName), (std::vector<int>{255, 140, 0}));
    // The first reference pixel shows the plain tint. If image columns were averaged into it, it
    // would come out brighter.
    EXPECT_EQ(png.at(8 + 410, 8 + kName + 6 + 3), (std::vector<int>{0, 0, 64}));
    // No temporary file is left beside it.
    for (auto &f : fs::directory_iterator(dir))
        EXPECT_TRUE(f.path().filename() == "big.fits" || f.path().filename() == "big.png") << f.path();
}

// Arrays that hold more pixels in all than the look reads are read at
// every step-th column and row, the same step for all, the smallest that
// keeps within the bound; the columns keep their kinds.
TEST_F(Look, ArraysPastTheBoundInAllAreReadAtAStride) {
    Synth a;
    a.dataCols = 58;
    a.refCols = 6;
    a.rows = 64;
    writeSynth(path("five.fits"), std::vector<Synth>(5, a));
    std::vector<detsim::LookArray> full, read;
    std::string why;
    ASSERT_TRUE(detsim::readLookArrays(path("five.fits"), &full, &why)) << why;
    // Five arrays of 64 x 64 hold 20480 pixels, which a bound of that size just admits. One less
    // forces step 2, with 5 x 32 x 32 = 5120 pixels; one less than that forces step 3, with 22 x
    // 22 in each; a bound of 5 leaves one pixel for each array.
    const struct {
        long long bound;
        long step;
    } cases[] = {{5 * 64 * 64, 1}, {5 * 64 * 64 - 1, 2}, {5 * 32 * 32, 2}, {5 * 32 * 32 - 1, 3}, {5, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bound);
        ASSERT_TRUE(detsim::readLookArrays(path("five.fits"), &read, &why, 0, c.bound)) << why;
        ASSERT_EQ(read.size(), 5u);
        std::size_t held = 0;
        for (std::size_t i = 0; i < read.size(); ++i) {
            const detsim::LookArray &r = read[i], &f = full[i];
            // The bound applies to the sum over the arrays, so the sizes are added up and compared
            // after the inner loop.
            held += r.pixels.size();
            EXPECT_EQ(r.step, c.step);
            // The division rounds up because column 0 is always among those read: at step 3 the
            // columns 0, 3, ... 63 are 22.
            EXPECT_EQ(r.width, (64 + c.step - 1) / c.step);
            EXPECT_EQ(r.rows, (64 + c.step - 1) / c.step);
            for (long y = 0; y < r.rows; ++y)
                for (long x = 0; x < r.width; ++x)
                    ASSERT_EQ(r.pixels[static_cast<std::size_t>(y * r.width + x)],
                              f.pixels[static_cast<std::size_t>(y * c.step * 64 + x * c.step)]);
            for (long x = 0; x < r.width; ++x) {
                // A column's kind follows from where it stood in the file. At step 3, column 19
                // comes from 57 and is an image column, while column 20 comes from 60 and is a
                // reference column.
                EXPECT_EQ(r.refCol[static_cast<std::size_t>(x)], x * c.step >= 58);
                EXPECT_EQ(r.imageCol[static_cast<std::size_t>(x)], x * c.step < 58);
            }
        }
        EXPECT_LE(static_cast<long long>(held), c.bound);
    }
}

// Tall arrays shrink by their rows as well: a panel is at most twice as
// high as it may be wide.
TEST_F(Look, TallArraysAreShrunkByTheirRows) {
    // The pictures may have at most 1024 rows, and the smallest divisor that keeps to this is
    // used. 40000 / 39 rounds up to 1026, so 40 is needed and gives 1000; 100000 needs 98 and
    // gives 1021; 1024 rows stay as they are.
    const struct {
        long cols, rows, shown;
    } cases[] = {{16, 40000, 1000}, {1, 100000, 1021}, {8, 1024, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cols << " x " << c.rows);
        Synth a;
        a.dataCols = c.cols;
        a.refCols = 0;
        a.rows = c.rows;
        writeSynth(path("tall.fits"), {a});
        std::string why;
        // The last case's picture is removed, so that the one read back was written in this round.
        fs::remove(path("tall.png"));
        ASSERT_TRUE(detsim::writeLook(path("tall.fits"), path("tall.png"), {}, &why)) << why;
        Png png;
        ASSERT_TRUE(readPng(path("tall.png"), &png));
        EXPECT_EQ(png.height, 8 + kName + 6 + c.shown + 6 + 96 + kUnder + 8);
    }
}

TEST(LookName, ReplacesTheFitsSuffix) {
    // The suffix is matched in either case of letters, and a name without one gets ".png" added.
    // ".fits" alone has nothing before the suffix, so it counts as a name and is kept whole.
    const std::pair<const char *, const char *> cases[] = {
        {"a/img0001.fits", "a/img0001.png"}, {"x.fit", "x.png"}, {"X.FTS", "X.png"}, {"raw", "raw.png"},
        {".fits", ".fits.png"}};
    for (auto [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(detsim::lookName(in), want);
    }
}

// rc stays -1 when the command did not end by a normal exit, so it never equals the 0 or 1 that
// the tests expect.
struct Outcome {
    int rc = -1;
    std::string out, err;
};

class LookProgram : public Look {
protected:
    Outcome detsim(const std::string &args) { return run(std::string(DETSIM_PROGRAM) + " " + args); }
    // A command with its output and exit status.
    Outcome run(const std::string &command) {
        fs::path o = dir / "stdout.txt", e = dir / "stderr.txt";
        // The command goes through the shell, so arguments are split at spaces. Input comes from
        // /dev/null so that nothing waits for a terminal. The two output files lie in the test's
        // folder, are overwritten by each run and show up in listings of it.
        std::string cmd = command + " < /dev/null > " + o.string() + " 2> " + e.string();
        int status = std::system(cmd.c_str());
        Outcome r;
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(o);
        r.err = slurp(e);
        return r;
    }
    static std::string readFile(const fs::path &p) { return slurp(p); }
    static std::string slurp(const fs::path &p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(LookProgram, LookWritesThePngAndPrintsStatistics) {
    writeSynth(path("s.fits"), {Synth{}});
    Outcome r = detsim("look " + path("s.fits") + " -o " + path("q.png"));
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ARRAY1  image: mean 1000.00 median 1000.00 sigma 14.83"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("detsim: quick look written to " + path("q.png")), std::string::npos) << r.out;
    Png png;
    EXPECT_TRUE(readPng(path("q.png"), &png));

    // Without -o, beside the image.
    r = detsim("look " + path("s.fits"));
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_TRUE(readPng(path("s.png"), &png));

    r = detsim("look " + path("none.fits"));
    // A file that cannot be read gives exit status 1, with the reason on the error stream and not
    // among the statistics.
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("detsim: cannot open " + path("none.fits")), std::string::npos) << r.err;
}

TEST_F(LookProgram, ExposeLooksAtEveryImage) {
    std::ifstream in(DETSIM_CONFIG);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::size_t at = text.find("time_scale = 1.0");
    // The replacement depends on this exact text in the configuration. If it is absent the test
    // stops here, since replace would throw for a position of npos.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 16, "time_scale = 0.0");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(path("detsim.toml")) << text;
    Outcome r = detsim("--config " + path("detsim.toml") + " -o " + path("out") + " expose -t 1 -m sep --file-per-read --look " +
                   path("look.png"));
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // This exposure gives two files, one for each read, so the name look.png is numbered before
    // its suffix.
    for (const char *png : {"look_1.png", "look_2.png"}) {
        SCOPED_TRACE(png);
        Png p;
        ASSERT_TRUE(readPng(path(png), &p));
        // Two arrays of 2048 + 64 columns and 2048 rows, shrunk five times.
        EXPECT_EQ(p.width, 8 + 423 + 8 + 423 + 8);
        EXPECT_EQ(p.height, 8 + kName + 6 + 410 + 6 + 96 + kUnder + 8);
    }
    // Each image's line is followed by the statistics of its two arrays.
    std::vector<fs::path> images;
    for (auto &f : fs::directory_iterator(dir / "out")) images.push_back(f.path());
    ASSERT_EQ(images.size(), 2u);
    for (const fs::path &f : images) {
        SCOPED_TRACE(f.string());
        std::string head = "detsim: image written to " + f.string() + "\n";
        // The folder is listed in no fixed order, so each image's place in the output is looked up
        // by its name. The position just after that line is where the statistics have to begin.
        std::size_t from = r.out.find(head);
        ASSERT_NE(from, std::string::npos) << r.out;
        std::istringstream rest(r.out.substr(from + head.size()));
        for (const char *array : {"  ARRAY1  image: mean ", "  ARRAY2  image: mean "}) {
            std::string line;
            std::getline(rest, line);
            EXPECT_EQ(line.rfind(array, 0), 0u) << line;
            EXPECT_NE(line.find("  reference: mean "), std::string::npos) << line;
        }
    }
}

}  // namespace

namespace {

// Arrays of any values, of two or three dimensions, with DATASEC naming
// the first dataCols columns.
struct Plain {
    long width = 0, dataCols = 0, rows = 0, planes = 1;
    std::vector<double> pixels;  // plane after plane, row after row
};

void writePlain(const std::string &path, const std::vector<Plain> &arrays) {
    fs::remove(path);
    fitsfile *f = nullptr;
    int st = 0;
    fits_create_diskfile(&f, path.c_str(), &st);
    fits_create_img(f, BYTE_IMG, 0, nullptr, &st);
    for (const Plain &a : arrays) {
        long axes[3] = {a.width, a.rows, a.planes};
        // With one plane the array gets two axes, and cfitsio does not look at the third length. A
        // plain image and a cube thus share the code, though the look treats them differently.
        fits_create_img(f, FLOAT_IMG, a.planes > 1 ? 3 : 2, axes, &st);
        std::string data = "[1:" + std::to_string(a.dataCols) + ",1:" + std::to_string(a.rows) + "]";
        fits_write_key(f, TSTRING, "DATASEC", const_cast<char *>(data.c_str()), nullptr, &st);
        long first[3] = {1, 1, 1};
        std::vector<double> px = a.pixels;
        fits_write_pix(f, TDOUBLE, first, static_cast<long>(px.size()), px.data(), &st);
    }
    fits_close_file(f, &st);
    ASSERT_EQ(st, 0) << "cfitsio status " << st;
}

// Two arrays of 200 rows, 300 image and 16 reference columns, planes
// deep, each value made by at(plane, row, column).
template <class F>
std::vector<Plain> pair(long planes, F at) {
    // The reference columns hold -5000, far below the image values of the cases, so a stretch that
    // took them in would show in its limits. at is called for image columns only, in storage
    // order, which keeps a noise sequence repeatable.
    std::vector<Plain> v(2);
    for (Plain &a : v) {
        a.width = 316;
        a.dataCols = 300;
        a.rows = 200;
        a.planes = planes;
        for (long p = 0; p < planes; ++p)
            for (long r = 0; r < a.rows; ++r)
                for (long c = 0; c < a.width; ++c) a.pixels.push_back(c < 300 ? at(p, r, c) : -5000.0);
    }
    return v;
}

// The first line of text that starts with what, after it; empty if none.
std::string after(const std::string &text, const std::string &what) {
    // what may stand anywhere in a line: from "zscale 1 .. 2" the search for "zscale " gives "1 ..
    // 2". When it is not found, the empty result makes the caller's sscanf return something other
    // than 2, and the test fails there.
    std::size_t at = text.find(what);
    if (at == std::string::npos) return std::string();
    std::size_t end = text.find('\n', at);
    return text.substr(at + what.size(), end == std::string::npos ? std::string::npos : end - at - what.size());
}

// The limits that detsim look prints agree with astropy's ZScaleInterval
// on the same image columns, within 2% of astropy's range.
TEST_F(LookProgram, ZscaleAgreesWithAstropy) {
    // One generator serves all the cases, and their arrays are built in the order of the list.
    // Adding a case in the middle or moving one changes the noise of those after it.
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0, 10);
    auto spiky = [&](double v, long r, long c) {
        // Counting pixels through the image columns spreads the outliers evenly: about one in 53
        // is 60000 and one in 71 is 0. Pixel 0 meets both conditions and is hot.
        long k = r * 300 + c;
        return k % 53 == 0 ? 60000.0 : (k % 71 == 0 ? 0.0 : v);
    };
    struct Case {
        const char *name;
        std::vector<Plain> arrays;
        long plane;  // asked for; 0 the default
    } cases[] = {
        {"gradient with noise and outliers", pair(1, [&](long, long r, long c) { return spiky(5.0 * c + noise(gen), r, c); }), 0},
        {"noise around a level", pair(1, [&](long, long r, long c) { return spiky(1000 + 3 * noise(gen), r, c); }), 0},
        {"a cube's last plane", pair(3, [&](long p, long, long c) { return 100.0 * p + 0.5 * c + noise(gen); }), 0},
        {"a cube's second plane", pair(3, [&](long p, long r, long c) { return spiky(-50.0 * p + 0.2 * r * c + noise(gen), r, c); }), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writePlain(path("z.fits"), c.arrays);
        std::string plane = c.plane > 0 ? " --plane " + std::to_string(c.plane) : "";
        // The cases share one picture name, so from the second on the program would refuse to
        // write without --overwrite.
        Outcome r = detsim("look " + path("z.fits") + plane + " -o " + path("z.png") + " --overwrite");
        ASSERT_EQ(r.rc, 0) << r.out << r.err;
        double low = 0, high = 0;
        ASSERT_EQ(std::sscanf(after(r.out, "zscale ").c_str(), "%lf .. %lf", &low, &high), 2) << r.out;
        // The script gets the same file and plane number, with 0 for the default, so both sides
        // have to agree on which plane that is.
        Outcome py = run(std::string(PYTHON3) + " " + ZSCALE_ASTROPY + " " + path("z.fits") + " " +
                         std::to_string(c.plane));
        ASSERT_EQ(py.rc, 0) << py.err;
        double aLow = 0, aHigh = 0;
        ASSERT_EQ(std::sscanf(py.out.c_str(), "%lf %lf", &aLow, &aHigh), 2) << py.out;
        const double tolerance = 0.02 * (aHigh - aLow);
        // The tolerance is a share of this range. Were the range zero, the comparison would demand
        // exact equality and say little about the cause.
        ASSERT_GT(aHigh, aLow);
        EXPECT_NEAR(low, aLow, tolerance);
        EXPECT_NEAR(high, aHigh, tolerance);
        if (c.arrays[0].planes > 1) {
            // Without --plane a cube shows its last plane, so the default case has to report 3 of
            // 3.
            EXPECT_NE(r.out.find("plane " + std::to_string(c.plane > 0 ? c.plane : 3) + " of 3"), std::string::npos)
                << r.out;
        }
    }
}

// A plane past the last is refused, naming how many there are.
TEST_F(LookProgram, APlanePastTheLastIsRefused) {
    writePlain(path("c.fits"), pair(3, [](long p, long, long) { return static_cast<double>(p); }));
    Outcome r = detsim("look " + path("c.fits") + " --plane 4");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("has 3 plane(s), not 4"), std::string::npos) << r.err;
    // The plane is refused before anything is written, so no picture appears.
    EXPECT_FALSE(fs::exists(path("c.png")));
}

// A FITS header of the cards given, padded to whole blocks, and data bytes
// of zeros after it (a sparse file).
void writeHeader(const std::string &path, const std::vector<std::string> &cards, std::size_t dataBytes) {
    std::string h;
    for (std::string c : cards) {
        // A FITS header consists of cards of exactly 80 characters with no line ends, and it fills
        // whole blocks of 2880 bytes. Five cards and END are 480 bytes, padded to 2880; 2880 data
        // bytes make a file of 5760.
        c.resize(80, ' ');
        h += c;
    }
    std::string end = "END";
    end.resize(80, ' ');
    h += end;
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    std::ofstream(path, std::ios::binary) << h;
    // The size is set after the stream above has closed; otherwise its late write would meet a
    // file already extended.
    fs::resize_file(path, h.size() + dataBytes);  // zeros, without writing them
}

// Hostile headers and files that are not regular files are refused, with
// the reason, before anything is allocated; nothing hangs.
TEST_F(LookProgram, ImagesItCannotHoldAreRefusedWithTheReason) {
    auto image = [](const char *n1, const char *n2) {
        return std::vector<std::string>{"SIMPLE  =                    T", "BITPIX  =                   16",
                                        "NAXIS   =                    2", std::string("NAXIS1  = ") + n1,
                                        std::string("NAXIS2  = ") + n2};
    };
    // The first case needs 65536 x 65536 x 2 + 2880 = 8589937472 bytes. The third comes to 2^63 -
    // 2^33 + 2 bytes of data, just within a signed 64-bit count. In the last the data are all
    // there, but 67108864 pixels are twice what the look holds.
    struct Case {
        const char *name;
        std::vector<std::string> cards;
        std::size_t data;
        const char *reason;
    } cases[] = {
        {"65536 square in 5.7 KB", image("65536", "65536"), 2880, "needs 8589937472 bytes, but the file has 5760"},
        {"1e9 square", image("1000000000", "1000000000"), 0, "but the file has 2880"},
        {"2^31-1 square", image("2147483647", "2147483647"), 0, "but the file has 2880"},
        {"8192 square, the data there", image("8192", "8192"), 8192u * 8192u * 2u,
         "a plane of 8192 x 8192 pixels is more than the look holds (33554432 pixels)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeHeader(path("h.fits"), c.cards, c.data);
        Outcome r = detsim("look " + path("h.fits"));
        EXPECT_EQ(r.rc, 1) << r.out << r.err;
        // The message counts HDUs from 0, so the primary one is HDU 0, where cfitsio would call it
        // 1.
        EXPECT_NE(r.err.find("detsim: " + path("h.fits") + ": HDU 0: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("h.png")));
    }
    ASSERT_EQ(mkfifo(path("fifo.fits").c_str(), 0600), 0);
    // Opening a FIFO for reading waits until something opens it for writing, which does not happen
    // here. If the program waited, timeout would end it with status 124, so the expected 1 shows
    // that it refused by itself.
    Outcome r = run("timeout 20 " + std::string(DETSIM_PROGRAM) + " look " + path("fifo.fits"));
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.err.find("cannot open " + path("fifo.fits") + ": not a regular file"), std::string::npos) << r.err;
    r = detsim("look " + dir.string());
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}

// The quick look replaces no file unless asked, and a FITS image never.
TEST_F(LookProgram, NoLookReplacesAFileUnlessAskedAndNeverAFitsImage) {
    writeSynth(path("s.fits"), {Synth{}});
    writeSynth(path("other.fits"), {Synth{}});
    const std::string fits = readFile(path("other.fits"));
    std::ofstream(path("old.png")) << "old";
    // The order counts: the last case replaces old.png, so the refusals have to come first. The
    // fourth case aims the picture at the image being read.
    struct Case {
        const char *target;
        const char *options;
        int rc;
        const char *reason;  // on failure
    } cases[] = {
        {"old.png", "", 1, "old.png exists; --overwrite replaces it"},
        {"other.fits", "", 1, "other.fits exists; --overwrite replaces it"},
        {"other.fits", " --overwrite", 1, "other.fits is a FITS image, which is never replaced"},
        {"s.fits", " --overwrite", 1, "s.fits is a FITS image, which is never replaced"},
        {"old.png", " --overwrite", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + c.options);
        Outcome r = detsim("look " + path("s.fits") + " -o " + path(c.target) + c.options);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        if (c.rc != 0) {
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        }
    }
    // The whole file is compared byte for byte, after one attempt without --overwrite and one with
    // it.
    EXPECT_EQ(readFile(path("other.fits")), fits);
    Png png;
    EXPECT_TRUE(readPng(path("old.png"), &png));
    // Only the files made here: no temporary file is left.
    std::vector<std::string> names;
    for (auto &f : fs::directory_iterator(dir)) names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    // stdout.txt and stderr.txt come from run itself. An output path that is refused must leave
    // nothing else here.
    EXPECT_EQ(names, (std::vector<std::string>{"old.png", "other.fits", "s.fits", "stderr.txt", "stdout.txt"}));
}

// expose --look aimed at an earlier image leaves the image as it was.
TEST_F(LookProgram, ExposeLookAimedAtAnImageKeepsTheImage) {
    std::string text = readFile(DETSIM_CONFIG);
    std::size_t at = text.find("time_scale = 1.0");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 16, "time_scale = 0.0");
    std::ofstream(path("detsim.toml")) << text;
    const std::string common = "--config " + path("detsim.toml") + " -o " + path("out") + " expose -t 1";
    Outcome r = detsim(common);
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    const std::string first = path("out/detsim_00001.fits"), before = readFile(first);
    // Reading a missing file gives an empty text, and two empty texts would compare equal below.
    // This makes sure that there is a real image to protect.
    ASSERT_EQ(before.rfind("SIMPLE  =", 0), 0u);
    for (const char *overwrite : {"", " --overwrite"}) {
        SCOPED_TRACE(overwrite);
        // Each round takes a new exposure and aims its picture at the first image. The command has
        // to end with status 1 and name that file, with --overwrite as well as without it.
        r = detsim(common + " --look " + first + overwrite);
        EXPECT_EQ(r.rc, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(first), std::string::npos) << r.err;
        EXPECT_EQ(readFile(first), before);
    }
}

}  // namespace
