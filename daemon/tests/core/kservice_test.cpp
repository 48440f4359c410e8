// Tests of the supervision of the platform daemons KIV and wyrtax with the
// stand-in sibling daemon and the settable clock: what a started daemon gets,
// the back-off after exits and failed starts, the heartbeat time-out and the
// clock gap, disabled automatic start, the operation modes, wyrtax on the
// master under the administrator's identity with its down event, the report
// of an exit, and stopping a daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <string>
#include <vector>

#include "comm/names/name_service.h"
#include "conf/mode.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/tests/sibling_fixture.h"
#include "daemon/model/cluster_params.h"
#include "tests/support/params.h"

namespace {

using daemontest::countOf;
using daemontest::linesAtLevel;
using dok::test::LogCapture;
using dok::test::ParamRow;

// Base of the tests below. Nothing advances supervision by itself: a test sets the clock, calls
// monitorks() for a single pass and runs the reaper explicitly, so each time limit can be checked
// to the second.
class Kservice : public daemontest::SiblingFixture {
protected:
    // The clock is set before the pass, because monitorks() judges waits and time-outs by it.
    void pass(time_t at) {
        clock.set(at);
        monitorks();
    }
    // Moves the clock a second at a time from KIV's last start, running a
    // pass each time, until KIV runs again; the seconds that took (-1 when
    // it did not start within 700 seconds).
    int secondsToRestart() {
        // Copied first, because a start attempt moves kiv.lastStart and the seconds have to count
        // from the old one.
        time_t from = kiv.lastStart;
        // 700 lies above the longest back-off of 600 seconds, so -1 means that no start was due at
        // all, not that the loop gave up early.
        for (int s = 1; s <= 700; s++) {
            pass(from + s);
            if (kiv.pid > 0)
                return s;
        }
        return -1;
    }
    // Runs the reaper until KIV's end is recorded.
    void awaitKivEnd() { ASSERT_TRUE(reapUntil([] { return kiv.pid == -1; })); }
};

TEST_F(Kservice, AStartedDaemonGetsItsCommandLineAndEnvironmentAndNothingOfTheDaemonsState) {
    ParamRow confDir(dokParams, DP_NUV_CONFDIR, "/nuv/conf");
    ParamRow serverDir(dokParams, DP_QAL_SERVERDIR, "/qal/sbin");
    ParamRow envDir(dokParams, DP_QAL_ENVDIR, "/qal/env");
    ParamRow tmpDir(genParams_, GP_NUV_TMPDIR, "/lib/tmp");
    ParamRow logDir(genParams_, GP_NUV_LOGDIR, "/lib/log");
    // NUV_LOGDIR is set both here and in the parameter row, to different values, while NUV_TMPDIR
    // has only its row. The checks below can therefore tell which source wins.
    env.set("NUV_LOGDIR", "/env/log");
    dok_debug = 1;
    ns_setVirtualCluster_(1, "virt1");
    // Has to stay alive across the start: its socket is open in this process while the child is
    // created, and the checks on the child's descriptors look for that number.
    dok::test::InheritableState inherited;
    ASSERT_EQ(initkservice(), 0);
    EXPECT_EQ(kiv.path, server / "kiv");

    EXPECT_EQ(startkservice(&kiv), 0);
    // The child already has its command line and environment, so the process-wide setting can be
    // taken back before the results are examined.
    ns_setVirtualCluster_(0, nullptr);
    EXPECT_GT(kiv.pid, 0);
    auto runs = awaitRecorded("start", "kiv", 1);
    ASSERT_EQ(runs.size(), 1u);
    dok::test::RecordedRun& run = runs[0];
    EXPECT_EQ(run["pid"], std::to_string(kiv.pid));
    EXPECT_EQ(run["argv"], server / "kiv|-2|-m|virt1");
    EXPECT_EQ(run["env STARTED_BY_DOK"], "y");
    EXPECT_EQ(run["env NUV_CONFDIR"], "/nuv/conf");
    EXPECT_EQ(run["env QAL_SERVERDIR"], "/qal/sbin");
    EXPECT_EQ(run["env QAL_ENVDIR"], "/qal/env");
    EXPECT_EQ(run["env NUV_TMPDIR"], "/lib/tmp");
    EXPECT_EQ(run["env NUV_LOGDIR"], "/env/log") << "the environment's value is kept";
    EXPECT_EQ(run["env VIRTUAL_HOSTNAME"], "virt1");
    EXPECT_EQ(run["env NUV_EXEC"], "(unset)");
    EXPECT_EQ(run["uids"], "0 0 0");
    EXPECT_EQ(run["ignored"], "");
    EXPECT_EQ(run["blocked"], "");
    // Commas are put around both the list and the number so that only whole entries match: in
    // "0,1,13" the text ",3," is not found, though a plain search for "3" would hit 13.
    for (const std::string& fd : {std::to_string(inherited.socket()), std::string("3")})
        EXPECT_EQ(("," + run["fds"] + ",").find("," + fd + ","), std::string::npos) << run["fds"];
}

// The wait from the last start is the larger of 5 seconds and 5 times exitCount. Counts 0 and 1
// both give 5, 2 gives 10 and 3 gives 15. The count rises only while the same status repeats.
TEST_F(Kservice, KivIsRestartedAfterSampleIntvlAndFiveSecondsMorePerRepeatedExit) {
    // Each start of the stand-in ends at once with the status in turn.
    struct Case {
        int exitCode;
        int exitCount;     // counted after this exit
        int restartAfter;  // seconds from the last start
    } cases[] = {
        {1, 0, 5},   // a first status: sampleIntvl
        {1, 1, 5},   // repeated once: 5 seconds, still sampleIntvl
        {1, 2, 10},  // three exits in a row with 256
        {1, 3, 15},
        {2, 0, 5},   // another status starts the count again
    };
    env.set("SIBLING_KIV_AFTER", "0");
    env.set("SIBLING_KIV_EXIT", "1");
    ASSERT_EQ(initkservice(), 0);
    pass(kStart);
    ASSERT_GT(kiv.pid, 0);
    for (const Case& c : cases) {
        // The end must be recorded before the wait is measured. With the old pid still in place,
        // secondsToRestart() would return 1 on its first pass.
        awaitKivEnd();
        // A wait status carries the exit value in its second byte: value 1 is stored as 256 and
        // value 2 as 512.
        EXPECT_EQ(kiv.lastStatus, c.exitCode << 8);
        EXPECT_EQ(kiv.exitCount, c.exitCount);
        time_t lastStart = kiv.lastStart;
        // The next start exits with the next case's status.
        size_t next = &c - cases + 1;
        // Set before secondsToRestart(), since the child started in there takes its exit value
        // from the environment. After the last row there is no next case and the value is 0.
        env.set("SIBLING_KIV_EXIT", std::to_string(next < std::size(cases) ? cases[next].exitCode : 0));
        EXPECT_EQ(secondsToRestart(), c.restartAfter) << "exit count " << c.exitCount;
        // Waiting out more than sampleIntvl marks this host KIV-down; the
        // start clears it again.
        EXPECT_FALSE(kivDown());
        EXPECT_GT(kiv.lastStart, lastStart);
    }
    // One start came before the loop and one from each row, so five rows make six recorded starts.
    EXPECT_EQ(awaitRecorded("start", "kiv", std::size(cases) + 1).size(), std::size(cases) + 1);
}

TEST_F(Kservice, TheHostIsKivDownWhileKivWaitsOutItsBackOff) {
    env.set("SIBLING_KIV_AFTER", "0");
    env.set("SIBLING_KIV_EXIT", "1");
    recordEvents();
    ASSERT_EQ(initkservice(), 0);
    for (int start = 0; start < 3; start++) {
        // A lastStart of 0 means not started yet, so the first pass runs at kStart. The exits
        // leave counts 0 and 1, so the next two starts follow 5 seconds apart, at kStart + 5 and
        // kStart + 10.
        pass(kiv.lastStart == 0 ? kStart : kiv.lastStart + std::max(5, 5 * kiv.exitCount));
        ASSERT_GT(kiv.pid, 0);
        awaitKivEnd();
    }
    // Count 2 makes the wait 10 seconds, longer than sampleIntvl. That opens a window from last +
    // 5 to last + 9 in which KIV is overdue but not yet allowed to start.
    ASSERT_EQ(kiv.exitCount, 2);
    time_t last = kiv.lastStart;
    pass(last + 4);
    EXPECT_FALSE(kivDown()) << "within sampleIntvl";
    pass(last + 5);
    EXPECT_TRUE(kivDown()) << "back-off";
    pass(last + 9);
    EXPECT_TRUE(kivDown());
    pass(last + 10);
    EXPECT_GT(kiv.pid, 0);
    EXPECT_FALSE(kivDown());
    // The first restart posted that KIV had been down; the back-off posted
    // it once, and the restart after it posts nothing more.
    std::vector<std::string> events = triggered();
    EXPECT_EQ(events.size(), 3u);
    for (const std::string& e : events)
        EXPECT_EQ(e, "trigger nuv_dok 2 EVENT_SYS_KIV_DOWN Error 1 System daemon KIV is down on host <hosta> in "
                     "cluster <c1>");
}

TEST_F(Kservice, FailedStartsBackOffUpTo600SecondsAndAMissingBinaryIsLoggedOnceUntilFound) {
    ASSERT_EQ(initkservice(), 0);
    // Removed only after initkservice(), which has by then settled the path while the binary was
    // still there.
    uninstall("kiv");
    LogCapture log(LC_TRACE);
    pass(kStart);
    // Each pass falls on the earliest second at which the next attempt is due. Failed attempts
    // move lastStart too, so the times have to be worked out afresh on each turn.
    for (int i = 0; i < 125; i++)
        pass(kiv.lastStart + std::max(5, 5 * kiv.exitCount));
    // 126 attempts failed, yet the count stops at 120, and 5 * 120 gives the 600-second ceiling.
    EXPECT_EQ(kiv.exitCount, 120);
    EXPECT_EQ(kiv.pid, -1);
    std::string missing = "startkservice: cannot access binary " + (server / "kiv") +
                          " and unable to start service kiv, No such file or directory";
    EXPECT_EQ(countOf(log.text(), missing), 1) << log.text();

    time_t last = kiv.lastStart;
    pass(last + 599);
    // A failed attempt would have changed lastStart, so an equal value shows that none was made at
    // 599 seconds.
    EXPECT_EQ(kiv.lastStart, last) << "no start within 600 seconds";
    install("kiv");
    pass(last + 600);
    EXPECT_GT(kiv.pid, 0);
    // The good start leaves the flag clear, and the next disappearance of the file is logged anew.
    EXPECT_EQ(kiv.flags & KS_NO_BINARY, 0);

    // Gone again: logged again, once.
    signalChild(kiv.pid, SIGKILL);
    awaitKivEnd();
    uninstall("kiv");
    // The kill is a new status, so the count is back at 0 and 5 seconds are enough. This attempt
    // fails and is logged; the one after it fails without a second line, which brings the total to
    // 2.
    pass(kiv.lastStart + 5);
    pass(kiv.lastStart + 10);
    EXPECT_EQ(countOf(log.text(), missing), 2) << log.text();
}

// The daemon's path is chosen at start-up, and the daemon runs it as root:
// its directory or its file made others' since (a user's, or one others may
// write; a link to a user's file), nothing is started from there, which is
// said once with the entry at fault and why; root's again, it gives the
// next start.
TEST_F(Kservice, AProgramOthersCouldChangeSinceStartUpStartsNothing) {
    if (geteuid() != 0)
        GTEST_SKIP() << dok::test::kOthersDirsNeedRoot;
    ASSERT_EQ(initkservice(), 0);
    ASSERT_EQ(kiv.path, server / "kiv");
    // Counts the good starts over all rows, because the recorded runs accumulate during the test.
    size_t started = 0;
    for (const dok::test::OthersProgram& row : dok::test::othersPrograms(server.path(), server / "kiv")) {
        SCOPED_TRACE(row.what);
        LogCapture log(LC_TRACE);
        // make() applies the change and returns the reason expected in the log line. An empty text
        // means the change could not be set up, and the row would prove nothing.
        const std::string why = row.make();
        ASSERT_FALSE(why.empty());
        // Called directly, startkservice() is not held up by the back-off that monitorks()
        // applies, so the clock can stand still. The second refusal is there to show that the line
        // is not logged twice.
        EXPECT_EQ(startkservice(&kiv), -1);
        EXPECT_EQ(startkservice(&kiv), -1);
        EXPECT_EQ(kiv.pid, -1);
        const std::string line =
            "startkservice: Can't access " + (server / "kiv") + ": " + why + "; unable to start service kiv";
        EXPECT_EQ(countOf(log.text(), line), 1) << log.text();
        EXPECT_EQ(log.levelOf(line), LOG_ERR);
        // The number of recorded runs must still be that of the earlier rows; one more would mean
        // the changed program had been executed.
        EXPECT_EQ(recorded("start", "kiv").size(), started) << "kiv ran";

        ASSERT_TRUE(row.undo());
        EXPECT_EQ(startkservice(&kiv), 0);
        ASSERT_GT(kiv.pid, 0);
        EXPECT_EQ(awaitRecorded("start", "kiv", ++started).size(), started);
        // Ended and reaped here so that the next row begins with pid -1, which its refused starts
        // are checked against.
        signalChild(kiv.pid, SIGKILL);
        awaitKivEnd();
    }
}

TEST_F(Kservice, InDebugModeAMissingBinaryIsLoggedAtEveryStart) {
    dok_debug = 1;
    ASSERT_EQ(initkservice(), 0);
    uninstall("kiv");
    LogCapture log(LC_TRACE);
    pass(kStart);
    for (int i = 0; i < 2; i++)
        pass(kiv.lastStart + std::max(5, 5 * kiv.exitCount));
    // The three failed attempts count 1, 2 and 3, with waits of 5 and 10 seconds between them.
    // Outside debug mode the same sequence would log a single line.
    EXPECT_EQ(kiv.exitCount, 3);
    EXPECT_EQ(countOf(log.text(), "cannot access binary"), 3) << log.text();
}

TEST_F(Kservice, WithAutomaticStartDisabledKivNeverStartsAndIsDown300SecondsAfterStartUp) {
    // The row holds a list of names, and KIV in capitals still matches the service kiv.
    ParamRow disabled(dokParams, DP_NUV_DISABLE_AUTOSTART, "other KIV");
    recordEvents();
    LogCapture log(LC_TRACE);
    ASSERT_EQ(initkservice(), 0);
    EXPECT_TRUE(log.contains("initkservice: disable kiv auto start\n")) << log.text();
    // The limit is exclusive: 300 seconds after start-up KIV is not yet down, at 301 it is.
    for (time_t t : {0, 100, 200, 300}) {
        pass(kStart + t);
        EXPECT_FALSE(kivDown()) << t;
    }
    pass(kStart + 301);
    EXPECT_TRUE(kivDown());
    EXPECT_TRUE(log.contains("monitorks: automatic start of KIV is disabled, marking KIV down status\n"));
    // Further passes while KIV stays down must not post the event again.
    pass(kStart + 400);
    pass(kStart + 500);
    EXPECT_EQ(triggered().size(), 1u);
    EXPECT_EQ(kiv.pid, -1);
    EXPECT_TRUE(recorded("start", "kiv").empty());
}

TEST_F(Kservice, ARunningKivWithoutHeartbeatIsMarkedDownOnceButNeverInDebugMode) {
    for (int debug : {0, 1}) {
        SCOPED_TRACE(debug);
        dok_debug = debug;
        // The first round ends with the host marked and an event on file. The mark, the event
        // set-up and the file are all cleared here, or the debug round would find those leftovers
        // where it expects none.
        status[0] = 0;
        event_fini();
        recordEvents();
        dok::test::writeFile(events, "");
        ASSERT_EQ(initkservice(), 0);
        pass(kStart);
        ASSERT_GT(kiv.pid, 0);
        int pid = kiv.pid;
        std::string errors = linesAtLevel(LOG_ERR, [&] {
            // The steps stay near 100 seconds on purpose: a single jump such as 600 seconds counts
            // as a clock gap and would move lastAlive forward, so the time-out would not be
            // reached.
            for (time_t t : {100, 200, 300, 301, 400, 450})
                pass(kStart + t);
        });
        std::string line = "monitorks: Didn't receive KIV (" + std::to_string(pid) +
                           ") heartbeat for more than 300 seconds. It may be hanging; KIV is considered down.";
        EXPECT_EQ(countOf(errors, line), debug ? 0 : 1) << errors;
        EXPECT_EQ(kivDown(), debug == 0);
        EXPECT_EQ(triggered().size(), debug ? 0u : 1u);
        // The process is left to itself.
        EXPECT_EQ(kiv.pid, pid);
        // A hanging KIV is only marked: its pid is unchanged and it has received no SIGTERM, so
        // the test has to end it itself.
        EXPECT_TRUE(recorded("sigterm", "kiv").empty());
        signalChild(pid, SIGKILL);
        awaitKivEnd();
    }
}

TEST_F(Kservice, AHeartbeatKeepsKivUpAndClearsTheMark) {
    ASSERT_EQ(initkservice(), 0);
    pass(kStart);
    ASSERT_GT(kiv.pid, 0);
    for (time_t t : {100, 200, 301})
        pass(kStart + t);
    ASSERT_TRUE(kivDown());
    // Planted by hand so that the reset to 0 by the heartbeat becomes visible.
    kiv.exitCount = 7;
    LogCapture log(LC_TRACE);
    dok::kivHeartbeat("servAvailReq");
    EXPECT_TRUE(log.contains("servAvailReq: receive heartbeat from service kiv\n")) << log.text();
    EXPECT_FALSE(kivDown());
    // The heartbeat is stamped with the current clock, so the 300 seconds run from kStart + 301:
    // at 601 KIV is still up, at 602 it is down.
    EXPECT_EQ(kiv.lastAlive, kStart + 301);
    EXPECT_EQ(kiv.exitCount, 0);
    for (time_t t : {400, 500, 601})
        pass(kStart + t);
    EXPECT_FALSE(kivDown()) << "300 seconds from the heartbeat";
    pass(kStart + 602);
    EXPECT_TRUE(kivDown());
}

TEST_F(Kservice, AClockGapMovesKivsLastSignOfLifeForward) {
    ASSERT_EQ(initkservice(), 0);
    pass(kStart);
    ASSERT_GT(kiv.pid, 0);
    // The host was suspended for 10 minutes.
    pass(kStart + 600);
    EXPECT_FALSE(kivDown());
    // The sign of life is moved to the time of the pass, which gives KIV a full new period: 900 is
    // exactly 300 seconds later and still passes, 901 does not.
    EXPECT_EQ(kiv.lastAlive, kStart + 600);
    for (time_t t : {700, 800, 900}) {
        pass(kStart + t);
        EXPECT_FALSE(kivDown()) << t;
    }
    pass(kStart + 901);
    EXPECT_TRUE(kivDown());
}

TEST_F(Kservice, TheOperationModeDecidesWhetherKivWaitsOrStartsAtAll) {
    struct Case {
        int mode;
        int restartAfter;  // -1: never
    } cases[] = {{NUV_OPMODE_ACTIVE, 10}, {NUV_OPMODE_LOWEST_PRIO, 1}, {NUV_OPMODE_INACTIVE, -1}};
    env.set("SIBLING_KIV_AFTER", "0");
    env.set("SIBLING_KIV_EXIT", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each round needs fresh entries, since the count and last start of the previous mode
        // would otherwise change the waits.
        dok::resetKservices();
        ASSERT_EQ(initkservice(), 0);
        pass(kStart);
        ASSERT_GT(kiv.pid, 0);
        awaitKivEnd();
        // A single exit leaves count 0 and a wait of 5 seconds. Count 2 makes the back-off 10, so
        // the result 10 shows it being obeyed and 1 shows it being skipped.
        kiv.exitCount = 2;
        // Switched only after the first start and exit, because in the inactive mode KIV would not
        // have started in the first place.
        setNuvOperationMode(c.mode);
        EXPECT_EQ(secondsToRestart(), c.restartAfter);
        setNuvOperationMode(NUV_OPMODE_ACTIVE);
        if (kiv.pid > 0)
            awaitKivEnd();
    }
}

TEST_F(Kservice, NothingIsSupervisedBeforeTheConfigurationIsReady) {
    dokConfReady = 0;
    // Made master so that wyrtax staying down cannot be put down to this host not being the
    // master.
    masterMe = 1;
    ASSERT_EQ(initkservice(), 0);
    pass(kStart);
    EXPECT_EQ(kiv.pid, -1);
    EXPECT_EQ(wyrtax.pid, -1);
}

// Adds what wyrtax needs on top of the base fixture: the master role and an administrator known to
// the system. KIV's automatic start is turned off so that its runs and events do not mix with
// wyrtax's.
class Wyrtax : public Kservice {
protected:
    void SetUp() override {
        Kservice::SetUp();
        masterMe = 1;
        admin = getpwnam("nobody");
        ASSERT_NE(admin, nullptr);
        cluster.managerId = (int)admin->pw_uid;
        cluster.managerName = adminName;
    }
    char adminName[8] = "nobody";
    struct passwd* admin = nullptr;
    ParamRow noKiv{dokParams, DP_NUV_DISABLE_AUTOSTART, "kiv"};
};

TEST_F(Wyrtax, RunsThroughTheWrapperAsTheAdministratorWithItsGroups) {
    ParamRow wrap(dokParams, DP_NUV_DAEMON_WRAP, "Y");
    // Copied now, because getpwnam() returns a static entry that later password look-ups in this
    // process may overwrite.
    uid_t uid = admin->pw_uid;
    gid_t gid = admin->pw_gid;
    ASSERT_EQ(initkservice(), 0);
    EXPECT_EQ(wyrtax.path, server / "daemons.wrap");
    // Compared as a whole, so the entry must carry no other flag, such as KS_NO_AUTOSTART.
    EXPECT_EQ(wyrtax.flags, KS_WRAPPER);
    pass(kStart);
    ASSERT_GT(wyrtax.pid, 0);
    auto runs = awaitRecorded("start", "wyrtax", 1);
    ASSERT_EQ(runs.size(), 1u);
    dok::test::RecordedRun& run = runs[0];
    EXPECT_EQ(run["name"], "daemons.wrap");
    // The wrapper is the program that runs and its argument list names only itself; NUV_EXEC is
    // what tells it which daemon is meant.
    EXPECT_EQ(run["env NUV_EXEC"], "wyrtax");
    EXPECT_EQ(run["argv"], server / "daemons.wrap");
    std::string u = std::to_string(uid), g = std::to_string(gid);
    EXPECT_EQ(run["uids"], u + " " + u + " " + u);
    EXPECT_EQ(run["gids"], g + " " + g + " " + g);
    gid_t groups[64];
    int n = 64;
    // n goes in as the room in the array and comes back as the number of groups; a negative result
    // would mean that 64 places were too few.
    ASSERT_GE(getgrouplist("nobody", gid, groups, &n), 0);
    // The lists are compared as text, so the order matters: groups 27 and 4 have to come out as
    // "4,27".
    std::sort(groups, groups + n);
    std::string expected;
    for (int i = 0; i < n; i++)
        expected += (i ? "," : "") + std::to_string(groups[i]);
    EXPECT_EQ(run["groups"], expected);
    EXPECT_TRUE(recorded("start", "kiv").empty());
}

TEST_F(Wyrtax, ItsDeathIsPostedOnceWhateverTheFailedRestartsAndAStartReArmsIt) {
    recordEvents();
    ASSERT_EQ(initkservice(), 0);
    EXPECT_EQ(wyrtax.path, server / "wyrtax");
    pass(kStart);
    ASSERT_GT(wyrtax.pid, 0);
    EXPECT_TRUE(triggered().empty()) << "the first start posts nothing";
    awaitRecorded("start", "wyrtax", 1);

    // Taken away before the signal, so that every restart tried after the death fails.
    uninstall("wyrtax");
    signalChild(wyrtax.pid, SIGTERM);
    ASSERT_TRUE(reapUntil([] { return wyrtax.pid == -1; }));
    std::string errors = linesAtLevel(LOG_ERR, [&] {
        // Steps of 1000 seconds exceed the longest back-off of 600, so each of the six passes
        // makes an attempt and the count ends at 6.
        for (int i = 1; i <= 6; i++)
            pass(kStart + 1000 * i);
    });
    EXPECT_EQ(countOf(errors, "System daemon WYRTAX is down on host <hosta> in cluster <c1>"), 1) << errors;
    EXPECT_EQ(wyrtax.exitCount, 6) << "six failed starts";
    std::vector<std::string> events = triggered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "trigger nuv_dok 1 EVENT_SYS_WYRTAX_DOWN Error 1 System daemon WYRTAX is down on host "
                         "<hosta> in cluster <c1>");

