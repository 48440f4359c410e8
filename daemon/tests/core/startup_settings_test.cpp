// The settings start-up resolves from the daemon's parameters: a table per
// step with the values, the clamping, the texts and whether the check mode
// counts the problem; the log's mask, prefixes and twin keys.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/toolkit.h"
#include "conf/env_file.h"
#include "conf/ports.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/startup_settings.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "resreq/strict/evaluator.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace {

using Params = std::vector<std::pair<int, std::string>>;

// Start-up's results live in process-wide globals and in the dokParams table, so the state is
// cleared on both sides of each test: before, so that a test doesn't depend on which one ran
// earlier, and after, so that nothing set here stays behind for other suites in the same program.
class StartupSettings : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Static, so its name can be handed to runCases as a plain function. It doesn't call mode(): a
    // test that wants the mode applied afresh for each row passes a lambda that calls both.
    static void reset() {
        dok::resetDokParams();
        dok::resetStartupValues();
        dok::resetClusterParams();
        dok::resetPortPolicy();
        logclass = 0;
    }
    // Plain mode unless platform; the prefixes follow.
    void mode(bool platform) {
        // The flag has to be written before the prefixes are derived, because setModePrefixes()
        // takes no argument and the mode reaches it through nuvEnabled.
        nuvEnabled = platform ? 1 : 0;
        dok::setModePrefixes();
    }
    // Writes straight into the parameter table, the row being the index into dokParams. Rows that
    // aren't named keep what they had, so two calls in a row add up; call reset() first for an
    // empty start.
    static void set(const Params& params) {
        for (const auto& [row, value] : params)
            dok::setText(&dokParams[row].value, value.c_str());
    }
    // Hands out the table's own pointer, null for a parameter without a value. Compare it before
    // the next reset() or set(), which may replace the text behind it.
    static const char* value(int row) { return dokParams[row].value; }

    // mode() overwrites nuvEnabled and doesn't put it back, so the hook is a member of the
    // fixture: it is built before SetUp() and destroyed after TearDown(), and so spans the whole
    // test.
    dok::test::ScopedHook<int> nuv_{nuvEnabled, 0};
};

// One row of a table: the parameters to set before the step, what to verify after it, and the
// trace it must leave in the log and in the error count.
struct Case {
    const char* name;
    Params params;
    std::function<void()> check;
    // Matched as a part of the captured log, so a row may quote just the telling piece of a
    // message. Null doesn't mean that the log must be empty.
    const char* text;  // a line that must be logged (null: none checked)
    // False is a demand too: dok_CheckError must then be exactly 0. A row with a text and false
    // therefore states that the message is logged without being counted.
    bool counted;      // dok_CheckError becomes -2
};

// Runs each row as its own small start-up: reset, fill the table, capture the log, run the step,
// then check. The step under test comes in as read, so the same loop serves the early, the late,
// the log and the network settings.
void runCases(const std::vector<Case>& cases, const std::function<void()>& reset, const std::function<void()>& read) {
    for (const Case& c : cases) {
        // The checks are lambdas inside a table, so the line of a failure alone says little; the
        // trace adds the row's name to it.
        SCOPED_TRACE(c.name);
        // Must come before the parameters are filled in. It also has to bring dok_CheckError back
        // to 0, or a counted row would make the next uncounted one fail.
        reset();
        // The same loop as StartupSettings::set(), which is protected and so out of reach for this
        // free function.
        for (const auto& [row, value] : c.params)
            dok::setText(&dokParams[row].value, value.c_str());
        // Created inside the loop, after the reset and the filling, so that a row can't be
        // satisfied by a line which an earlier row logged.
        dok::test::LogCapture log(0);
        read();
        c.check();
        if (c.text != nullptr) {
            EXPECT_TRUE(log.contains(c.text)) << log.text();
        }
        // Checked for every row, also for those without a text, so a setting that starts or stops
        // counting as a problem shows up even when its value is still right.
        EXPECT_EQ(dok_CheckError, c.counted ? -2 : 0) << log.text();
    }
}

// ---- Log size and rotation --------------------------------------------------

