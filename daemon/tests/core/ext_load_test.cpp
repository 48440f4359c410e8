// Tests of the external load program's supervisor over scripted turns (start,
// restart after 90 seconds, the start allowance, stop requests, the master
// role, the desktop window), its report reader and protocol errors, and how
// the program is started (arguments, environment, resource lists,
// descriptors, signals, processors), with stand-in programs written into the
// server directory.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/params.h"
#include "comm/wire/header.h"
#include "daemon/core/signals.h"
#include "daemon/load/load_common.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/load_exchange.h"
#include "daemon/model/load_index.h"
#include "daemon/model/cluster_params.h"
#include "daemon/tests/edok_fixture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"

namespace {

using daemontest::EdokModel;
using daemontest::occurrences;
using dok::test::LogCapture;
using dok::test::ScopedHook;

using ExtLoad = EdokModel;

// The calling thread's blocked signals.
std::vector<int> blockedNow() {
    // With a null new set, pthread_sigmask changes nothing and just reports the mask, so taking
    // this reading cannot disturb the comparison made with it.
    sigset_t set;
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    std::vector<int> out;
    // The numbers are visited in ascending order, so two results hold the same signals exactly
    // when the vectors are equal. A number the C library rejects gives -1 from sigismember, which
    // the test for 1 leaves out.
    for (int s = 1; s <= 64; s++)
        if (sigismember(&set, s) == 1)
            out.push_back(s);
    return out;
}

// ---- The supervisor -------------------------------------------------------------

TEST_F(ExtLoad, TheFirstStartAnnouncesItselfAndItsReportsAreStored) {
    // The relay program writes to the supervisor what feed() hands it, so the test decides when a
    // report arrives. It has to be in the server directory before the turn that starts it.
    relayProgram();
    LogCapture log;
    turn();
    ASSERT_GT(edok_pid, 0);
    EXPECT_TRUE(log.contains("getusr: Started EDOK " + serverDir / "medok" + " pid " + std::to_string(edok_pid)))
        << log.text();
    EXPECT_EQ(mustSendLoad, 1) << "the next exchange sends the load whatever the thresholds";
    EXPECT_NE(dok::currentEdokStream(), nullptr);

    // A report is a count followed by that many pairs of name and value. Here 2 announces mem and
    // myidx: the built-in mem lands in edokIndexOverride, the site's myidx in this host's load
    // row.
    feed("2 mem 2048 myidx 3.5\n");
    // The text passes through another process before it can be read, so a single turn may come too
    // early. Turns are repeated until the value shows.
    ASSERT_TRUE(turnsUntil([&] { return me->load[index("myidx")] == 3.5f; }));
    EXPECT_EQ(edokIndexOverride[dok::MEM], 2048.0f);
    EXPECT_GT(edok_pid, 0) << "the program keeps running";

    // A turn without a report waits for nothing and keeps the values.
    turn();
    EXPECT_EQ(me->load[index("myidx")], 3.5f);
    feed("1 myidx 4.5\n");
    ASSERT_TRUE(turnsUntil([&] { return me->load[index("myidx")] == 4.5f; }));
    // Both reports came from one process: a second start would have logged the line again.
    EXPECT_EQ(occurrences(log.text(), "Started EDOK"), 1);
}

// Goes through the presence and mode of both files. A medok that lacks execute permission counts
// like a missing one, so the choice falls to edok, and with no usable file the site's values
// become kMissing.
TEST_F(ExtLoad, MedokIsPreferredToEdokAndWithoutEitherTheValuesAreCleared) {
    struct Case {
        const char* what;
        bool medok;
        mode_t medokMode;
        bool edok;
        const char* started;  // null: nothing
    } cases[] = {
        {"both", true, 0755, true, "medok"},
        {"edok alone", false, 0755, true, "edok"},
        {"medok not executable", true, 0644, true, "edok"},
        {"neither", false, 0755, false, nullptr},
        {"neither executable", true, 0644, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The clock stands still over the loop, so without a fresh supervisor the start made by
        // one case would hold off the next for 90 seconds.
        freshStart();
        // Files of the case before must go first: "edok alone" would otherwise still find the
        // medok written for "both".
        for (const char* name : {"medok", "edok"})
            unlink((serverDir / name).c_str());
        if (c.medok) {
            program("exec sleep 600\n", "medok");
            // Mode 0644 takes away the execute bits, which turns a present file into one that
            // cannot be run.
            chmod((serverDir / "medok").c_str(), c.medokMode);
        }
        if (c.edok)
            program("exec sleep 600\n", "edok");
        // A known value beforehand tells the two outcomes apart: 1.0 afterwards means kept,
        // kMissing means cleared.
        me->load[index("myidx")] = 1.0f;
        LogCapture log(LC_EXEC);
        turn();
        // This line names medok in all the cases, even where edok is the one started: it is logged
        // for the preferred name, not for the final choice.
        EXPECT_TRUE(log.contains("getusr : the edok's name is <" + serverDir / "medok" + ">")) << log.text();
        if (c.started == nullptr) {
            EXPECT_EQ(edok_pid, -1);
            EXPECT_FALSE(log.contains("Started EDOK"));
            EXPECT_EQ(me->load[index("myidx")], kMissing) << "values cleared";
            continue;
        }
        EXPECT_TRUE(log.contains(std::string("getusr: Started EDOK ") + serverDir / c.started + " pid "))
            << log.text();
        EXPECT_EQ(me->load[index("myidx")], 1.0f) << "values kept";
    }

    // Once one appears it is started at the next turn: no start was made.
    program("exec sleep 600\n", "edok");
    // A new capture holds just this turn's lines, so the start found below cannot be one from the
    // loop.
    LogCapture log;
    turn();
    EXPECT_TRUE(log.contains("getusr: Started EDOK " + serverDir / "edok")) << log.text();
}

// Run as root, the program of a server directory others could change (a
// user's, or one others may write), or a program file others could have
// written (a user's, one others may write, a link to a user's file), could
// be theirs: it is not started, the values go, and the log names the entry
// at fault and why. It is asked about at every start: root's again, it
// gives the next start.
TEST_F(ExtLoad, NoProgramOthersCouldChangeIsStarted) {
    if (geteuid() != 0)
        GTEST_SKIP() << dok::test::kOthersDirsNeedRoot;
    for (const dok::test::OthersProgram& row : dok::test::othersPrograms(serverDir.path(), serverDir / "medok")) {
        SCOPED_TRACE(row.what);
        freshStart();
        // The row before left the clock at kNow + 91, so it is put back for the same timeline.
        clock.set(kNow);
        program("exec sleep 600\n");
        // make() brings about the fault and returns the reason the log should give; an empty
        // reason means the fault could not be set up, and the row would prove nothing.
        const std::string why = row.make();
        ASSERT_FALSE(why.empty());
        me->load[index("myidx")] = 1.0f;
        LogCapture log;
        turn();
        EXPECT_EQ(edok_pid, -1);
        EXPECT_FALSE(log.contains("Started EDOK")) << log.text();
        EXPECT_EQ(log.levelOf("getusr: Can't access " + serverDir / "medok" + ": " + why + "."), LOG_ERR)
            << log.text();
        EXPECT_EQ(me->load[index("myidx")], kMissing) << "values cleared";

        ASSERT_TRUE(row.undo());
        // Past the 90 seconds, the restart delay cannot be what prevents a start, so the result
        // depends on the entry alone.
        clock.set(kNow + 91);
        turn();
        EXPECT_GT(edok_pid, 0);
        EXPECT_TRUE(log.contains("getusr: Started EDOK " + serverDir / "medok")) << log.text();
    }
}

// Timeline in seconds from the start: report at 5, end at 10, values cleared at 15, no start at
// 90, new start at 91. The delay runs from the last start, not from the program's end, and must be
// exceeded, not just reached.
TEST_F(ExtLoad, AProgramThatEndsIsStartedAgainOnceNinetySecondsHavePassed) {
    relayProgram();
    LogCapture log;
    turn();
    ASSERT_GT(edok_pid, 0);
    clock.advance(5);
    feed("1 myidx 3.5\n");
    ASSERT_TRUE(turnsUntil([&] { return me->load[index("myidx")] == 3.5f; }));

    // It ends 10 seconds after its start: the next turn finds its pipe closed.
    clock.advance(5);
    endFeed();
    // cc=-1 marks the end of the input before a count could be read. A word that is no number
    // gives cc=0 instead, as the report cases further down show.
    ASSERT_TRUE(turnsUntil([&] { return log.contains("getusr: Protocol error numIndx not read (cc=-1): "); }))
        << log.text();
    EXPECT_EQ(edok_pid, -1);
    EXPECT_EQ(dok::currentEdokStream(), nullptr);
    EXPECT_EQ(me->load[index("myidx")], 3.5f) << "kept when the program ends";

    // The next turn finds no program: the values go; no start within 90 s.
    clock.advance(5);
    turn();
    EXPECT_EQ(me->load[index("myidx")], kMissing);
    // Set as an absolute time so that the boundary is exact whatever the steps before added up to.
    clock.set(kNow + 90);
    turn();
    EXPECT_EQ(edok_pid, -1);
    EXPECT_EQ(occurrences(log.text(), "Started EDOK"), 1);
    clock.set(kNow + 91);
    relayProgram();
    turn();
    EXPECT_GT(edok_pid, 0);
    EXPECT_EQ(occurrences(log.text(), "Started EDOK"), 2) << log.text();
}

// EDOKrestarts goes down by one with a start and stops further starts at 0, while -1 never runs
// out. Over six rounds a held value of 3 gives three starts and ends at 0; -1 gives six and stays
// -1.
TEST_F(ExtLoad, TheStartAllowanceIsTheConfiguredRestartsPlusOne) {
    struct Case {
        int held;  // EDOKrestarts: NUV_EDOK_RESTARTS + 1, or -1 unlimited
        int starts;
    } cases[] = {{1, 1}, {3, 3}, {-1, 6}};
    program("exit 0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        freshStart();
        EDOKrestarts = c.held;
        LogCapture log;
        for (int round = 0; round < 6; round++) {
            turn();
            if (edok_pid > 0) {
                // The program exits without output, and the supervisor notices this when it reads
                // the end of the pipe. Until then edok_pid still names it and no new start could
                // follow.
                ASSERT_TRUE(turnsUntil([&] { return edok_pid == -1; })) << "reads the end of its output";
            }
            // With 91 seconds gone the delay never holds back the next round, which leaves the
            // allowance as the one limit.
            clock.advance(91);
        }
        EXPECT_EQ(occurrences(log.text(), "Started EDOK"), c.starts) << log.text();
        EXPECT_EQ(EDOKrestarts, c.held < 0 ? -1 : 0);
    }
}

// A stop request is served at the next turn: the program gets SIGTERM, the request is cleared and
// edok_pid becomes -1. The replacement comes through the normal start path, so it is held to the
// 90 seconds and takes the daemon's environment as it is by then.
TEST_F(ExtLoad, AStopRequestStopsTheProgramAndTheNextSeesTheRequestsVariable) {
    env.unset("NUV_EDOKENV_FOO");
    relayProgram();
    turn();
    pid_t first = edok_pid;
    ASSERT_GT(first, 0);

    ASSERT_EQ(dok::putEdokEnv("FOO", "bar"), DOKE_OK);
    setToStopCurrentEDOKs(1);
    LogCapture log(LC_TRACE);
    turn();
    EXPECT_TRUE(log.contains("getusr : Stoped EDOKs")) << log.text();
    EXPECT_EQ(isToStopCurrentEDOKs(), 0);
    EXPECT_EQ(edok_pid, -1);
    int status = 0;
    // The test collects the child itself to see which signal ended it. After that the number may
    // belong to another process, so it also leaves children_.
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    children_.erase(first);

    // The next start waits for the 90 seconds and inherits the variable.
    recordingRelay("NUV_EDOKENV_FOO");
    turn();
    EXPECT_EQ(edok_pid, -1);
    clock.advance(91);
    turn();
    ASSERT_GT(edok_pid, 0);
    std::vector<dok::test::RecordedRun> got = runs(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["env NUV_EDOKENV_FOO"], "bar");

    // A stop request while nothing runs is only cleared.
    setToStopCurrentEDOKs(1);
    freshStart();
    turn();
    EXPECT_EQ(isToStopCurrentEDOKs(), 0);
}

// putEdokEnv refuses a bad name or value with DOKE_BAD_DATA and sets nothing. Bytes above 127 are
// refused in a name but kept in a value, as V4 shows; control characters are refused in a value,
// while spaces and equals signs are allowed.
TEST_F(ExtLoad, TheRequestsVariableNamesAreLettersDigitsAndUnderscores) {
    struct Case {
        const char* name;
        const char* value;
        int reply;
        const char* set;  // the value the variable then holds; null: none set
    } cases[] = {
        {"Abc_12", "v", DOKE_OK, "v"},     {"EMPTY", nullptr, DOKE_OK, ""},     {"FOO-BAR", "v", DOKE_BAD_DATA, nullptr},
        {"A=B", "v", DOKE_BAD_DATA, nullptr}, {"", "v", DOKE_BAD_DATA, nullptr}, {"X Y", "v", DOKE_BAD_DATA, nullptr},
        {"A\xc3\x89", "v", DOKE_BAD_DATA, nullptr},
        // The value too: no line or setting of its own for the programs.
        {"V1", "a\nNUV_EDOKENV_X=1", DOKE_BAD_DATA, nullptr}, {"V2", "a\rb", DOKE_BAD_DATA, nullptr},
        {"V3", "a\x7f", DOKE_BAD_DATA, nullptr}, {"V4", "a b=c\xc3\x89", DOKE_OK, "a b=c\xc3\x89"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string var = std::string("NUV_EDOKENV_") + c.name;
        env.unset(var);
        // The name "A=B" needs this second variable: put together carelessly it would read
        // NUV_EDOKENV_A=B=v and set NUV_EDOKENV_A to "B=v". A look-up of the full name would not
        // reveal that, since no variable name can hold an equals sign.
        env.unset("NUV_EDOKENV_A");
        EXPECT_EQ(dok::putEdokEnv(c.name, c.value), c.reply);
        const char* now = getenv(var.c_str());
        if (c.set == nullptr) {
            EXPECT_EQ(now, nullptr);
            EXPECT_EQ(getenv("NUV_EDOKENV_A"), nullptr);
        } else {
            ASSERT_NE(now, nullptr);
            EXPECT_STREQ(now, c.set);
        }
    }
}

// The role reaches the program through its environment, which is fixed once it runs, so a new role
// takes a new process. The old one is stopped at the first turn after the change, the new one
// started when the delay allows.
TEST_F(ExtLoad, AChangeOfMasterRoleRestartsTheProgramWithItsNewRole) {
    recordingRelay("NUV_MASTER,QAL_MASTER");
    turn();
    ASSERT_GT(edok_pid, 0);
    pid_t first = edok_pid;
    std::vector<dok::test::RecordedRun> got = runs(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["env NUV_MASTER"], "N");
    EXPECT_EQ(got[0]["env QAL_MASTER"], "N");
    feed("1 myidx 3.5\n");
    ASSERT_TRUE(turnsUntil([&] { return me->load[index("myidx")] == 3.5f; }));

    masterMe = 1;
    clock.advance(30);
    turn();
    EXPECT_EQ(edok_pid, -1);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    children_.erase(first);
    EXPECT_EQ(me->load[index("myidx")], kMissing) << "no program runs at a turn that wants one";

    // 30 + 61 makes 91 seconds since the first start, just past the delay.
    clock.advance(61);
    turn();
    ASSERT_GT(edok_pid, 0);
    got = runs(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]["env NUV_MASTER"], "Y");
    EXPECT_EQ(got[1]["env QAL_MASTER"], "Y");
}

// The program is wanted when defaultRunEdok or the host's callEdok is set and there are resources
// beyond the built-in ones. When the wish ends, the process is stopped but stream and values stay,
// unlike after a change of role, where the values are cleared.
TEST_F(ExtLoad, TheProgramRunsOnlyWhileItIsWanted) {
    defaultRunEdok = 0;
    relayProgram();
    turn();
    EXPECT_EQ(edok_pid, -1) << "neither the configuration nor the master asks for it";

    me->callEdok = 1;
    turn();
    ASSERT_GT(edok_pid, 0);
    pid_t first = edok_pid;
    feed("1 myidx 3.5\n");
    ASSERT_TRUE(turnsUntil([&] { return me->load[index("myidx")] == 3.5f; }));

    // No longer asked for: stopped, its stream and values left as they were.
    me->callEdok = 0;
    turn();
    EXPECT_EQ(edok_pid, -1);
    EXPECT_NE(dok::currentEdokStream(), nullptr);
    EXPECT_EQ(me->load[index("myidx")], 3.5f);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    children_.erase(first);

    // Without dynamic resources of the site there is nothing to report.
    freshStart();
    defaultRunEdok = 1;
    // Lowering nRes to the built-in count leaves no site index, although defaultRunEdok asks for
    // the program. The hook puts the old count back when the test ends.
    ScopedHook<int> builtInOnly{allInfo.nRes, dok::kBuiltInIndices};
    turn();
    EXPECT_EQ(edok_pid, -1);
}

TEST_F(ExtLoad, AHostLentToTheDesktopClusterRunsNoProgramWhileItsWindowIsClosed) {
    dok::test::inFreshProcess([&] {
        // The parameter's value is heap memory, so the old string is freed and the new one
        // allocated with strdup, leaving it fit for a later free.
        free(genParams_[GP_QAL_DT_CLUSTER_WINDOW].value);
        genParams_[GP_QAL_DT_CLUSTER_WINDOW].value = strdup("8:00-17:00");
        clock.set(dok::test::FakeClock::weekTime(1, 9, 0));
        relayProgram();
        turn();
        ASSERT_GT(edok_pid, 0) << "the window is open";
        feed("1 myidx 3.5\n");
        ASSERT_TRUE(turnsUntil([&] { return me->load[index("myidx")] == 3.5f; }));

        // 18:00 lies outside 8:00-17:00, so this turn stops the program and drops its stream.
        clock.set(dok::test::FakeClock::weekTime(1, 18, 0));
        turn();
        EXPECT_EQ(edok_pid, -1);
        EXPECT_EQ(dok::currentEdokStream(), nullptr);
        EXPECT_EQ(me->load[index("myidx")], 3.5f) << "what it reported stays";
        // The delay is over as well, so the closed window alone keeps the program from starting.
        clock.advance(91);
        turn();
        EXPECT_EQ(edok_pid, -1);

        // The master runs its program whatever the window.
        masterMe = 1;
        turn();
        EXPECT_GT(edok_pid, 0);
        // The programs are children of this fresh process, and no other process can wait for them,
        // so they are collected before it ends.
        collectChildren();
    });
}

// ---- The report reader -----------------------------------------------------------

TEST_F(ExtLoad, ReportsAndTheirProtocolErrors) {
    // The reader takes at most 40 characters as a name. With 45 the remaining "12345" becomes that
    // name's value, and "myidx 7" is still read as the second pair, so the count of 2 works out
    // and the report is no protocol error.
    const std::string n40(40, 'n');
    struct Case {
        const char* what;
        std::string report;  // fed to the relay program; empty: the program writes its own
        bool endsAfter;      // the program ends after writing it
        int blockTime;
        std::vector<std::string> lines;
        bool stopped;
        bool cleared;
    } cases[] = {
        {"an empty report", "0\n", false, 1, {"EDOK: 0 ."}, false, false},
        {"a negative count", "-1\n", false, 1, {"getusr: Protocol error numIndx=-1"}, true, true},
        {"no count", "x 1\n", false, 1, {"getusr: Protocol error numIndx not read (cc=0): "}, true, false},
        {"cut short",
         "2 mem 2048 myidx",
         true,
         1,
         {"getusr: Protocol error, expected 1 more tokens (cc=-1): ", "Received from EDOK: 2 mem 2048 myidx ."},
         true,
         true},
        {"late",
         "2 mem 2048 ",
         false,
         1,
         {"getusr: Protocol error, expected 2 more tokens (cc=-1): ", "Received from EDOK: 2 mem 2048 ."},
         true,
         true},
        {"a name of 45 characters",
         "2 " + n40 + "12345 myidx 7\n",
         false,
         1,
         {"saveIndx: Unknown index name " + n40.substr(0, 39) + " from EDOK.", "EDOK: 2 " + n40 + " 12345 myidx 7 ."},
         false,
         false},
        // The program pauses inside its words; the reader waits for the rest.
        {"words written in pieces", "", false, 60, {"EDOK: 1 myidx 3.25 ."}, false, false},
    };
    ScopedHook<int> debugOn{EDOKdebug, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshStart();
        // One second is enough for the "late" case to run out of time waiting for its missing
        // words. The case written in pieces gets 60, so its short pauses cannot be taken for a
        // late report.
        EDOKblocktime = c.blockTime;
        if (c.report.empty())
            program("printf '1 my'; sleep 0.1; printf 'idx 3.'; sleep 0.1; printf '25\\n'; exec sleep 600\n");
        else
            relayProgram();
        me->load[index("myidx")] = 1.0f;
        std::vector<int> maskBefore = blockedNow();
        LogCapture log;
        turn();
        ASSERT_GT(edok_pid, 0);
        // Fed after the turn that starts the program, so the report goes to this case's process.
        if (!c.report.empty())
            feed(c.report);
        if (c.endsAfter)
            endFeed();
        // The wait ends at the last listed line, so each case has to name last the line that is
        // logged last.
        ASSERT_TRUE(turnsUntil([&] { return log.contains(c.lines.back()); })) << log.text();
        for (const std::string& line : c.lines)
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        EXPECT_EQ(edok_pid == -1, c.stopped);
        EXPECT_EQ(dok::currentEdokStream() == nullptr, c.stopped);
        // Read before any further turn: a turn that finds no program clears the values itself,
        // which would hide that a missing count leaves them alone.
        float myidx = me->load[index("myidx")];
        if (c.cleared) {
            EXPECT_EQ(myidx, kMissing);
            EXPECT_EQ(edokIndexOverride[dok::MEM], kMissing);
        } else {
            EXPECT_NE(myidx, kMissing);
        }
        if (!c.stopped) {
            EXPECT_FALSE(log.contains("Protocol error")) << log.text();
        }
        EXPECT_EQ(blockedNow(), maskBefore) << "the signal mask is restored";
    }
}

// Follows three limits of the reader: words that are no numbers, the growth of the text buffer,
// and the longest value it takes in one piece.
TEST_F(ExtLoad, ValuesOfTheReportAndTheirBounds) {
    resourceInstance* dstr = instance("dstr", {me}, "-");
    relayProgram();
    turn();
    ASSERT_GT(edok_pid, 0);

    // A word that is not a number counts as 0 for a numeric index.
    me->load[index("myidx")] = 1.0f;
    feed("1 myidx abc\n");
    ASSERT_TRUE(turnsUntil([&] { return me->load[index("myidx")] == 0.0f; }));

    // The text buffer grows by what it lacks, to the report's length.
    const std::string v3000(3000, 'v');
    feed("1 dstr " + v3000 + "\n");
    ASSERT_TRUE(turnsUntil([&] { return std::string(dstr->value) == v3000; }));
    // "1 dstr " is 7 characters, the value 3000 and the space after it 1; with the terminating
    // null the buffer holds 3009 bytes.
    EXPECT_EQ(dok::edokReportTextCapacity(), std::string("1 dstr " + v3000 + " ").size() + 1);

    // A value is read up to 4096 characters and stored as 4095; the rest is
    // the next word, here the next report's count, which is no number.
    LogCapture log;
    // Of 5000 characters the reader takes 4096, so 904 stay in the pipe and are met where the next
    // count should stand, giving cc=0.
    const std::string w5000(5000, 'w');
    feed("1 dstr " + w5000 + "\n");
    // The value before was all 'v', so a leading 'w' proves that the new report was stored.
    ASSERT_TRUE(turnsUntil([&] { return dstr->value[0] == 'w'; }));
    EXPECT_EQ(std::string(dstr->value), std::string(4095, 'w'));
    ASSERT_TRUE(turnsUntil([&] { return log.contains("getusr: Protocol error numIndx not read (cc=0): "); }))
        << log.text();
}

// killEdok sends SIGTERM and forgets the process number but leaves the stream open. The second
// half checks the other way edok_pid is reset, by the SIGCHLD handler.
TEST_F(ExtLoad, KillEdokLeavesTheStreamAndTheReaperForgetsTheProgram) {
    relayProgram();
    turn();
    pid_t first = edok_pid;
    ASSERT_GT(first, 0);
    killEdok();
    EXPECT_EQ(edok_pid, -1);
    EXPECT_NE(dok::currentEdokStream(), nullptr);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    children_.erase(first);
    EXPECT_EQ(dok_pclose(nullptr), -1) << "no child recorded";

    // The reaper clears edok_pid when the program ends.
    struct sigaction reaper = {}, saved = {};
    reaper.sa_handler = child_handler;
    sigemptyset(&reaper.sa_mask);
    // Installed before the program starts, since it exits at once and its signal could otherwise
    // come too early for the handler.
    ASSERT_EQ(sigaction(SIGCHLD, &reaper, &saved), 0);
    freshStart();
    program("exit 0\n");
    turn();
    // No turn is taken while waiting, so it is the handler, not the reader finding the end of the
    // output, that resets edok_pid.
    EXPECT_TRUE(dok::test::waitFor([] { return edok_pid == -1; }));
    // A handler left in place could collect children that later tests wait for themselves.
    sigaction(SIGCHLD, &saved, nullptr);
}

// ---- How the program is started ---------------------------------------------------

TEST_F(ExtLoad, TheProgramsArgumentsAndEnvironmentInBothModes) {
    const char* vars[] = {"NUV_SERVERDIR", "QAL_SERVERDIR", "NUV_LOGDIR", "QAL_LOGDIR", "NUV_LOG_MASK",
                          "QAL_LOG_MASK", "NUV_EDOK_RUNACTIVESESSION", "NUV_EDOK_BLOCKTIME", "NUV_EDOK_RESTARTS",
                          "NUV_EDOK_MEDOK", "EDOK_POLL_INTERVAL", "EDOK_REPEAT_INTERVAL", "NUV_LOG_MAX_SIZE",
                          "NUV_LOG_MAX_ROTATE"};
    std::string names;
    // Unset here, so that what the program records was put there for it and not inherited from the
    // shell running the tests. The names are joined by commas, the form recordingProgram takes.
    for (const char* v : vars) {
        env.unset(v);
        names += (names.empty() ? "" : ",") + std::string(v);
    }
    setParam(DP_NUV_LOGDIR, "/var/log/dok");
    setParam(DP_NUV_LOG_MASK, "LOG_DEBUG");
    setParam(DP_NUV_EDOK_RUNACTIVESESSION, "Y");
    // The quotes group words: the program gets three arguments, "-a", "b c" and "-d".
    local_->edokArgs = strdup("-a 'b c' -d");
    const std::string dir = serverDir.path();
    struct Case {
        int platform;
        int logSize, logRotate;
        std::vector<std::pair<std::string, std::string>> want;  // "(unset)": absent
    } cases[] = {
        {1, 10, 0, {{"NUV_SERVERDIR", dir}, {"QAL_SERVERDIR", "(unset)"}, {"NUV_LOGDIR", "/var/log/dok"},
                    {"QAL_LOGDIR", "(unset)"}, {"NUV_LOG_MASK", "LOG_DEBUG"}, {"NUV_EDOK_RUNACTIVESESSION", "Y"},
                    {"NUV_LOG_MAX_SIZE", "(unset)"}, {"NUV_LOG_MAX_ROTATE", "(unset)"}}},
        {0, 10, 3, {{"NUV_SERVERDIR", "(unset)"}, {"QAL_SERVERDIR", dir}, {"NUV_LOGDIR", "(unset)"},
                    {"QAL_LOGDIR", "/var/log/dok"}, {"QAL_LOG_MASK", "LOG_DEBUG"},
                    {"NUV_EDOK_RUNACTIVESESSION", "(unset)"}, {"NUV_LOG_MAX_SIZE", "10"}, {"NUV_LOG_MAX_ROTATE", "3"}}},
    };
    // The recorded runs add up over the cases, so each case waits for one more and looks at the
    // last.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform);
        freshStart();
        nuvEnabled = c.platform;
        logFileMaxSize = c.logSize;
        logFileMaxRotate = c.logRotate;
        // This start uses up one of the four, so the program is told 3.
        EDOKrestarts = 4;
        EDOKblocktime = 3;
        // The interval is passed as a whole number with the fraction cut off: 7.9 becomes 7.
        sampleIntvl = 7.9f;
        edokRepeatIntvl = 20;
        recordingProgram(names);
        turn();
        std::vector<dok::test::RecordedRun> got = runs(++n);
        ASSERT_EQ(got.size(), static_cast<size_t>(n));
        dok::test::RecordedRun& run = got.back();
        EXPECT_EQ(run["argv"], dok::test::recordRunPath() + "|-a|b c|-d");
        for (const auto& [name, value] : c.want)
            EXPECT_EQ(run["env " + name], value) << name;
        EXPECT_EQ(run["env NUV_EDOK_BLOCKTIME"], "3");
        EXPECT_EQ(run["env NUV_EDOK_RESTARTS"], "3") << "the allowance left";
        EXPECT_EQ(run["env NUV_EDOK_MEDOK"], "y");
        EXPECT_EQ(run["env EDOK_POLL_INTERVAL"], "7");
        EXPECT_EQ(run["env EDOK_REPEAT_INTERVAL"], "20");
    }

    // setMEdokEnvironment sets the same in the caller's environment.
    setMEdokEnvironment();
    // nuvEnabled is still 0 from the last case, which is why the QAL_ name is looked up.
    EXPECT_STREQ(getenv("QAL_SERVERDIR"), dir.c_str());
    EXPECT_STREQ(getenv("NUV_EDOK_MEDOK"), "y");
}

// QAL_RESOURCES and NUV_RESOURCES depend on the host's role: a candidate that is not master lacks
// shrAll, a host outside the master list lacks shr, and the master has both. KX_EDOK_RESOURCES is
// the same for all three and starts with the built-in indices. ext1 and shrElse appear in no list.
TEST_F(ExtLoad, TheResourceListsGivenToTheProgram) {
    instance("dstr", {me}, "-");
    instance("shr", {me}, "-");
    instance("shrAll", {me, other}, "-");
    instance("ext1", {me}, "-");
    instance("shrElse", {other}, "-");
    sharedInstance("shrElse", 1);
    sharedInstance("shrAll", 2);
    env.unset("LD_LIBRARY_PATH");
    const std::string indices = "r15s r1m r15m ut pg io ls it tmp swp mem myidx scode ngpus dnum";
    struct Case {
        const char* what;
        int master, candidate;
        const char* gpus;
        std::string resources, ldPath;
    } cases[] = {
        {"a master candidate", 0, 1, nullptr, "myidx scode ngpus dnum dstr shr", "(unset)"},
        {"the master", 1, 1, "y", "myidx scode ngpus dnum dstr shr shrAll", "/opt/gpu/lib"},
        {"outside the master list", 0, 0, "n", "myidx scode ngpus dnum dstr shrAll", "(unset)"},
    };
    setParam(DP_NUV_LIBDIR, "/opt/gpu/lib");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshStart();
        masterMe = c.master;
        isMasterCandidate = c.candidate;
        // Of null, "y" and "n", just "y" hands the library directory on as LD_LIBRARY_PATH.
        setParam(DP_NUV_GPU_ENABLED, c.gpus);
        recordingProgram("QAL_RESOURCES,NUV_RESOURCES,KX_EDOK_RESOURCES,LD_LIBRARY_PATH");
        turn();
        std::vector<dok::test::RecordedRun> got = runs(++n);
        ASSERT_EQ(got.size(), static_cast<size_t>(n));
        dok::test::RecordedRun& run = got.back();
        EXPECT_EQ(run["env QAL_RESOURCES"], c.resources);
        EXPECT_EQ(run["env NUV_RESOURCES"], c.resources);
        EXPECT_EQ(run["env KX_EDOK_RESOURCES"], indices + " dstr shr shrAll");
        EXPECT_EQ(run["env LD_LIBRARY_PATH"], c.ldPath);
    }
}

