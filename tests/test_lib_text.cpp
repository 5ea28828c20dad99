// SPDX-License-Identifier: BSD-3-Clause
// Free text and image-name template attributes.
#include <algorithm>
#include <cstring>

#include "methodFixture.h"
#include "simGuard.h"

namespace {

// Runs the text and image-name setters and getters against one simulated attribute and compares
// status, response, value text and the stored sValue with fixed expectations. Tables of cases feed
// the setters, and in two tests a getter then reads the entry back, so each row replaces what the
// row before it stored. The length tests sit on either side of a limit, and the last test fixes
// the order of trace and error lines. Where log lines are compared after an earlier call that may
// have logged, clearLines comes first.
class Text : public MethodTest {};

// Function code and state vary from row to row while the outcome follows the text alone: even GET
// and CHK_ACCESS store. Skipping covers spaces but not a tab, trailing blanks stay, and a text of
// three spaces stores an empty string with status 0.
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
        // The getter's value text ends with the stored text, whereas its response adds one more
        // space, so "x" gives "note=x" and "note=x ".
        call(getString, CHK_ACCESS, "note", "", 3);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(std::string(val), std::string("note=") + c.stored);
        EXPECT_EQ(std::string(resp), std::string("note=") + c.stored + " ");
    }
    EXPECT_EQ(lines(), "");
}

// The value text is read within the host's value buffer of 1024 bytes: its
// 1023 characters fill the field, and a text the host did not terminate
// there is read as those 1023, never past the buffer's end.
TEST_F(Text, SetStringLengthLimit) {
    sim::defineAttr({.name = "note", .panType = 'T', .text = "old"});
    // setString is called directly further down, to hand it a buffer of the test's own, so the
    // name has to be filled in here.
    std::snprintf(name, sizeof name, "note");
    const struct {
        const char *name;
        std::string text;  // laid into the buffer, which it may fill unterminated
        std::string stored;
    } cases[] = {
        {"1023 characters", std::string(1023, 'a'), std::string(1023, 'a')},
        {"leading blanks then 1021", "  " + std::string(1021, 'b'), std::string(1021, 'b')},
        {"1024 unterminated", std::string(1024, 'c'), std::string(1023, 'c')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::GuardedBuffer buf(ATT_VALUE_SIZE);
        // The extra byte is the terminator, dropped when it does not fit: 1023 characters copy
        // 1024 bytes including it, while 1024 characters also copy 1024 bytes and leave the buffer
        // unterminated.
        std::memcpy(buf.data(), c.text.data(), std::min<std::size_t>(c.text.size() + 1, ATT_VALUE_SIZE));
        st = 0;
        setString(&st, resp, SET, name, 0, buf.data(), 0);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(std::string(ent("note").sValue), c.stored);
        EXPECT_EQ(std::memcmp(buf.data(), c.text.data(), std::min<std::size_t>(c.text.size(), ATT_VALUE_SIZE)), 0)
            << "the host's text is left as it was";
    }
    EXPECT_EQ(lines(), "");
}

// The first word of the value is taken, and "%05d%s" is appended when it holds no percent sign. "
// run1 extra" becomes "run1%05d%s", while "a%" is kept although it is no complete conversion.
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

// The limit counts the word alone, without the leading blank, the tail or the suffix: 1014
// characters plus the 6 of "%05d%s" make 1020, and 1015 are refused.
TEST_F(Text, ImageNameLengthLimit) {
    sim::defineAttr({.name = "imgName", .panType = 'T', .text = "keep"});
    call(setImageName, SET, "imgName", " " + std::string(1014, 'n') + " tail");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(ent("imgName").sValue), std::string(1014, 'n') + "%05d%s");
    EXPECT_EQ(std::strlen(val), 1020u);
    clearLines();
    call(setImageName, SET, "imgName", std::string(1015, 'm'));
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "filename string too long Len=1015");
    EXPECT_EQ(lines(), errorLine(tag("setImageName"), "filename string too long Len=1015"));
    // A refused name leaves the template of the earlier, accepted call in place.
    EXPECT_EQ(std::string(ent("imgName").sValue), std::string(1014, 'n') + "%05d%s");
}

// At the same dlibDebug level getImageName logs name and value before it refuses index 5, but
// setString logs just the error.
TEST_F(Text, TracesComeBeforeTheIndexTest) {
    sim::defineAttr({.name = "imgName", .panType = 'T'});
    dlibDebug = 180;
    callAt(getImageName, GET, "imgName", 5, "v%d");
    EXPECT_EQ(lines(), "\t*DBG* entering getImageName attName >imgName<\n"
                       "\t*DBG* entering getImageName attValue >v%d<\n" +
                           errorLine(tag("getImageName"), "Bad Parameter - attribute index out of range"));
    clearLines();
    callAt(setString, GET, "imgName", 5, "v");
    EXPECT_EQ(lines(), errorLine(tag("setString"), "Bad Parameter - attribute index out of range"));
}

}  // namespace