TEST_F(StartupSettings, LogSizeAndRotation) {
    mode(false);
    // The rows sit on the edges: 2047 is the largest size taken, while 2048 and 0 leave the size
    // at 0. "12MB" is refused as a whole, not read as 12, and gets the text about integers instead
    // of the one about the range.
    std::vector<Case> cases = {
        {"2047 passes", {{DP_NUV_LOG_MAX_SIZE, "2047"}}, [] { EXPECT_EQ(logFileMaxSize, 2047); }, nullptr, false},
        {"2048 is refused",
         {{DP_NUV_LOG_MAX_SIZE, "2048"}},
         [] { EXPECT_EQ(logFileMaxSize, 0); },
         "main: Invalid NUV_LOG_MAX_SIZE value <2048>, should be greater than 0 and smaller than 2048.",
         false},
        {"0 is refused", {{DP_NUV_LOG_MAX_SIZE, "0"}}, [] { EXPECT_EQ(logFileMaxSize, 0); },
         "Invalid NUV_LOG_MAX_SIZE value <0>, should be greater than 0", false},
        {"not an integer", {{DP_NUV_LOG_MAX_SIZE, "12MB"}}, [] { EXPECT_EQ(logFileMaxSize, 0); },
         "main: Invalid NUV_LOG_MAX_SIZE value <12MB>, requires an integer.", false},
        {"three rotated files", {{DP_NUV_LOG_MAX_ROTATE, "3"}}, [] { EXPECT_EQ(logFileMaxRotate, 3); }, nullptr, false},
        {"no rotated file", {{DP_NUV_LOG_MAX_ROTATE, "0"}}, [] { EXPECT_EQ(logFileMaxRotate, 0); },
         "main: Invalid NUV_LOG_MAX_ROTATE value <0>, requires an integer that is greater than 0.", false},
    };
    // The warning opens the log itself; without a log directory its lines
    // reach the system logger, which the capture holds.
    runCases(cases, reset, [] { dok::readLogRotation(); });
}

// ---- Before daemonising -------------------------------------------------------

TEST_F(StartupSettings, SettingsBeforeDaemonising) {
    mode(false);
    dok::test::EnvGuard env;
    // The buffer size falls back to this variable, so a value inherited from the shell that runs
    // the tests would break the rows which expect 8192.
    env.unset("SDOKCONF_MAXMSG_SIZE");
    // Two kinds of correction appear here. An unknown debug level such as 3 falls to 0, not to the
    // nearest level. The buffer size is clamped to 8192..1048576: 65536 passes, 100 and -1 are
    // raised to 8192, and 2000000000 is cut to 1048576. Just the upper clamp has its text checked.
    std::vector<Case> cases = {
        {"debug level 1", {{DP_NUV_DOK_DEBUG, "1"}}, [] { EXPECT_EQ(dok_debug, 1); }, nullptr, false},
        {"debug level 3 is none", {{DP_NUV_DOK_DEBUG, "3"}}, [] { EXPECT_EQ(dok_debug, 0); }, nullptr, false},
        {"debug level text is none", {{DP_NUV_DOK_DEBUG, "two"}}, [] { EXPECT_EQ(dok_debug, 0); }, nullptr, false},
        {"performance interval", {{DP_NUV_DOK_PERF_LOG_INTERVAL, "30"}}, [] { EXPECT_EQ(perflogInterval, 30); },
         nullptr, false},
        {"negative performance interval",
         {{DP_NUV_DOK_PERF_LOG_INTERVAL, "-5"}},
         [] { EXPECT_EQ(perflogInterval, 0); },
         "main: invalid -5 NUV_DOK_PERF_LOG_INTERVAL specified, reset to 0 seconds",
         false},
        {"simplified mode", {{DP_NUV_SIMPLIFIED_WEM, "Y"}}, [] { EXPECT_EQ(nuvSingleUserMode, 1); },
         "DOK is running in simplified workload execution mode.", false},
        {"advanced mode", {}, [] { EXPECT_EQ(nuvSingleUserMode, 0); },
         "DOK is running in advanced workload execution mode.", false},
        {"resolvable hosts only", {{DP_NUV_DISABLE_UNRESOLVABLE_HOST, "y"}}, [] { EXPECT_EQ(disableNotDNSHost, 1); },
         "Master DOK is running in NUV_DISABLE_UNRESOLVABLE_HOST mode.", false},
        {"CPU definition and dual core", {{DP_NUV_DEFINE_NCPUS, "cores"}, {DP_QAL_ENABLE_DUALCORE, "y"}}, [] {},
         "You have set two parameters which overlap each other in functionality", false},
        {"bad CPU definition", {{DP_NUV_DEFINE_NCPUS, "sockets"}}, [] {},
         "You have specifed an incorrect value for NUV_DEFINE_NCPUS (sockets).", false},
        {"buffer size", {{DP_QAL_XDR_BUFFER_SIZE, "65536"}}, [] { EXPECT_EQ(maxBufferSize, 65536); }, nullptr, false},
        {"small buffer", {{DP_QAL_XDR_BUFFER_SIZE, "100"}}, [] { EXPECT_EQ(maxBufferSize, 8192); }, nullptr, false},
        {"negative buffer", {{DP_QAL_XDR_BUFFER_SIZE, "-1"}}, [] { EXPECT_EQ(maxBufferSize, 8192); }, nullptr, false},
        {"bad buffer without fallback", {{DP_QAL_XDR_BUFFER_SIZE, "big"}}, [] { EXPECT_EQ(maxBufferSize, 8192); },
         nullptr, false},
        {"huge buffer", {{DP_QAL_XDR_BUFFER_SIZE, "2000000000"}}, [] { EXPECT_EQ(maxBufferSize, 1 << 20); },
         "The message buffer size 2000000000 is larger than 1048576 bytes; 1048576 is used", false},
    };
    // False says that no command-line option has set the debug level, so the parameter decides it;
    // the block after this call covers true.
    runCases(cases, reset, [] { dok::readEarlySettings(false); });

    // An option's debug level stays.
    reset();
    // Set after reset(), which may clear it. With false, the parameter's "1" would replace this 3,
    // as the first row of the table shows.
    dok_debug = 3;
    set({{DP_NUV_DOK_DEBUG, "1"}});
    dok::readEarlySettings(true);
    EXPECT_EQ(dok_debug, 3);
}

