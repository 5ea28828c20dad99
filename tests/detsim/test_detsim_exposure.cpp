// SPDX-License-Identifier: BSD-3-Clause
// Exposures through detsim's host tasks: the library loaded by name, the
// images read back from their FITS files and compared with what the
// controller's frame model predicts for the reads it delivered.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "detsimFits.h"
#include "simFitsRead.h"
#include "fitsChecks.h"
#include "detsimHost.h"
#include "detsimShell.h"
#include "detsimTestLib.h"
#include "simController.h"
#include "framePredict.h"

namespace fs = std::filesystem;

namespace {

struct Case {
    const char *name;
    const char *mode;  // processMode
    int fSamples, frames, coadds;
    // Weights of the reads for each image written, in order.
    std::vector<std::vector<int>> images;
    // EXPTIME of each image: the request of 2 s, which every pedestal and
    // signal read pair is apart, or a SEP read's time after its reset.
    std::vector<double> exptimes;
    bool cube = false;  // SEP: the reads as the planes of one file
};
// The case by its name, in test listings and failure messages.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Exposure : public ::testing::TestWithParam<Case>, protected DefaultHost {
protected:
    void SetUp() override { startHost(std::string("detsim-exp-") + GetParam().name); }
    void TearDown() override { stopHost(HasFailure()); }
};

long keyLong(fitsfile *f, const char *k, int *st) {
    long v = 0;
    fits_read_key(f, TLONG, k, &v, nullptr, st);
    return v;
}

TEST_P(Exposure, ImagesMatchTheFrameModelAndPassFitsverify) {
    const Case &c = GetParam();
    std::vector<detsim::Exposure> done;
    {
        cfg.filePerRead = !c.cube;
        detsim::Host host(cfg, lib);
        detsim::Shell sh(cfg, lib, host, out, false);
        ASSERT_TRUE(sh.set("processMode", c.mode));
        ASSERT_TRUE(sh.set("fSamples", std::to_string(c.fSamples)));
        ASSERT_TRUE(sh.set("frmsPerRdOut", std::to_string(c.frames)));
        ASSERT_TRUE(sh.set("coadds", std::to_string(c.coadds)));
        ASSERT_TRUE(sh.set("intTime", "2"));
        ASSERT_TRUE(sh.expose());
        ASSERT_TRUE(sh.wait(300));
        done = host.exposures();
    }
    ASSERT_EQ(done.size(), 1u);
    const detsim::Exposure &e = done[0];
    EXPECT_TRUE(e.ok());
    EXPECT_EQ(e.captureState, static_cast<unsigned long>(PAN_EXP_COMPLETE));
    std::vector<sim::ReadRecord> reads = sim::frameReads();
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(c.fSamples * c.frames * c.coadds));
    ASSERT_EQ(e.files.size(), c.cube ? 1u : c.images.size());
    // Every buffer is back in the pool.
    EXPECT_EQ(sim::queueIndices(&_panMemP->emptyBufferQ).size(), static_cast<std::size_t>(cfg.buffers));
    EXPECT_EQ(_panMemP->panState, static_cast<unsigned long>(PAN_IDLE));

    const long w = 2112, rows = 2048;
    for (std::size_t k = 0; k < c.images.size(); ++k) {
        const std::string &file = e.files[c.cube ? 0 : k];
        const long plane = c.cube ? static_cast<long>(k) + 1 : 1;
        SCOPED_TRACE("plane " + std::to_string(plane));
        std::vector<uint32_t> want = sim::predictImage(c.images[k]);
        ASSERT_EQ(want.size(), static_cast<std::size_t>(2 * w * rows));
        for (int a = 1; a <= 2; ++a) {
            std::vector<int32_t> got;
            long gw = 0, gr = 0, planes = 0;
            std::string why;
            ASSERT_TRUE(detsim::readFitsArray(file, a, &got, &gw, &gr, &why, plane, &planes)) << why;
            ASSERT_EQ(gw, w);
            ASSERT_EQ(gr, rows);
            EXPECT_EQ(planes, c.cube ? static_cast<long>(c.images.size()) : 1);
            long bad = 0, first = -1;
            for (long i = 0; i < w * rows; ++i)
                if (static_cast<uint32_t>(got[i]) != want[(a - 1) * w * rows + i] && bad++ == 0) first = i;
            EXPECT_EQ(bad, 0) << file << " array " << a << ": first difference at row " << first / w << " column "
                              << first % w;
        }
        // A difference of reads carries the scene in the image columns and
        // nothing but noise in the reference columns.
        int sum = 0;
        for (int x : c.images[k]) sum += x;
        if (sum == 0) {
            // Over 64 rows of one column: the shot noise of one pixel (about
            // 40 counts here) falls to 5.
            double sig = 0, got = 0;
            for (long row = 100; row < 164; ++row) {
                sig += sim::expectedSignal(c.images[k], row, 2000) / 64;
                got += static_cast<int32_t>(want[static_cast<std::size_t>(row * w + 2000)]) / 64.0;
            }
            EXPECT_GT(sig, 100.0);
            EXPECT_NEAR(got, sig, 25.0);
            EXPECT_NEAR(sim::expectedSignal(c.images[k], 100, 2100), 0.0, 1e-9);
        }
        fitsfile *f = nullptr;
        int st = 0;
        fits_open_diskfile(&f, file.c_str(), READONLY, &st);
        EXPECT_EQ(keyLong(f, "COADDS", &st), c.coadds);
        EXPECT_EQ(keyLong(f, "FSAMPLES", &st), c.fSamples);
        EXPECT_EQ(keyLong(f, "NFRAMES", &st), c.fSamples * c.frames * c.coadds);
        EXPECT_EQ(keyLong(f, "PROCMODE", &st), std::atol(c.mode));
        double exptime = -1;
        fits_read_key(f, TDOUBLE, "EXPTIME", &exptime, nullptr, &st);
        if (c.cube) {
            // The cube's EXPTIME spans a co-add's reads; each read's own is
            // in the READS table.
            EXPECT_EQ(exptime, c.exptimes.back());
            int type = 0, col = 0, anynul = 0;
            fits_movnam_hdu(f, BINARY_TBL, const_cast<char *>("READS"), 0, &st);
            fits_get_colnum(f, CASEINSEN, const_cast<char *>("EXPTIME"), &col, &st);
            fits_read_col(f, TDOUBLE, col, plane, 1, 1, nullptr, &exptime, &anynul, &st);
            fits_movabs_hdu(f, 1, &type, &st);
        }
        EXPECT_EQ(exptime, c.exptimes[k]);
        double v = 0;
        fits_read_key(f, TDOUBLE, "HIERARCH START coadds", &v, nullptr, &st);
        EXPECT_EQ(v, c.coadds);
        fits_read_key(f, TDOUBLE, "HIERARCH END intTime", &v, nullptr, &st);
        EXPECT_EQ(v, 2.0);
        fits_close_file(f, &st);
        EXPECT_EQ(st, 0);
        expectFitsverifyClean(file);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Exposure,
    ::testing::Values(Case{"StareCds", "0", 1, 2, 1, {{-1, 1}}, {2.0}},
                      Case{"StareFowler", "0", 2, 2, 1, {{-1, -1, 1, 1}}, {2.0}},
                      Case{"Sep", "1", 1, 2, 1, {{1, 0}, {0, 1}}, {0.0, 2.0}},
                      Case{"SepCube", "1", 1, 2, 1, {{1, 0}, {0, 1}}, {0.0, 2.0}, true}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
