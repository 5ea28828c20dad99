// SPDX-License-Identifier: BSD-3-Clause
// The call frame: prefixing and its cut, direct replies, the ERROR, OK and
// debug line formats and the debug threshold.
#include <cstring>

#include "detCmnds.h"
#include "hostFixture.h"

namespace {

// The body is empty because HostTest supplies everything: st at 0, a zeroed resp, the captured
// error stream and the fixed time stamp. Captured text accumulates until clearLines(), so tests
// that compare line by line in a loop clear it first.
class Frame : public HostTest {};

TEST_F(Frame, PrefixingPutsTheMessageInFrontWithOneBlank) {
    detm::prefix(resp, "first");
    EXPECT_STREQ(resp, "first ");
    detm::prefix(resp, "outer");
    EXPECT_STREQ(resp, "outer first ");
}

// The message, the blank and the earlier reply come to 40 + 1 + 1000 = 1041 characters, so the
// last 18 of the earlier reply are dropped. The canary lies directly behind the reply, where a
// write past RESP_SIZE would change a 'G'.
TEST_F(Frame, PrefixingCutsTheReplyAt1023Characters) {
    struct {
        char r[RESP_SIZE];
        char canary[8];
    } b;
    std::string earlier(1000, 'e');
    std::string msg(40, 'm');
    std::memset(&b, 'G', sizeof b);
    std::memcpy(b.r, earlier.c_str(), earlier.size() + 1);
    detm::prefix(b.r, msg.c_str());
    EXPECT_EQ(std::string(b.r), (msg + " " + earlier).substr(0, 1023));
    EXPECT_EQ(std::string(b.canary, sizeof b.canary), std::string(8, 'G'));
}

TEST_F(Frame, NullBuffersAreLeftAlone) {
    detm::prefix(nullptr, "x");
    detm::empty(nullptr);
    detm::reply(nullptr, "x");
    detm::replyf(nullptr, "%d", 1);
    EXPECT_EQ(lines(), "");
}

TEST_F(Frame, EmptyingZeroesTheFirstFourBytesOnly) {
    setResp("abcdefgh");
    detm::empty(resp);
    // Both strings are built with an explicit length, since the zero bytes would otherwise end
    // them at once.
    EXPECT_EQ(std::string(resp, 8), std::string("\0\0\0\0efgh", 8));
}

TEST_F(Frame, DirectRepliesAreBoundedToTheBuffer) {
    std::string huge(5000, 'h');
    detm::replyf(resp, "%s", huge.c_str());
    EXPECT_EQ(std::strlen(resp), 1023u);
    detm::reply(resp, huge.c_str());
    EXPECT_EQ(std::strlen(resp), 1023u);
    // A short reply after a full one shows that reply() replaces the text, where prefix() would
    // keep it.
    detm::reply(resp, "short");
    EXPECT_STREQ(resp, "short");
}

TEST_F(Frame, ErrorLineFormats) {
    struct Case {
        const char *simStr;
        const char *reply;
        std::string expect;
    } cases[] = {
        {"", "Sequencer setup failed",
         std::string("ERROR: detStartExp(generic): Failed. \\\\ Sequencer setup failed @ ") + kStamp + "\n"},
        {"SIM", "x", std::string("ERRORSIM: detStartExp(generic): Failed. \\\\ x @ ") + kStamp + "\n"},
        {"", "ends in a newline\n",
         std::string("ERROR: detStartExp(generic): Failed. \\\\ ends in a newline\n @ ") + kStamp + "\n"},
    };
    for (const auto &c : cases) {
        clearLines();
        // __simStr is a global that the line functions read, so each case sets it before the call.
        std::snprintf(__simStr, sizeof __simStr, "%s", c.simStr);
        detm::errorLine("detStartExp(generic): Failed. \\\\", c.reply);
        EXPECT_EQ(lines(), c.expect) << c.simStr;
    }
}

// A marker that fills its array unterminated is read within it: exactly
// its first sizeof - 1 characters follow "ERROR" and "OK".
TEST_F(Frame, UnterminatedMarkerIsReadWithinItsArray) {
    // No terminator is left in the array, so an unbounded %s would read on past it.
    std::memset(__simStr, 'M', sizeof __simStr);
    const std::string marker(sizeof __simStr - 1, 'M');
    detm::errorLine("tag", "reply");
    detm::okLine("tag", "reply");
    std::strcpy(__simStr, "");
    EXPECT_EQ(lines(), "ERROR" + marker + ": tag reply @ " + kStamp + "\nOK" + marker + ": tag reply\n");
}

// The tag goes to the error line only; resp gets the bare message. This tag ends in a blank and
// the line adds its own, so two blanks precede the message.
TEST_F(Frame, FailureReportSetsStatusReplyAndOneErrorLine) {
    detm::fail(&st, -1202, resp, "detCapture(QUILMAR): Failed. \\\\ ", "Bad first buffer index.");
    EXPECT_EQ(st, -1202);
    EXPECT_STREQ(resp, "Bad first buffer index.");
    EXPECT_EQ(lines(), errorLine("detCapture(QUILMAR): Failed. \\\\ ", "Bad first buffer index."));
}

TEST_F(Frame, OkLineWithEmptyTagHasTwoBlanks) {
    std::strcpy(__simStr, "");
    detm::okLine("", "detPause(generic): No Pause available");
    EXPECT_EQ(lines(), "OK:  detPause(generic): No Pause available\n");
}

// A message prints when dlibDebug is at least its level, negative values included: -5 passes level
// -10, while -1 silences level 0.
TEST_F(Frame, DebugThreshold) {
    struct Case {
        int debug;
        int level;
        bool printed;
    } cases[] = {{580, 580, true}, {579, 580, false}, {600, 580, true},
                 {0, 0, true},     {-1, 0, false},    {-5, -10, true}};
    for (const auto &c : cases) {
        clearLines();
        dlibDebug = c.debug;
        detm::trace(c.level, "message\n");
        EXPECT_EQ(lines(), c.printed ? "\t*DBG* message\n" : "") << c.debug << " " << c.level;
    }
}

TEST_F(Frame, DebugTraceWithArguments) {
    dlibDebug = 0;
    detm::tracef(0, "detAsyncResp: dheId %d\n", 3);
    EXPECT_EQ(lines(), "\t*DBG* detAsyncResp: dheId 3\n");
}

// The limit includes the 7 characters of the "\t*DBG* " prefix, so 4088 of the 5000 b's remain.
TEST_F(Frame, DebugTraceIsCutAt4095Characters) {
    dlibDebug = 0;
    std::string big(5000, 'b');
    detm::tracef(0, "%s", big.c_str());
    std::string out = lines();
    EXPECT_EQ(out.size(), 4095u);
    EXPECT_EQ(out.substr(0, 7), "\t*DBG* ");
}

TEST_F(Frame, OutsideTextInATraceIsPrintedAsText) {
    dlibDebug = 0;
    const char *outside = "gain%s%n%x";
    // Were this text used as the format, its conversions would read arguments that were never
    // passed, and %n would write through one.
    detm::trace(0, outside);
    detm::tracef(0, "attName >%s<\n", outside);
    EXPECT_EQ(lines(), "\t*DBG* gain%s%n%x\t*DBG* attName >gain%s%n%x<\n");
}

}  // namespace
