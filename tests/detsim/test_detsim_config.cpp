// SPDX-License-Identifier: BSD-3-Clause
// detsim's configuration: the default file defines what the library needs,
// and a bad file stops with the file, the line and the problem.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "detsimConfig.h"
#include "detsimTestLib.h"
#include "simHost.h"

namespace {

// Loads the shipped configuration, then applies it and looks at the host memory that results. Its
// checks are EXPECTs, which record a failure and go on, so the destroyHost at the end still runs
// after a mismatch.
TEST(DetsimConfig, DefaultDefinesEveryAttributeTheLibraryNeeds) {
    // The library's names go in because loading refuses a configuration that lacks one of them;
    // such a refusal would leave this test as an uncaught ConfigError.
    detsim::Config c = detsim::loadConfig(DETSIM_CONFIG, libraryNames());
    for (const std::string &n : libraryNames()) EXPECT_NE(c.find(n), nullptr) << n;
    // imageName is looked up by its own name, so this check holds whether or not libraryNames
    // lists it.
    EXPECT_NE(c.find("imageName"), nullptr);
    EXPECT_EQ(c.imageRows(), 2048);
    // Two arrays side by side, each with 2048 image and 64 reference columns: 2 x (2048 + 64) =
    // 4224.
    EXPECT_EQ(c.imageCols(), 4224);
    // Every method family has an attribute.
    for (unsigned slot = 1; slot <= 12; ++slot) {
        // The slots run from 1 to 12, the upper end of what a configuration may give as methods.
        // Slot 0 is accepted there too but is not asked for here.
        bool found = false;
        for (const detsim::AttrSpec &a : c.attrs) found = found || a.def.setMthd == slot;
        EXPECT_TRUE(found) << "no attribute with set method " << slot;
    }
    // From here on the checks read the host's own structures through _panMemP, cmdCfgMemP and the
    // sim functions, so the configuration has to be applied first.
    detsim::applyConfig(c);
    EXPECT_EQ(_panMemP->arrDesc.bpRawPixel, 2);
    EXPECT_EQ(_panMemP->arrDesc.bpFinPixel, 4);
    // A buffer is sized for final pixels of 4 bytes, not raw ones of 2, so that a frame fits in
    // either form: 2048 x 4224 x 4 = 34603008 bytes.
    EXPECT_EQ(sim::bufferBytes(), 2048u * 4224u * 4u);
    // The next free entry equals the number of attributes, so each took one entry of a table that
    // started empty.
    EXPECT_EQ(cmdCfgMemP->nxtCmd, static_cast<int>(c.attrs.size()));
    // All fourteen voltages of both arrays read back what they were set to.
    for (const char *v : {"VRstR", "VddOut", "VggCl", "VssExt"})
        for (int a = 1; a <= 2; ++a) {
            // The underscore moves between the two names: VRstR_Ary1 is the set value and
            // VRstRAry1_Tel its telemetry. They must agree to 1e-9, which also shows that the
            // default configuration gives these pairs no drift.
            std::string set = std::string(v) + "_Ary" + std::to_string(a);
            std::string tel = std::string(v) + "Ary" + std::to_string(a) + "_Tel";
            EXPECT_NEAR(sim::attrValue(tel), sim::attrValue(set), 1e-9) << tel;
        }
    EXPECT_EQ(sim::attrText("imageName"), "detsim_%05d%s");
    // The three masked fields of the ADC register start together.
    EXPECT_EQ(sim::reg(sim::entry("adcGain")->addr), 0x2u);
    sim::destroyHost();
}

// One edit to the default configuration and the refusal it must cause. The first occurrence of
// what is replaced, and at is then searched for from the top of the changed text, so both must be
// long enough to hit the intended line first.
struct Bad {
    const char *what;     // text to replace
    const char *by;       // replacement
    const char *at;       // text on the line the message names (after the change)
    // The message without its "cfg/bad.toml:LINE: " prefix. It is compared in full, and it also
    // supplies the case's printed form and its test name.
    const char *problem;
};

// GoogleTest finds this overload by argument lookup and prints the problem for a failed case;
// without it the parameter would appear as raw bytes.
void PrintTo(const Bad &b, std::ostream *os) { *os << b.problem; }

class BadConfig : public ::testing::TestWithParam<Bad> {};

// Makes the case's edit in a new copy of the default text and leaves the parsing and the
// comparison to expectRefused. For example, "buffers = 6 " becomes "buffers = 2 ", and the message
// must name that line and say "buffers must be 3 to 64".
TEST_P(BadConfig, NamesFileLineAndProblem) {
    const Bad &b = GetParam();
    std::string text = defaultText();
    std::size_t pos = text.find(b.what);
    // Stops the case when the default file no longer holds the text to edit, or could not be read
    // and came back empty. Without it, replace would throw std::out_of_range for npos.
    ASSERT_NE(pos, std::string::npos) << b.what;
    // The replacement may differ in length and may add lines, as the cases that put a line below
    // [host] do. That is why the expected line number is worked out from the changed text and not
    // from the default one.
    text.replace(pos, std::strlen(b.what), b.by);
    expectRefused(text, b.at, b.problem);
}

// The line named is not always the edited one. A missing attribute has no line of its own, so the
// start of the list is named; a value left out is reported at the attribute's name. The duplicate
// 'object' needs a long at, since that name then stands twice and the renamed entry is meant.
// Order of checks matters too: refCols = -4096 fails the range of type l, while -2048 as type d
// passes that and meets the geometry limit. Columns count from 1: "buffers = 6 " fills 12, so the
// stray character is at 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfig,
    ::testing::Values(
        Bad{"help = \"exposure identifier, 0: host time\"", "colour = 3", "colour",
            "unknown key 'colour' in an attribute"},
        Bad{"[host]", "[hosts]", "[hosts]", "unknown key 'hosts' in the configuration"},
        Bad{"buffers = 6 ", "buffer = 6 ", "buffer = 6", "unknown key 'buffer' in [host]"},
        Bad{"value = 1.0, units = \"s\", help = \"integration time\"", "value = \"one\"", "value = \"one\"",
            "value of intTime must be a number"},
        Bad{"buffers = 6 ", "buffers = 2 ", "buffers = 2", "buffers must be 3 to 64"},
        Bad{"simulation = false", "simulation = 0", "simulation = 0", "simulation must be true or false"},
        Bad{"file_per_read = false", "file_per_read = \"yes\"", "file_per_read = \"yes\"",
            "file_per_read must be true or false"},
        Bad{"{ name = \"abort\",", "{ name = \"abortX\",", "attribute = [",
            "missing attribute 'abort' that the library needs"},
        Bad{"{ name = \"expStrtTime\",", "{ name = \"expStartTime\",", "attribute = [",
            "missing attribute 'expStrtTime' that the library needs"},
        Bad{"{ name = \"observer\",", "{ name = \"object\",", "name = \"object\", methods = \"string\", type = \"T\", value = \"detsim\"",
            "attribute 'object' defined twice"},
        Bad{"methods = \"digAvg\"", "methods = \"digital\"", "methods = \"digital\"",
            "unknown method family 'digital' for methods of digAvgs"},
        Bad{"name = \"roiRows\", methods = \"roiRows\"", "name = \"roiRows\", methods = 13", "methods = 13",
            "methods of roiRows must be 0 to 12"},
        Bad{"type = \"T\", value = \"simulated scene\"", "type = \"Tx\", value = \"simulated scene\"", "type = \"Tx\"",
            "type of object must be one letter"},
        Bad{"telemetry_of = \"VddCl_Ary2\"", "telemetry_of = \"VddCl_Ary9\"", "telemetry_of = \"VddCl_Ary9\"",
            "telemetry_of of VddClAry2_Tel names no attribute: VddCl_Ary9"},
        Bad{"min = 30.0, max = 300.0", "min = 300.0, max = 30.0", "min = 300.0",
            "min of tempSetPoint is above its max"},
        Bad{"name = \"imageName\", methods = \"imageName\", type = \"T\"",
            "name = \"imageName\", methods = \"imageName\", type = \"d\"", "name = \"imageName\"",
            "value of imageName must be a number"},
        Bad{"name = \"pxlCols\", set = \"none\", get = \"simple\", type = \"l\", value = 2048",
            "name = \"pxlCols\", set = \"none\", get = \"simple\", type = \"l\", value = 0", "name = \"pxlCols\"",
            "pxlCols must be a number from 1 to 65536"},
        Bad{"[output]", "[output", "[output", "Error while parsing table header: expected ']', saw '\\n'"},
        // Geometry that the descrambler cannot take.
        Bad{"name = \"pxlRows\", set = \"none\", get = \"simple\", type = \"l\", value = 2048",
            "name = \"pxlRows\", set = \"none\", get = \"simple\", type = \"l\", value = 256", "name = \"pxlRows\"",
            "pxlRows is 256, but the descrambler's layout needs pxlRows = 2048: two arrays side by side (mosaicRows 1, mosaicCols 2), each 2048 rows (pxlRows) of 2048 image columns (pxlCols) and 64 reference columns (refCols)"},
        Bad{"name = \"pxlRows\", set = \"none\", get = \"simple\", type = \"l\", value = 2048",
            "name = \"pxlRows\", set = \"none\", get = \"simple\", type = \"l\", value = 1", "name = \"pxlRows\"",
            "pxlRows is 1, but the descrambler's layout needs pxlRows = 2048: two arrays side by side (mosaicRows 1, mosaicCols 2), each 2048 rows (pxlRows) of 2048 image columns (pxlCols) and 64 reference columns (refCols)"},
        Bad{"name = \"mosaicCols\", set = \"none\", get = \"simple\", type = \"l\", value = 2",
            "name = \"mosaicCols\", set = \"none\", get = \"simple\", type = \"l\", value = 1", "name = \"mosaicCols\"",
            "mosaicCols is 1, but the descrambler's layout needs mosaicCols = 2: two arrays side by side (mosaicRows 1, mosaicCols 2), each 2048 rows (pxlRows) of 2048 image columns (pxlCols) and 64 reference columns (refCols)"},
        Bad{"name = \"refCols\", set = \"none\", get = \"simple\", type = \"l\", value = 64",
            "name = \"refCols\", set = \"none\", get = \"simple\", type = \"l\", value = 32", "name = \"refCols\"",
            "refCols is 32, but the descrambler's layout needs refCols = 64: two arrays side by side (mosaicRows 1, mosaicCols 2), each 2048 rows (pxlRows) of 2048 image columns (pxlCols) and 64 reference columns (refCols)"},
        Bad{"name = \"pxlRows\", set = \"none\", get = \"simple\", type = \"l\", value = 2048",
            "name = \"pxlRows\", set = \"none\", get = \"simple\", type = \"d\", value = nan", "value = nan",
            "value of pxlRows must be a finite number, not nan"},
        Bad{"name = \"refCols\", set = \"none\", get = \"simple\", type = \"l\", value = 64",
            "name = \"refCols\", set = \"none\", get = \"simple\", type = \"l\", value = -4096", "value = -4096",
            "value of refCols must be 0 to 4294967295 (type l), not -4096"},
        Bad{"name = \"refCols\", set = \"none\", get = \"simple\", type = \"l\", value = 64",
            "name = \"refCols\", set = \"none\", get = \"simple\", type = \"d\", value = -2048", "name = \"refCols\"",
            "refCols must be a number from 0 to 65536"},
        // Numbers that are not finite or too large for what holds them.
        Bad{"bias = 1000.0 ", "bias = nan ", "bias = nan", "bias must be a finite number, not nan"},
        Bad{"scene_rate = 1000.0", "scene_rate = nan", "scene_rate = nan", "scene_rate must be a finite number, not nan"},
        Bad{"time_scale = 1.0 ", "time_scale = inf ", "time_scale = inf", "time_scale must be a finite number, not inf"},
        Bad{"time_scale = 1.0 ", "time_scale = 1e9 ", "time_scale = 1e9", "time_scale must be 0 to 1000"},
        Bad{"bias = 1000.0 ", "bias = 1e300 ", "bias = 1e300", "bias must be 0 to 1e+09"},
        Bad{"min = 30.0, max = 300.0", "min = -inf, max = 300.0", "min = -inf",
            "min of tempSetPoint must be a finite number, not inf"},
        Bad{"law = \"linear\", coef1 = 100.0, coef2 = 0.0, min = 70.0", "law = \"linear\", coef1 = 1e39, coef2 = 0.0, min = 70.0",
            "coef1 = 1e39", "coef1 of detTemp is too large for single precision (at most 3.4e+38)"},
        Bad{"name = \"detTemp\", methods = \"wrtToRead\", addr = 0x10a0, type = \"d\", size = 7",
            "name = \"detTemp\", methods = \"wrtToRead\", addr = 0x10a0, type = \"d\", size = 12", "size = 12",
            "size of detTemp must be 0 to 9"},
        // Initial values within the attribute's own limits and of its type.
        Bad{"min = 1, max = 1000, value = 1, help = \"co-adds\"", "min = 1, max = 1000, value = 1e30, help = \"co-adds\"",
            "value = 1e30", "value of coadds must be 0 to 4294967295 (type l), not 1e+30"},
        Bad{"min = 1, max = 1000, value = 1, help = \"co-adds\"", "min = 1, max = 1000, value = 5000, help = \"co-adds\"",
            "value = 5000", "value of coadds is 5000, above its max 1000"},
        Bad{"min = 1, max = 1000, value = 1, help = \"co-adds\"", "min = 1, max = 1000, value = 1.7, help = \"co-adds\"",
            "value = 1.7", "value of coadds must be a whole number (type l), not 1.7"},
        Bad{"min = 1, max = 1000, value = 1, help = \"co-adds\"", "min = 1.5, max = 1000, value = 1, help = \"co-adds\"",
            "min = 1.5", "min of coadds must be a whole number (type l), not 1.5"},
        Bad{"min = 1, max = 1000, value = 1, help = \"co-adds\"", "min = 1, max = 1000, help = \"co-adds\"",
            "name = \"coadds\"", "value of coadds is not given, and 0 is below its min 1"},
        Bad{"min = 0.0, max = 3600.0, value = 1.0, units = \"s\", help = \"integration time\"",
            "min = 0.0, max = 3600.0, value = 7200.0, units = \"s\", help = \"integration time\"", "value = 7200.0",
            "value of intTime is 7200, above its max 3600"},
        Bad{"min = 0.0, max = 3600.0, value = 1.0, units = \"s\", help = \"integration time\"",
            "min = 0.0, max = 3600.0, value = -1.0, units = \"s\", help = \"integration time\"", "value = -1.0",
            "value of intTime is -1, below its min 0"},
        Bad{"type = \"T\", value = \"simulated scene\"", "type = \"Q\", value = \"simulated scene\"", "type = \"Q\"",
            "type of object is 'Q', not a type letter: C c S s I i L l (integers), T (text), d D f F (double)"},
        Bad{"name = \"expMode\", methods = \"simple\", type = \"l\", min = 0, max = 15",
            "name = \"expMode\", methods = \"simple\", type = \"C\", min = 0, max = 300", "max = 300",
            "max of expMode must be -128 to 127 (type C), not 300"},
        // Pixel sizes, texts and folders.
        Bad{"fin_pixel_bytes = 4", "fin_pixel_bytes = 2", "fin_pixel_bytes = 2", "fin_pixel_bytes must be 4"},
        Bad{"raw_pixel_bytes = 2", "raw_pixel_bytes = 3", "raw_pixel_bytes = 3", "raw_pixel_bytes must be 2 or 4"},
        Bad{"folder = \"out\"", "folder = \"\"", "folder = \"\"",
            "folder must not be empty (\".\" is the current folder)"},
        // Header texts are printable ASCII; image names hold no control
        // character and do not begin with '-'.
        Bad{"type = \"T\", value = \"simulated scene\"", "type = \"T\", value = \"M\u00e9lotte 20\"", "value = \"M",
            "value of object: image headers hold printable ASCII alone, and byte 0xC3 is not ASCII"},
        Bad{"type = \"T\", value = \"detsim\"", "type = \"T\", value = \"a\\tb\"", "value = \"a",
            "value of observer: image headers hold printable ASCII alone, and byte 0x09 is a control character"},
        Bad{"name = \"2x2048x2048 mosaic\"", "name = \"\u00c5ngstr\u00f6m\"", "ngstr",
            "name: image headers hold printable ASCII alone, and byte 0xC3 is not ASCII"},
        Bad{"value = \"detsim_%05d%s\"", "value = \"-x%05d%s\"", "value = \"-x",
            "value of imageName: a file name does not begin with '-'"},
        Bad{"value = \"detsim_%05d%s\"", "value = \"im/-x%05d%s\"", "value = \"im/-x",
            "value of imageName: a file name does not begin with '-'"},
        Bad{"value = \"detsim_%05d%s\"", "value = \"a\\u007f%05d%s\"", "value = \"a",
            "value of imageName: image headers hold printable ASCII alone, and byte 0x7F is a control character"},
        // Text that toml++ does not refuse cleanly is refused before it is
        // parsed: bytes that are not UTF-8 and, outside quotes, characters
        // that are not ASCII.
        Bad{"[host]", "[host]\n\xc3\xa9t\xc3\xa9 = 2", "\xc3\xa9t",
            "column 1: a character that is not ASCII outside quotes (keys without quotes are ASCII letters, "
            "digits, '_' and '-')"},
        Bad{"buffers = 6 ", "buffers = 6 \xe2\x80\x83", "buffers = 6",
            "column 13: a character that is not ASCII outside quotes (keys without quotes are ASCII letters, "
            "digits, '_' and '-')"},
        Bad{"[host]", "[host]\nx = \"\xff\"", "x = \"\xff", "column 6: the text is not UTF-8"},
        Bad{"[host]", "[host]\n# \xc0\xaf overlong", "# \xc0", "column 3: the text is not UTF-8"},
        Bad{"[host]", "[host]\n# \xed\xa0\x80 a surrogate", "# \xed", "column 3: the text is not UTF-8"}),
    [](const ::testing::TestParamInfo<Bad> &p) {
        // The problem's words, as a name.
        std::string n = std::to_string(p.index) + "_";
        // GoogleTest allows letters, digits and underscores in a name, so spaces and punctuation
        // are dropped, and the length stops at 48. The index in front keeps cases with the same
        // problem apart. Case 4 becomes "4_buffersmustbe3to64". The cast is needed because isalnum
        // is undefined for negative char values.
        for (const char *c = p.param.problem; *c != '\0' && n.size() < 48; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
        return n;
    });

TEST(DetsimConfig, UnreadableFileIsNamed) {
    try {
        detsim::loadConfig("/nonexistent/detsim.toml", libraryNames());
        FAIL();
    } catch (const detsim::ConfigError &e) {
        EXPECT_EQ(std::string(e.what()), "/nonexistent/detsim.toml:0: cannot read: No such file or directory");
    }
}

// A configuration of more than 4 MiB is refused before it is read or
// parsed; one that a FIFO delivers is read to the limit.
TEST(DetsimConfig, ALargeConfigurationIsRefusedAtOnce) {
    // The process number in the folder's name keeps test runs going on at the same time out of
    // each other's files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("detsim-config-large-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string big = (dir / "big.toml").string(), fifo = (dir / "fifo.toml").string();
    {
        // The inner block closes the stream, so the whole file is on disk before loadConfig looks
        // at its size.
        std::ofstream out(big);
        // One byte over the limit, and nothing but a comment in TOML. If the size were not
        // checked, the refusal would be about something else, such as the lack of attributes.
        out << std::string(detsim::kMaxConfigBytes + 1, '#');
    }
    // 4 MiB is 4 x 1024 x 1024 = 4194304 bytes, and the file has one more. A regular file's size
    // is known beforehand, so the message gives it exactly; for the FIFO below it can say no more
    // than "more than".
    const std::string oneOver = ":0: is 4194305 bytes; a configuration has at most 4194304 (4 MiB)";
    try {
        detsim::loadConfig(big, libraryNames());
        ADD_FAILURE() << "accepted";
    } catch (const detsim::ConfigError &e) {
        EXPECT_EQ(std::string(e.what()), big + oneOver);
    }
    // An assertion, because without the FIFO the writer's ofstream would create a regular file of
    // that name and the case would test something else.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // By default SIGPIPE ends the process when the reader closes first. Ignored, it turns into a
    // failed write that the ofstream keeps to itself. The setting is process-wide and stays in
    // force after this test.
    std::signal(SIGPIPE, SIG_IGN);  // the writer of a FIFO closed early
    // The first text must load and the second must be refused. Its 70000 bytes over the limit are
    // more than the 65536 that a Linux pipe holds by default, so a reader that stops near the
    // limit leaves the writer with data it cannot place.
    for (const std::string &text : {defaultText(), std::string(detsim::kMaxConfigBytes + 70000, '#')}) {
        SCOPED_TRACE(text.size());
        // Opening a FIFO blocks until the other end is opened as well, so writing and loading have
        // to run in two threads. The lambda holds text and fifo by reference, which is sound
        // because the thread is joined before the loop moves on.
        std::thread writer([&] {
            std::ofstream out(fifo);
            out << text;
        });
        try {
            detsim::Config c = detsim::loadConfig(fifo, libraryNames());
            // Getting here means the text was accepted, which is right for the default text alone;
            // the handler below asserts the reverse. Comparing the texts lets one loop body serve
            // both cases.
            EXPECT_EQ(text, defaultText());
            // The same configuration read from its regular file gives the number to match, so a
            // FIFO delivery that lost its tail would show as missing attributes.
            EXPECT_EQ(c.attrs.size(), detsim::loadConfig(DETSIM_CONFIG, libraryNames()).attrs.size());
        } catch (const detsim::ConfigError &e) {
            EXPECT_NE(text, defaultText()) << e.what();
            EXPECT_EQ(std::string(e.what()), fifo + ":0: is more than 4194304 bytes; a configuration has at most 4194304 (4 MiB)");
        }
        writer.join();  // a writer cut short by the closed FIFO ends all the same
    }
    std::filesystem::remove_all(dir);
}

TEST(DetsimConfig, FolderOrEmptyTextIsNamedAsSuch) {
    try {
        detsim::loadConfig("/tmp", libraryNames());
        FAIL() << "a folder accepted as the configuration";
    } catch (const detsim::ConfigError &e) {
        EXPECT_EQ(std::string(e.what()), "/tmp:0: is a folder, not a configuration file");
    }
    try {
        detsim::parseConfig("[host]\nbuffers = 6\n", "empty.toml", libraryNames());
        FAIL() << "a configuration without attributes accepted";
    } catch (const detsim::ConfigError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "empty.toml:1: no attributes: a configuration lists them as attribute = [ { name = ... }, ... ]");
    }
}