// The variable is used in two situations, when the key is unset and when its text isn't a number.
// 20000 lies between the limits 8192 and 1048576, so it arrives unclamped and can't be mistaken
// for a default.
TEST_F(StartupSettings, BufferSizeFallsBackToTheEnvironment) {
    dok::test::EnvGuard env;
    env.set("SDOKCONF_MAXMSG_SIZE", "20000");
    mode(false);
    dok::readEarlySettings(false);
    EXPECT_EQ(maxBufferSize, 20000);
    // This clears the parameters but not the environment: the variable stays at 20000 for the rest
    // of the test.
    reset();
    set({{DP_QAL_XDR_BUFFER_SIZE, "not a number"}});
    dok::readEarlySettings(false);
    EXPECT_EQ(maxBufferSize, 20000);
    // In platform mode the announcement buffer's key governs and is copied.
    reset();
    // All three sources now hold different sizes: 40000 in the announcement key, 30000 in the
    // plain key and 20000 in the environment. The result therefore tells which one was taken.
    mode(true);
    set({{DP_NUV_MASTER_ANN_BUF_SIZE, "40000"}, {DP_QAL_XDR_BUFFER_SIZE, "30000"}});
    dok::readEarlySettings(false);
    EXPECT_EQ(maxBufferSize, 40000);
    // The copy replaces the 30000 set above, so later readers of the plain key see the size that
    // is really in force.
    EXPECT_STREQ(value(DP_QAL_XDR_BUFFER_SIZE), "40000");
}

// ---- After the master list --------------------------------------------------

