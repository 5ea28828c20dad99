// detsim's image files: names from the image-name template, FITS files that
// read back as written and pass fitsverify.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "detsimFits.h"

namespace {

struct Name {
    const char *tpl;
    long number;
    const char *out;  // null: refused
};

class ImageName : public ::testing::TestWithParam<Name> {};

TEST_P(ImageName, ExpandsOnlyANumberAndASuffix) {
    const Name &n = GetParam();
    std::string out, why;
    bool ok = detsim::expandName(n.tpl, n.number, ".fits", &out, &why);
    if (n.out == nullptr) {
        EXPECT_FALSE(ok) << out;
        EXPECT_NE(why.find(n.tpl), std::string::npos) << why;
    } else {
        ASSERT_TRUE(ok) << why;
        EXPECT_EQ(out, n.out);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageName,
    ::testing::Values(Name{"obj_%05d%s", 7, "obj_00007.fits"}, Name{"img%03d.dat", 12, "img012.dat"},
                      Name{"run%d%s", 123456, "run123456.fits"}, Name{"a%%b%4d%s", 5, "a%b   5.fits"},
                      Name{"%s_%02d", 3, ".fits_03"}, Name{"x%n%d", 1, nullptr}, Name{"x%d%d", 1, nullptr},
                      Name{"x%s%s%d", 1, nullptr}, Name{"x%08x", 1, nullptr}, Name{"plain", 1, nullptr},
                      Name{"x%-5d", 1, nullptr}, Name{"dir/x%d", 1, nullptr}, Name{"x%5s%d", 1, nullptr},
                      Name{"x%d%", 1, nullptr}));

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("detsim-fits-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(Files, NextNameSkipsExistingFiles) {
    std::ofstream(dir / "img_00001.fits") << "x";
    std::ofstream(dir / "img_00002.fits") << "x";
    long number = 1;
    std::string path, why;
    ASSERT_TRUE(detsim::nextFileName(dir.string(), "img_%05d%s", &number, &path, &why)) << why;
    EXPECT_EQ(number, 3);
    EXPECT_EQ(path, (dir / "img_00003.fits").string());
    number = 1;
    EXPECT_FALSE(detsim::nextFileName(dir.string(), "img_%x", &number, &path, &why));
}

void block(avBlock_t *b, const char *name, const char *value, const char *comment) {
    std::memset(b, 0, sizeof *b);
    std::snprintf(b->avName, sizeof b->avName, "%s", name);
    std::snprintf(b->avValue, sizeof b->avValue, "%s", value);
    std::snprintf(b->avComment, sizeof b->avComment, "%s", comment);
}

std::string keyText(fitsfile *f, const char *key, int *st) {
    char v[FLEN_VALUE] = {};
    fits_read_key(f, TSTRING, key, v, nullptr, st);
    return v;
}

TEST_F(Files, WritesArraysWithSectionsAndCardsThatFitsverifyAccepts) {
    // Two arrays of 3 rows, 6 image and 2 reference columns, stacked.
    const long w = 8, rows = 3;
    std::vector<int32_t> px(static_cast<std::size_t>(2 * w * rows));
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<int32_t>(i * 1000) - 20000;
    avBlock_t s[4], e[4];
    block(&s[0], "intTime", "2.5", "integration time");
    block(&s[1], "object", "it's a 'quoted' text of thirty1", "");
    block(&s[2], "rdOutTime[0]", "0.5", "read time");
    block(&s[3], "a_name_of_thirty_one_characters", "a value of thirty-one characters", "long");
    for (int i = 0; i < 4; ++i) e[i] = s[i];
    block(&e[0], "intTime", "3", "integration time");
    detsim::FitsImage img;
    img.path = (dir / "t.fits").string();
    img.pixels = px.data();
    img.width = w;
    img.rowsPerArray = rows;
    img.arrays = 2;
    img.dataCols = 6;
    img.instrument = "test mosaic";
    img.imageNumber = 4;
    img.params.expID = 1234.5;
    img.params.intTimeSec = 2.5f;
    img.params.coAdds = 2;
    img.params.fSamples = 4;
    img.params.procMode = 1;
    img.params.totFrames = 16;
    img.params.expStart = 1.8e9;
    img.params.expEnd = 1.8e9 + 3.25;
    img.startBlocks = s;
    img.endBlocks = e;
    img.blocks = 4;
    std::string why;
    ASSERT_TRUE(detsim::writeFits(img, &why)) << why;

    for (int a = 1; a <= 2; ++a) {
        std::vector<int32_t> back;
        long bw = 0, br = 0;
        ASSERT_TRUE(detsim::readFitsArray(img.path, a, &back, &bw, &br, &why)) << why;
        EXPECT_EQ(bw, w);
        EXPECT_EQ(br, rows);
        EXPECT_EQ(back, std::vector<int32_t>(px.begin() + (a - 1) * w * rows, px.begin() + a * w * rows));
    }
    fitsfile *f = nullptr;
    int st = 0;
    fits_open_diskfile(&f, img.path.c_str(), READONLY, &st);
    double d = 0;
    long l = 0;
    fits_read_key(f, TDOUBLE, "EXPID", &d, nullptr, &st);
    EXPECT_DOUBLE_EQ(d, 1234.5);
    fits_read_key(f, TLONG, "FSAMPLES", &l, nullptr, &st);
    EXPECT_EQ(l, 4);
    EXPECT_EQ(keyText(f, "PROCNAME", &st), "SEP");
    EXPECT_EQ(keyText(f, "DATE-OBS", &st), "2027-01-15T08:00:00.000");
    EXPECT_EQ(keyText(f, "DATE-END", &st), "2027-01-15T08:00:03.250");
    fits_read_key(f, TDOUBLE, "HIERARCH START intTime", &d, nullptr, &st);
    EXPECT_DOUBLE_EQ(d, 2.5);
    fits_read_key(f, TDOUBLE, "HIERARCH END intTime", &d, nullptr, &st);
    EXPECT_DOUBLE_EQ(d, 3.0);
    EXPECT_EQ(keyText(f, "HIERARCH START object", &st), "it\"s a \"quoted\" text of thirty1");
    int type = 0;
    fits_movabs_hdu(f, 3, &type, &st);
    EXPECT_EQ(keyText(f, "EXTNAME", &st), "ARRAY2");
    EXPECT_EQ(keyText(f, "DATASEC", &st), "[1:6,1:3]");
    EXPECT_EQ(keyText(f, "BIASSEC", &st), "[7:8,1:3]");
    fits_close_file(f, &st);
    EXPECT_EQ(st, 0);

    std::string cmd = std::string(FITSVERIFY) + " " + img.path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Verification found 0 warning(s) and 0 error(s)."), std::string::npos) << out;
}

TEST_F(Files, ReportsWhatCannotBeWritten) {
    int32_t px[4] = {};
    detsim::FitsImage img;
    img.path = (dir / "missing" / "t.fits").string();
    img.pixels = px;
    img.width = 2;
    img.rowsPerArray = 2;
    img.arrays = 1;
    img.dataCols = 2;
    std::string why;
    EXPECT_FALSE(detsim::writeFits(img, &why));
    EXPECT_EQ(why, "cannot create a temporary file in " + (dir / "missing").string() + ": No such file or directory");
    img.dataCols = 3;
    EXPECT_FALSE(detsim::writeFits(img, &why));
    EXPECT_EQ(why, "no image to write");
}

}  // namespace
