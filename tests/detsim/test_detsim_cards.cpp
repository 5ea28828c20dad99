// SPDX-License-Identifier: BSD-3-Clause
// What the headers say an image holds, tried as an instrument scientist
// would: under a flat scene the signal is rate x EXPTIME x NCOMBINE for
// every way of combining reads, no saturated pixel reads below SATURATE,
// and a capture that failed says so.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "detsimCards.h"
#include "detsimText.h"
#include "detsimHost.h"
#include "detsimShell.h"
#include "detsimTestLib.h"
#include "fitsChecks.h"
#include "simFitsRead.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 1000.0;  // counts per second

struct Card {
    double exptime = 0;
    long ncombine = 0, coadd = 0;
    std::string combine, expstat;
    double saturate = 0;
};

std::string text(fitsfile *f, const char *key, int *st) {
    char v[FLEN_VALUE] = {};
    fits_read_key(f, TSTRING, key, v, nullptr, st);
    return v;
}

// The cards of an image, or of a cube's plane (from 1): its read's EXPTIME
// and co-add from the READS table.
Card cards(const std::string &file, long plane = 0) {
    Card c;
    fitsfile *f = nullptr;
    int st = 0, type = 0;
    fits_open_diskfile(&f, file.c_str(), READONLY, &st);
    fits_read_key(f, TDOUBLE, "EXPTIME", &c.exptime, nullptr, &st);
    fits_read_key(f, TLONG, "NCOMBINE", &c.ncombine, nullptr, &st);
    c.combine = text(f, "COMBINE", &st);
    c.expstat = text(f, "EXPSTAT", &st);
    int missing = 0;
    fits_read_key(f, TLONG, "COADDNUM", &c.coadd, nullptr, &missing);
    if (plane > 0) {
        int col = 0, anynul = 0;
        fits_movnam_hdu(f, BINARY_TBL, const_cast<char *>("READS"), 0, &st);
        fits_get_colnum(f, CASEINSEN, const_cast<char *>("EXPTIME"), &col, &st);
        fits_read_col(f, TDOUBLE, col, plane, 1, 1, nullptr, &c.exptime, &anynul, &st);
        fits_get_colnum(f, CASEINSEN, const_cast<char *>("COADDNUM"), &col, &st);
        fits_read_col(f, TLONG, col, plane, 1, 1, nullptr, &c.coadd, &anynul, &st);
    }
    fits_movabs_hdu(f, 2, &type, &st);
    fits_read_key(f, TDOUBLE, "SATURATE", &c.saturate, nullptr, &st);
    fits_close_file(f, &st);
    EXPECT_EQ(st, 0) << file;
    return c;
}

