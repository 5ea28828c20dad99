// SPDX-License-Identifier: BSD-3-Clause
// detsim's image files: names from the image-name template, FITS files that
// read back as written and pass fitsverify.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <algorithm>

#include "detsimFits.h"
#include "simFitsRead.h"
#include "fitsChecks.h"

namespace {

// One case for expandName. The test passes ".fits" as the suffix, so "%s" in tpl stands for that
// text: "obj_%05d%s" with number 7 gives "obj_00007.fits".
struct Name {
    const char *tpl;
    long number;
    const char *out;  // null: refused
};

// googletest finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as Name. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Name &n, std::ostream *os) { *os << '"' << n.tpl << "\" " << n.number; }

class ImageName : public ::testing::TestWithParam<Name> {};

TEST_P(ImageName, ExpandsOnlyANumberAndASuffix) {
    const Name &n = GetParam();
    std::string out, why;
    bool ok = detsim::expandName(n.tpl, n.number, ".fits", &out, &why);
    if (n.out == nullptr) {
        EXPECT_FALSE(ok) << out;
        // A refusal has to quote the template in its reason, whichever rule the template broke.
        EXPECT_NE(why.find(n.tpl), std::string::npos) << why;
    } else {
        ASSERT_TRUE(ok) << why;
        EXPECT_EQ(out, n.out);
    }
}

// The first five cases are accepted: "%%" becomes one percent sign, "%4d" pads 5 with three
// spaces, and the suffix may come before the number. The others are refused for a foreign
// conversion, a second number or suffix, no number, a flag or width that is not allowed, a folder
// in the name, or a percent sign left at the end.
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
        // The process id and the test name keep test processes that run at the same time out of
        // each other's folders. Clearing the folder first matters because a killed run may have
        // left files under a process id that is in use again.
        dir = std::filesystem::temp_directory_path() /
              ("detsim-fits-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the tests that plant
    // links need no clean-up of their own.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(Files, NextNameSkipsExistingFiles) {
    std::ofstream(dir / "img_00001.fits") << "x";
    std::ofstream(dir / "img_00002.fits") << "x";
    // number is both input and output. The search starts at 1, finds 1 and 2 taken and leaves 3,
    // the number that belongs to the returned path. saveImage differs: it leaves the number after
    // the one it used.
    long number = 1;
    std::string path, why;
    ASSERT_TRUE(detsim::nextFileName(dir.string(), "img_%05d%s", &number, &path, &why)) << why;
    EXPECT_EQ(number, 3);
    EXPECT_EQ(path, (dir / "img_00003.fits").string());
    number = 1;
    EXPECT_FALSE(detsim::nextFileName(dir.string(), "img_%x", &number, &path, &why));
}

// Fills a block as a C structure of fixed text fields. The memset leaves zeros behind each text,
// and snprintf cuts a text that is too long and still ends it with a zero, so a field cannot run
// into the next one.
void block(avBlock_t *b, const char *name, const char *value, const char *comment) {
    std::memset(b, 0, sizeof *b);
    std::snprintf(b->avName, sizeof b->avName, "%s", name);
    std::snprintf(b->avValue, sizeof b->avValue, "%s", value);
    std::snprintf(b->avComment, sizeof b->avComment, "%s", comment);
}

// cfitsio calls do nothing once the status is nonzero. After an earlier failure v therefore stays
// empty and the status is passed on unchanged, which lets a caller make many reads and check st
// once.
std::string keyText(fitsfile *f, const char *key, int *st) {
    char v[FLEN_VALUE] = {};
    fits_read_key(f, TSTRING, key, v, nullptr, st);
    return v;
}

TEST_F(Files, WritesArraysWithSectionsAndCardsThatFitsverifyAccepts) {
    // Two arrays of 3 rows, 6 image and 2 reference columns, stacked.
    const long w = 8, rows = 3;
    std::vector<int32_t> px(static_cast<std::size_t>(2 * w * rows));
    // The 48 values run from -20000 to 27000. Array 1 holds -20000 to 3000 and array 2 holds 4000
    // to 27000, so the two need different pixel types in the same file.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<int32_t>(i * 1000) - 20000;
    avBlock_t s[4], e[4];
    block(&s[0], "intTime", "2.5", "integration time");
    block(&s[1], "object", "it's a 'quoted' text of thirty1", "");
    block(&s[2], "rdOutTime[0]", "0.5", "read time");
    block(&s[3], "a_name_of_thirty_one_characters", "a value of thirty-one characters", "long");
    // The end blocks are copied before s[3] is replaced. The END group thus keeps the block with
    // the 31-character name and value, while the START group gets the integer "coadds" in its
    // place.
    for (int i = 0; i < 4; ++i) e[i] = s[i];
    block(&s[3], "coadds", "3", "co-adds");
    // A different end value shows that the START and END cards come from their own blocks: 2.5
    // against 3.
    block(&e[0], "intTime", "3", "integration time");
    detsim::FitsImage img;
    img.path = (dir / "t.fits").string();
    // The image refers to px, s and e by pointer, so these must live until writeFits has returned.
    img.pixels = px.data();
    // The width counts the reference columns too: 8 is 6 image columns plus 2 reference columns.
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
    img.params.frmsPerRdOut = 2;
    // The times are seconds since 1970 in UTC, and 1.8e9 is 2027-01-15 08:00:00. The end lies 3.25
    // s later, a fraction that binary holds exactly, so DATE-END must read 03.250 with no
    // rounding.
    img.params.expStart = 1.8e9;
    img.params.expEnd = 1.8e9 + 3.25;
    img.startBlocks = s;
    img.endBlocks = e;
    img.blocks = 4;
    std::string why;
    ASSERT_TRUE(detsim::writeFits(img, &why)) << why;

    // Arrays are counted from 1. With 8 x 3 = 24 values in each, array 2 is compared with elements
    // 24 to 47 of px.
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
    // fits_open_diskfile takes the path literally, without cfitsio's extended file name syntax.
    // The file opens at the primary header, and the keys read before the first fits_movabs_hdu
    // come from there.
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
    // The same text is stored in two ways: the HIERARCH card has double quotes where the text has
    // single ones, while the standard OBJECT card keeps the single quotes. At 31 characters it is
    // the longest text that a 32-byte field holds with its closing zero.
    EXPECT_EQ(keyText(f, "HIERARCH START object", &st), "it\"s a \"quoted\" text of thirty1");
    EXPECT_EQ(keyText(f, "OBJECT", &st), "it's a 'quoted' text of thirty1");
    // Keyword characters only, and integers written as integers.
    fits_read_key(f, TDOUBLE, "HIERARCH START rdOutTime_0", &d, nullptr, &st);
    EXPECT_DOUBLE_EQ(d, 0.5);
    char raw[FLEN_VALUE] = {};
    // fits_read_keyword returns the value as it is written in the card. Reading it as a number
    // would accept "3." or "3.0" as well and so could not tell an integer from a float.
    fits_read_keyword(f, "HIERARCH START coadds", raw, nullptr, &st);
    EXPECT_STREQ(raw, "3");
    // The detector size counts image columns only: two arrays of 6 columns side by side give 12,
    // by 3 rows.
    EXPECT_EQ(keyText(f, "DETSIZE", &st), "[1:12,1:3]");
    // This one check covers the reads above, because a failed cfitsio call leaves its status set
    // and the later calls keep it.
    EXPECT_EQ(st, 0);
    // The requested time without float artefacts; no integration known:
    // EXPTIME is the request, and the reads asked for say what was summed:
    // 4 Fowler pairs in each of 2 co-adds.
    fits_read_keyword(f, "EXPREQ", raw, nullptr, &st);
    EXPECT_STREQ(raw, "2.5");
    fits_read_key(f, TLONG, "NCOMBINE", &l, nullptr, &st);
    EXPECT_EQ(l, 8);
    EXPECT_EQ(keyText(f, "COMBINE", &st), "FOWLER");
    fits_read_key(f, TDOUBLE, "EXPTOTAL", &d, nullptr, &st);
    // 20 s is the 2.5 s request times the 8 pairs that NCOMBINE counts.
    EXPECT_DOUBLE_EQ(d, 20.0);
    int type = 0;
    // cfitsio counts HDUs from 1, the primary header first, so array 1 is HDU 2 and array 2 is HDU
    // 3. The loop ends on HDU 3, and the checks that follow it read that header; a change to the
    // loop's order would break them.
    for (int hdu = 1; hdu <= 3; ++hdu) {
        SCOPED_TRACE(hdu);
        fits_movabs_hdu(f, hdu, &type, &st);
        int dataOk = 0, hduOk = 0;
        fits_verify_chksum(f, &dataOk, &hduOk, &st);
        // A result of 1 means that the checksum is there and matches. cfitsio gives 0 when the
        // keyword is absent and -1 when it is wrong, so a file without checksums fails here too.
        EXPECT_EQ(dataOk, 1);
        EXPECT_EQ(hduOk, 1);
    }
    EXPECT_EQ(keyText(f, "EXTNAME", &st), "ARRAY2");
    EXPECT_EQ(keyText(f, "DATASEC", &st), "[1:6,1:3]");
    EXPECT_EQ(keyText(f, "BIASSEC", &st), "[7:8,1:3]");
    // DATASEC counts columns within the array, DETSEC within the whole detector. The 6 image
    // columns of array 2 follow the 6 of array 1, which gives 7 to 12.
    EXPECT_EQ(keyText(f, "DETSEC", &st), "[7:12,1:3]");
    EXPECT_EQ(keyText(f, "BUNIT", &st), "adu");
    // cfitsio stores a TLOGICAL value through a pointer to int, so this must not become a bool.
    int inherit = 0;
    fits_read_key(f, TLOGICAL, "INHERIT", &inherit, nullptr, &st);
    EXPECT_EQ(inherit, 1);
    // The second array's values fit 16 bits, the first array's negative ones
    // do not.
    int bitpix = 0;
    // fits_get_img_type reports the stored type and leaves BZERO out of account, so unsigned
    // 16-bit data show up as SHORT_IMG.
    fits_get_img_type(f, &bitpix, &st);
    EXPECT_EQ(bitpix, SHORT_IMG);
    fits_movabs_hdu(f, 2, &type, &st);
    fits_get_img_type(f, &bitpix, &st);
    EXPECT_EQ(bitpix, LONG_IMG);
    fits_close_file(f, &st);
    EXPECT_EQ(st, 0);

    // fitsverify comes after the close, when this test no longer holds the file open.
    expectFitsverifyClean(img.path);
}

// A small image of two arrays, 4 image and 2 reference columns, 2 rows.
struct Small {
    // 24 values are 2 arrays of 6 columns by 2 rows. img.pixels points into this vector, so a copy
    // of a Small would still point at the pixels of the one it was copied from; the tests use each
    // object in place.
    std::vector<int32_t> px = std::vector<int32_t>(24);
    detsim::FitsImage img;
    // The pixels count up from base, so each has its own value and a shifted or swapped array
    // shows: Small(0) holds 0 to 11 in array 1 and 12 to 23 in array 2.
    explicit Small(int32_t base) {
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = base + static_cast<int32_t>(i);
        img.pixels = px.data();
        img.width = 6;
        img.rowsPerArray = 2;
        img.arrays = 2;
        img.dataCols = 4;
    }
};

// The list is sorted because a directory is read in no fixed order. It includes hidden files,
// folders and dangling links, so comparing it in full also shows that no temporary file stayed
// behind.
std::vector<std::string> names(const std::filesystem::path &d) {
    std::vector<std::string> v;
    for (auto &f : std::filesystem::directory_iterator(d)) v.push_back(f.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(Files, ValuesThatFitSixteenBitsAreStoredAsSixteenBits) {
    Small s(65512);  // 65512 .. 65535
    s.img.path = (dir / "u16.fits").string();
    std::string why;
    ASSERT_TRUE(detsim::writeFits(s.img, &why)) << why;
    fitsfile *f = nullptr;
    int st = 0, type = 0, bitpix = 0;
    fits_open_diskfile(&f, s.img.path.c_str(), READONLY, &st);
    fits_movabs_hdu(f, 2, &type, &st);
    fits_get_img_type(f, &bitpix, &st);
    EXPECT_EQ(bitpix, SHORT_IMG);
    double bzero = 0;
    fits_read_key(f, TDOUBLE, "BZERO", &bzero, nullptr, &st);
    // FITS has no unsigned 16-bit type, so values are stored less 32768: 65535 is held as 32767
    // and 65512 as 32744.
    EXPECT_EQ(bzero, 32768.0);
    fits_close_file(f, &st);
    ASSERT_EQ(st, 0);
    std::vector<int32_t> back;
    long w = 0, r = 0;
    ASSERT_TRUE(detsim::readFitsArray(s.img.path, 2, &back, &w, &r, &why)) << why;
    EXPECT_EQ(back, std::vector<int32_t>(s.px.begin() + 12, s.px.end()));
}

TEST_F(Files, SavingTakesTheNextFreeNameAndNeverFollowsALink) {
    // A dangling link and a file hold numbers 1 and 2; the link's target
    // stays absent.
    std::filesystem::create_symlink(dir / "elsewhere.fits", dir / "img_00001.fits");
    std::ofstream(dir / "img_00002.fits") << "x";
    Small s(0);
    long number = 1;
    std::string path, note, why;
    ASSERT_TRUE(detsim::saveImage(s.img, dir.string(), "img_%05d%s", &number, &path, &note, &why)) << why;
    EXPECT_EQ(path, (dir / "img_00003.fits").string());
    // After a save the number is one past the one used, ready for the next image. The header's
    // IMAGENUM, read below, has to hold the number in the file name, 3.
    EXPECT_EQ(number, 4);
    EXPECT_EQ(note, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.fits"));
    EXPECT_EQ(names(dir), (std::vector<std::string>{"img_00001.fits", "img_00002.fits", "img_00003.fits"}));
    fitsfile *f = nullptr;
    int st = 0;
    long num = 0;
    fits_open_diskfile(&f, path.c_str(), READONLY, &st);
    fits_read_key(f, TLONG, "IMAGENUM", &num, nullptr, &st);
    fits_close_file(f, &st);
    EXPECT_EQ(num, 3);
}

TEST_F(Files, AFullDiskLeavesNoFileAndTheNumberFree) {
    Small s(0);
    long number = 7;
    std::string path, note, why;
    // The variable holds for the whole process, so it is removed right after the call; otherwise
    // the second save, which has to succeed, would fail as well.
    setenv("DETSIM_FAULT_WRITE_LIMIT", "4000", 1);  // past the first header block
    EXPECT_FALSE(detsim::saveImage(s.img, dir.string(), "img_%05d%s", &number, &path, &note, &why));
    unsetenv("DETSIM_FAULT_WRITE_LIMIT");
    // The reason gives the name that the image would have had, not that of a temporary file.
    EXPECT_EQ(why, "writing " + (dir / "img_00007.fits").string() + ": No space left on device");
    EXPECT_EQ(number, 7);
    EXPECT_TRUE(names(dir).empty());
    // Number 7 was not used up by the failure, so the next save takes it and the series has no
    // gap.
    ASSERT_TRUE(detsim::saveImage(s.img, dir.string(), "img_%05d%s", &number, &path, &note, &why)) << why;
    EXPECT_EQ(path, (dir / "img_00007.fits").string());
}

// A real full disk: a tmpfs of 64 KiB (needs the right to mount, as root).
TEST_F(Files, AFullFileSystemLeavesNoFile) {
    const std::filesystem::path disk = dir / "disk";
    std::filesystem::create_directories(disk);
    // Where mounting is not permitted the test ends here as skipped, and TearDown still removes
    // the folder.
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    // The value -1 keeps the pixels at 32 bits. Stored as 16 bits they would need 40 000 bytes,
    // which fit on the 65 536-byte disk, and the write would not fail.
    std::vector<int32_t> px(2 * 100 * 100, -1);  // 80 000 bytes of 32-bit values
    detsim::FitsImage img;
    img.pixels = px.data();
    img.width = 100;
    img.rowsPerArray = 100;
    img.arrays = 2;
    img.dataCols = 90;
    long number = 1;
    std::string path, note, why;
    bool ok = detsim::saveImage(img, disk.string(), "img_%05d%s", &number, &path, &note, &why);
    // The listing has to be taken before the unmount, which uncovers the empty folder beneath and
    // would make the check pass whatever was left. The unmount in turn comes before the checks, so
    // that TearDown does not meet a mounted disk.
    std::vector<std::string> left = names(disk);
    umount2(disk.c_str(), MNT_DETACH);
    EXPECT_FALSE(ok);
    EXPECT_NE(why.find(": No space left on device"), std::string::npos) << why;
    EXPECT_EQ(number, 1);
    EXPECT_EQ(left, std::vector<std::string>());
}

TEST_F(Files, AFolderThatCannotBeMadeIsReported) {
    // A regular file stands where the path needs a folder, so creating "sub" beneath it fails with
    // "Not a directory", even for root.
    std::ofstream(dir / "plain") << "x";
    Small s(0);
    long number = 1;
    std::string path, note, why;
    const std::string folder = (dir / "plain" / "sub").string();
    EXPECT_FALSE(detsim::saveImage(s.img, folder, "img_%05d%s", &number, &path, &note, &why));
    EXPECT_EQ(why, "cannot create the image folder " + folder + ": Not a directory");
}

TEST_F(Files, ATemplateThatGivesNoNameKeepsTheImageUnderAFallbackName) {
    Small s(0);
    long number = 5;
    std::string path, note, why;
    // An unusable template does not make the save fail. The call returns true, the image goes
    // under the fallback name with the number in five digits, and the note tells where it is and
    // why.
    ASSERT_TRUE(detsim::saveImage(s.img, dir.string(), "x%d%d", &number, &path, &note, &why)) << why;
    EXPECT_EQ(path, (dir / "detsim_fallback_00005.fits").string());
    EXPECT_EQ(note, "image kept as " + path +
                        ": image-name template \"x%d%d\" has a conversion other than one %d and one %s");
    // The number stays at 5 here, unlike after a save under the template's name. The next save has
    // to find detsim_fallback_00005.fits taken and go on to 00006.
    EXPECT_EQ(number, 5);
    // A name too long for the file system fails at the rename: the same.
    ASSERT_TRUE(detsim::saveImage(s.img, dir.string(), std::string(300, 'n') + "%d", &number, &path, &note, &why))
        << why;
    EXPECT_EQ(path, (dir / "detsim_fallback_00006.fits").string());
    EXPECT_NE(note.find(": File name too long"), std::string::npos) << note;
    EXPECT_EQ(names(dir).size(), 2u);
}

TEST_F(Files, WritersAtTheSameTimeNeverTakeOneName) {
    const int each = 12;
    // Each thread appends to its own vector, so no lock is needed. Both are read after the joins.
    std::vector<std::string> got[2];
    auto writer = [&](int k) {
        Small s(k);
        // Both writers start at 1 in the same folder, so they compete for each name again and
        // again. Finding a free name and taking it must be one step; if one writer replaced the
        // other's file, fewer than 24 files would remain for 24 reported paths.
        long number = 1;
        for (int i = 0; i < each; ++i) {
            std::string path, note, why;
            if (detsim::saveImage(s.img, dir.string(), "img_%05d%s", &number, &path, &note, &why))
                got[k].push_back(path);
            else
                ADD_FAILURE() << why;
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    std::vector<std::string> all = names(dir);
    EXPECT_EQ(all.size(), 2u * each);
    EXPECT_EQ(got[0].size() + got[1].size(), 2u * each);
    for (const std::string &n : all) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

// tpl is a std::string because some templates are built by repeating a character. The name becomes
// part of the test's name, which googletest limits to letters, digits and underscores and wants
// unique; reason need only occur somewhere in the message.
struct Template {
    const char *name;
    std::string tpl;
    const char *reason;  // null: accepted
};

void PrintTo(const Template &t, std::ostream *os) { *os << t.name; }

class TemplateCheck : public ::testing::TestWithParam<Template> {};

TEST_P(TemplateCheck, RefusesWhatSavingWouldRefuse) {
    const Template &t = GetParam();
    std::string why;
    bool ok = detsim::checkTemplate(t.tpl, std::filesystem::temp_directory_path().string(), &why);
    if (t.reason == nullptr) {
        EXPECT_TRUE(ok) << why;
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(why.find(t.reason), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateCheck,
    ::testing::Values(Template{"Padded", "obj_%05d%s", nullptr}, Template{"NumberOnly", "img%03d.dat", nullptr},
                      Template{"NoNumber", "foo", "has no number conversion (%d)"},
                      Template{"TwoNumbers", "a%d%d", "a conversion other than one %d and one %s"},
                      Template{"TrailingPercent", "x%", "a conversion other than one %d and one %s"},
                      Template{"TextOnly", "%s", "has no number conversion (%d)"},
                      Template{"Folder", "a/b%d", "gives no plain file name"},
                      Template{"TooLong", std::string(260, 'n') + "%05d%s", "File name too long (at most 255)"},
                      // 245 + 5 digits + ".fits": names of exactly the most a name may hold.
                      Template{"AtTheLimit", std::string(245, 'n') + "%05d%s", nullptr},
                      Template{"OnePast", std::string(246, 'n') + "%05d%s", "gives names of 256 characters"}),
    [](const ::testing::TestParamInfo<Template> &i) { return std::string(i.param.name); });

TEST_F(Files, ReportsWhatCannotBeWritten) {
    int32_t px[4] = {};
    detsim::FitsImage img;
    // writeFits does not make a missing folder, so this path fails when the temporary file is
    // created.
    img.path = (dir / "missing" / "t.fits").string();
    img.pixels = px;
    img.width = 2;
    img.rowsPerArray = 2;
    img.arrays = 1;
    img.dataCols = 2;
    std::string why;
    EXPECT_FALSE(detsim::writeFits(img, &why));
    EXPECT_EQ(why, "cannot create a temporary file in " + (dir / "missing").string() + ": No such file or directory");
    // Three image columns do not fit in a width of 2. The folder is still missing, yet the reason
    // is now the image, which shows that the image is checked before any file is made.
    img.dataCols = 3;
    EXPECT_FALSE(detsim::writeFits(img, &why));
    EXPECT_EQ(why, "no image to write");
}

}  // namespace

namespace {

// Returns the whole file, or an empty text when it cannot be opened, so comparing with a known
// text also catches a missing file.
std::string contents(const std::filesystem::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A flush that fails: the image never gets its name, and the reason says
// where it failed.
TEST_F(Files, AFailedFlushLeavesNoFile) {
    Small s(0);
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed);
        // The switch holds for the whole process. The loop runs both ways of writing, with and
        // without an unnamed file, and the call after it restores the setting for later tests.
        detsim::useUnnamedFiles(unnamed);
        long number = 1;
        std::string path, note, why;
        setenv("DETSIM_FAULT_FSYNC", "1", 1);
        EXPECT_FALSE(detsim::saveImage(s.img, dir.string(), "img_%05d%s", &number, &path, &note, &why));
        unsetenv("DETSIM_FAULT_FSYNC");
        EXPECT_EQ(why, "flushing " + (dir / "img_00001.fits").string() + ": Input/output error");
        EXPECT_EQ(number, 1);
        EXPECT_TRUE(names(dir).empty());
    }
    detsim::useUnnamedFiles(true);
}

// Where the file system has no unnamed files: a file planted at the name
// that the writer tries next is refused and left as it was; the writer
// takes another name, and fails when every name it tries is taken.
TEST_F(Files, APlantedTemporaryNameIsLeftAlone) {
    detsim::useUnnamedFiles(false);
    std::ofstream(dir / ".detsim-planted.tmp") << "planted";
    std::vector<std::string> tried;
    std::vector<std::string> next = {".detsim-planted.tmp", ".detsim-fresh.tmp"};
    // The function holds references to tried and next, so it has to be taken out again with
    // setTempNames(nullptr) before these go out of scope.
    detsim::setTempNames([&] {
        // The names offered are the planted one, the fresh one, and from then on the planted one
        // again. The first save therefore succeeds on its second try, and the next save finds
        // nothing but a taken name.
        std::string n = next.empty() ? ".detsim-planted.tmp" : next.front();
        if (!next.empty()) next.erase(next.begin());
        tried.push_back(n);
        return n;
    });
    Small s(0);
    long number = 1;
    std::string path, note, why;
    ASSERT_TRUE(detsim::saveImage(s.img, dir.string(), "img_%05d%s", &number, &path, &note, &why)) << why;
    EXPECT_EQ(tried, (std::vector<std::string>{".detsim-planted.tmp", ".detsim-fresh.tmp"}));
    EXPECT_EQ(contents(dir / ".detsim-planted.tmp"), "planted");
    EXPECT_EQ(names(dir), (std::vector<std::string>{".detsim-planted.tmp", "img_00001.fits"}));
    // Only the planted name: nothing is written and the file stays.
    EXPECT_FALSE(detsim::saveImage(s.img, dir.string(), "img_%05d%s", &number, &path, &note, &why));
    EXPECT_EQ(why, "cannot create a temporary file in " + dir.string() + ": File exists");
    EXPECT_EQ(contents(dir / ".detsim-planted.tmp"), "planted");
    EXPECT_EQ(names(dir), (std::vector<std::string>{".detsim-planted.tmp", "img_00001.fits"}));
    detsim::setTempNames(nullptr);
    detsim::useUnnamedFiles(true);
}

// Hidden files that a killed writer of the same process id left behind
// take no image's place.
TEST_F(Files, StaleTemporaryFilesCostNoImage) {
    // These are names that this process could itself choose for its temporary files, already taken
    // for counts 1 to 3.
    for (int k = 1; k <= 3; ++k)
        std::ofstream(dir / (".detsim-" + std::to_string(getpid()) + "-" + std::to_string(k) + ".tmp")) << "stale";
    Small s(0);
    for (bool unnamed : {true, false}) {
        detsim::useUnnamedFiles(unnamed);
        long number = 1;
        std::string path, note, why;
        EXPECT_TRUE(detsim::saveImage(s.img, dir.string(), "img_%05d%s", &number, &path, &note, &why)) << why;
    }
    detsim::useUnnamedFiles(true);
    // Three stale files and two images make 5. Both saves start at number 1, and the second has to
    // move on to 2.
    EXPECT_EQ(names(dir).size(), 5u);
}

// The image folder is opened once: a link put in its place during the run
// is not followed, and the images go on into the folder that was opened.
TEST_F(Files, AFolderReplacedByALinkIsNotFollowed) {
    const std::filesystem::path images = dir / "images", moved = dir / "moved", elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    detsim::Folder folder;
    std::string why;
    ASSERT_TRUE(folder.open(images.string(), true, &why)) << why;
    // The folder stays open under its new name, and the path it was opened by now leads elsewhere.
    // A writer that looked the path up again would put the image there.
    std::filesystem::rename(images, moved);
    std::filesystem::create_directory_symlink(elsewhere, images);
    Small s(0);
    long number = 1;
    std::string path, note;
    ASSERT_TRUE(detsim::saveImage(s.img, folder, "img_%05d%s", &number, &path, &note, &why)) << why;
    EXPECT_EQ(names(moved), std::vector<std::string>{"img_00001.fits"});
    EXPECT_TRUE(names(elsewhere).empty());
    // Opened anew, a link is no folder.
    detsim::Folder again;
    // The link points at a real folder, so the refusal shows that the path's own last part is
    // examined and not what it leads to.
    EXPECT_FALSE(again.open(images.string(), false, &why));
    EXPECT_EQ(why, "the image folder " + images.string() + " is not a folder");
}

// Other outputs replace an existing file only with --overwrite, and never
// a FITS image or what is not a regular file.
TEST_F(Files, OutputsReplaceOnlyWhenAllowed) {
    const std::filesystem::path p = dir / "look.png";
    std::ofstream(p) << "old";
    std::ofstream(dir / "image.fits") << "SIMPLE  =                    T";
    std::filesystem::create_directory(dir / "sub");
    std::string why;
    // The number is the count of bytes to write and the flag allows replacing. The old text is
    // read back after the refusal because a file that was opened for writing and then refused
    // would already be empty.
    EXPECT_FALSE(detsim::saveOutput(p.string(), "new", 3, false, &why));
    EXPECT_EQ(why, p.string() + " exists; --overwrite replaces it");
    EXPECT_EQ(contents(p), "old");
    EXPECT_TRUE(detsim::saveOutput(p.string(), "new", 3, true, &why)) << why;
    EXPECT_EQ(contents(p), "new");
    EXPECT_FALSE(detsim::saveOutput((dir / "image.fits").string(), "x", 1, true, &why));
    EXPECT_EQ(why, (dir / "image.fits").string() + " is a FITS image, which is never replaced");
    EXPECT_FALSE(detsim::saveOutput((dir / "sub").string(), "x", 1, true, &why));
    EXPECT_EQ(why, (dir / "sub").string() + " is not a regular file, which is never replaced");
    EXPECT_TRUE(detsim::saveOutput((dir / "fresh.png").string(), "x", 1, false, &why)) << why;
    EXPECT_EQ(names(dir), (std::vector<std::string>{"fresh.png", "image.fits", "look.png", "sub"}));
}

}  // namespace

namespace {

// A header text of the primary header in full, CONTINUE cards joined.
std::string longText(const std::string &file, const char *key) {
    fitsfile *f = nullptr;
    int st = 0;
    fits_open_diskfile(&f, file.c_str(), READONLY, &st);
    char *v = nullptr;
    // cfitsio allocates the joined text itself, so it has to be released with fits_free_memory
    // once it has been copied.
    fits_read_key_longstr(f, key, &v, nullptr, &st);
    std::string r = v != nullptr ? v : "";
    if (v != nullptr) fits_free_memory(v, &st);
    // Closing uses a status of its own, so the check below reports how the reading went.
    int closeSt = 0;
    fits_close_file(f, &closeSt);
    EXPECT_EQ(st, 0) << file << " " << key;
    return r;
}

// The card of a keyword (of the first HDU unless said); empty when absent.
std::string cardOf(const std::string &file, const char *key, int hdu = 1) {
    fitsfile *f = nullptr;
    int st = 0, type = 0;
    fits_open_diskfile(&f, file.c_str(), READONLY, &st);
    fits_movabs_hdu(f, hdu, &type, &st);
    char card[FLEN_CARD] = {};
    // An absent keyword sets this separate status, so it gives an empty result and not a test
    // failure. An error in opening the file or in reaching the HDU still fails through st.
    int missing = 0;
    fits_read_card(f, key, card, &missing);
    fits_close_file(f, &st);
    EXPECT_EQ(st, 0) << file;
    return missing == 0 ? card : "";
}

}  // namespace

// OBJECT and OBSERVER come from the attributes themselves, not from their
// blocks' 32 bytes: a text past one card's 68 characters goes on in
// CONTINUE cards, which the LONGSTRN card announces; so does the START
// group's card of the attribute.
TEST_F(Files, HeaderTextsAreTheAttributesWholeTexts) {
    // A card has 80 characters; the keyword, "= " and the two quotes take 12 and leave 68. So 68
    // just fits, 69 is the first length to need a CONTINUE card, and 1000 needs many.
    for (std::size_t length : {68u, 69u, 1000u}) {
        SCOPED_TRACE(length);
        std::string object;
        // The running alphabet makes a lost, doubled or swapped piece of the text visible, which a
        // single repeated letter would not.
        for (std::size_t i = 0; object.size() < length; ++i) object += static_cast<char>('a' + i % 26);
        // FITS writes a quote within a text as two. With length 68 the observer therefore takes 69
        // characters in the card, so OBSERVER goes on in a second card at each length tested.
        const std::string observer = "it's " + std::string(length - 5, 'O');  // one quote more in the card
        Small s(0);
        s.img.params.expStart = 1.8e9;
        s.img.params.expEnd = 1.8e9 + 1;
        s.img.imageType = "object";
        s.img.saturation.level = 60000;  // the astropy check asks for one
        avBlock_t b[2];
        // The blocks get just the first 31 characters, while texts holds the whole text at the
        // same index. Headers made from the blocks would come back cut.
        block(&b[0], "object", object.substr(0, 31).c_str(), "object observed");
        block(&b[1], "observer", observer.substr(0, 31).c_str(), "observer");
        const tasks::AttrText texts[2] = {{object, 'T', ""}, {observer, 'T', ""}};
        s.img.startBlocks = s.img.endBlocks = b;
        s.img.startTexts = s.img.endTexts = texts;
        s.img.blocks = 2;
        s.img.path = (dir / ("t" + std::to_string(length) + ".fits")).string();
        std::string why;
        ASSERT_TRUE(detsim::writeFits(s.img, &why)) << why;
        EXPECT_EQ(longText(s.img.path, "OBJECT"), object);
        EXPECT_EQ(longText(s.img.path, "OBSERVER"), observer);
        EXPECT_EQ(longText(s.img.path, "HIERARCH START object"), object);
        EXPECT_EQ(longText(s.img.path, "HIERARCH END observer"), "it\"s " + observer.substr(5));
        // 68 characters fill one card; more go on with '&'.
        const std::string card = cardOf(s.img.path, "OBJECT");
        EXPECT_EQ(card.substr(0, 11), "OBJECT  = '") << card;
        EXPECT_EQ(card.find("&'") != std::string::npos, length > 68) << card;
        EXPECT_NE(cardOf(s.img.path, "OBSERVER").find("&'"), std::string::npos);
        EXPECT_EQ(cardOf(s.img.path, "LONGSTRN").substr(0, 20), "LONGSTRN= 'OGIP 1.0'");
        expectFitsverifyClean(s.img.path);
        expectAstropyClean({s.img.path});
    }
}

// SATURATE is written where a level holds, and left out where none does
// (a level of 0 would say every pixel is saturated).
TEST_F(Files, SaturateOnlyWhereALevelHolds) {
    for (double level : {0.0, 61234.0}) {
        SCOPED_TRACE(level);
        Small s(0);
        s.img.saturation.level = level;
        s.img.saturation.comment = "[adu] test";
        s.img.path = (dir / ("s" + std::to_string(static_cast<long>(level)) + ".fits")).string();
        std::string why;
        ASSERT_TRUE(detsim::writeFits(s.img, &why)) << why;
        for (int hdu = 2; hdu <= 3; ++hdu) EXPECT_EQ(cardOf(s.img.path, "SATURATE", hdu).empty(), level == 0) << hdu;
    }
}

// A SEP cube whose name the file system refuses (longer than a name may
// be) is kept under a fallback name, as an image is.
TEST_F(Files, ACubeWhoseNameIsRefusedIsKeptUnderAFallbackName) {
    detsim::Folder folder;
    std::string why;
    ASSERT_TRUE(folder.open(dir.string(), false, &why)) << why;
    Small s(0);
    s.img.readIndex = 0;
    detsim::CubeFile cube;
    // The calls have to come in this order: begin with the number of reads, add once for each read
    // with readIndex set to it, then finish. The name is not given until finish, when the reads
    // are already written.
    ASSERT_TRUE(cube.begin(s.img, 2, true, folder, &why)) << why;
    for (long k = 0; k < 2; ++k) {
        s.img.readIndex = k;
        ASSERT_TRUE(cube.add(s.img, detsim::CubeRead{k + 1, 1, 0.5 * static_cast<double>(k), 1.8e9}, &why)) << why;
    }
    // 251 + 6 digits: one past the longest name at number 100000.
    const std::string tpl = std::string(246, 'c') + "%d%s";
    // At six digits the name has 246 + 6 + 5 = 257 characters, more than the 255 that a name may
    // hold. The fallback pads to five digits but does not cut, so it shows 100000 in full.
    long number = 100000;
    std::string path, note;
    ASSERT_TRUE(cube.finish(s.img, tpl, &number, &path, &note, &why)) << why;
    EXPECT_EQ(path, (dir / "detsim_fallback_100000.fits").string());
    EXPECT_NE(note.find("image kept as " + path + ": "), std::string::npos) << note;
    EXPECT_NE(note.find("File name too long"), std::string::npos) << note;
    EXPECT_EQ(names(dir), std::vector<std::string>{"detsim_fallback_100000.fits"});
    expectFitsverifyClean(path);
}

// A second interrupt abandons a write under way: the write fails and
// leaves nothing (in a child, since the abandon holds for the process).
TEST_F(Files, AbandonedSavingStopsAWriteUnderWay) {
    const std::string folderPath = dir.string();
    // The block runs in a child process, whose googletest failures would not reach the parent, so
    // the result travels as the exit status. _Exit runs no destructors, so the empty folder found
    // afterwards does not depend on the clean-up in file's destructor.
    EXPECT_EXIT(
        {
            detsim::Folder folder;
            detsim::AtomicFile file;
            std::string why;
            const std::vector<char> bytes(4 << 20, 'x');
            bool ok = folder.open(folderPath, false, &why) && file.create(folder, "t", &why) &&
                      file.write(bytes.data(), 1 << 20, &why);
            detsim::abandonSaving();
            const bool wrote = file.write(bytes.data(), bytes.size(), &why);
            ok = ok && !wrote && why == "abandoned by a second interrupt" && file.fd() < 0;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(names(dir).empty());
}
