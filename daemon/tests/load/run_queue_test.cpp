// Tests of the run-queue samplers: runnable threads counted over a fake
// process table, the kernel's load averages, and their failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "daemon/load/run_queue.h"
#include "daemon/tests/load_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using daemontest::LoadSamplerTest;
using dok::test::FakeProc;

class RunQueue : public LoadSamplerTest {};

// Each case builds its own process table and states the count left after the running sampler is
// taken off, so an expected value of 0 still has pid 1 in state R.
TEST_F(RunQueue, CountsRunnableThreadsButNotTheSamplerOrKernelThreads) {
    struct Case {
        const char* name;
        std::function<void(const FakeProc&)> table;  // besides the sampler, pid 1, running
        float want;
    };
    // The expected count is the number of runnable threads minus one for the sampler: with pid 1
    // and three running threads of pid 30 the total is 4, and the result is 3.
    const Case cases[] = {
        {"only the sampler runs", [](const FakeProc&) {}, 0.0f},
        {"one other running process",
         [](const FakeProc& p) {
             p.addProcess(20, 'R');
             p.addProcess(21, 'S');
         },
         1.0f},
        {"a kernel thread in state R has no resident set", [](const FakeProc& p) { p.addProcess(2, 'R', 0, "(kworker/0:1)"); },
         0.0f},
        {"three running threads of one process", [](const FakeProc& p) { p.addThreadedProcess(30, {'R', 'R', 'S', 'R'}); },
         3.0f},
        {"a multi-threaded process without its task folder counts as itself",
         [](const FakeProc& p) {
             // The process has three running threads, but without its task folder they can't be
             // listed, so only the state in its own stat line counts: 2 with the sampler, giving
             // 1.
             p.addThreadedProcess(30, {'R', 'R', 'R'});
             p.remove("/proc/30/task");
         },
         1.0f},
        {"command names with blanks and parentheses shift no field",
         [](const FakeProc& p) {
             // Pids 40 and 41 run and pid 42 sleeps, whatever letters their names contain; with
             // the sampler that makes 3, so the result is 2.
             p.addProcess(40, 'R', 100, "(Web Content)");
             p.addProcess(41, 'R', 100, "(x) S 1 (y)");
             p.addProcess(42, 'S', 100, "(a) R 1 1)");
         },
         2.0f},
        {"entries that are not processes are left alone",
         [](const FakeProc& p) {
             // This is a well-formed line of a running process under a name that is not a pid;
             // counting it would give 1 instead of 0.
             p.write("/proc/self/stat", FakeProc::statLine(50, "(self)", 'R', 1, 100));
             p.write("/proc/sys", "");
         },
         0.0f},
        {"a process that went, or whose line ends early, is skipped",
         [](const FakeProc& p) {
             // Pid 60 has a folder but no stat file, like a process that ended between the listing
             // and the read.
             p.write("/proc/60/cmdline", "gone");
             p.write("/proc/61/stat", "61 (short) R 1 2 3\n");
             p.write("/proc/62/stat", "");
             // A valid process after the bad ones shows that the scan goes on past them rather
             // than giving up.
             p.addProcess(63, 'R');
         },
         1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProc p;
        p.addProcess(1, 'R', 200, "(dok)");
        c.table(p);
        EXPECT_EQ(queueLength(), c.want);
    }
}

// With the sampler itself asleep nothing is counted, so taking one off must not push the result
// below zero.
TEST_F(RunQueue, NothingRunnableIsZeroNotMinusOne) {
    proc.addProcess(1, 'S');
    EXPECT_EQ(queueLength(), 0.0f);
}

TEST_F(RunQueue, TaskStatFieldsAreCountedAfterTheLastParenthesis) {
    dok::TaskStat st{};
    // The name holds parentheses of its own, so stopping at the first closing one would read "c)"
    // where the state belongs.
    ASSERT_TRUE(dok::parseTaskStat(FakeProc::statLine(7, "(a (b) c)", 'D', 12, 345), &st));
    EXPECT_EQ(st.state, 'D');
    EXPECT_EQ(st.threads, 12);
    EXPECT_EQ(st.rss, 345);
    EXPECT_FALSE(dok::parseTaskStat("7 no parenthesis R 1", &st));
}

TEST_F(RunQueue, TraceLinesOnlyUnderTheTraceClass) {
    proc.addProcess(1, 'R');
    proc.addThreadedProcess(20, {'R', 'R'});
    // A folder without a stat file provokes the "cannot open" trace line checked at the end.
    proc.write("/proc/60/cmdline", "gone");
    {
        dok::test::LogCapture log(0);
        EXPECT_EQ(queueLength(), 2.0f);
        EXPECT_FALSE(log.contains("queueLength")) << log.text();
    }
    dok::test::LogCapture log(LC_TRACE);
    EXPECT_EQ(queueLength(), 2.0f);
    EXPECT_TRUE(log.contains("queueLength: PROCESS <1>, adding")) << log.text();
    EXPECT_TRUE(log.contains("queueLength: PROCESS <20>, THREAD <21> adding")) << log.text();
    EXPECT_TRUE(log.contains("queueLength: cannot open [" + proc.path("/proc/60/stat") + "], No such file"))
        << log.text();
}

TEST_F(RunQueue, LoadAveragesAreTakenUnsmoothed) {
    proc.write("/proc/loadavg", "0.50 0.40 0.30 2/345 6789\n");
    proc.addProcess(1, 'R');
    proc.addProcess(2, 'R');
    float rq = -1, avg1 = -1, avg15 = -1;
    ASSERT_EQ(queueLengthEx(&rq, &avg1, &avg15), 0);
    EXPECT_FLOAT_EQ(avg1, 0.50f);
    EXPECT_FLOAT_EQ(avg15, 0.30f);
    // Two runnable processes less the sampler give 1.
    EXPECT_EQ(rq, 1.0f);
}

TEST_F(RunQueue, UnreadableAveragesOrProcessTable) {
    struct Case {
        const char* name;
        const char* loadavg;  // null: no file
        const char* line;
    };
    const Case cases[] = {
        {"no file", nullptr, "queueLengthEx: No such file or directory"},
        {"fewer than three numbers", "0.50 0.40\n", "queueLengthEx: Invalid argument"},
        {"not numbers", "high load\n", "queueLengthEx: Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProc p;
        if (c.loadavg != nullptr)
            p.write("/proc/loadavg", c.loadavg);
        dok::test::LogCapture log;
        // The three sevens are markers: a sum still at 21 shows that a failed call left its
        // outputs untouched.
        float rq = 7, avg1 = 7, avg15 = 7;
        EXPECT_EQ(queueLengthEx(&rq, &avg1, &avg15), -1);
        EXPECT_EQ(rq + avg1 + avg15, 21.0f);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    // With the process table gone, queueLength logs the failure and returns 0 rather than an error
    // value.
    proc.remove("/proc");
    dok::test::LogCapture log;
    EXPECT_EQ(queueLength(), 0.0f);
    EXPECT_TRUE(log.contains("queueLength: opendir(/proc) failed, No such file or directory.")) << log.text();
}

}  // namespace