// The image columns of both arrays (of a cube's plane, from 1).
std::vector<double> imagePixels(const std::string &file, long plane = 1) {
    std::vector<double> v;
    for (int a = 1; a <= 2; ++a) {
        std::vector<int32_t> px;
        long w = 0, rows = 0;
        std::string why;
        EXPECT_TRUE(detsim::readFitsArray(file, a, &px, &w, &rows, &why, plane)) << why;
        for (long i = 0; i < w * rows; ++i)
            if (i % w < 2048) v.push_back(px[static_cast<std::size_t>(i)]);
    }
    return v;
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct Plan {
    const char *name;
    const char *mode;
    long fSamples, frames, coadds;
    const char *intTime;
    double stopAtMs;  // a stop lands then in the first integration; < 0: none
    double exptime;   // as the controller integrates it
    const char *combine, *expstat;
};
void PrintTo(const Plan &r, std::ostream *os) { *os << r.name; }

class Flat : public ::testing::Test, protected DefaultHost {
protected:
    // The default configuration under a flat scene; noiseless and linear
    // unless `real`.
    void start(double rate, bool real, double stopAtMs = -1) {
        startHost(std::string("detsim-cards-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        cfg.scene = "flat";
        cfg.sceneRate = rate;
        if (!real) {
            sim::FrameModel &m = cfg.model;
            m.readNoise = m.resetNoise = m.dark = m.darkSpread = 0;
            m.shotNoise = false;
            m.fullWell = m.nonlinearity = m.hotPixelFraction = m.cosmicRate = 0;
        }
        if (stopAtMs >= 0) {
            // The operator's stop, landing at that elapsed integration.
            cfg.model.atIntegrationMs = stopAtMs;
            cfg.model.atIntegration = [this](long) {
                if (stopped_) return;
                stopped_ = true;
                EXPECT_TRUE(sh->stop());
            };
        }
        detsim::applyConfig(cfg);
        host = std::make_unique<detsim::Host>(cfg, lib);
        sh = std::make_unique<detsim::Shell>(cfg, lib, *host, out, false);
    }
    void TearDown() override {
        sh.reset();
        host.reset();
        stopHost(HasFailure());
    }
    detsim::Exposure expose(const Plan &r) {
        EXPECT_TRUE(sh->set("processMode", r.mode));
        EXPECT_TRUE(sh->set("fSamples", std::to_string(r.fSamples)));
        EXPECT_TRUE(sh->set("frmsPerRdOut", std::to_string(r.frames)));
        EXPECT_TRUE(sh->set("coadds", std::to_string(r.coadds)));
        EXPECT_TRUE(sh->set("intTime", r.intTime));
        EXPECT_TRUE(sh->expose());
        sh->wait(600);
        std::vector<detsim::Exposure> all = host->exposures();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? detsim::Exposure() : all.back();
    }
    // A host of its own for the next exposure, saving into dir/folder.
    void fresh(const std::string &folder) {
        sh.reset();
        host.reset();
        host = std::make_unique<detsim::Host>(cfg, lib);
        sh = std::make_unique<detsim::Shell>(cfg, lib, *host, out, false);
        host->setFolder((dir / folder).string());
    }
    // The four reads of a SEP exposure of two co-adds, CDS.
    void expectSepReads(const detsim::Exposure &e, bool cube);
    std::unique_ptr<detsim::Host> host;
    std::unique_ptr<detsim::Shell> sh;
    bool stopped_ = false;
};

class FlatStare : public Flat, public ::testing::WithParamInterface<Plan> {};

TEST_P(FlatStare, SignalIsRateTimesExptimeTimesNcombine) {
    const Plan &r = GetParam();
    start(kRate, false, r.stopAtMs);
    detsim::Exposure e = expose(r);
    ASSERT_EQ(e.files.size(), 1u);
    const Card c = cards(e.files[0]);
    EXPECT_NEAR(c.exptime, r.exptime, 0.0005);
    EXPECT_EQ(c.ncombine, r.fSamples * r.coadds);
    EXPECT_EQ(c.combine, r.combine);
    EXPECT_EQ(c.expstat, r.expstat);
    EXPECT_EQ(e.outcome(), r.expstat);
    const double signal = median(imagePixels(e.files[0]));
    EXPECT_NEAR(signal, kRate * c.exptime * static_cast<double>(c.ncombine), 0.01 * signal);
}

INSTANTIATE_TEST_SUITE_P(
    Combinations, FlatStare,
    ::testing::Values(Plan{"Cds", "0", 1, 2, 1, "2", -1, 2.0, "CDS", "complete"},
                      Plan{"Fowler2", "0", 2, 2, 1, "3", -1, 3.0, "FOWLER", "complete"},
                      Plan{"Fowler4", "0", 4, 2, 1, "3", -1, 3.0, "FOWLER", "complete"},
                      Plan{"Fowler8", "0", 8, 2, 1, "5", -1, 5.0, "FOWLER", "complete"},
                      Plan{"Fowler16", "0", 16, 2, 1, "9", -1, 9.0, "FOWLER", "complete"},
                      Plan{"CoaddsOfFowler2", "0", 2, 2, 3, "2", -1, 2.0, "FOWLER", "complete"},
                      Plan{"CoaddsOfCds", "0", 1, 2, 4, "1", -1, 1.0, "CDS", "complete"},
                      // The pedestal read and the controller's own 0.25 s.
                      Plan{"ZeroRequest", "0", 1, 2, 1, "0", -1, 0.75, "CDS", "complete"},
                      Plan{"FractionIsTruncated", "0", 1, 2, 1, "2.7", -1, 2.0, "CDS", "complete"},
                      // 3 s elapsed: the stop integrates 3 + 2 s in each co-add.
                      Plan{"Stop", "0", 1, 2, 2, "10", 3000, 5.0, "CDS", "stopped"}),
    [](const ::testing::TestParamInfo<Plan> &i) { return std::string(i.param.name); });

// SEP reads, one file each or the planes of one cube: each read's EXPTIME
// counts from its own co-add's reset, so that a read less its co-add's
// first read is rate x EXPTIME.
TEST_F(Flat, SepReadsCountFromTheirCoaddsReset) {
    start(kRate, false);
    for (bool cube : {false, true}) {
        SCOPED_TRACE(cube ? "cube" : "file per read");
        cfg.filePerRead = !cube;
        fresh(cube ? "cube" : "reads");
        expectSepReads(expose(Plan{"Sep", "1", 1, 2, 2, "2", -1, 0, "READ", "complete"}), cube);
    }
}

void Flat::expectSepReads(const detsim::Exposure &e, bool cube) {
    ASSERT_EQ(e.files.size(), cube ? 1u : 4u);
    const double want[] = {0.0, 2.0, 0.0, 2.0};
    const long coadd[] = {1, 1, 2, 2};
    std::vector<double> first;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::string &file = e.files[cube ? 0 : k];
        const long plane = cube ? static_cast<long>(k) + 1 : 1;
        SCOPED_TRACE(file + " plane " + std::to_string(plane));
        const Card c = cards(file, cube ? plane : 0);
        EXPECT_NEAR(c.exptime, want[k], 0.0005);
        EXPECT_EQ(c.ncombine, 1);
        EXPECT_EQ(c.combine, "READ");
        EXPECT_EQ(c.coadd, coadd[k]);
        std::vector<double> px = imagePixels(file, plane);
        if (want[k] == 0.0) {
            first = px;
            continue;
        }
        for (std::size_t i = 0; i < px.size(); ++i) px[i] -= first[i];
        EXPECT_NEAR(median(px), kRate * c.exptime, 0.01 * kRate * c.exptime);
    }
}

// A flat that saturates every signal read, with the default noise, hot
// pixels and cosmic rays: no pixel reads below SATURATE, in a difference or
// in a raw read.
TEST_F(Flat, SaturatedPixelsReadAtOrAboveSaturate) {
    start(30000.0, true);
    for (const char *mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        fresh(mode);  // each exposure in a folder of its own
        detsim::Exposure e = expose(Plan{"Saturating", mode, 1, 2, 1, "2", -1, 0, "", ""});
        const std::string file = e.files.empty() ? std::string() : e.files.back();
        ASSERT_FALSE(file.empty());
        const Card c = cards(file);
        ASSERT_GT(c.saturate, 0.0);
        // A SEP cube's last plane: the saturating signal read.
        std::vector<double> px = imagePixels(file, mode[0] == '1' ? 2 : 1);
        EXPECT_GE(*std::min_element(px.begin(), px.end()), c.saturate);
    }
}

// A read that times out: the one read delivered is kept (as an image, or
// as a SEP cube of one plane where two were planned), and the header and
// the exposure say that the capture failed.
TEST_F(Flat, AFailedCaptureIsMarked) {
    start(kRate, false);
    for (const char *mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        fresh(mode);
        bool quit = false;
        ASSERT_TRUE(sh->command("fault read-timeout once 2", &quit));
        detsim::Exposure e = expose(Plan{"Failed", mode, 1, 2, 1, "1", -1, 0, "", ""});
        EXPECT_FALSE(e.ok());
        EXPECT_EQ(e.outcome(), "failed");
        ASSERT_EQ(e.files.size(), 1u);
        const Card c = cards(e.files[0]);
        EXPECT_EQ(c.expstat, "failed");
        EXPECT_EQ(c.combine, "READ");
        fitsfile *f = nullptr;
        int st = 0, type = 0;
        long capstat = 0, nreads = 0, nframes = 0, planes = 1;
        fits_open_diskfile(&f, e.files[0].c_str(), READONLY, &st);
        fits_read_key(f, TLONG, "CAPSTAT", &capstat, nullptr, &st);
        fits_read_key(f, TLONG, "NREADS", &nreads, nullptr, &st);
        fits_read_key(f, TLONG, "NFRAMES", &nframes, nullptr, &st);
        const std::string reply = text(f, "CAPREPLY", &st);
        int missing = 0;
        fits_movabs_hdu(f, 3, &type, &st);
        fits_read_key(f, TLONG, "NAXIS3", &planes, nullptr, &missing);
        fits_close_file(f, &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(capstat, DHE_TIMEOUT);
        EXPECT_EQ(nreads, 1);
        EXPECT_EQ(nframes, 2);
        EXPECT_EQ(planes, 1);
        EXPECT_EQ(reply.rfind("data capture timed out.", 0), 0u) << reply;
        // The cube's planes moved together behind their headers, checksums
        // and all.
        expectAstropyClean({e.files[0]});
        expectFitsverifyClean(e.files[0]);
    }
}

// The header's texts are ASCII: letters with accents lose them, other
// characters and broken sequences become '?'.
TEST(Cards, TextsBecomeAscii) {
    const std::pair<const char *, const char *> cases[] = {
        {"M 31", "M 31"},
        {"Proxima Centauri \xc3\xa9t\xc3\xa9", "Proxima Centauri ete"},
        {"Stra\xc3\x9f" "e \xc3\x86gir \xc3\x98re", "Strasse AEgir Ore"},
        {"\xe2\x98\x85 star", "? star"},
        {"broken \xc3", "broken ?"},
        {"tab\there", "tab?here"},
    };
    for (const auto &c : cases) EXPECT_EQ(detsim::asciiText(c.first), c.second) << c.first;
}

}  // namespace

// EXPSTAT from the capture's result and the reads delivered: complete only
// when the capture returned 0 with every read of the exposure; a capture
// that returned 0 short of its reads failed all the same.
TEST(Cards, ExpstatSaysHowTheExposureEnded) {
    struct Case {
        bool returned;
        long status;
        bool stopped;
        long delivered, expected;
        const char *state;
    } cases[] = {
        {true, 0, false, 4, 4, "complete"},   {true, 0, false, 3, 4, "failed"},
        {true, 0, true, 4, 4, "stopped"},     {true, 0, true, 2, 4, "failed"},
        {true, DHE_ABORTED, false, 1, 4, "aborted"}, {true, DHE_TIMEOUT, false, 4, 4, "failed"},
        {false, 0, false, 1, 4, "running"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.delivered) + "/" + std::to_string(c.expected));
        detsim::Outcome o;
        o.delivered = c.delivered;
        o.expected = c.expected;
        detsim::describeOutcome(&o, tasks::CaptureResult{c.returned, c.status, "reply"}, c.stopped);
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.status, c.returned ? c.status : 0);
    }
}
