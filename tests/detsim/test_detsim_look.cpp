// The quick look: statistics of image and reference columns, the zscale
// stretch, the PNG's layout and pixels, and detsim's look subcommand and
// expose --look.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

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
    long dataCols = 30, refCols = 6, rows = 20;
    double level = 1000, ref = 500;
    int bitpix = LONG_IMG;
    std::vector<std::pair<long, long>> hot, dead;  // (column, row), 0-based
    long width() const { return dataCols + refCols; }
    std::vector<double> pixels() const {
        std::vector<double> v(static_cast<std::size_t>(width() * rows));
        for (long r = 0; r < rows; ++r)
            for (long c = 0; c < width(); ++c) {
                double step = static_cast<double>((c + r) % 3 - 1);
                v[static_cast<std::size_t>(r * width() + c)] = c < dataCols ? level + 10 * step : ref + 2 * step;
            }
        for (auto [c, r] : hot) v[static_cast<std::size_t>(r * width() + c)] = 60000;
        for (auto [c, r] : dead) v[static_cast<std::size_t>(r * width() + c)] = 0;
        return v;
    }
};

void writeSynth(const std::string &path, const std::vector<Synth> &arrays) {
    fs::remove(path);
    fitsfile *f = nullptr;
    int st = 0;
    fits_create_diskfile(&f, path.c_str(), &st);
    fits_create_img(f, BYTE_IMG, 0, nullptr, &st);
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const Synth &a = arrays[i];
        long axes[2] = {a.width(), a.rows};
        fits_create_img(f, a.bitpix, 2, axes, &st);
        std::string name = "ARRAY" + std::to_string(i + 1);
        fits_write_key(f, TSTRING, "EXTNAME", const_cast<char *>(name.c_str()), nullptr, &st);
        std::string data = "[1:" + std::to_string(a.dataCols) + ",1:" + std::to_string(a.rows) + "]";
        fits_write_key(f, TSTRING, "DATASEC", const_cast<char *>(data.c_str()), nullptr, &st);
        if (a.refCols > 0) {
            std::string bias = "[" + std::to_string(a.dataCols + 1) + ":" + std::to_string(a.width()) + ",1:" +
                               std::to_string(a.rows) + "]";
            fits_write_key(f, TSTRING, "BIASSEC", const_cast<char *>(bias.c_str()), nullptr, &st);
        }
        std::vector<double> px = a.pixels();
        long first[2] = {1, 1};
        fits_write_pix(f, TDOUBLE, first, static_cast<long>(px.size()), px.data(), &st);
    }
    fits_close_file(f, &st);
    ASSERT_EQ(st, 0) << "cfitsio status " << st;
}

struct Png {
    long width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::vector<int> at(long x, long y) const {
        const std::uint8_t *p = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
        return {p[0], p[1], p[2]};
    }
};

bool readPng(const std::string &path, Png *out) {
    png_image img;
    std::memset(&img, 0, sizeof img);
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
        if (!HasFailure()) fs::remove_all(dir);
    }
    std::string path(const std::string &name) const { return (dir / name).string(); }
    fs::path dir;
};

struct StatsCase {
    const char *name;
    std::vector<double> values;
    long n;
    double mean, median, sigma;
};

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
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(1000, 10);
    std::vector<double> v(20000);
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
    EXPECT_DOUBLE_EQ(l.low, 0);
    EXPECT_DOUBLE_EQ(l.high, 999);
    l = detsim::zscale(std::vector<double>(500, 42.0));
    EXPECT_DOUBLE_EQ(l.low, 42);
    EXPECT_DOUBLE_EQ(l.high, 42);
    l = detsim::zscale({});
    EXPECT_DOUBLE_EQ(l.low, 0);
    EXPECT_DOUBLE_EQ(l.high, 0);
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
    writeSynth(path("empty.fits"), {});
    EXPECT_FALSE(detsim::readLookArrays(path("empty.fits"), &arrays, &why));
    EXPECT_NE(why.find("no two-dimensional image"), std::string::npos) << why;
    EXPECT_FALSE(detsim::writeLook(path("none.fits"), path("none.png"), {}, &why));
    EXPECT_FALSE(fs::exists(path("none.png")));
}

