// SPDX-License-Identifier: BSD-3-Clause
// The reduction's files through detsim: expose --reduce writes the rate
// file beside the cube (SCI, ERR and DQ per array, the exposure's cards
// and the reduction's, checksums, valid for fitsverify and astropy), reduce
// and calibrate make and read their files, look shows SCI or a chosen
// extension, and bad input gets a clear error and no file.
#include <fitsio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// rc keeps -1 unless the command exited by itself, a value that none of the tests expects.
struct Outcome {
    int rc = -1;
    std::string out, err;
};

// Reads the whole file at once. A file that cannot be opened gives an empty string, so a missing
// output shows up in the caller's text comparison.
std::string readText(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own directory, named by process and test so that parallel runs do not meet.
// It holds a private copy of the configuration, the captured output and the folder "out", which
// starts empty so that tests can compare its full listing.
class ReduceFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("reduce-files-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier failed run with the same process number may have left, since
        // TearDown keeps the directory after a failure.
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        std::string text = readText(DETSIM_CONFIG);
        const std::string slow = "time_scale = 1.0";
        // The configuration must hold exactly this text, spaces included: if find returns npos,
        // replace throws std::out_of_range and the test fails here instead of running with the
        // wrong scale.
        text.replace(text.find(slow), slow.size(), "time_scale = 0.0");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // any program reads it.
        std::ofstream(dir / "detsim.toml") << text;
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir);
    }
    // Both streams go to files that the next call overwrites, so they are read back into the
    // result at once. Input comes from /dev/null, so a program that reads it sees the end of the
    // file and does not wait.
    Outcome shell(const std::string &cmd) {
        const fs::path o = dir / "stdout.txt", e = dir / "stderr.txt";
        const int status = std::system((cmd + " > " + o.string() + " 2> " + e.string() + " < /dev/null").c_str());
        Outcome r;
        // A status without a normal exit has no exit code to extract; it becomes -1.
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readText(o);
        r.err = readText(e);
        return r;
    }
    // The common options come first, so args may open with a further one (--file-per-read) before
    // the subcommand. The look, calibrate and reduce calls name their own -o after the subcommand.
    Outcome detsim(const std::string &args) {
        return shell(std::string(DETSIM_PROGRAM) + " --config " + (dir / "detsim.toml").string() + " --library " +
                     DETM_LIBRARY_PATH + " -o " + (dir / "out").string() + " " + args);
    }
    std::vector<std::string> names(const fs::path &folder) {
        std::vector<std::string> v;
        for (auto &f : fs::directory_iterator(folder)) v.push_back(f.path().filename().string());
        // directory_iterator gives no fixed order; sorting makes lists comparable and front()
        // predictable.
        std::sort(v.begin(), v.end());
        return v;
    }
    fs::path dir;
};

// Returns the value as it is written in the header: strings keep their quotes and are padded to
// eight characters, as in 'SEP     '. It uses its own status, so an absent keyword gives "(none)"
// without stopping the caller's later cfitsio calls.
std::string card(fitsfile *f, const char *key) {
    char v[FLEN_VALUE] = {};
    int st = 0;
    fits_read_keyword(f, key, v, nullptr, &st);
    return st == 0 ? v : "(none)";
}

