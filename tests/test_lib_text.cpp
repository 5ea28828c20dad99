// SPDX-License-Identifier: BSD-3-Clause
// Free text and image-name template attributes.
#include <cstring>

#include "methodFixture.h"

namespace {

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
        call(getString, CHK_ACCESS, "note", "", 3);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(std::string(val), std::string("note=") + c.stored);
        EXPECT_EQ(std::string(resp), std::string("note=") + c.stored + " ");
    }
    EXPECT_EQ(lines(), "");
}

TEST_F(Text, SetStringLengthLimit) {
    sim::defineAttr({.name = "note", .panType = 'T', .text = "old"});
    // The host's value text is larger here than a value text can be, to
    // reach the limit of the field.
    std::string ok = "  " + std::string(1023, 'a');
    std::string tooLong = "  " + std::string(1024, 'b');
    std::snprintf(name, sizeof name, "note");
    std::string buf = ok;
    setString(&st, resp, SET, name, 0, buf.data(), 0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(ent("note").sValue), std::string(1023, 'a'));
    buf = tooLong;
    setString(&st, resp, SET, name, 0, buf.data(), 0);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "string too long for field Len= 1024");
    EXPECT_EQ(lines(), errorLine(tag("setString"), "string too long for field Len= 1024"));
    EXPECT_EQ(std::string(ent("note").sValue), std::string(1023, 'a')) << "old text stays";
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
    callAt(getImageName, GET, "imgName", 5, "v%d");
    EXPECT_EQ(lines(), "\t*DBG* entering getImageName attName >imgName<\n"
                       "\t*DBG* entering getImageName attValue >v%d<\n" +
                           errorLine(tag("getImageName"), "Bad Parameter - attribute index out of range"));
    clearLines();
    callAt(setString, GET, "imgName", 5, "v");
    EXPECT_EQ(lines(), errorLine(tag("setString"), "Bad Parameter - attribute index out of range"));
}

}  // namespace
