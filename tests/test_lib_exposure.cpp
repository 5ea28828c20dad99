// SPDX-License-Identifier: BSD-3-Clause
// The exposure commands: start, sequencer check, trigger, stop, abort, pause
// and resume, in every system state, through the simulated host.
#include <algorithm>
#include <cstdio>

#include "detCmnds.h"
#include "hostFixture.h"

namespace {

// Register addresses given to the simulated attributes. They show up in the expected call log and
// traces, for example "stopExp 0x40", so they must stay distinct for a mix-up to be noticed.
constexpr ulong kIntTimeAddr = 0x40;
constexpr ulong kAbortAddr = 0x50;
constexpr ulong kShutterAddr = 0x60;

const std::string kStartTag = "detStartExp(generic): Failed. \\\\";
const std::string kSeqTag = "detSeqSetup(QUILMAR): Failed. \\\\";
const std::string kStopTag = "detStopExp(generic): Failed. \\\\";
const std::string kAbortTag = "detAbortExp(generic): Failed. \\\\";
// Ends in a blank because the start command's reply is followed by this text; the expected reply
// of a start is one of the two start texts plus this one.
const std::string kSeqOk = "detSeqSetup(QUILMAR): sequencer loop setup succeeded. ";
const std::string kStartIdle = "detStartExp(generic): expStartSem given. panState == PAN_IDLE ";
const std::string kStartActive = "detStartExp(generic): expStartSem given exposure active ";
// The trace lines match the start replies but end in a newline without the trailing blank, so they
// cannot be built from those constants as they stand.
const std::string kTraceIdle =
    "\t*DBG* OK: detStartExp(generic): expStartSem given. panState == PAN_IDLE\n";
const std::string kTraceActive =
    "\t*DBG* OK: detStartExp(generic): expStartSem given exposure active\n";
const std::string kResumeOk = "OK:  detResumeExp(generic): No Resume available\n";

// Every state of the table: the nine named ones and one beyond them.
constexpr ulong kStates[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Runs each exposure command against a simulated host whose attributes give round numbers: 10
// seconds requested, 5 elapsed, the sequencer enabled. Tests either call run() for a fresh host
// per state, or change single attributes and call the command themselves.
class Exposure : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        defineAttrs();
    }

    // A fresh host with the attributes the commands read.
    void freshHost(int debug = 0) {
        // Replaces the host, which drops attributes and semaphore counts from the previous pass;
        // the attributes must be defined again and the lines of the set-up cleared before the
        // command runs.
        sim::createHost({.debug = debug});
        defineAttrs();
        clearLines();
    }

    void defineAttrs() {
        sim::defineAttr({.name = "mcbSeqEnable", .value = 1.0});
        // The integration time register counts milliseconds.
        sim::defineAttr({.name = "mcbIntTime", .coef1 = 1000.0f, .funcID = 0,
                         .addr = kIntTimeAddr, .value = 10.0});
        // With 5 seconds elapsed, a stop yields 5 + 2 = 7 seconds, which is less than the 10
        // requested, so the default set-up takes the shortening path.
        sim::defineAttr({.name = "actInttime", .value = 5.0});
        sim::defineAttr({.name = "abort", .addr = kAbortAddr});
        // Tenths in the register, so that the value can carry a fraction.
        sim::defineAttr({.name = "shutterState", .coef1 = 10.0f, .funcID = 0,
                         .addr = kShutterAddr, .value = 1.0});
        // The abort value comes from this word: 7 without bit 0 is 6, the 0x6 expected in the call
        // log.
        _panMemP->mcbControl = 7;
        // Clears the log last, so the tests see only the calls made by the command itself.
        sim::clearCallLog();
    }

    // The calls of one host service, from the call log.
    static std::vector<std::string> callsOf(const std::string &service) {
        std::vector<std::string> out;
        // The blank after the name keeps a service from matching another whose name merely begins
        // with the same letters.
        for (const auto &l : sim::callLog())
            if (l.rfind(service + " ", 0) == 0) out.push_back(l);
        return out;
    }

    // Runs one command in one state on a new host. The old reply "stale" makes it visible when a
    // command leaves the reply alone instead of writing or emptying it.
    void run(void (*fn)(long *, char *), ulong state) {
        freshHost();
        _panMemP->panState = state;
        st = 0;
        setResp("stale");
        fn(&st, resp);
    }
};