TEST_F(ExtLoad, TheProgramStartsAsAFreshProcessOnEveryProcessor) {
    recordingProgram("HOME");
    int allowed = 0;
    {
        // A new process inherits open descriptors, blocked signals and ignored signals, and the
        // last two survive exec as well. The empty lists expected below therefore show that the
        // start itself resets them.
        dok::test::InheritableState held;  // a socket, SIGUSR2 blocked, SIGUSR1 ignored
        dok::test::BoundToOneCpu one;
        ASSERT_TRUE(one.bound());
        allowed = one.systemAllows();
        // The start must happen inside this block, while the socket, the signal settings and the
        // binding to one processor are in force. They end with the block, before the test waits
        // for the record.
        turn();
    }
    ASSERT_GT(edok_pid, 0);
    std::vector<dok::test::RecordedRun> got = runs(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["fds"], "0,1") << "standard error and everything above it closed";
    EXPECT_EQ(got[0]["blocked"], "");
    EXPECT_EQ(got[0]["ignored"], "");
    EXPECT_EQ(got[0]["cpus"], std::to_string(allowed));
}

// ---- Through the sampling tick ----------------------------------------------------

TEST_F(ExtLoad, AnOverrideOfTheProgramIsSentInTheLoadVector) {
    // As the master's, the exchange keeps the value it decided on in the
    // threshold row and sends nothing.
    masterMe = 1;
    dok::resetLoadExchange();
    // Starting from 0, a later 3.0 in this row can come from the program's report alone.
    li[dok::R15S].lastSent = 0.0f;
    dok::resetLoadCycle();
    relayProgram();
    // Without kernel statistics the program's values still count.
    readLoad(-1);
    ASSERT_GT(edok_pid, 0);
    // This start came through readLoad instead of turn(), so the test enters the process in
    // children_ itself.
    children_.insert(edok_pid);
    feed("1 r15s 3.0\n");
    ASSERT_TRUE(dok::test::waitFor([&] {
        readLoad(-1);
        return li[dok::R15S].lastSent == 3.0f;
    }));
    // The cycle and the exchange keep state between calls, so both are reset again for the tests
    // that follow.
    dok::resetLoadCycle();
    dok::resetLoadExchange();
}

}  // namespace