    install("wyrtax");
    pass(kStart + 7000);
    ASSERT_GT(wyrtax.pid, 0);
    awaitRecorded("start", "wyrtax", 2);
    // A pass that finds the daemon running clears the count left by the failed starts.
    pass(kStart + 7010);
    EXPECT_EQ(wyrtax.exitCount, 0) << "reset while it runs";
    signalChild(wyrtax.pid, SIGTERM);
    ASSERT_TRUE(reapUntil([] { return wyrtax.pid == -1; }));
    // 20 seconds after the last start the wait of 5 is over. The good start in between re-armed
    // the report, so this death posts a second event.
    pass(kStart + 7020);
    EXPECT_EQ(triggered().size(), 2u) << "posted again after a good start";
}

TEST_F(Wyrtax, RunsOnlyOnTheMasterAndOnlyWithAKnownAdministrator) {
    masterMe = 0;
    ASSERT_EQ(initkservice(), 0);
    pass(kStart);
    EXPECT_EQ(wyrtax.pid, -1);

    masterMe = 1;
    char unknown[] = "no-such-admin";
    cluster.managerName = unknown;
    // The administrator's name is looked up by initkservice(), so it has to run again after the
    // change.
    std::string errors = linesAtLevel(LOG_ERR, [] { ASSERT_EQ(initkservice(), 0); });
    EXPECT_NE(errors.find("initkservice: Incorrect cluster admin defined, disable wyrtax auto start\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(wyrtax.flags & KS_NO_AUTOSTART, KS_NO_AUTOSTART);
    pass(kStart + 1000);
    EXPECT_EQ(wyrtax.pid, -1);
    EXPECT_TRUE(recorded("start", "wyrtax").empty());
}

TEST_F(Wyrtax, AnAdministratorWithoutPasswdEntryIsAFailedStart) {
    ASSERT_EQ(initkservice(), 0);
    // Overwritten after initkservice() has filled in the entry, so that the look-up fails at the
    // start itself. Such a failure counts towards the back-off like other failed starts.
    wyrtax.uid = 4242424;
    std::string errors = linesAtLevel(LOG_ERR, [] { EXPECT_EQ(startkservice(&wyrtax), -1); });
    EXPECT_NE(errors.find("startkservice: getpwuid(4242424) failed"), std::string::npos) << errors;
    EXPECT_EQ(wyrtax.exitCount, 1);
    EXPECT_EQ(wyrtax.pid, -1);
}

TEST_F(Kservice, AnExitIsReportedOnceAsAValueOrASignal) {
    // The statuses are wait statuses built by hand: 3 << 8 is an exit with value 3, a bare signal
    // number is a death by that signal, and 0x80 added to it marks a core dump.
    struct Case {
        int status;
        int level;
        std::vector<std::string> lines;
    } cases[] = {
        {3 << 8, LOG_NOTICE, {"logkservice_exited: kernel service kiv exited with value <3>"}},
        {0, LOG_NOTICE, {"logkservice_exited: kernel service kiv exited with value <0>"}},
        {SIGKILL, LOG_ERR, {"logkservice_exited: kernel service kiv dies with signal <9> termination"}},
        {SIGSEGV | 0x80, LOG_ERR,
         {"logkservice_exited: kernel service kiv dies with signal <11> termination",
          "logkservice_exited: kernel service kiv core dumped"}},
    };
    for (const Case& c : cases) {
        // No process is started; the pid only has to equal the one handed to checkservice() for
        // the end to be taken as KIV's.
        kiv.pid = 4242;
        checkservice(&kiv, 4242, c.status);
        std::string logged = linesAtLevel(c.level, [] {
            logkservice_exited(&kiv);
            // The first call clears kiv.exited, so the second finds nothing left to report and
            // each line is counted once.
            logkservice_exited(&kiv);
        });
        for (const std::string& line : c.lines)
            EXPECT_EQ(countOf(logged, line + "\n"), 1) << logged;
        EXPECT_EQ(kiv.exited, 0);
    }
    // Outside platform mode nothing is reported.
    nuvEnabled = 0;
    kiv.pid = 4242;
    checkservice(&kiv, 4242, 1 << 8);
    EXPECT_EQ(dok::test::captureLog([] { logkservice_exited(&kiv); }).find("kernel service"), std::string::npos);
}

TEST_F(Kservice, StoppingADaemonPostsItsEventAndLeavesItsEndToTheReaper) {
    recordEvents();
    ASSERT_EQ(initkservice(), 0);
    // The pid is -1 here, a value with which kill() would address every process the caller may
    // signal, so a stop has to end before that.
    termkservice(&kiv);
    EXPECT_TRUE(triggered().empty()) << "nothing without a running daemon";

    pass(kStart);
    ASSERT_GT(kiv.pid, 0);
    awaitRecorded("start", "kiv", 1);
    int pid = kiv.pid;
    std::string info = linesAtLevel(LOG_INFO, [] { termkservice(&kiv); });
    EXPECT_NE(info.find("termkservice: terminate kernel service kiv (" + std::to_string(pid) + ")\n"),
              std::string::npos)
        << info;
    // termkservice() only sends the signal. The pid stays until the reaper has collected the
    // process, so the end can still be matched to its entry.
    EXPECT_EQ(kiv.pid, pid);
    EXPECT_EQ(awaitRecorded("sigterm", "kiv", 1).size(), 1u);
    EXPECT_EQ(triggered().size(), 1u);
    ASSERT_TRUE(reapUntil([] { return kiv.pid == -1; }));

    // Values unlike those of a fresh entry, so that each field checked below shows it was really
    // reset.
    kiv.lastStart = kiv.lastAlive = 99;
    kiv.exitCount = kiv.lastStatus = 3;
    resetkservice(&kiv);
    EXPECT_EQ(kiv.pid, -1);
    EXPECT_EQ(kiv.lastStatus, -1);
    EXPECT_EQ(kiv.lastStart, 0);
    EXPECT_EQ(kiv.lastAlive, -1);
    EXPECT_EQ(kiv.exitCount, 0);
}

}  // namespace