// The three trace lines a stop prints once it has tried to read its times. An attribute that could
// not be read shows as 0.000000, and an address that could not be found as 00000000.
std::string stopTraces(double req, double elapsed, unsigned addr = kIntTimeAddr) {
    char b[256];
    std::snprintf(b, sizeof b,
                  "\t*DBG* detStopExp: mcbIntime = %f\n\t*DBG* detStopExp: elapsedTime = %f\n"
                  "\t*DBG* detStopExp: intTimeAddr= %08x\n",
                  req, elapsed, addr);
    return b;
}

// ---- State table ------------------------------------------------------------

TEST_F(Exposure, StartInEveryState) {
    for (ulong state : kStates) {
        run(detStartExp, state);
        // An active exposure is the one state that refuses a start, and it is checked before the
        // sequencer is read, so no attribute read appears in the log.
        if (state == PAN_EXP_ACTIVE) {
            EXPECT_EQ(st, -1);
            EXPECT_STREQ(resp, "Pan is not IDLE  panState=EXP_ACTIVE");
            EXPECT_EQ(lines(), errorLine(kStartTag, "Pan is not IDLE  panState=EXP_ACTIVE"));
            EXPECT_EQ(sim::semCount(expStartSem), 0);
            EXPECT_TRUE(callsOf("rdAttribute").empty()) << "sequencer not consulted";
            continue;
        }
        // Nothing takes the exposure up, so the second look sees the same state.
        bool idle = state == PAN_IDLE;
        EXPECT_EQ(st, 0) << state;
        EXPECT_EQ(resp, (idle ? kStartIdle : kStartActive) + kSeqOk) << state;
        EXPECT_EQ(lines(), idle ? kTraceIdle : kTraceActive) << state;
        // One give for each start, counted from 0 because run() makes a new host for every state.
        EXPECT_EQ(sim::semCount(expStartSem), 1) << state;
        EXPECT_EQ(_panMemP->panState, state);
    }
}

TEST_F(Exposure, StopInEveryState) {
    // Elapsed time plus two seconds, in milliseconds: (5.0 + 2.0) * 1000 = 7000.
    const std::string shortened = "stopExp: integration time set to 7000 ms";
    for (ulong state : kStates) {
        run(detStopExp, state);
        if (state == PAN_EXP_ACTIVE || state == PAN_EXP_PAUSED) {
            EXPECT_EQ(st, 0) << state;
            EXPECT_EQ(resp, shortened) << state;
            // A paused exposure goes through the resume command first, so its line comes before
            // the stop's traces. The final reply is still the stop's own.
            EXPECT_EQ(lines(), (state == PAN_EXP_PAUSED ? kResumeOk : "") + stopTraces(10.0, 5.0))
                << state;
            EXPECT_EQ(callsOf("stopExp"), std::vector<std::string>{"stopExp 0x40 7000 panState"});
            // The register holds 7000 and the attribute's coefficient is 1000, so it reads back as
            // 7.0 seconds.
            EXPECT_DOUBLE_EQ(sim::attrValue("mcbIntTime"), 7.0);
        } else if (state > PAN_ERROR) {
            // A state beyond the named ones is neither stopped nor refused: the status stays 0,
            // the old reply is emptied and the host is not called.
            EXPECT_EQ(st, 0);
            EXPECT_STREQ(resp, "");
            EXPECT_EQ(lines(), "");
            EXPECT_TRUE(sim::callLog().empty());
        } else {
            EXPECT_EQ(st, -1) << state;
            EXPECT_STREQ(resp, "No exposure Active which can be stopped");
            EXPECT_EQ(lines(), errorLine(kStopTag, "No exposure Active which can be stopped"));
            // The refusal comes from the state alone, before the attributes are read.
            EXPECT_TRUE(sim::callLog().empty()) << state;
        }
        EXPECT_EQ(_panMemP->panState, state) << "a stop leaves the state to the host";
    }
}