TEST_F(StartupSettings, DynamicHosts) {
    mode(false);
    // The time-out is kept in minutes. A bare number is hours, so "2" gives 2 * 60 = 120, and an m
    // or M suffix means minutes. The limits are 10 minutes and 100 hours (6000 minutes): "0" is
    // raised to 10, and "7200m" is reported as 120 hours and cut to 6000. Text or a negative
    // number isn't clamped but gives -1.
    std::vector<Case> cases = {
        {"hours", {{DP_NUV_DYNAMIC_HOST_TIMEOUT, "2"}}, [] { EXPECT_EQ(dynamicHostTimeout, 120); }, nullptr, false},
        {"minutes", {{DP_NUV_DYNAMIC_HOST_TIMEOUT, "45M"}}, [] { EXPECT_EQ(dynamicHostTimeout, 45); }, nullptr, false},
        {"too few minutes",
         {{DP_NUV_DYNAMIC_HOST_TIMEOUT, "5m"}},
         [] { EXPECT_EQ(dynamicHostTimeout, 10); },
         "main: QAL_DYNAMIC_HOST_TIMEOUT value 5 below minimum allowed value, set to 10 (minutes).",
         false},
        {"no hours", {{DP_NUV_DYNAMIC_HOST_TIMEOUT, "0"}}, [] { EXPECT_EQ(dynamicHostTimeout, 10); },
         "below minimum allowed value", false},
        {"too many hours",
         {{DP_NUV_DYNAMIC_HOST_TIMEOUT, "200"}},
         [] { EXPECT_EQ(dynamicHostTimeout, 6000); },
         "main: QAL_DYNAMIC_HOST_TIMEOUT value 200 exceeds maximum allowed value, set to 100 (hours).",
         false},
        // Times 60 this would not fit an int: it is clamped, not wrapped round.
        {"hours beyond an int of minutes",
         {{DP_NUV_DYNAMIC_HOST_TIMEOUT, "35791395"}},
         [] { EXPECT_EQ(dynamicHostTimeout, 6000); },
         "value 35791395 exceeds maximum allowed value",
         false},
        {"too many minutes", {{DP_NUV_DYNAMIC_HOST_TIMEOUT, "7200m"}}, [] { EXPECT_EQ(dynamicHostTimeout, 6000); },
         "value 120 exceeds maximum allowed value, set to 100 (hours).", false},
        {"not a number",
         {{DP_NUV_DYNAMIC_HOST_TIMEOUT, "soon"}},
         [] { EXPECT_EQ(dynamicHostTimeout, -1); },
         "main: Invalid QAL_DYNAMIC_HOST_TIMEOUT value <soon>, require an integer that is greater than 0.",
         false},
        {"negative", {{DP_NUV_DYNAMIC_HOST_TIMEOUT, "-3"}}, [] { EXPECT_EQ(dynamicHostTimeout, -1); },
         "Invalid QAL_DYNAMIC_HOST_TIMEOUT value <-3>", false},
        {"one wait for both", {{DP_NUV_DYNAMIC_HOST_WAIT_TIME, "30"}}, [] {
             // Slot 0 takes the first number of the list and slot 1 the second; a single number
             // fills both.
             EXPECT_EQ(dynamicHostWaitTime[0], 30);
             EXPECT_EQ(dynamicHostWaitTime[1], 30);
         }, nullptr, false},
        {"two waits", {{DP_NUV_DYNAMIC_HOST_WAIT_TIME, "30,90"}}, [] {
             EXPECT_EQ(dynamicHostWaitTime[0], 30);
             EXPECT_EQ(dynamicHostWaitTime[1], 90);
         }, nullptr, false},
        {"a bad later wait",
         {{DP_NUV_DYNAMIC_HOST_WAIT_TIME, "30,x"}},
         [] {
             // The 30 in front is valid, yet it is dropped as well: one bad entry sends both slots
             // to INT_MAX, so a half-read list never takes effect.
             EXPECT_EQ(dynamicHostWaitTime[0], INT_MAX);
             EXPECT_EQ(dynamicHostWaitTime[1], INT_MAX);
         },
         "main: Invalid QAL_DYNAMIC_HOST_WAIT_TIME value <x>, require an integer that is greater than 0.",
         false},
        {"no wait", {{DP_NUV_DYNAMIC_HOST_WAIT_TIME, "0"}}, [] { EXPECT_EQ(dynamicHostWaitTime[0], INT_MAX); },
         "Invalid QAL_DYNAMIC_HOST_WAIT_TIME value <0>", false},
        {"keep expired hosts", {{DP_QAL_DYNAMIC_HOST_KEEP, "y"}}, [] { EXPECT_EQ(keepDynamicHost, 1); }, nullptr,
         false},
        {"automatic shutdown",
         {{DP_NUV_ENABLE_AUTO_DAEMON_SHUTDOWN, "Y"}, {DP_NUV_DYNAMIC_HOST_WAIT_TIME, "30"},
          {DP_DAEMON_SHUTDOWN_DELAY, "60"}},
         [] {
             EXPECT_EQ(enableAutoDaemonShutdown, 1);
             // A wait given by the user stands; the 180 of the next row is used just when the
             // shutdown is on and no wait is set.
             EXPECT_EQ(dynamicHostWaitTime[0], 30);
             EXPECT_EQ(daemonShutdownDelay, 60);
         },
         nullptr,
         false},
        {"automatic shutdown's default waits", {{DP_NUV_ENABLE_AUTO_DAEMON_SHUTDOWN, "y"}}, [] {
             EXPECT_EQ(dynamicHostWaitTime[0], 180);
             EXPECT_EQ(dynamicHostWaitTime[1], 180);
         }, nullptr, false},
        {"bad shutdown delay",
         {{DP_NUV_ENABLE_AUTO_DAEMON_SHUTDOWN, "y"}, {DP_DAEMON_SHUTDOWN_DELAY, "0"}},
         [] { EXPECT_EQ(daemonShutdownDelay, 1800); },
         "main: Invalid DAEMON_SHUTDOWN_DELAY value <0>, require an integer that is greater than 0.",
         false},
        {"shutdown delay without automatic shutdown",
         {{DP_DAEMON_SHUTDOWN_DELAY, "60"}},
         [] { EXPECT_EQ(daemonShutdownDelay, 1800); },
         "DAEMON_SHUTDOWN_DELAY is ignored.",
         false},
        {"join attempts", {{DP_QAL_MAX_TRY_ADD_HOST, "5"}}, [] { EXPECT_EQ(maxTryAddDok, 5); }, nullptr, false},
        {"bad join attempts", {{DP_QAL_MAX_TRY_ADD_HOST, "0"}}, [] { EXPECT_EQ(maxTryAddDok, 20); },
         "main: Invalid QAL_MAX_TRY_ADD_HOST value <0>, require an integer that is greater than 0.", false},
    };
    // The mode is applied again after each reset. The expected texts depend on it: they say
    // QAL_DYNAMIC_HOST_TIMEOUT for the row DP_NUV_DYNAMIC_HOST_TIMEOUT, which is plain mode's
    // spelling. mode() isn't static, hence the captured this.
    runCases(cases, [this] { reset(); mode(false); }, [] { dok::readLateSettings(); });
}