// Layout: 8 px margins and gaps, a 6 px strip, the array, 6 px, a 96 px
// histogram.
TEST_F(Look, PngShowsArraysSideBySideFirstRowAtTheBottom) {
    Synth a1, a2;
    a1.hot = {{0, 0}};    // first column of the first row: bottom left
    a1.dead = {{1, 19}};  // second column of the last row: top
    writeSynth(path("p.fits"), {a1, a2});
    std::string why;
    ASSERT_TRUE(detsim::writeLook(path("p.fits"), path("p.png"), {}, &why)) << why;
    Png png;
    ASSERT_TRUE(readPng(path("p.png"), &png));
    EXPECT_EQ(png.width, 8 + 36 + 8 + 36 + 8);
    EXPECT_EQ(png.height, 8 + 6 + 20 + 6 + 96 + 8);
    const long top = 8 + 6;  // first shown row
    using V = std::vector<int>;
    EXPECT_EQ(png.at(8, top + 19), (V{255, 255, 255}));  // hot
    EXPECT_EQ(png.at(9, top), (V{0, 0, 0}));             // dead
    for (long x0 : {8L, 8L + 36 + 8}) {
        SCOPED_TRACE(x0);
        // The strip: grey over image columns, orange over reference columns.
        EXPECT_EQ(png.at(x0 + 29, 8), (V{96, 96, 96}));
        EXPECT_EQ(png.at(x0 + 30, 8), (V{255, 140, 0}));
        EXPECT_EQ(png.at(x0 + 35, 8 + 5), (V{255, 140, 0}));
        // Image columns at the level are mid grey; the reference columns,
        // far below the stretch, dark and tinted blue.
        V mid = png.at(x0 + 5, top + 7);
        EXPECT_GT(mid[0], 40);
        EXPECT_LT(mid[0], 215);
        EXPECT_EQ(mid[0], mid[2]);
        V ref = png.at(x0 + 32, top + 7);
        EXPECT_EQ(ref, (V{0, 0, 64}));
        // The histogram: bars of the image columns reach up to the top.
        bool bar = false, orange = false, limit = false;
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
    EXPECT_EQ(png.height, 8 + 6 + 13 + 6 + 96 + 8);
    EXPECT_EQ(png.at(8 + 409, 8), (std::vector<int>{96, 96, 96}));
    EXPECT_EQ(png.at(8 + 410, 8), (std::vector<int>{255, 140, 0}));
    EXPECT_EQ(png.at(8 + 410, 8 + 6 + 3), (std::vector<int>{0, 0, 64}));
    EXPECT_FALSE(fs::exists(path("big.png.tmp-" + std::to_string(getpid()))));
}

TEST(LookName, ReplacesTheFitsSuffix) {
    const std::pair<const char *, const char *> cases[] = {
        {"a/img0001.fits", "a/img0001.png"}, {"x.fit", "x.png"}, {"X.FTS", "X.png"}, {"raw", "raw.png"},
        {".fits", ".fits.png"}};
    for (auto [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(detsim::lookName(in), want);
    }
}

struct Outcome {
    int rc = -1;
    std::string out, err;
};

class LookProgram : public Look {
protected:
    Outcome detsim(const std::string &args) {
        fs::path o = dir / "stdout.txt", e = dir / "stderr.txt";
        std::string cmd = std::string(DETSIM_PROGRAM) + " " + args + " < /dev/null > " + o.string() + " 2> " + e.string();
        int status = std::system(cmd.c_str());
        Outcome r;
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(o);
        r.err = slurp(e);
        return r;
    }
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
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("detsim: cannot open " + path("none.fits")), std::string::npos) << r.err;
}

TEST_F(LookProgram, ExposeLooksAtEveryImage) {
    std::ifstream in(DETSIM_CONFIG);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::size_t at = text.find("time_scale = 1.0");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 16, "time_scale = 0.0");
    std::ofstream(path("detsim.toml")) << text;
    Outcome r = detsim("--config " + path("detsim.toml") + " -o " + path("out") + " expose -t 1 -m sep --file-per-read --look " +
                   path("look.png"));
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    for (const char *png : {"look_1.png", "look_2.png"}) {
        SCOPED_TRACE(png);
        Png p;
        ASSERT_TRUE(readPng(path(png), &p));
        // Two arrays of 2048 + 64 columns and 2048 rows, shrunk five times.
        EXPECT_EQ(p.width, 8 + 423 + 8 + 423 + 8);
        EXPECT_EQ(p.height, 8 + 6 + 410 + 6 + 96 + 8);
    }
    // Each image's line is followed by the statistics of its two arrays.
    std::vector<fs::path> images;
    for (auto &f : fs::directory_iterator(dir / "out")) images.push_back(f.path());
    ASSERT_EQ(images.size(), 2u);
    for (const fs::path &f : images) {
        SCOPED_TRACE(f.string());
        std::string head = "detsim: image written to " + f.string() + "\n";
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