TEST_F(Exposure, AbortInEveryState) {
    // One row for each state, with what an abort must do in it. States 2 to 4 are resumed before
    // the abort, and state 1 is aborted directly. State 7 changes to 9 without a call to the
    // controller, and 9 and 200 are left as they are with status 0.
    struct Row {
        ulong state;
        long status;
        const char *reply;
        ulong stateAfter;
        bool aborted;  // abortExp reached the controller
        bool resumed;  // detResumeExp's OK line came first
        bool endTrace;
    } rows[] = {
        {0, -1, "No exposure Active", 0, false, false, false},
        {1, 0, "abortExp: exposure aborted", PAN_ABORTING, true, false, true},
        {2, 0, "abortExp: exposure aborted", PAN_ABORTING, true, true, true},
        {3, 0, "abortExp: exposure aborted", PAN_ABORTING, true, true, true},
        {4, 0, "abortExp: exposure aborted", PAN_ABORTING, true, true, true},
        {5, -1, "No exposure Active", 5, false, false, false},
        {6, -1, "No exposure Active", 6, false, false, false},
        {7, 0, "", 9, false, false, true},
        {8, -1, "No exposure Active", 8, false, false, false},
        {9, 0, "", 9, false, false, true},
        {200, 0, "", 200, false, false, true},
    };
    for (const Row &r : rows) {
        // This debug level makes the closing trace line visible. It is missing when the state is
        // refused, which is how the rows tell the two ways out apart.
        freshHost(88);
        _panMemP->panState = r.state;
        st = 0;
        setResp("stale");
        detAbortExp(&st, resp);
        EXPECT_EQ(st, r.status) << r.state;
        EXPECT_STREQ(resp, r.reply) << r.state;
        EXPECT_EQ(_panMemP->panState, r.stateAfter) << r.state;
        // Built in the order the lines are printed: the resume line, then the error line, then the
        // closing trace.
        std::string want = r.resumed ? kResumeOk : "";
        if (r.status < 0) want += errorLine(kAbortTag, r.reply);
        if (r.endTrace) want += "\t*DBG* detAbortExp before return\n";
        EXPECT_EQ(lines(), want) << r.state;
        EXPECT_EQ(sim::abortSeen(), r.aborted) << r.state;
        if (r.aborted) {
            // The value is mcbControl's 7 with bit 0 cleared, and it must reach both the call and
            // the register.
            EXPECT_EQ(callsOf("abortExp"), std::vector<std::string>{"abortExp 0x50 0x6 panState"});
            EXPECT_EQ(sim::reg(kAbortAddr), 6u);
            // The abort also leaves the shutter's address and state in shared memory, read from
            // the shutterState attribute.
            EXPECT_EQ(_panMemP->shutterAddr, kShutterAddr);
            EXPECT_EQ(_panMemP->shutterState, 1u);
        }
    }
}

// Arming gives the semaphore even while an exposure is active, where a start would refuse. The
// state decides only which reply is written.
TEST_F(Exposure, ArmGivesInEveryState) {
    for (ulong state : kStates) {
        run(detArmExpTrigger, state);
        EXPECT_EQ(st, 0);
        EXPECT_STREQ(resp, state == PAN_IDLE
                               ? "detArmTrigger(generic): expStartSem given. panState == PAN_IDLE "
                               : "detArmTrigger(generic): expStartSem given exposure active ")
            << state;
        EXPECT_EQ(sim::semCount(expStartSem), 1) << state;
        EXPECT_EQ(lines(), "");
    }
}

// ---- Start and sequencer ------------------------------------------------------

TEST_F(Exposure, SequencerEnableIsTruncatedTowardZero) {
    // The enable is cut to an integer and anything other than zero counts as running: 0.7 becomes
    // 0 and fails, while -1.5 becomes -1 and passes. The value 1.0e30, far beyond an integer's
    // range, must count as running too.
    struct {
        double enable;
        long status;
        const char *reply;
    } cases[] = {
        {0.7, -1, "Sequencer not running"},
        {-0.7, -1, "Sequencer not running"},
        {0.0, -1, "Sequencer not running"},
        {1.0, 0, "detSeqSetup(QUILMAR): sequencer loop setup succeeded. "},
        {-1.5, 0, "detSeqSetup(QUILMAR): sequencer loop setup succeeded. "},
        {1.0e30, 0, "detSeqSetup(QUILMAR): sequencer loop setup succeeded. "},
    };
    for (const auto &c : cases) {
        clearLines();
        sim::setAttrValue("mcbSeqEnable", c.enable);
        st = 0;
        setResp("stale");
        detSeqSetup(&st, resp);
        EXPECT_EQ(st, c.status) << c.enable;
        EXPECT_STREQ(resp, c.reply) << c.enable;
        EXPECT_EQ(lines(), c.status < 0 ? errorLine(kSeqTag, c.reply) : "") << c.enable;
    }
    // 10.0 seconds at 1000 per second is the 10000 from the set-up.
    EXPECT_EQ(sim::reg(kIntTimeAddr), 10000u) << "the sequencer check writes nothing";
}