TEST_F(StartupSettings, ExternalLoadPrograms) {
    mode(false);
    // Unlike the tables above, several rows here are counted as errors. -1 stands for "no limit"
    // in both numbers: blocking communication for the block time, endless restarts for the
    // restarts. A valid restart count is stored plus one, so "3" becomes 4, and 2147483647 is
    // refused because adding one would overflow an int.
    std::vector<Case> cases = {
        {"debug needs a block time",
         {{DP_NUV_EDOK_DEBUG, "Y"}},
         [] {
             EXPECT_EQ(EDOKdebug, 1);
             // Debugging can't go with a missing block time, so 2 seconds are forced; the row
             // after this one shows that a valid 7 is left alone, with its line being mere
             // information and not counted.
             EXPECT_EQ(EDOKblocktime, 2);
         },
         "QAL_EDOK_DEBUG=y but QAL_EDOK_BLOCKTIME is not set/valid; QAL_EDOK_BLOCKTIME will be set to 2 seconds",
         true},
        {"debug with a block time", {{DP_NUV_EDOK_DEBUG, "y"}, {DP_NUV_EDOK_BLOCKTIME, "7"}}, [] {
             EXPECT_EQ(EDOKdebug, 1);
             EXPECT_EQ(EDOKblocktime, 7);
         }, "QAL_EDOK_BLOCKTIME=7 defined in qal.conf", false},
        {"no debug", {{DP_NUV_EDOK_DEBUG, "n"}}, [] { EXPECT_EQ(EDOKdebug, 0); }, nullptr, false},
        {"bad debug", {{DP_NUV_EDOK_DEBUG, "maybe"}}, [] { EXPECT_EQ(EDOKdebug, 0); },
         "QAL_EDOK_DEBUG invalid: maybe in qal.conf, not debuging EDOK.", true},
        {"negative block time", {{DP_NUV_EDOK_BLOCKTIME, "-5"}}, [] { EXPECT_EQ(EDOKblocktime, -1); },
         "QAL_EDOK_BLOCKTIME: -5, blocking communication with EDOK.", true},
        {"bad block time", {{DP_NUV_EDOK_BLOCKTIME, "long"}}, [] { EXPECT_EQ(EDOKblocktime, -1); },
         "QAL_EDOK_BLOCKTIME invalid: long in qal.conf, blocking communication with EDOK.", true},
        {"restarts", {{DP_NUV_EDOK_RESTARTS, "3"}}, [] { EXPECT_EQ(EDOKrestarts, 4); }, nullptr, false},
        {"negative restarts", {{DP_NUV_EDOK_RESTARTS, "-1"}}, [] { EXPECT_EQ(EDOKrestarts, -1); },
         "QAL_EDOK_RESTARTS invalid: -1, unlimited EDOK restarts.", true},
        // Kept plus one, the largest int has no room.
        {"restarts without room", {{DP_NUV_EDOK_RESTARTS, "2147483647"}}, [] { EXPECT_EQ(EDOKrestarts, -1); },
         "QAL_EDOK_RESTARTS invalid: 2147483647", true},
        {"static programs' time-out", {{DP_NUV_ESDOK_TIMEOUT, "30"}}, [] { EXPECT_EQ(esdokTimeout, 30); }, nullptr,
         false},
        {"bad static programs' time-out",
         {{DP_NUV_ESDOK_TIMEOUT, "2147483647"}},
         [] { EXPECT_EQ(esdokTimeout, 10); },
         "main: NUV_ESDOK_TIMEOUT is set to an illegal value <2147483647>. The default value of 10 seconds will be used.",
         false},
    };
    runCases(cases, [this] { reset(); mode(false); }, [] { dok::readLateSettings(); });
}

