// SPDX-License-Identifier: BSD-3-Clause
// Free text and image-name template attributes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "methodFixture.h"
#include "simGuard.h"

namespace {

// Sends free text and image-name templates through their setters and getters and checks four
// results together: the status, the reply, the text held in the attribute's entry and the lines
// logged. Each test first defines its attribute, then calls the methods through the fixture, which
// leaves the status in st, the reply in resp and the value text in val. Rows within a test share
// one entry, so a row starts from what the previous one stored. A refusal must leave that text
// alone, which is why the length tests compare with the last accepted value.
class Text : public MethodTest {};

TEST_F(Text, SetStringSkipsLeadingBlanksAndStoresTheRest) {
    sim::defineAttr({.name = "note", .panType = 'T', .text = "old"});
    struct {
        unsigned long func;
        unsigned long state;
        const char *value;
        const char *stored;
    } cases[] = {
        {SET, 0, "   abc def ", "abc def "},
        {CHK_ACCESS, 3, "  x", "x"},
        {CHK_RANGE, 1, "\tkeeps tab", "\tkeeps tab"},
        {GET, 4, "   ", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        call(setString, c.func, "note", c.value, c.state);
        EXPECT_EQ(st, 0);
        EXPECT_STREQ(ent("note").sValue, c.stored);
        EXPECT_EQ(std::string(resp), std::string("note set to >") + c.stored + "<");
        // The getter gives the same text twice, and only the reply ends in an extra space.
        call(getString, CHK_ACCESS, "note", "", 3);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(std::string(val), std::string("note=") + c.stored);
        EXPECT_EQ(std::string(resp), std::string("note=") + c.stored + " ");
    }
    EXPECT_EQ(lines(), "");
}

// The value text is read within the host's value buffer of 1024 bytes: its
// 1023 characters fill the field. A longer text, whether the host ended it
// past the buffer or left it unterminated there, and an attribute name that
// fills its 320-byte field unterminated, are refused with the old text
// kept, never cut; nothing is read past the host's buffers.
TEST_F(Text, SetStringLengthLimit) {
    sim::defineAttr({.name = "note", .panType = 'T', .text = "old"});
    const std::string tooLong = "string too long for field Len= ";
    const struct {
        const char *name;
        std::string text;      // laid into the value buffer, which it may fill unterminated
        std::size_t nameSize;  // characters of the name, unterminated when it fills its field
        std::string stored;    // empty: refused with reply
        std::string reply;
    } cases[] = {
        {"1023 characters", std::string(1023, 'a'), 4, std::string(1023, 'a'), ""},
        {"leading blanks then 1021", "  " + std::string(1021, 'b'), 4, std::string(1021, 'b'), ""},
        {"1024 unterminated", std::string(1024, 'c'), 4, "", tooLong + "1024"},
        {"4000 in a longer buffer", std::string(4000, 'd'), 4, "", tooLong + "1024"},
        {"a name of 319", "e", CMD_NAME_SIZE - 1, "e", ""},
        {"a name filling its field unterminated", "f", CMD_NAME_SIZE, "", tooLong + "320"},
    };
    // Holds the last accepted text, so row order matters: both long texts must leave the 1021 b's,
    // and the last row must leave "e".
    std::string kept = "old";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::GuardedBuffer buf(ATT_VALUE_SIZE);
        std::vector<char> longer(c.text.begin(), c.text.end());
        longer.push_back('\0');
        // Exactly 1024 characters still go into the guarded buffer and fill it with no terminator;
        // only a longer text needs its own storage.
        char *value = c.text.size() > ATT_VALUE_SIZE ? longer.data() : buf.data();
        if (value == buf.data())
            std::memcpy(buf.data(), c.text.data(), std::min<std::size_t>(c.text.size() + 1, ATT_VALUE_SIZE));
        sim::GuardedBuffer nameBuf(CMD_NAME_SIZE);
        // The name is a run of n, yet the text must land in the entry of "note", so the entry is
        // not chosen by name.
        std::memset(nameBuf.data(), 'n', CMD_NAME_SIZE);
        if (c.nameSize < CMD_NAME_SIZE) nameBuf.data()[c.nameSize] = '\0';
        // This direct call bypasses the fixture's helper, so the -1 of a refused row must be
        // cleared here.
        st = 0;
        clearLines();
        setString(&st, resp, SET, nameBuf.data(), 0, value, 0);
        if (c.reply.empty()) {
            EXPECT_EQ(st, 0) << resp;
            EXPECT_EQ(std::string(ent("note").sValue), c.stored);
            EXPECT_EQ(lines(), "");
            kept = c.stored;
        } else {
            EXPECT_EQ(st, -1);
            EXPECT_EQ(std::string(resp), c.reply);
            EXPECT_EQ(lines(), errorLine(tag("setString"), c.reply));
            EXPECT_EQ(std::string(ent("note").sValue), kept) << "the old text is kept";
        }
        EXPECT_EQ(std::memcmp(value, c.text.data(), std::min<std::size_t>(c.text.size(), ATT_VALUE_SIZE)), 0)
            << "the host's text is left as it was";
        EXPECT_TRUE(buf.intact() && nameBuf.intact());
    }
}

TEST_F(Text, ImageNameTemplate) {
    sim::defineAttr({.name = "imgName", .panType = 'T', .text = "old%05d%s"});
    struct {
        unsigned long func;
        const char *value;
        const char *tmpl;
    } cases[] = {
        {SET, "obj_", "obj_%05d%s"},
        {CHK_ACCESS, "  run1 extra", "run1%05d%s"},
        {GET, "img%03d.dat", "img%03d.dat"},
        {OVRDSET, "a%", "a%"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        call(setImageName, c.func, "imgName", c.value, 3);
        EXPECT_EQ(st, 0);
        EXPECT_STREQ(ent("imgName").sValue, c.tmpl);
        EXPECT_STREQ(val, c.tmpl) << "the template comes back in the value text";
        EXPECT_EQ(std::string(resp), std::string("imgName Set to \"") + c.tmpl + "\"");
        call(getImageName, SET, "imgName", "ignored");
        EXPECT_EQ(std::string(val), std::string("imgName=\"") + c.tmpl + "\"");
        EXPECT_EQ(std::string(resp), std::string(val) + " ");
    }
}

TEST_F(Text, ImageNameLengthLimit) {
    sim::defineAttr({.name = "imgName", .panType = 'T', .text = "keep"});
    // The limit applies to the name once the space and " tail" are dropped: 1014 characters plus
    // the 6 of "%05d%s" make 1020. One more is refused, and Len counts the name without the
    // suffix.
    call(setImageName, SET, "imgName", " " + std::string(1014, 'n') + " tail");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(ent("imgName").sValue), std::string(1014, 'n') + "%05d%s");
    EXPECT_EQ(std::strlen(val), 1020u);
    clearLines();
    call(setImageName, SET, "imgName", std::string(1015, 'm'));
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "filename string too long Len=1015");
    EXPECT_EQ(lines(), errorLine(tag("setImageName"), "filename string too long Len=1015"));
    EXPECT_EQ(std::string(ent("imgName").sValue), std::string(1014, 'n') + "%05d%s");
}

TEST_F(Text, TracesComeBeforeTheIndexTest) {
    sim::defineAttr({.name = "imgName", .panType = 'T'});
    dlibDebug = 180;
    // Index 5 is out of range as only one attribute is defined, yet both traces must precede the
    // error.
    callAt(getImageName, GET, "imgName", 5, "v%d");
    EXPECT_EQ(lines(), "\t*DBG* entering getImageName attName >imgName<\n"
                       "\t*DBG* entering getImageName attValue >v%d<\n" +
                           errorLine(tag("getImageName"), "Bad Parameter - attribute index out of range"));
    clearLines();
    // At the same debug level setString logs the error alone.
    callAt(setString, GET, "imgName", 5, "v");
    EXPECT_EQ(lines(), errorLine(tag("setString"), "Bad Parameter - attribute index out of range"));
}

}  // namespace