TEST_F(Exposure, SequencerWithoutItsAttribute) {
    // A failed read gives the same answer as a disabled sequencer, and the host's text "no such"
    // does not reach the reply.
    sim::injectFault({.service = "rdAttribute", .key = "mcbSeqEnable", .text = "no such"});
    detSeqSetup(&st, resp);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "Sequencer not running");
    EXPECT_EQ(lines(), errorLine(kSeqTag, "Sequencer not running"));
}

TEST_F(Exposure, StartFailures) {
    // A sequencer that does not run: both functions report.
    sim::setAttrValue("mcbSeqEnable", 0.7);
    detStartExp(&st, resp);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "Sequencer setup failed");
    // The inner function reports first and the start command second, while the reply keeps only
    // the start's message.
    EXPECT_EQ(lines(), errorLine(kSeqTag, "Sequencer not running") +
                           errorLine(kStartTag, "Sequencer setup failed"));
    EXPECT_EQ(sim::semCount(expStartSem), 0);

    // A give the host refuses: its text follows the message.
    sim::setAttrValue("mcbSeqEnable", 1.0);
    // The host's -9 is turned into -1 here and its text is added after the message; arming, tested
    // further down, keeps the -9.
    sim::injectFault({.service = "semUtilGive", .key = "expStartSem", .status = -9,
                      .text = "semaphore gone"});
    clearLines();
    st = 0;
    detStartExp(&st, resp);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "semGive expStartSem - semaphore gone");
    EXPECT_EQ(lines(), errorLine(kStartTag, "semGive expStartSem - semaphore gone"));

    // A failed earlier step: nothing at all.
    clearLines();
    // The log still holds the calls of the two starts above and would fail the check that a start
    // with a negative status calls nothing.
    sim::clearCallLog();
    st = -4;
    setResp("kept");
    detStartExp(&st, resp);
    EXPECT_EQ(st, -4);
    EXPECT_STREQ(resp, "kept");
    EXPECT_EQ(lines(), "");
    EXPECT_TRUE(sim::callLog().empty());
}

TEST_F(Exposure, StartLooksAtTheStateAgainAfterItsWait) {
    // The state changes between the give and the second look, and the reply must follow the later
    // state. A start from complete that finds the state idle afterwards therefore reports idle.
    struct {
        ulong before;
        ulong takenUpAs;  // what the capture side makes of the state
        std::string reply;
        std::string trace;
    } cases[] = {
        {PAN_IDLE, PAN_EXP_ACTIVE, kStartActive, kTraceActive},
        {PAN_EXP_COMPLETE, PAN_IDLE, kStartIdle, kTraceIdle},
    };
    for (const auto &c : cases) {
        clearLines();
        _panMemP->panState = c.before;
        ulong after = c.takenUpAs;
        // The hook runs inside the start command, at the moment it gives the semaphore. The new
        // state is captured by value, so the hook does not depend on a variable that ends with
        // this pass of the loop.
        sim::onSemGive(expStartSem, [after] { _panMemP->panState = after; });
        st = 0;
        detStartExp(&st, resp);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(resp, c.reply + kSeqOk);
        EXPECT_EQ(lines(), c.trace);
    }
}

TEST_F(Exposure, ArmKeepsTheHostsFailure) {
    sim::injectFault({.service = "semUtilGive", .status = -9, .text = "semaphore gone"});
    detArmExpTrigger(&st, resp);
    // Arming passes the host's status and text on unchanged, with the text also in the error line.
    EXPECT_EQ(st, -9);
    EXPECT_STREQ(resp, "semaphore gone");
    EXPECT_EQ(lines(), errorLine("detArmTrigger(generic): Failed. \\\\", "semaphore gone"));
}

// ---- Stop -------------------------------------------------------------------------

