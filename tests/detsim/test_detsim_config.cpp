// detsim's configuration: the default file defines what the library needs,
// and a bad file stops with the file, the line and the problem.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "detsimConfig.h"
#include "detsimTestLib.h"
#include "simHost.h"

namespace {

std::string defaultText() {
    std::ifstream in(DETSIM_CONFIG);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long lineOf(const std::string &text, const std::string &what) {
    std::size_t at = text.find(what);
    if (at == std::string::npos) return -1;
    long line = 1;
    for (std::size_t i = 0; i < at; ++i) line += text[i] == '\n';
    return line;
}

TEST(DetsimConfig, DefaultDefinesEveryAttributeTheLibraryNeeds) {
    detsim::Config c = detsim::loadConfig(DETSIM_CONFIG, libraryNames());
    for (const std::string &n : libraryNames()) EXPECT_NE(c.find(n), nullptr) << n;
    EXPECT_NE(c.find("imageName"), nullptr);
    EXPECT_EQ(c.imageRows(), 2048);
    EXPECT_EQ(c.imageCols(), 4224);
    // Every method family has an attribute.
    for (unsigned slot = 1; slot <= 12; ++slot) {
        bool found = false;
        for (const detsim::AttrSpec &a : c.attrs) found = found || a.def.setMthd == slot;
        EXPECT_TRUE(found) << "no attribute with set method " << slot;
    }
    detsim::applyConfig(c);
    EXPECT_EQ(_panMemP->arrDesc.bpRawPixel, 2);
    EXPECT_EQ(_panMemP->arrDesc.bpFinPixel, 4);
    EXPECT_EQ(sim::bufferBytes(), 2048u * 4224u * 4u);
    EXPECT_EQ(cmdCfgMemP->nxtCmd, static_cast<int>(c.attrs.size()));
    // All fourteen voltages of both arrays read back what they were set to.
    for (const char *v : {"VRstR", "VddOut", "VggCl", "VssExt"})
        for (int a = 1; a <= 2; ++a) {
            std::string set = std::string(v) + "_Ary" + std::to_string(a);
            std::string tel = std::string(v) + "Ary" + std::to_string(a) + "_Tel";
            EXPECT_NEAR(sim::attrValue(tel), sim::attrValue(set), 1e-9) << tel;
        }
    EXPECT_EQ(sim::attrText("imageName"), "detsim_%05d%s");
    // The three masked fields of the ADC register start together.
    EXPECT_EQ(sim::reg(sim::entry("adcGain")->addr), 0x2u);
    sim::destroyHost();
}

struct Bad {
    const char *what;     // text to replace
    const char *by;       // replacement
    const char *at;       // text on the line the message names (after the change)
    const char *problem;
};

class BadConfig : public ::testing::TestWithParam<Bad> {};

TEST_P(BadConfig, NamesFileLineAndProblem) {
    const Bad &b = GetParam();
    std::string text = defaultText();
    std::size_t pos = text.find(b.what);
    ASSERT_NE(pos, std::string::npos) << b.what;
    text.replace(pos, std::strlen(b.what), b.by);
    long line = lineOf(text, b.at);
    ASSERT_GT(line, 0) << b.at;
    try {
        detsim::parseConfig(text, "cfg/bad.toml", libraryNames());
        FAIL() << "accepted: " << b.problem;
    } catch (const detsim::ConfigError &e) {
        EXPECT_EQ(std::string(e.what()), "cfg/bad.toml:" + std::to_string(line) + ": " + b.problem);
    }
}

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
        Bad{"type = \"T\", value = \"dark\"", "type = \"Tx\", value = \"dark\"", "type = \"Tx\"",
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
        Bad{"[output]", "[output", "[output", "Error while parsing table header: expected ']', saw '\\n'"}));

TEST(DetsimConfig, UnreadableFileIsNamed) {
    try {
        detsim::loadConfig("/nonexistent/detsim.toml", libraryNames());
        FAIL();
    } catch (const detsim::ConfigError &e) {
        EXPECT_EQ(std::string(e.what()), "/nonexistent/detsim.toml:0: cannot read: No such file or directory");
    }
}

// The controller's telemetry follows what was written to the set value.
TEST(DetsimTelemetry, FollowsTheSetValueWithDrift) {
    sim::ScopedHost host;
    sim::AttrDef law{.name = "V1", .panType = 'd', .dheSize = 7, .coef1 = 1000.0f, .coef2 = 10000.0f,
                     .funcID = 0, .min = -10, .max = 10, .addr = 0x2000, .value = -1.5};
    sim::defineAttr(law);
    law.name = "V1_Tel";
    law.addr = 0x3000;
    law.value = 0.0;
    sim::defineAttr(law);
    sim::deriveTelemetry("V1_Tel", "V1", 0.25);
    EXPECT_NEAR(sim::attrValue("V1_Tel"), -1.25, 1e-9);
    long st = 0;
    char resp[RESP_SIZE] = {};
    writeValue(&st, resp, dheId, 0x2000, 12000);  // 2.0 V
    double v = 0;
    rdAttribute(&st, resp, "V1_Tel", &v);
    EXPECT_NEAR(v, 2.25, 1e-9);
    ulong counts = 0;
    readValue(&st, resp, dheId, 0x3000, &counts);
    EXPECT_EQ(counts, 12250u);
    EXPECT_EQ(st, 0);
    EXPECT_THROW(sim::deriveTelemetry("V1", "V1_Tel", 0), std::invalid_argument);
    EXPECT_THROW(sim::deriveTelemetry("V2_Tel", "V1", 0), std::invalid_argument);
}

TEST(DetsimQueues, CountAddsAndEndMarks) {
    sim::ScopedHost host;
    long st = 0;
    char resp[RESP_SIZE] = {};
    queue *q = &_panMemP->fullRawBufQ;
    for (long i : {3L, 1L, BADBUFINDEX, 2L, BADBUFINDEX}) queUtilQueueAdd(&st, resp, q, i);
    EXPECT_EQ(sim::queueAdds(q), 5);
    EXPECT_EQ(sim::queueEndMarks(q), 2);
    EXPECT_EQ(sim::queueEndMarks(&_panMemP->fullFinBufQ), 0);
    sim::createHost();
    EXPECT_EQ(sim::queueAdds(&_panMemP->fullRawBufQ), 0);
}

}  // namespace