// The controller reads a frame in rdOutTime[0]'s time, which the library's
// capture waits for; read_time_ms may only repeat it.
TEST(DetsimConfig, ReadTimeHasOneSource) {
    // Each case is built from this unchanged text by two replacements: the value of rdOutTime[0],
    // and a comment line that gives way to a read_time_ms key or to nothing. Using the comment's
    // place puts the key where the default file has room for it.
    const std::string base = defaultText();
    const std::string attr = "name = \"rdOutTime[0]\", methods = \"simple\", type = \"d\", min = 0.0, max = 1000.0, value = 0.5";
    const std::string key = "# (the time of one frame read-out is the value of rdOutTime[0])";
    // Both texts must be present, since the lambda below passes what find returns straight to
    // replace, which throws for npos.
    ASSERT_NE(base.find(attr), std::string::npos);
    ASSERT_NE(base.find(key), std::string::npos);
    auto with = [&](const std::string &attrValue, const std::string &keyLine) {
        std::string t = base;
        std::string a = attr;
        // rfind takes the last "0.5", which is the value at the end of the entry, and 3 is its
        // length. The new value may be longer, as "0.0015" is.
        a.replace(a.rfind("0.5"), 3, attrValue);
        t.replace(t.find(attr), attr.size(), a);
        t.replace(t.find(key), key.size(), keyLine);
        return t;
    };
    // The attribute is in seconds and the model in milliseconds: 0.5 gives 500 and 2.0 gives 2000.
    // A fraction of a millisecond is cut off, so 0.0015 s, or 1.5 ms, gives 1. Zero does not mean
    // no time but yields 750. The key is accepted in two cases where it repeats the attribute, so
    // the last case is refused for the disagreement and not for having the key.
    struct Case {
        const char *attrValue, *keyLine;
        long readMs;  // -1: refused
    } cases[] = {{"0.5", "", 500}, {"2.0", "", 2000}, {"0.0", "", 750}, {"0.0015", "", 1},
                 {"0.5", "read_time_ms = 500", 500}, {"2.0", "read_time_ms = 2000", 2000},
                 {"0.5", "read_time_ms = 2000", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.attrValue) + " / " + c.keyLine);
        const std::string text = with(c.attrValue, c.keyLine);
        // An accepted case has no handler around it: a ConfigError here would escape and fail the
        // test.
        if (c.readMs >= 0) {
            EXPECT_EQ(detsim::parseConfig(text, "t.toml", libraryNames()).model.readTimeMs, c.readMs);
            continue;
        }
        try {
            // 0.5 s is 500 ms, against the key's 2000. The message is placed at the key's line and
            // also cites the attribute's, so both numbers are looked up in the edited text.
            detsim::parseConfig(text, "t.toml", libraryNames());
            FAIL() << "conflicting read times accepted";
        } catch (const detsim::ConfigError &e) {
            EXPECT_EQ(std::string(e.what()),
                      "t.toml:" + std::to_string(lineOf(text, c.keyLine)) +
                          ": read_time_ms = 2000 disagrees with rdOutTime[0] = 0.5 s (line " +
                          std::to_string(lineOf(text, "name = \"rdOutTime[0]\"")) +
                          "): the read time is rdOutTime[0]'s value; leave read_time_ms out or make it 500");
        }
    }
}