TEST_F(Exposure, StopShortensToElapsedPlusTwoSeconds) {
    // With less than two seconds left nothing is sent: 10.0 - 8.5 = 1.5. With exactly two left the
    // new time equals the old one, 10000 ms, and is still sent. Otherwise the time is the elapsed
    // time plus two seconds, so 0.5 gives 2500.
    struct {
        double requested;
        double elapsed;
        long msec;  // -1: nothing sent, the integration ends by itself
    } cases[] = {
        {10.0, 8.5, -1},
        {10.0, 9.999, -1},
        {10.0, 8.0, 10000},     // exactly two seconds left
        {100.0, 0.5, 2500},
        {100.0, 0.0017, 2001},  // 2001.7 ms: truncated, not rounded
        {100.0, 0.0, 2000},
    };
    for (const auto &c : cases) {
        clearLines();
        sim::clearCallLog();
        // Both times are set anew in each pass, because a stop that goes through rewrites
        // mcbIntTime.
        sim::setAttrValue("mcbIntTime", c.requested);
        sim::setAttrValue("actInttime", c.elapsed);
        _panMemP->panState = PAN_EXP_ACTIVE;
        st = 0;
        detStopExp(&st, resp);
        EXPECT_EQ(st, 0) << c.elapsed;
        if (c.msec < 0) {
            const std::string soon = "detStopExp(generic): stopping, intime will expire in 2 seconds.";
            EXPECT_EQ(resp, soon);
            // The traces come first and the notice last; its text is the reply with "OK:" in front
            // and a newline behind.
            EXPECT_EQ(lines(), stopTraces(c.requested, c.elapsed) + "OK:  " + soon + "\n");
            EXPECT_TRUE(callsOf("stopExp").empty()) << c.elapsed;
        } else {
            EXPECT_EQ(callsOf("stopExp"),
                      std::vector<std::string>{"stopExp 0x40 " + std::to_string(c.msec) + " panState"});
            EXPECT_EQ(lines(), stopTraces(c.requested, c.elapsed)) << "no line of its own";
        }
    }
}

TEST_F(Exposure, StopFailures) {
    const std::string readErr = "Error reading actual IntTime or requested Intime attribute";
    // The traces show how far each stop got. If mcbIntTime cannot be read, both times print as 0,
    // since the elapsed time is not read after that failure; if actInttime fails, the requested
    // 10.0 is already there. Failed reads become -1 whatever the host returned, while a failure of
    // stopExp itself keeps -17 and adds no error line.
    struct {
        sim::Fault fault;
        long status;
        std::string reply;
        std::string lines;
    } cases[] = {
        {{.service = "rdAttribute", .key = "mcbIntTime"}, -1, readErr,
         stopTraces(0.0, 0.0) + errorLine(kStopTag, readErr)},
        {{.service = "rdAttribute", .key = "actInttime", .status = -3}, -1, readErr,
         stopTraces(10.0, 0.0) + errorLine(kStopTag, readErr)},
        // A host whose lookup finds no entry but whose reads succeed.
        {{.service = "cmdFindNameByIndex", .key = "mcbIntTime", .status = 0, .text = ""}, -1,
         "No mcbIntTime attribute defined.",
         stopTraces(10.0, 5.0, 0) + errorLine(kStopTag, "No mcbIntTime attribute defined.")},
        // The host's own failure is passed on as it is.
        {{.service = "stopExp", .status = -17, .text = "controller busy"}, -17, "controller busy",
         stopTraces(10.0, 5.0)},
    };
    for (const auto &c : cases) {
        // Removes the previous case's fault, so each pass meets just the one it injects.
        sim::clearFaults();
        sim::injectFault(c.fault);
        clearLines();
        _panMemP->panState = PAN_EXP_ACTIVE;
        st = 0;
        detStopExp(&st, resp);
        EXPECT_EQ(st, c.status) << c.fault.service << " " << c.fault.key;
        EXPECT_EQ(resp, c.reply);
        EXPECT_EQ(lines(), c.lines) << c.fault.service << " " << c.fault.key;
        // None of these failures may leave a shortened time behind: the register still holds 10.0
        // seconds as 10000.
        EXPECT_EQ(sim::reg(kIntTimeAddr), 10000u) << "the integration time stays";
    }
}

TEST_F(Exposure, StopWithoutTheIntegrationAttributeDefined) {
    // Replaces the fixture's host by one that lacks mcbIntTime altogether. The failed read is
    // reported ahead of the missing address, so the reply is the read error and not the one about
    // an undefined attribute.
    sim::createHost();
    sim::defineAttr({.name = "actInttime", .value = 1.0});
    _panMemP->panState = PAN_EXP_ACTIVE;
    clearLines();
    detStopExp(&st, resp);
    const std::string readErr = "Error reading actual IntTime or requested Intime attribute";
    EXPECT_EQ(st, -1);
    EXPECT_EQ(resp, readErr);
    EXPECT_EQ(lines(), stopTraces(0.0, 0.0, 0) + errorLine(kStopTag, readErr));
}