TEST_F(StartupSettings, PortsParserListenerAndOthers) {
    // One character more than the longest directory accepted; the row with 4095 characters covers
    // the other side of that limit.
    std::string longDir(4096, 'd');
    std::vector<Case> cases = {
        {"non-privileged ports", {{DP_QAL_JX_NON_PRIVILEGED_PORTS, "y"}}, [] {
             EXPECT_EQ(usePrivilegedPorts, 0);
             EXPECT_EQ(jxUsePrivilegedPorts, 0);
         }, nullptr, false},
        // The library's own policy (non-privileged while unset) decides for the daemon.
        {"the library's policy", {}, [] {
             // The two flags part here. With nothing set, the daemon's flag follows the library's
             // policy and is 0, while the other stays 1; the key in the row above turns both off.
             EXPECT_EQ(usePrivilegedPorts, 0);
             EXPECT_EQ(jxUsePrivilegedPorts, 1);
         }, nullptr, false},
        {"strict parser", {{DP_QAL_STRICT_RESREQ, "y"}}, [] { EXPECT_EQ(usingNewParser, 1); }, nullptr, false},
        {"look-up time-out", {{DP_QAL_MASTER_NSLOOKUP_TIMEOUT, "3"}}, [] { EXPECT_EQ(nslookupTimeout, 3); }, nullptr,
         false},
        {"bad look-up time-out", {{DP_QAL_MASTER_NSLOOKUP_TIMEOUT, "0"}}, [] { EXPECT_EQ(nslookupTimeout, -1); },
         "main: Invalid QAL_MASTER_NSLOOKUP_TIMEOUT value <0>, require an integer that is greater than 0.", false},
        {"over-long live configuration directory",
         {{DP_QAL_LIVE_CONFDIR, longDir}},
         [] { EXPECT_EQ(value(DP_QAL_LIVE_CONFDIR), nullptr); },
         "main: QAL_LIVE_CONFDIR is not valid since it is too long, Live reconfig feature is disabled.",
         false},
        {"longest live configuration directory", {{DP_QAL_LIVE_CONFDIR, std::string(4095, 'd')}},
         [] { EXPECT_NE(value(DP_QAL_LIVE_CONFDIR), nullptr); }, nullptr, false},
        {"Windows host types", {{DP_QAL_WINDOWS_HOST_TYPES, ""}},
         [] { EXPECT_STREQ(value(DP_QAL_WINDOWS_HOST_TYPES), "NTX86 NTX64 NTIA64"); }, nullptr, false},
        {"listener by default", {}, [] { EXPECT_EQ(useUdpThread, 1); }, nullptr, false},
        {"listener off", {{DP_QAL_DOK_UDP_QUEUE, "N"}}, [] { EXPECT_EQ(useUdpThread, 0); }, nullptr, false},
        {"unknown listener setting",
         {{DP_QAL_DOK_UDP_QUEUE, "maybe"}},
         [] {
             EXPECT_EQ(useUdpThread, 1);
             // The table is corrected along with the flag: the bad text is replaced by "y", so
             // whoever reads the parameter later gets the setting in force.
             EXPECT_STREQ(value(DP_QAL_DOK_UDP_QUEUE), "y");
         },
         "main: The value (maybe) for QAL_DOK_UDP_QUEUE must be Y|y|N|n. QAL_DOK_UDP_QUEUE is enabled by default.",
         true},
        {"host-attribute plug-in", {{DP_QAL_DOKSIM_PLUGIN, "sim"}}, [] { EXPECT_EQ(loadDokPlugin, 1); }, nullptr,
         false},
    };
    // isMasterCandidate is set after reset(), which leaves the host a non-candidate, as the last
    // block of this test relies on. Without it the rows about the listener would find it off.
    runCases(cases, [this] { reset(); mode(false); isMasterCandidate = 1; }, [] { dok::readLateSettings(); });

    // Privileged ports when the library's policy asks for them.
    reset();
    mode(false);
    // This is the base library's table, not dokParams, so set() can't reach it.
    dok::setText(&genParams_[GP_QAL_NON_PRIVILEGED_PORTS].value, "N");
    dok::readLateSettings();
    // Cleared right after the read, so that the key doesn't steer the next readLateSettings()
    // below. The outcome is already held in the two flags.
    dok::setText(&genParams_[GP_QAL_NON_PRIVILEGED_PORTS].value, nullptr);
    EXPECT_EQ(usePrivilegedPorts, 1);
    EXPECT_EQ(jxUsePrivilegedPorts, 1);

    // Only master candidates use the listener; on other hosts the key has no effect.
    reset();
    mode(false);
    set({{DP_QAL_DOK_UDP_QUEUE, "maybe"}});
    // isMasterCandidate isn't set this time. The same "maybe" that was counted as an error in the
    // table above now passes unnoticed.
    dok::readLateSettings();
    EXPECT_EQ(useUdpThread, 0);
    EXPECT_EQ(dok_CheckError, 0);
}

