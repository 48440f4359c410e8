// Tests of the cluster file's Parameters section: each keyword's accepted and
// refused values, the exchange interval against the sampling interval, the
// QAL_/NUV_ spellings by mode, the environment file's EDOK settings winning,
// the cluster, floating-client and dynamic-host settings, and the section's
// own errors.
#include <climits>
#include <functional>
#include <string>

#include "daemon/tests/cluster_section_fixture.h"

namespace daemontest {
namespace {

// Feeds Parameters sections to the doclparams reader and compares three outcomes: the result code,
// the daemon's global settings and the logged messages. Refusing a value makes the result -1, yet
// reading goes on and the keywords after it still take effect. The settings are globals that
// outlive a reading, so table-driven tests reset them before each row, while some tests read twice
// on purpose to see what carries over. Messages about a refused value name the line of the
// section's End, which the fixture keeps in lastLine_, not the line of the keyword.
class ClusterParams : public ClusterSections {
protected:
    // "doclparams: <path>(<line>): " of the last file.
    std::string at(int line) const { return ClusterSections::at("doclparams", line); }
};

// Each row is a complete section body read from fresh defaults. The rows sit on both sides of a
// limit where there is one: 32767 is taken and 32768 refused, 5 is taken and 5.01 refused. A
// refused row also checks that the default survived, so changing a default means changing the
// refused rows too.
TEST_F(ClusterParams, EachTimingKeywordTakesItsValidValuesAndRefusesTheOthers) {
    // An empty message marks a row whose value must be accepted; the loop then only checks that
    // nothing containing "Invalid" was logged.
    struct Case {
        std::string body;
        int rc;
        std::function<void()> check;
        std::string message;  // after "doclparams: <path>(<End line>): ", when refused
    } cases[] = {
        {"EXINTERVAL = 5\n", 0, [] {
             // Five is also the default sampling interval, so this is the smallest exchange
             // interval that passes without an EDOK_POLL_INTERVAL line; anything lower would be
             // raised to 5 and fail the section.
             EXPECT_EQ(exchIntvl, 5.0f);
             // Below 15 the limit is 180 divided by the interval: 180 / 5 = 36.
             EXPECT_EQ(huxInactivityLimit, 36);
         }, ""},
        {"EXINTERVAL = 20\n", 0, [] {
             // 180 / 20 is 9 as well, so this row alone cannot tell the default from a division.
             // The refused rows can: they stay at 15, where dividing would give 12, and still
             // expect 9.
             EXPECT_EQ(exchIntvl, 20.0f);
             EXPECT_EQ(huxInactivityLimit, 9) << "15 or more keeps the default";
         }, ""},
        {"EXINTERVAL = 0.0005\n", -1, [] {
             EXPECT_EQ(exchIntvl, 15.0f);
             EXPECT_EQ(huxInactivityLimit, 9) << "recomputed from the unchanged 15";
         }, "Invalid exchange interval in section parameters: 0.0005. Ignoring."},
        {"EXINTERVAL = often\n", -1, [] { EXPECT_EQ(exchIntvl, 15.0f); },
         "Invalid exchange interval in section parameters: often. Ignoring."},
        {"EXINTERVAL = 0.001\nEDOK_POLL_INTERVAL = 0.001\n", 0, [] {
             // The sampling interval has to be lowered in the same section, because the default of
             // 5 would otherwise push the exchange interval up. Equal intervals are allowed, so
             // the result is 0.
             EXPECT_EQ(exchIntvl, 0.001f);
             EXPECT_EQ(sampleIntvl, 0.001f);
             // A float cannot hold 0.001 exactly, so a plain truncation of the quotient could land
             // on 179999.
             EXPECT_EQ(huxInactivityLimit, 180000) << "180 / 0.001, not one less";
         }, ""},
        {"EDOK_POLL_INTERVAL = 5\n", 0, [] { EXPECT_EQ(sampleIntvl, 5.0f); }, ""},
        {"EDOK_POLL_INTERVAL = 5.01\n", -1, [] { EXPECT_EQ(sampleIntvl, 5.0f); },
         "Invalid sample interval in section parameters: 5.01. Must be between 0.001 and 5. Ignoring."},
        {"EDOK_POLL_INTERVAL = 0.0009\n", -1, [] { EXPECT_EQ(sampleIntvl, 5.0f); },
         "Invalid sample interval in section parameters: 0.0009. Must be between 0.001 and 5. Ignoring."},
        {"PROBE_TIMEOUT = 0\n", 0, [] { EXPECT_EQ(probeTimeout, 0); }, ""},
        {"PROBE_TIMEOUT = -1\n", -1, [] { EXPECT_EQ(probeTimeout, 2); },
         "Invalid probe timeout value in section parameters: -1. Ignoring."},
        {"HOST_INACTIVITY_LIMIT = 1\n", -1, [] { EXPECT_EQ(hostInactivityLimit, 5); },
         "Invalid host inactivity limit in section parameters: 1. Ignoring."},
        {"HOST_INACTIVITY_LIMIT = 2\n", 0, [] { EXPECT_EQ(hostInactivityLimit, 2); }, ""},
        {"HOST_INACTIVITY_LIMIT = 32767\n", 0, [] { EXPECT_EQ(hostInactivityLimit, 32767); }, ""},
        {"HOST_INACTIVITY_LIMIT = 32768\n", -1, [] { EXPECT_EQ(hostInactivityLimit, 5); },
         "Invalid host inactivity limit in section parameters: 32768. Ignoring."},
        {"MASTER_INACTIVITY_LIMIT = 0\n", 0, [] { EXPECT_EQ(masterInactivityLimit, 0); }, ""},
        {"MASTER_INACTIVITY_LIMIT = 65536\n", -1, [] { EXPECT_EQ(masterInactivityLimit, 2); },
         "Invalid master inactivity limit in section parameters: 65536. Ignoring."},
        {"RETRY_LIMIT = 3\n", 0, [] { EXPECT_EQ(retryLimit, 3); }, ""},
        {"RETRY_LIMIT = -1\n", -1, [] { EXPECT_EQ(retryLimit, 2); },
         "Invalid retry limit in section parameters: -1. Ignoring."},
        {"RETRY_LIMIT = 40000\n", -1, [] { EXPECT_EQ(retryLimit, 2); },
         "Invalid retry limit in section parameters: 40000. Ignoring."},
        {"ADJUST_DURATION = 4\n", 0, [] { EXPECT_EQ(keepTime, 4); }, ""},
        {"ADJUST_DURATION = 32768\n", -1, [] { EXPECT_EQ(keepTime, 2); },
         "Invalid load adjust duration in section parameters: 32768. Ignoring."},
        {"EDOK_REPEAT_INTERVAL = 30\n", 0, [] { EXPECT_EQ(edokRepeatIntvl, 30); }, ""},
        {"EDOK_REPEAT_INTERVAL = 1.5\n", -1, [] { EXPECT_EQ(edokRepeatIntvl, 12); },
         "Invalid edok repeat interval in section parameters: 1.5. Must be a positive integer. Ignoring..."},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Without the reset an accepted value from one row would pass for the default in the next,
        // for example the 2 from HOST_INACTIVITY_LIMIT when the 32768 row expects 5.
        dok::resetClusterParams();
        // The log is made anew for each row, so an "Invalid" from an earlier row cannot fail an
        // accepted one.
        LevelLog log;
        EXPECT_EQ(readParams(c.body), c.rc);
        c.check();
        if (!c.message.empty())
            EXPECT_EQ(log.levelOf(at(lastLine_) + c.message), LOG_ERR) << log.all();
        else
            EXPECT_FALSE(log.has("Invalid")) << log.all();
    }
}

// Both values are valid alone; only their relation is wrong. The exchange interval moves up to the
// sampling interval, never the other way round, and the section still reports -1.
TEST_F(ClusterParams, AnExchangeIntervalBelowTheSamplingIntervalIsRaisedAndFailsTheSection) {
    LevelLog log;
    EXPECT_EQ(readParams("EXINTERVAL = 2\nEDOK_POLL_INTERVAL = 3\n"), -1);
    EXPECT_EQ(exchIntvl, 3.0f);
    EXPECT_EQ(sampleIntvl, 3.0f);
    // 180 / 2 = 90. The limit is worked out before the interval is raised; afterwards it would be
    // 180 / 3 = 60.
    EXPECT_EQ(huxInactivityLimit, 90) << "from the interval as written";
    // This message has no path or line, unlike those for a refused value, since it concerns two
    // keywords together. The interval is printed with six decimals.
    EXPECT_EQ(log.levelOf("doclparams: Exchange interval must be greater than or equal to sampling interval. Setting "
                          "exchange and sample interval to 3.000000."),
              LOG_ERR)
        << log.all();
    // Neither value was refused by its own check, so the relation's message must be the only
    // complaint.
    EXPECT_FALSE(log.has("Invalid"));
}

// The two bad values come first, so the good ones after them are reached only if reading
// continues. One -1 stands for both refusals.
TEST_F(ClusterParams, ARefusedValueNeverStopsTheReading) {
    LevelLog log;
    EXPECT_EQ(readParams("EXINTERVAL = x\nPROBE_TIMEOUT = -4\nRETRY_LIMIT = 7\nEDOK_REPEAT_INTERVAL = 20\n"), -1);
    EXPECT_EQ(retryLimit, 7);
    EXPECT_EQ(edokRepeatIntvl, 20);
    EXPECT_TRUE(log.has("Invalid exchange interval"));
    EXPECT_TRUE(log.has("Invalid probe timeout value"));
}

// With both spellings present, plain mode (0) takes QAL_ and platform mode (1) takes NUV_. A
// spelling that stands alone is taken in either mode.
TEST_F(ClusterParams, TheSpellingThatWinsDependsOnTheMode) {
    struct Case {
        int nuv;
        std::string body;
        // EDOKrestarts holds the configured number plus one: 3 becomes 4, 6 becomes 7, and 0
        // becomes 1.
        int restarts;
    } cases[] = {
        {0, "QAL_EDOK_RESTARTS = 3\n", 4},
        {1, "QAL_EDOK_RESTARTS = 3\n", 4},
        {0, "NUV_EDOK_RESTARTS = 3\n", 4},
        {0, "QAL_EDOK_RESTARTS = 3\nNUV_EDOK_RESTARTS = 6\n", 4},
        {1, "QAL_EDOK_RESTARTS = 3\nNUV_EDOK_RESTARTS = 6\n", 7},
        {0, "NUV_EDOK_RESTARTS = 0\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nuv) + ": " + c.body);
        dok::resetClusterParams();
        // Set after the reset, so the mode in force during the reading is the row's own.
        nuvEnabled = c.nuv;
        EXPECT_EQ(readParams(c.body), 0);
        EXPECT_EQ(EDOKrestarts, c.restarts);
    }
    // The last row already ran in plain mode; setting it again keeps this check independent of the
    // table's order.
    nuvEnabled = 0;
    EXPECT_EQ(readParams("QAL_HOST_ADDR_RANGE = 198.18.*.*\n"), 0);
    EXPECT_STREQ(dok::dynamicHostAddrRange(), "198.18.*.*");
}

// These refusals are logged as warnings, not errors, but the section still returns -1. Each falls
// back to a working value: restarts to -1 for unlimited, debugging to 0.
TEST_F(ClusterParams, RefusedExternalLoadProgramSettingsAreWarnings) {
    struct Case {
        std::string body;
        std::string warning;
        std::function<void()> check;
    } cases[] = {
        {"NUV_EDOK_RESTARTS = -2\n", "NUV_EDOK_RESTARTS invalid: -2, unlimited EDOK restarts.",
         [] { EXPECT_EQ(EDOKrestarts, -1); }},
        {"NUV_EDOK_RESTARTS = 2147483647\n", "NUV_EDOK_RESTARTS invalid: 2147483647, unlimited EDOK restarts.",
         [] { EXPECT_EQ(EDOKrestarts, -1) << "one more would not fit"; }},
        {"NUV_EDOK_DEBUG = maybe\n", "NUV_EDOK_DEBUG invalid: maybe, not debuging EDOK.",
         [] { EXPECT_EQ(EDOKdebug, 0); }},
        {"NUV_EDOK_BLOCKTIME = -3\n", "NUV_EDOK_BLOCKTIME: -3, blocking communication with EDOK.",
         [] { EXPECT_EQ(EDOKblocktime, -1); }},
        {"NUV_EDOK_BLOCKTIME = soon\n", "NUV_EDOK_BLOCKTIME invalid: soon, blocking communication with EDOK.",
         [] { EXPECT_EQ(EDOKblocktime, 4); }},
    };
    // The two block time rows end differently: -3 is a number and stores -1, while "soon" is none
    // and leaves the 4 that the section puts there before reading its own value.
    for (Case& c : cases) {
        SCOPED_TRACE(c.body);
        dok::resetClusterParams();
        LevelLog log;
        EXPECT_EQ(readParams(c.body), -1);
        EXPECT_EQ(log.levelOf(c.warning), LOG_WARNING) << log.all();
        c.check();
    }
}

TEST_F(ClusterParams, TheEnvironmentFileWinsOverTheSectionForTheEdokSettings) {
    // Without the environment file's value a section sets the block time to
    // 4 first, then takes its own.
    EXPECT_EQ(readParams("PROBE_TIMEOUT = 3\n"), 0);
    // The section names no block time, yet the value is no longer the -1 of a reset: reading any
    // ordinary keyword is enough to bring in the 4.
    EXPECT_EQ(EDOKblocktime, 4);
    EXPECT_EQ(readParams("NUV_EDOK_BLOCKTIME = 10\nNUV_EDOK_DEBUG = y\n"), 0);
    EXPECT_EQ(EDOKblocktime, 10);
    EXPECT_EQ(EDOKdebug, 1);

    // The start-up took these from the environment file.
    dok::resetClusterParams();
    // A filled row in the parameter table is what marks a setting as coming from the environment
    // file.
    setParam(DP_NUV_EDOK_BLOCKTIME, "7");
    setParam(DP_NUV_EDOK_DEBUG, "n");
    setParam(DP_NUV_EDOK_RESTARTS, "1");
    // The globals are set by hand to match the rows, because no start-up runs here. Restarts
    // follow the plus-one rule, so "1" becomes 2.
    EDOKblocktime = 7;
    EDOKrestarts = 2;
    EXPECT_EQ(readParams("NUV_EDOK_BLOCKTIME = 10\nNUV_EDOK_DEBUG = y\nNUV_EDOK_RESTARTS = 5\n"), 0);
    // Had the section won, these would be 10, 1 and 6. The result is still 0: an overruled value
    // is not an error.
    EXPECT_EQ(EDOKblocktime, 7);
    EXPECT_EQ(EDOKdebug, 0);
    EXPECT_EQ(EDOKrestarts, 2);
}

// The -1 block time is what fails the section; the debug setting then replaces it with 2 and
// reports that at info level only. The capital Y counts as yes.
TEST_F(ClusterParams, DebuggingWithoutABlockTimeWaitsTwoSeconds) {
    LevelLog log;
    EXPECT_EQ(readParams("NUV_EDOK_DEBUG = Y\nNUV_EDOK_BLOCKTIME = -1\n"), -1);
    EXPECT_EQ(EDOKdebug, 1);
    EXPECT_EQ(EDOKblocktime, 2);
    EXPECT_EQ(log.levelOf("NUV_EDOK_DEBUG=y but NUV_EDOK_BLOCKTIME is not set/valid; NUV_EDOK_BLOCKTIME will be set "
                          "to 2 seconds "),
              LOG_INFO)
        << log.all();
}

TEST_F(ClusterParams, ClusterFloatingClientAndDynamicHostSettings) {
    // Looked up before reading, because the interval must reach this record as well as the local
    // one.
    clusterNode* c1 = dok::clusterByName("c1");
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(readParams("CLUSTER_CACHE_INTERVAL = 120\nFLOAT_CLIENTS = 5\n"
                         "FLOAT_CLIENTS_ADDR_RANGE = 198.18.0.*\nNUV_HOST_ADDR_RANGE = 198.19.*.*\n"
                         "EDOKARGS = -v -t 3\n"),
              0);
    EXPECT_EQ(c1->cacheInterval, 120);
    EXPECT_EQ(local_->cacheInterval, 120);
    EXPECT_EQ(getFloatClientMax(), 5);
    EXPECT_STREQ(floatClientAddrRange, "198.18.0.*");
    EXPECT_STREQ(dok::dynamicHostAddrRange(), "198.19.*.*");
    EXPECT_STREQ(local_->edokArgs, "-v -t 3");

    // The second section is read over the first without a reset, so the checks show which settings
    // a bad value leaves alone and which it clears.
    LevelLog log;
    EXPECT_EQ(readParams("CLUSTER_CACHE_INTERVAL = -3\nFLOAT_CLIENTS = -1\n"
                         "FLOAT_CLIENTS_ADDR_RANGE = 198.18.0.x.1\nNUV_HOST_ADDR_RANGE = nowhere:at:all\n"),
              -1);
    // All the messages below carry the End line, although their keywords stand on different lines.
    const std::string here = at(lastLine_);
    // Bad numbers keep the values of the first section.
    EXPECT_EQ(c1->cacheInterval, 120);
    EXPECT_EQ(getFloatClientMax(), 5);
    EXPECT_TRUE(log.has(here + "Invalid intercluster cache interval in section parameters: -3. Ignoring.")) << log.all();
    EXPECT_TRUE(log.has(here + "Invalid number of floating clients in section parameters: -1. Ignoring."));
    EXPECT_TRUE(log.has(here + "Invalid address range in section parameters: <198.18.0.x.1>."));
    EXPECT_TRUE(log.has(here + "Invalid address range in section parameters: <nowhere:at:all>."));
    // Bad ranges do not keep the old value: the range from the first section is wiped, and the
    // dynamic-host range below goes the same way.
    EXPECT_STREQ(floatClientAddrRange, "") << "a bad range admits no floating client";
    EXPECT_STREQ(dok::dynamicHostAddrRange(), "");
}

// Covers faults in the shape of the section rather than in a value: the column layout, and a file
// that ends before End.
TEST_F(ClusterParams, TheSectionsOwnErrors) {
    {
        LevelLog log;
        EXPECT_EQ(readParams("EXINTERVAL EDOK_POLL_INTERVAL\n5 1\n"), -1);
        EXPECT_EQ(log.levelOf(at(2) + "vertical section not supported, ignoring section"), LOG_ERR) << log.all();
        EXPECT_EQ(lastLine_, 4) << "passed over up to its End line";
        EXPECT_EQ(exchIntvl, 15.0f);
        EXPECT_EQ(sampleIntvl, 5.0f);
        EXPECT_EQ(huxInactivityLimit, 9);
        EXPECT_EQ(EDOKblocktime, -1) << "a skipped section sets nothing";
    }
    {
        LevelLog log;
        // readSection passes the text as it stands, with no End line added, so the file stops
        // straight after Begin.
        EXPECT_EQ(readSection("Begin Parameters\n", doclparams), -1);
        EXPECT_TRUE(log.has(at(1) + "Premature EOF in section parameters")) << log.all();
    }
    {
        LevelLog log;
        // Here the file ends after a valid line; the missing End still makes the result -1.
        EXPECT_EQ(readSection("Begin Parameters\nEXINTERVAL = 5\n", doclparams), -1);
        EXPECT_TRUE(log.has("Premature EOF in section parameters")) << log.all();
    }
    EXPECT_EQ(readParams(""), 0) << "an empty section is no error";
    // An empty section does not bring in the block time of 4, unlike one holding a keyword.
    EXPECT_EQ(EDOKblocktime, -1);
}

}  // namespace
}  // namespace daemontest
