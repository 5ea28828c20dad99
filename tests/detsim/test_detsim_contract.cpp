// SPDX-License-Identifier: BSD-3-Clause
// The library's contract with its host as detsim holds it in one place
// (libraryAttributes): the names there are exactly the names the library
// asks the host for, over whole exposures, a stop, an abort, the health
// check, an asynchronous message and every method of every attribute family.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "detCmnds.h"
#include "detsimHost.h"
#include "detsimShell.h"
#include "detsimTestLib.h"
#include "simTestkit.h"

namespace fs = std::filesystem;

namespace {

// detsim reads the library's vNames with the shape the library declares.
static_assert(detsim::kVoltages == DET_NUM_VOLTAGES && detsim::kVoltageNameSize == DET_VNAME_SIZE);

// The attribute names in the call log's lines of the host's by-name
// services.
std::set<std::string> namesAsked(const std::vector<std::string> &log) {
    std::set<std::string> names;
    for (const std::string &line : log) {
        std::istringstream in(line);
        std::string service, name;
        in >> service >> name;
        if (service == "rdAttribute" || service == "setAttribute" || service == "rdAttribAddr" ||
            service == "cmdFindNameByIndex")
            names.insert(name);
    }
    return names;
}

std::string listed(const std::set<std::string> &names) {
    std::string s;
    for (const std::string &n : names) s += " " + n;
    return s;
}

class Contract : public ::testing::Test, protected DefaultHost {
protected:
    void SetUp() override { startHost("detsim-contract"); }
    void TearDown() override { stopHost(false); }
};

TEST_F(Contract, TheListIsWhatTheLibraryAsksFor) {
    sim::clearCallLog();
    {
        detsim::Host host(cfg, lib);
        detsim::Shell sh(cfg, lib, host, out, false);
        // Once per exposure, at its first frame read: a stop in the first, an
        // abort in the second, while the exposure is active.
        std::atomic<int> exposure{0};
        std::atomic<int> acted{0};
        sim::setCallHook([&](const std::string &line) {
            if (line.rfind("dheUtilGetData", 0) != 0 || acted.load() == exposure.load()) return;
            acted = exposure.load();
            if (acted == 1) sh.stop();
            if (acted == 2) sh.abort();
        });
        for (int n = 1; n <= 2; ++n) {
            SCOPED_TRACE("exposure " + std::to_string(n));
            exposure = n;
            ASSERT_TRUE(sh.expose());
            ASSERT_TRUE(sh.wait(300));
            EXPECT_EQ(acted.load(), n);
        }
        sim::setCallHook(nullptr);
        // The read-out time of each number of digital averages.
        for (const char *avgs : {"2", "4", "8", "16", "32", "64"}) {
            SCOPED_TRACE(std::string("digAvgs ") + avgs);
            ASSERT_TRUE(sh.set("digAvgs", avgs));
            long st = 0;
            char resp[RESP_SIZE] = {};
            lib.detExpParams(&st, resp, 0);
            EXPECT_EQ(st, 0) << resp;
        }
        ASSERT_TRUE(sh.health());
        auto asyncResp = reinterpret_cast<detsim::Plain>(dlsym(lib.handle, "detAsyncResp"));
        ASSERT_NE(asyncResp, nullptr);
        long st = 0;
        char resp[RESP_SIZE] = {};
        asyncResp(&st, resp);
        // Every attribute through its get method, and through its set method
        // with every access code, given its current value.
        for (int i = 0; i < cmdCfgMemP->nxtCmd; ++i) {
            const cvEntryE &e = cmdCfgMemP->entries[i];
            char name[CMD_NAME_SIZE] = {};
            std::snprintf(name, sizeof name, "%s", cmdCfgMemP->cmdSpace[i].name);
            struct Call {
                bool set;
                unsigned long func;
            };
            for (Call c : {Call{false, detsim::kGet}, Call{true, detsim::kSet}, Call{true, detsim::kChkAccess},
                           Call{true, detsim::kChkRange}, Call{true, detsim::kOvrdSet}}) {
                detsim::AttrMethod m = lib.method(c.set, c.set ? e.setMthd : e.getMthd);
                ASSERT_NE(m, nullptr) << name;
                char value[ATT_VALUE_SIZE] = {};
                std::snprintf(value, sizeof value, "%s", detsim::valueText(i).c_str());
                st = 0;
                m(&st, resp, c.func, name, i, value, PAN_IDLE);
            }
        }
    }
    std::vector<std::string> want = detsim::libraryAttributes(lib);
    std::set<std::string> listedNames(want.begin(), want.end());
    EXPECT_EQ(listedNames.size(), want.size()) << "a name is listed twice";
    std::set<std::string> asked = namesAsked(sim::callLog());
    std::set<std::string> notListed, notAsked;
    for (const std::string &n : asked)
        if (listedNames.count(n) == 0) notListed.insert(n);
    for (const std::string &n : listedNames)
        if (asked.count(n) == 0) notAsked.insert(n);
    EXPECT_TRUE(notListed.empty()) << "asked for but not listed:" << listed(notListed);
    EXPECT_TRUE(notAsked.empty()) << "listed but never asked for:" << listed(notAsked);
}

// The host contract's list of the attributes a configuration must define
// is this list.
TEST(HostContract, ListsTheAttributesTheLibraryAsksFor) {
    const std::string doc = readFile(HOST_CONTRACT);
    const std::size_t from = doc.find("<!-- attributes");
    const std::size_t to = doc.find("<!-- end of attributes -->");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::istringstream in(doc.substr(from, to - from));
    std::string line;
    std::getline(in, line);  // the marker
    std::set<std::string> documented;
    while (std::getline(in, line))
        if (!line.empty() && line.rfind("```", 0) != 0) documented.insert(line);
    const std::vector<std::string> &names = libraryNames();
    EXPECT_EQ(documented, std::set<std::string>(names.begin(), names.end()));
}

// The checked voltages come from the library's own table: another table
// gives other names.
TEST_F(Contract, TheVoltageNamesComeFromTheLibrary) {
    char other[detsim::kVoltages][detsim::kVoltageNameSize] = {};
    for (unsigned i = 0; i < detsim::kVoltages; ++i) std::snprintf(other[i], sizeof other[i], "V%u", i);
    detsim::Library fake = lib;
    fake.vNames = other;
    std::vector<std::string> names = detsim::libraryAttributes(fake);
    const std::vector<std::string> tail(names.end() - 4, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"V13_Ary1", "V13Ary1_Tel", "V13_Ary2", "V13Ary2_Tel"}));
    EXPECT_EQ(std::count(names.begin(), names.end(), "V3_Ary1"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "V4_Ary1"), 1);
    fake.handle = nullptr;  // the fixture unloads the real one
}

}  // namespace
