// How every folder's test program runs its cases: GoogleTest's own run, with
// every case started from fresh state, except that a run in which every
// selected case skipped itself exits with 77, which CTest reports as skipped.
// A run of a whole suite that had cases pass and others skip stays a pass,
// and any failure stays a failure. A program that ends before its run is
// over (code under test calling exit, from any case or thread) fails.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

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

// What the process had when its run began that a case may change and the
// modules do not own: the environment variables, the signal dispositions,
// the test thread's signal mask (which programs the case starts inherit)
// and whether the process adopts its orphaned grandchildren (a case that
// does would otherwise have every later case's detached programs end as its
// children).
class ProcessStart {
public:
    ProcessStart() {
        for (char** e = environ; e != nullptr && *e != nullptr; e++) {
            const std::string entry = *e;
            const size_t eq = entry.find('=');
            if (eq != std::string::npos)
                environment_[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (int sig = 1; sig < NSIG; sig++)
            kept_[sig] = sigaction(sig, nullptr, &actions_[sig]) == 0;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
        int subreaper = 0;
        subreaper_ = prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 ? subreaper : -1;
    }
    void restore() const {
        std::vector<std::string> unset;
        for (char** e = environ; e != nullptr && *e != nullptr; e++) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (environment_.count(name) == 0)
                unset.push_back(name);
        }
        for (const std::string& name : unset)
            unsetenv(name.c_str());
        for (const auto& [name, value] : environment_) {
            const char* now = getenv(name.c_str());
            if (now == nullptr || value != now)
                setenv(name.c_str(), value.c_str(), 1);
        }
        for (int sig = 1; sig < NSIG; sig++)
            if (kept_[sig])
                sigaction(sig, &actions_[sig], nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        if (subreaper_ >= 0)
            prctl(PR_SET_CHILD_SUBREAPER, (unsigned long)subreaper_);
    }

private:
    std::map<std::string, std::string> environment_;
    struct sigaction actions_[NSIG];
    bool kept_[NSIG] = {};
    sigset_t mask_;
    int subreaper_ = -1;  // -1: not known
};

// Puts the state of every module whose reset the program's inits entered
// (base/state_resets.h) back as in a new process before each case's fixture
// is made, and then the environment and the signals as the run began, so no
// case sees what an earlier one left; and the modules' state once more at
// the end, so that no thread a case started outlives the run.
class FreshStateEachCase : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        dok::resetState();
        start_.restore();
    }
    void OnTestProgramEnd(const testing::UnitTest&) override { dok::resetState(); }

    const ProcessStart start_;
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