TEST_F(ReduceFiles, ExposeReduceWritesTheRateFileBesideTheCube) {
    Outcome r = detsim("expose -t 1 -m sep -r 4 --reduce");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    const fs::path cube = dir / "out" / "detsim_00001.fits", rate = dir / "out" / "detsim_00001_rate.fits";
    EXPECT_NE(r.out.find("detsim: rate image written to " + rate.string() + "\n"), std::string::npos) << r.out;
    // The comparison is with the exact listing, so a leftover temporary file would fail it too.
    EXPECT_EQ(names(dir / "out"), (std::vector<std::string>{"detsim_00001.fits", "detsim_00001_rate.fits"}));

    fitsfile *f = nullptr;
    int st = 0;
    fits_open_diskfile(&f, rate.c_str(), READONLY, &st);
    ASSERT_EQ(st, 0);
    int hdus = 0;
    fits_get_num_hdus(f, &hdus, &st);
    // The primary HDU and three extensions for each of two arrays: 1 + 2 x 3.
    EXPECT_EQ(hdus, 7);
    // The exposure's cards carried over, the reduction's added.
    EXPECT_EQ(card(f, "NEXTEND"), "6");
    EXPECT_EQ(card(f, "PROCNAME"), "'SEP     '");
    EXPECT_EQ(card(f, "RATESRC"), "'detsim_00001.fits'");
    EXPECT_EQ(card(f, "REFCORR"), "T");
    EXPECT_EQ(card(f, "LINCORR"), "F");
    EXPECT_EQ(card(f, "JUMPTHR"), "5.");
    EXPECT_EQ(card(f, "SLOPEFIT"), "'OPTIMAL '");
    const char *kinds[] = {"'SCI     '", "'ERR     '", "'DQ      '"};
    for (int h = 2; h <= 7; ++h) {
        SCOPED_TRACE(h);
        fits_movabs_hdu(f, h, nullptr, &st);
        // Extensions run SCI, ERR, DQ for array 1, then the same for array 2. HDU 6, for example,
        // gives (6 - 2) % 3 = 1, ERR, and (6 - 2) / 3 + 1 = 2, version 2.
        EXPECT_EQ(card(f, "EXTNAME"), kinds[(h - 2) % 3]);
        EXPECT_EQ(card(f, "EXTVER"), std::to_string((h - 2) / 3 + 1));
        EXPECT_EQ(card(f, "BIASSEC"), "'[2049:2112,1:2048]'");
        EXPECT_EQ(card(f, "BUNIT"), (h - 2) % 3 == 2 ? "(none)" : "'adu/s   '");
    }
    // DQ of array 2: its reference columns flagged, its image pixels mostly clean.
    std::vector<uint32_t> dq(2112 * 2048);
    int anynul = 0;
    // Reads the HDU where the loop stopped, number 7, so this must follow the loop directly.
    // cfitsio calls do nothing once st is nonzero, so the single check after closing covers the
    // moves and the read.
    fits_read_img(f, TUINT, 1, static_cast<LONGLONG>(dq.size()), nullptr, dq.data(), &anynul, &st);
    fits_close_file(f, &st);
    EXPECT_EQ(st, 0);
    // Index 2048 is the first row's first reference column (column 2049 in BIASSEC, which counts
    // from 1), and the index below is the last row's last one. The value has bits 31 and 0 set.
    EXPECT_EQ(dq[2048], 0x80000001u);
    EXPECT_EQ(dq[2112 * 2048 - 1], 0x80000001u);
    // Counts pixels with any other flags; 20000 is about 0.5% of the 2048 x 2048 image pixels.
    EXPECT_LT(std::count_if(dq.begin(), dq.end(), [](uint32_t v) { return v != 0 && v != 0x80000001u; }), 20000);

    Outcome v = shell(std::string(FITSVERIFY) + " -q " + rate.string());
    EXPECT_EQ(v.rc, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("OK"), std::string::npos) << v.out;
    Outcome py = shell(std::string(PYTHON3) + " -c \"import sys; from astropy.io import fits; import numpy as np; "
                   "h = fits.open(sys.argv[1], checksum=True); "
                   "print(h['SCI', 2].header['BUNIT'], h['DQ', 1].data.dtype, "
                   "round(float(np.nanmedian(h['SCI', 1].data[:, 2040:2048])) / 100))\" " + rate.string());
    EXPECT_EQ(py.rc, 0) << py.err;
    // The gradient scene: 1000 counts per second (and 2 of dark) at the
    // array's last column.
    EXPECT_EQ(py.out, "adu/s uint32 10\n") << py.err;
    // With checksum=True astropy verifies the checksums on opening and reports a mismatch only as
    // a warning, which leaves the exit code at 0.
    EXPECT_EQ(py.err.find("Warning"), std::string::npos) << py.err;

    // look: SCI by default, DQ on request.
    Outcome l = detsim("look " + rate.string() + " -o " + (dir / "sci.png").string());
    EXPECT_EQ(l.rc, 0) << l.err;
    EXPECT_NE(l.out.find("SCI 1  image:"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("SCI 2  image:"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("ERR"), std::string::npos) << l.out;
    l = detsim("look " + rate.string() + " --hdu DQ -o " + (dir / "dq.png").string());
    EXPECT_EQ(l.rc, 0) << l.err;
    EXPECT_NE(l.out.find("DQ 2  image:"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("SCI"), std::string::npos) << l.out;
    // A plane of DQ: the reference columns' bit, 1 on their 64 of 2112 columns.
    l = detsim("look " + rate.string() + " --hdu DQ --bit 31 -o " + (dir / "ref.png").string());
    EXPECT_EQ(l.rc, 0) << l.err;
    // Reference columns all have the bit and image columns have none, hence a sigma of zero on
    // both sides.
    EXPECT_NE(l.out.find("DQ 1  image: mean 0.00 median 0.00 sigma 0.00  reference: mean 1.00 median 1.00 sigma 0.00"),
              std::string::npos)
        << l.out;
    l = detsim("look " + rate.string() + " --hdu NONE -o " + (dir / "none.png").string());
    EXPECT_EQ(l.rc, 1);
    EXPECT_NE(l.err.find("has no image extension named NONE"), std::string::npos) << l.err;

    // reduce with the simulated detector's calibration; never over a file.
    const fs::path cal = dir / "lin.fits", again = dir / "again.fits";
    Outcome c = detsim("calibrate -o " + cal.string());
    ASSERT_EQ(c.rc, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("detsim: linearity calibration written to " + cal.string()), std::string::npos) << c.out;
    Outcome rd = detsim("reduce " + cube.string() + " -o " + again.string() + " --calibration " + cal.string() +
                     " --threshold 7 --threads 2");
    ASSERT_EQ(rd.rc, 0) << rd.out << rd.err;
    // st carries over from the calls above: an error left in it would make this open fail as well.
    fits_open_diskfile(&f, again.c_str(), READONLY, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(card(f, "LINCORR"), "T");
    // The card holds the calibration's file name without its directory, though the option was
    // given the full path.
    EXPECT_EQ(card(f, "LINCAL"), "'lin.fits'");
    EXPECT_EQ(card(f, "JUMPTHR"), "7.");
    fits_close_file(f, &st);
    rd = detsim("reduce " + cube.string() + " -o " + again.string());
    EXPECT_EQ(rd.rc, 1);
    EXPECT_NE(rd.err.find(again.string() + " exists: it is not replaced"), std::string::npos) << rd.err;
}

TEST_F(ReduceFiles, OneFilePerReadIsReducedAsItsExposure) {
    Outcome r = detsim("--file-per-read expose -t 1 -m sep -r 3 --reduce");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    const std::vector<std::string> files = names(dir / "out");
    ASSERT_EQ(files.size(), 4u);  // three reads and the rate file
    // '.' sorts before '_', so a read's file precedes a rate file named after it and front() is a
    // read. Dropping the five characters of ".fits" gives the stem.
    EXPECT_NE(std::find(files.begin(), files.end(), files.front().substr(0, files.front().size() - 5) + "_rate.fits"),
              files.end());
    fitsfile *f = nullptr;
    int st = 0;
    fits_open_diskfile(&f, (dir / "out" / (files.front().substr(0, files.front().size() - 5) + "_rate.fits")).c_str(),
                       READONLY, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(card(f, "NEXTEND"), "6");
    fits_close_file(f, &st);
}

// Writes a cube as detsim lays it out: arrays of reads (16-bit), then the
// READS table of `rows` rows.
void writeCube(const fs::path &p, std::vector<long> planes, long tableRows, bool table = true, long width = 40) {
    fitsfile *f = nullptr;
    int st = 0;
    fits_create_diskfile(&f, p.c_str(), &st);
    fits_create_img(f, BYTE_IMG, 0, nullptr, &st);
    for (std::size_t a = 0; a < planes.size(); ++a) {
        // Only the second array takes the width argument, so 48 makes the two arrays disagree with
        // each other.
        long axes[3] = {a == 1 ? width : 40, 8, planes[a]};
        fits_create_img(f, USHORT_IMG, 3, axes, &st);
        std::vector<uint16_t> v(static_cast<std::size_t>(axes[0] * 8 * planes[a]), 1000);
        fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(v.size()), v.data(), &st);
    }
    if (table) {
        const char *names[] = {"READNUM", "COADDNUM", "READTIME"};
        const char *forms[] = {"1J", "1J", "1D"};
        // cfitsio declares these name lists without const, hence the casts.
        fits_create_tbl(f, BINARY_TBL, tableRows, 3, const_cast<char **>(names), const_cast<char **>(forms), nullptr,
                        "READS", &st);
        for (long i = 1; i <= tableRows; ++i) {
            long one = 1;
            double t = static_cast<double>(i);
            fits_write_col(f, TLONG, 1, i, 1, 1, &i, &st);
            fits_write_col(f, TLONG, 2, i, 1, 1, &one, &st);
            fits_write_col(f, TDOUBLE, 3, i, 1, 1, &t, &st);
        }
    }
    fits_close_file(f, &st);
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(st, 0);
}

TEST_F(ReduceFiles, BadInputGetsAClearErrorAndNoFile) {
    std::ofstream(dir / "text.fits") << "no FITS at all\n";
    {
        fitsfile *f = nullptr;
        int st = 0;
        long axes[2] = {10, 10};
        fits_create_diskfile(&f, (dir / "flat.fits").c_str(), &st);
        fits_create_img(f, SHORT_IMG, 2, axes, &st);
        std::vector<short> v(100, 5);
        fits_write_img(f, TSHORT, 1, 100, v.data(), &st);
        fits_close_file(f, &st);
        ASSERT_EQ(st, 0);
    }
    // Each cube departs from good.fits in one respect: no table, a single read, a table one row
    // short, or unequal widths.
    writeCube(dir / "notable.fits", {5, 5}, 5, false);
    writeCube(dir / "oneread.fits", {1, 1}, 1);
    writeCube(dir / "fewrows.fits", {3, 3}, 2);
    writeCube(dir / "widths.fits", {3, 3}, 3, true, 48);
    writeCube(dir / "good.fits", {3, 3}, 3);
    struct Case {
        // args holds the words after "reduce"; why is a part of the message expected on stderr.
        std::string args, why;
    };
    const Case cases[] = {
        {"missing.fits", "cannot open " + (dir / "missing.fits").string() + ": No such file or directory"},
        {"text.fits", (dir / "text.fits").string() + " is not a FITS file"},
        {"flat.fits", (dir / "flat.fits").string() + " is no SEP cube: it holds no image extension of reads"},
        {"notable.fits", (dir / "notable.fits").string() + " has no READS table"},
        {"oneread.fits", (dir / "oneread.fits").string() + ": fewer than two reads (1)"},
        {"fewrows.fits", "sizes disagree: the arrays hold 3 reads, the READS table 2"},
        {"widths.fits", (dir / "widths.fits").string() + ": sizes disagree"},
        {"good.fits --calibration " + (dir / "flat.fits").string(),
         (dir / "flat.fits").string() + " holds no linearity calibration"},
        {"text.fits flat.fits", (dir / "text.fits").string() + " is not a FITS file"},
        {"flat.fits good.fits", (dir / "flat.fits").string() + " is no read of a SEP exposure"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string args;
        std::istringstream words(c.args);
        // Bare names are placed in the test's directory, while options and absolute paths pass
        // unchanged: in "good.fits --calibration /x/flat.fits" only the first word gets the
        // prefix.
        for (std::string w; words >> w;) args += (w[0] == '-' || w[0] == '/' ? w : (dir / w).string()) + " ";
        // Runs without --config and --library, so reduce has to work from its input files alone.
        Outcome r = shell(std::string(DETSIM_PROGRAM) + " reduce " + args + "-o " + (dir / "out" / "rate.fits").string());
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.err.find("detsim: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        // Every case writes to the same name, so a file left by one would also fail the cases
        // after it.
        EXPECT_TRUE(names(dir / "out").empty());
    }
    // The good one passes.
    Outcome r = shell(std::string(DETSIM_PROGRAM) + " reduce " + (dir / "good.fits").string() + " -o " +
                  (dir / "out" / "rate.fits").string());
    // Shows that writeCube's layout is itself accepted, so the refusals above come from each
    // file's defect.
    EXPECT_EQ(r.rc, 0) << r.err;
}

}  // namespace