// ---- Abort --------------------------------------------------------------------------

TEST_F(Exposure, AbortValueIsTheControlWordsLowBitsWithoutBitZero) {
    // The value is the control word's low 16 bits with bit 0 cleared. 0x12345 keeps 0x2345 and
    // becomes 0x2344, 0x10001 keeps 0x0001 and becomes 0, and -1 has every bit set and becomes
    // 0xFFFE.
    struct {
        int control;
        ulong value;
    } cases[] = {{7, 0x6}, {0x10001, 0x0}, {0xFFFF, 0xFFFE}, {0x12345, 0x2344}, {-1, 0xFFFE}};
    for (const auto &c : cases) {
        // Set again in each pass because a successful abort leaves the state at PAN_ABORTING.
        _panMemP->panState = PAN_EXP_ACTIVE;
        _panMemP->mcbControl = c.control;
        st = 0;
        detAbortExp(&st, resp);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(sim::reg(kAbortAddr), c.value) << c.control;
    }
}

TEST_F(Exposure, AbortReadsTheShutterStateTruncated) {
    struct {
        double shutter;
        ulong stored;
    } cases[] = {{1.9, 1}, {0.0, 0}, {3.0, 3}, {-2.0, 0}};  // negative: clamped to 0
    for (const auto &c : cases) {
        sim::setAttrValue("shutterState", c.shutter);
        _panMemP->panState = PAN_EXP_ACTIVE;
        // A value that none of the cases expects, so a shutter state that was not written cannot
        // pass as correct.
        _panMemP->shutterState = 77;
        st = 0;
        detAbortExp(&st, resp);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(_panMemP->shutterState, c.stored) << c.shutter;
        EXPECT_EQ(_panMemP->shutterAddr, kShutterAddr);
    }
}

}  // namespace

namespace {

// The shutter state and the message vector are 32-bit variables: a host that
// writes a whole double and one that writes 4 bytes read alike, and neither
// write reaches past the variable.
TEST_F(Exposure, ThirtyTwoBitReadsForEitherHostWidth) {
    // 65537 needs more than 16 bits, and 2.0e8 more than 24. As shutterState counts tenths, the
    // latter is 2000000000 in its register, which still fits in 32 bits.
    struct {
        double value;
        ulong want;
    } cases[] = {{1.0, 1}, {0.0, 0}, {3.0, 3}, {5.0, 5}, {65537.0, 65537}, {2.0e8, 200000000}};
    for (bool narrow : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << (narrow ? "4-byte" : "double") << " host, "
                                              << c.value);
            freshHost();
            // Not among the fixture's attributes, so it is defined here on each new host;
            // detAsyncResp reads its vector from it.
            sim::defineAttr({.name = "asyncVector", .value = c.value});
            sim::setAttrValue("shutterState", c.value);
            sim::setReads32(narrow);
            _panMemP->panState = PAN_EXP_ACTIVE;
            _panMemP->shutterState = 77;
            // A bit pattern in the neighbouring field. A read that stored a whole 8-byte double
            // into the 4-byte variable would overwrite it.
            _panMemP->detCanPause = 0xA5A5A5A5ul;  // the field after it
            st = 0;
            detAbortExp(&st, resp);
            EXPECT_EQ(st, 0);
            EXPECT_EQ(_panMemP->shutterState, c.want);
            EXPECT_EQ(_panMemP->detCanPause, 0xA5A5A5A5ul);
            sim::clearCallLog();
            detAsyncResp(&st, resp);
            char v[40];
            // The message vector is checked through the value handed to asyncResponse, printed in
            // hexadecimal: 65537 appears as 0x10001.
            std::snprintf(v, sizeof v, "asyncResponse 0x%lx", c.want);
            EXPECT_EQ(callsOf("asyncResponse"), std::vector<std::string>{v});
            // Puts the host back to writing doubles, so the narrow setting does not outlast the
            // pass that asked for it.
            sim::setReads32(false);
        }
    }
}

