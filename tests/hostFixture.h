/* SPDX-License-Identifier: BSD-3-Clause */
// hostFixture.h - a simulated host per test, with the standard error stream
// captured and a fixed time stamp, so that lines can be compared exactly.
#ifndef HOSTFIXTURE_H
#define HOSTFIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "simController.h"
#include "simHost.h"
#include "simTestkit.h"

constexpr const char *kStamp = "2026-12-22T00:00:00";

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::createHost(options());
        sim::setTimeStamp(kStamp);
        err = std::make_unique<sim::StderrCapture>();
    }
    void TearDown() override {
        err.reset();
        sim::setTimeStamp("");
        sim::destroyHost();
    }
    virtual sim::HostOptions options() { return sim::HostOptions(); }

    std::string lines() { return err->text(); }
    void clearLines() { err->clear(); }
    void setResp(const std::string &s) {
        std::memset(resp, 0, sizeof resp);
        std::memcpy(resp, s.data(), s.size() < RESP_MAXLEN ? s.size() : RESP_MAXLEN);
    }
    // The ERROR line the frame prints for a tag and a reply.
    static std::string errorLine(const std::string &tag, const std::string &reply,
                                 const std::string &simStr = "") {
        return "ERROR" + simStr + ": " + tag + " " + reply + " @ " + kStamp + "\n";
    }
    static std::string okLine(const std::string &tag, const std::string &reply) {
        return "OK: " + tag + " " + reply + "\n";
    }

    long st = 0;
    char resp[RESP_SIZE] = {};
    std::unique_ptr<sim::StderrCapture> err;
};

// The host's own add of an index to a queue and the give of its semaphore:
// injected faults pass them by. Returns the status.
inline long hostAdd(queue *q, int sem, long idx) {
    sim::FaultExempt ex;
    long s = 0;
    char r[RESP_SIZE] = {};
    queUtilQueueAdd(&s, r, q, idx);
    semUtilGive(&s, r, sem);
    return s;
}

#endif  // HOSTFIXTURE_H
