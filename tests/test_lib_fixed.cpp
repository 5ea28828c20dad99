// SPDX-License-Identifier: BSD-3-Clause
// The fixed-reply entry points through the loaded library.
#include "detCmnds.h"
#include "hostFixture.h"

namespace {

// Calls the library's fixed-reply entry points and pins the exact status, reply text and printed
// lines each one leaves behind. A table of cases goes through callFixed, which picks the function
// by name. Further tests cover the debug threshold of detInit and the controller codes detReset
// sends. The status and reply buffers come from the fixture and persist between cases, so each
// case sets them before its call.
class Fixed : public HostTest {};

struct FixedCase {
    const char *name;
    long statusIn;
    const char *respIn;
    long statusOut;
    const char *respOut;
};

void callFixed(const std::string &name, long *st, char *resp) {
    // Only detTestMode receives this variable, so the check at the end shows that it leaves the
    // caller's result alone. A name that matches no branch calls nothing.
    ulong result = 0xabcd;
    if (name == "detInit") detInit(st, resp, 0, nullptr);
    else if (name == "detUninit") detUninit(st, resp, 0, nullptr);
    else if (name == "detPower") detPower(st, resp, 1, 2);
    else if (name == "detShftImg") detShftImg(st, resp, 1, 2);
    else if (name == "detShutDown") detShutDown(st, resp);
    else if (name == "detShutter") detShutter(st, resp);
    else if (name == "detSimulate") detSimulate(st, resp, 1, 2);
    else if (name == "detTestMode") detTestMode(st, resp, 1, 2, &result);
    else if (name == "detReset") detReset(st, resp, 0, 1);
    EXPECT_EQ(result, 0xabcdu) << "result must stay untouched";
}

TEST_F(Fixed, RepliesAndStatusRules) {
    // A negative status normally means hands off: detPower at -1 keeps both status and text.
    // detInit and detUninit instead reset it to 0 and append the incoming text, so "abc" ends up
    // after "no action ".
    const FixedCase cases[] = {
        {"detInit", 0, "", 0, "detInit(generic): Success, no action "},
        {"detInit", -3, "abc", 0, "detInit(generic): Success, no action abc"},
        {"detUninit", -1, "xyz", 0, "detUnInit(generic): Success - no action xyz"},
        {"detPower", 0, "earlier text", 0, "detPower(generic): No Power Control available "},
        {"detPower", -1, "kept", -1, "kept"},
        {"detShftImg", 0, "", 0, "detShftImg(generic): Success - No Action "},
        {"detShutDown", 0, "old", 0, "detShutdown(QUILMAR): Success - No Action "},
        {"detShutter", 7, "old", 7, ""},
        {"detSimulate", 7, "old", 7, ""},
        {"detShutter", -2, "kept", -2, "kept"},
        {"detTestMode", 5, "old", 0, "detTestMode(generic): command not implemented "},
        {"detTestMode", -4, "kept", -4, "kept"},
        {"detReset", 0, "old", 0, ""},
        {"detReset", -9, "kept", -9, "kept"},
    };
    for (const auto &c : cases) {
        clearLines();
        st = c.statusIn;
        setResp(c.respIn);
        callFixed(c.name, &st, resp);
        EXPECT_EQ(st, c.statusOut) << c.name << " " << c.statusIn;
        EXPECT_STREQ(resp, c.respOut) << c.name << " " << c.statusIn;
        EXPECT_EQ(lines(), "") << c.name << " prints no line";
    }
}

TEST_F(Fixed, InitTraceAtThreshold580) {
    for (int level : {579, 580}) {
        clearLines();
        dlibDebug = level;
        st = 0;
        detInit(&st, resp, 0, nullptr);
        EXPECT_EQ(lines(), level >= 580 ? "\t*DBG* detInit: ending ...\n" : "");
    }
}

TEST_F(Fixed, ResetPassesTheTwoLevelsToTheController) {
    // The level is compared as a whole, not bit by bit: 0x0F sends 12 and 0xF0 sends 11, but 0xFF
    // sends nothing.
    struct {
        ulong level;
        std::vector<ulong> codes;
    } cases[] = {{0x0F, {12}}, {0xF0, {11}}, {1, {}}, {0xFF, {}}};
    for (const auto &c : cases) {
        sim::createHost();
        st = 0;
        detReset(&st, resp, 0xffff, c.level);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(sim::ioctls(), c.codes) << c.level;
    }
}

TEST_F(Fixed, ResetReportsSuccessWhenTheControllerFails) {
    // The controller's text reaches the reply, while its -55 does not reach the status.
    sim::injectFault({"dheUtilIOctl", "", -55, "controller link down"});
    st = 0;
    detReset(&st, resp, 0, 0x0F);
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(resp, "controller link down");
    EXPECT_EQ(lines(), "");
}

}  // namespace
