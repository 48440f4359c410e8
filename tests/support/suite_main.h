// How every folder's test program runs its cases: GoogleTest's own run, with
// every case started from fresh state, except that a run in which every
// selected case skipped itself exits with 77, which CTest reports as skipped.
// A run of a whole suite that had cases pass and others skip stays a pass,
// and any failure stays a failure. A program that ends before its run is
// over (code under test calling exit, from any case or thread) fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/state_resets.h"

namespace dok::test {

// The process whose exit ends it as a failure: the test program while its
// cases run, or a child running test statements (fresh_process.h); 0 when
// an exit is expected. A forked copy has another id, so code that exits
// in it (a death test's statement) ends only the copy, as it meant to.
inline pid_t& exitGuardedPid() {
    static pid_t pid = 0;
    return pid;
}

// Installed once: an exit while the guard holds is reported with the case
// that ran, and the process ends with status 1 instead of the one asked.
inline void guardAgainstExit(pid_t pid) {
    static bool installed = false;
    if (!installed) {
        installed = true;
        atexit([] {
            if (exitGuardedPid() == 0 || exitGuardedPid() != getpid())
                return;
            const testing::TestInfo* running = testing::UnitTest::GetInstance()->current_test_info();
            fprintf(stderr, "\nThe test program ended by exit() before its cases were over%s%s%s: failed\n",
                    running != nullptr ? " (in " : "", running != nullptr ? running->test_suite_name() : "",
                    running != nullptr ? ")" : "");
            if (running != nullptr)
                fprintf(stderr, "[  FAILED  ] %s.%s\n", running->test_suite_name(), running->name());
            fflush(stderr);
            _exit(1);
        });
    }
    exitGuardedPid() = pid;
}

// Puts the state of every module whose reset the program's inits entered
// (base/state_resets.h) back as in a new process before each case's fixture
// is made, so no case sees what an earlier one left; and once more at the
// end, so that no thread a case started outlives the run.
class FreshStateEachCase : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { dok::resetState(); }
    void OnTestProgramEnd(const testing::UnitTest&) override { dok::resetState(); }
};

// Guards the test program from here until its run is over; call it right
// after testing::InitGoogleTest, before a set-up that might end it. The
// copy a death test starts runs one statement that may end it by design,
// and is not guarded.
inline void guardTheRun() {
    if (GTEST_FLAG_GET(internal_run_death_test).empty())
        guardAgainstExit(getpid());
}

// Call after testing::InitGoogleTest and whatever set-up the program needs
// (the inits that enter the resets among it).
inline int runSuite() {
    guardTheRun();
    testing::UnitTest::GetInstance()->listeners().Append(new FreshStateEachCase);
    const int failed = RUN_ALL_TESTS();
    guardAgainstExit(0);
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (failed == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0)
        return 77;
    return failed;
}

}  // namespace dok::test