TEST_F(StartupSettings, ParallelEnvironmentNetwork) {
    // The results are read back from the parameter table, since this step corrects the texts in
    // place. A network count outside 0..8 is removed altogether, whereas an interval falls back to
    // "15". A missing interval is just reported, but a wrong one is counted. The rows with 8 and 0
    // networks hold both ends of the range.
    std::vector<Case> cases = {
        {"nine networks",
         {{DP_QAL_YV_NETWORK_NUM, "9"}},
         [] { EXPECT_EQ(value(DP_QAL_YV_NETWORK_NUM), nullptr); },
         "main: Invalid QAL_YV_NETWORK_NUM value <9>, require an integer that range is [0-8].",
         true},
        {"no interval",
         {{DP_QAL_YV_NETWORK_NUM, "2"}},
         [] { EXPECT_STREQ(value(DP_QAL_YV_NETWORK_UPDATE_INTERVAL), "15"); },
         "main: QAL_YV_NETWORK_UPDATE_INTERVAL is not configured, and set to the default value: 15",
         false},
        {"bad interval",
         {{DP_QAL_YV_NETWORK_NUM, "8"}, {DP_QAL_YV_NETWORK_UPDATE_INTERVAL, "0"}},
         [] { EXPECT_STREQ(value(DP_QAL_YV_NETWORK_UPDATE_INTERVAL), "15"); },
         "main: Invalid QAL_YV_NETWORK_UPDATE_INTERVAL value <0>, and set to the default value: 15",
         true},
        {"good", {{DP_QAL_YV_NETWORK_NUM, "0"}, {DP_QAL_YV_NETWORK_UPDATE_INTERVAL, "20"}}, [] {
             EXPECT_STREQ(value(DP_QAL_YV_NETWORK_NUM), "0");
             EXPECT_STREQ(value(DP_QAL_YV_NETWORK_UPDATE_INTERVAL), "20");
         }, nullptr, false},
    };
    runCases(cases, reset, [] { dok::readYVNetworkSettings(); });
}

// ---- Log and mode -------------------------------------------------------------

TEST_F(StartupSettings, TheDaemonsOwnMaskWinsWhenValid) {
    // The two general masks are given different values, LOG_ERR and LOG_NOTICE, so the expected
    // text tells which of them was the fallback: the QAL_ one in plain mode, the NUV_ one in
    // platform mode. Names are matched with their case, which is why "log_info" is turned down.
    struct {
        bool platform;
        const char* own;
        const char* expected;
    } cases[] = {
        {false, "LOG_DEBUG1", "LOG_DEBUG1"},
        {false, "LOG_NOISY", "LOG_ERR"},
        {false, nullptr, "LOG_ERR"},
        {true, "LOG_INFO", "LOG_INFO"},
        {true, "log_info", "LOG_NOTICE"},
    };
    for (const auto& c : cases) {
        // Needed for the row without an own mask: set() leaves other parameters as they are, so
        // the LOG_NOISY of the row before would still be there.
        reset();
        mode(c.platform);
        set({{DP_QAL_LOG_MASK, "LOG_ERR"}, {DP_NUV_LOG_MASK, "LOG_NOTICE"}});
        if (c.own != nullptr)
            set({{DP_QAL_LOG_MASK_DOK, c.own}});
        EXPECT_STREQ(dok::chooseLogMask(), c.expected) << (c.own != nullptr ? c.own : "none");
    }
}