// The controller's telemetry follows what was written to the set value.
TEST(DetsimTelemetry, FollowsTheSetValueWithDrift) {
    sim::ScopedHost host;
    // With these coefficients counts = volts x 1000 + 10000, so the starting -1.5 V is 8500 counts
    // and the 12000 written below is 2.0 V.
    sim::AttrDef law{.name = "V1", .panType = 'd', .dheSize = 7, .coef1 = 1000.0f, .coef2 = 10000.0f,
                     .funcID = 0, .min = -10, .max = 10, .addr = 0x2000, .value = -1.5};
    sim::defineAttr(law);
    // The telemetry attribute reuses the law and limits and changes the name, the register and the
    // starting value. It needs a register of its own, because the two hold different counts once a
    // drift is applied.
    law.name = "V1_Tel";
    law.addr = 0x3000;
    law.value = 0.0;
    sim::defineAttr(law);
    sim::deriveTelemetry("V1_Tel", "V1", 0.25);
    // Nothing has been written since the link was made, so deriving alone must bring the telemetry
    // to the present set value plus the drift: -1.5 + 0.25 = -1.25.
    EXPECT_NEAR(sim::attrValue("V1_Tel"), -1.25, 1e-9);
    long st = 0;
    char resp[RESP_SIZE] = {};
    // The counts go straight to V1's register, past the attribute methods, so the telemetry has to
    // follow the register itself and not just a set made by name.
    writeValue(&st, resp, dheId, 0x2000, 12000);  // 2.0 V
    double v = 0;
    rdAttribute(&st, resp, "V1_Tel", &v);
    EXPECT_NEAR(v, 2.25, 1e-9);
    ulong counts = 0;
    // The same reading taken as raw counts from the telemetry's register: 2.25 x 1000 + 10000 =
    // 12250. The drift is therefore in the register and not added when the attribute is read by
    // name.
    readValue(&st, resp, dheId, 0x3000, &counts);
    EXPECT_EQ(counts, 12250u);
    // st goes through the write and both reads without being reset in between, and is checked once
    // here.
    EXPECT_EQ(st, 0);
    // The arguments are the follower and then its source. V1 cannot follow V1_Tel, which already
    // follows V1, and V2_Tel was not defined on this host.
    EXPECT_THROW(sim::deriveTelemetry("V1", "V1_Tel", 0), std::invalid_argument);
    EXPECT_THROW(sim::deriveTelemetry("V2_Tel", "V1", 0), std::invalid_argument);
}

TEST(DetsimQueues, CountAddsAndEndMarks) {
    sim::ScopedHost host;
    long st = 0;
    char resp[RESP_SIZE] = {};
    queue *q = &_panMemP->fullRawBufQ;
    // Three buffer indices and two end marks, with one mark between the indices, so that counting
    // must go over the whole queue and not stop at the first mark.
    for (long i : {3L, 1L, BADBUFINDEX, 2L, BADBUFINDEX}) queUtilQueueAdd(&st, resp, q, i);
    // End marks count as adds: 3 indices + 2 marks = 5. The number of real buffers queued is the
    // difference of the two counts.
    EXPECT_EQ(sim::queueAdds(q), 5);
    EXPECT_EQ(sim::queueEndMarks(q), 2);
    // Counts are kept per queue, so the marks put on the raw queue must not show on the final one.
    EXPECT_EQ(sim::queueEndMarks(&_panMemP->fullFinBufQ), 0);
    // Creating the host again must start the counts from zero. The queue is reached through
    // _panMemP afterwards, not through q, which was taken from the earlier host.
    sim::createHost();
    EXPECT_EQ(sim::queueAdds(&_panMemP->fullRawBufQ), 0);
}

}  // namespace