TEST_F(Exposure, AbortFailures) {
    // No abort attribute.
    sim::createHost({.debug = 88});
    sim::defineAttr({.name = "shutterState", .addr = kShutterAddr, .value = 1.0});
    _panMemP->panState = PAN_EXP_ACTIVE;
    clearLines();
    detAbortExp(&st, resp);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(resp, "No Abort attribute defined.");
    EXPECT_EQ(lines(), errorLine(kAbortTag, "No Abort attribute defined.")) << "no end trace";
    EXPECT_FALSE(sim::abortSeen());

    // The shutter state cannot be read: the host's text, nothing stored, no
    // abort sent.
    sim::defineAttr({.name = "abort", .addr = kAbortAddr});
    sim::injectFault({.service = "rdAttribute", .key = "shutterState", .status = -6,
                      .text = "shutter unknown"});
    _panMemP->shutterState = 77;
    clearLines();
    st = 0;
    detAbortExp(&st, resp);
    EXPECT_EQ(st, -6);
    EXPECT_STREQ(resp, "shutter unknown");
    // The marker shows that a failed read stores nothing, and the unchanged state shows that the
    // exposure is marked as aborting only after the shutter has been read.
    EXPECT_EQ(_panMemP->shutterState, 77u);
    EXPECT_EQ(_panMemP->panState, static_cast<ulong>(PAN_EXP_ACTIVE));
    EXPECT_FALSE(sim::abortSeen());
    EXPECT_EQ(lines(), "\t*DBG* detAbortExp before return\n");

    // The host's abort fails: its status and text, no ERROR line.
    sim::injectFault({.service = "abortExp", .status = -12, .text = "controller busy"});
    clearLines();
    // Only the status is reset: the failed attempt left the state active, as checked above, so
    // this call takes the abort path again.
    st = 0;
    detAbortExp(&st, resp);
    EXPECT_EQ(st, -12);
    EXPECT_STREQ(resp, "controller busy");
    EXPECT_EQ(lines(), "\t*DBG* detAbortExp before return\n");
}

// ---- Pause and resume ---------------------------------------------------------------

TEST_F(Exposure, PauseAndResumeAreNotAvailable) {
    // A status of zero or more is replaced by 0, even 3 or 4, and the "not available" text is
    // written. A negative one leaves status and reply as they were and prints nothing. For a
    // caller these commands therefore succeed without doing anything.
    struct {
        void (*fn)(long *, char *);
        long statusIn;
        long status;
        std::string reply;
        std::string line;
    } cases[] = {
        {detPauseExp, 0, 0, "detPause(generic): No Pause available",
         "OK:  detPause(generic): No Pause available\n"},
        {detPauseExp, 4, 0, "detPause(generic): No Pause available",
         "OK:  detPause(generic): No Pause available\n"},
        {detPauseExp, -1, -1, "kept", ""},
        {detResumeExp, 3, 0, "detResumeExp(generic): No Resume available", kResumeOk},
        {detResumeExp, -2, -2, "kept", ""},
    };
    for (const auto &c : cases) {
        clearLines();
        st = c.statusIn;
        setResp("kept");
        c.fn(&st, resp);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(resp, c.reply);
        EXPECT_EQ(lines(), c.line);
    }
}

TEST_F(Exposure, NegativeStatusLeavesEveryCommandUntouched) {
    // The commands share one signature, so the same check can run over all five.
    void (*fns[])(long *, char *) = {detStartExp, detSeqSetup, detArmExpTrigger, detStopExp,
                                     detAbortExp};
    // Idle, active and complete take different paths in these commands. An untouched reply in each
    // of them shows that the incoming status is looked at before the state.
    for (ulong state : {PAN_IDLE, PAN_EXP_ACTIVE, PAN_EXP_COMPLETE}) {
        for (auto fn : fns) {
            _panMemP->panState = state;
            st = -5;
            setResp("kept");
            fn(&st, resp);
            EXPECT_EQ(st, -5);
            EXPECT_STREQ(resp, "kept");
            EXPECT_EQ(_panMemP->panState, state);
        }
    }
    // Checked once after the loops, as lines, calls and gives add up over all passes: a single
    // stray one from any command in any state would show here.
    EXPECT_EQ(lines(), "");
    EXPECT_TRUE(sim::callLog().empty());
    EXPECT_EQ(sim::semCount(expStartSem), 0);
}

}  // namespace