TEST_F(StartupSettings, PlainModeSpellsEveryPrefixQal) {
    mode(false);
    EXPECT_STREQ(capitalPrefix, "QAL");
    EXPECT_STREQ(prefix, "qal");
    // Switching within one test shows that the prefixes are replaced at each call, not fixed by
    // the first one.
    mode(true);
    EXPECT_STREQ(capitalPrefix, "NUV");
    EXPECT_STREQ(prefix, "nuv");
}

TEST_F(StartupSettings, TheLogsTwinKeys) {
    // Platform mode: a NUV_ value stays, an unset or empty one takes the QAL_ value.
    mode(true);
    set({{DP_NUV_LOGDIR, "/nuv/log"}, {DP_QAL_LOGDIR, "/qal/log"}, {DP_NUV_LOG_MASK, ""},
         {DP_QAL_LOG_MASK, "LOG_INFO"}, {DP_QAL_DEBUG_DOK, "LC_TRACE"}});
    dok::copyLogTwins();
    EXPECT_STREQ(value(DP_NUV_LOGDIR), "/nuv/log");
    EXPECT_STREQ(value(DP_NUV_LOG_MASK), "LOG_INFO");
    EXPECT_STREQ(value(DP_NUV_DEBUG_DOK), "LC_TRACE");
    // Neither twin has a value, so there is nothing to copy and the parameter stays null instead
    // of turning into an empty text.
    EXPECT_EQ(value(DP_NUV_TIME_DOK), nullptr);
    // Plain mode: the QAL_ value wins.
    reset();
    mode(false);
    set({{DP_NUV_LOGDIR, "/nuv/log"}, {DP_QAL_LOGDIR, "/qal/log"}, {DP_NUV_TIME_DOK, "2"}});
    dok::copyLogTwins();
    EXPECT_STREQ(value(DP_NUV_LOGDIR), "/qal/log");
    // In plain mode the copy can also run the other way: QAL_TIME_DOK was unset, so it takes the
    // "2" from its NUV_ twin.
    EXPECT_STREQ(value(DP_QAL_TIME_DOK), "2");
}

TEST_F(StartupSettings, WithTheDebugMaskEveryParameterWithAValueIsLogged) {
    mode(false);
    set({{DP_QAL_DOK_PORT, "7869"}, {DP_QAL_LOG_MASK_DOK, "LOG_DEBUG"}});
    std::string text = dok::test::captureLog([] { dok::logParameterValues("LOG_DEBUG"); });
    // Searched for as one piece, from the first heading to the second. That fixes the order of the
    // lines and fails if a parameter without a value puts a line of its own between them.
    EXPECT_NE(text.find("Logging the values of DOK parameters:\nQAL_DOK_PORT=7869\nQAL_LOG_MASK_DOK=LOG_DEBUG\n"
                        "Logging the values of base library parameters:\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("QAL_CONFDIR="), std::string::npos);
    // Any other mask, even a wider one, logs none.
    text = dok::test::captureLog([] { dok::logParameterValues("LOG_DEBUG3"); });
    EXPECT_EQ(text.find("Logging the values"), std::string::npos) << text;
}

// 65535 is the last limit accepted and 65536 the first one too high. RLIM_INFINITY, the system's
// way of saying that there is no limit, must count as too high as well. The function is given the
// limit as its argument and no parameter is set, so the test does without the fixture.
TEST(DescriptorLimit, AboveTheChannelTableIsCapped) {
    EXPECT_FALSE(dok::descriptorLimitTooHigh(1024));
    EXPECT_FALSE(dok::descriptorLimitTooHigh(65535));
    EXPECT_TRUE(dok::descriptorLimitTooHigh(65536));
    EXPECT_TRUE(dok::descriptorLimitTooHigh(RLIM_INFINITY));
}

}  // namespace
