// Runs test statements in a freshly started copy of the test program, for
// state a process settles once and keeps for its lifetime (the first
// reference number, strict checking, the environment file it chose), or in a
// forked copy of the test process, for state a test changes that must not
// outlive it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace dok::test {

namespace detail {
// Runs body with every failure it reports (from any thread) written to
// standard error, which the parent shows; true when none was reported.
inline bool runReportingFailures(const std::function<void()>& body) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        body();
    }
    bool passed = true;
    for (int i = 0; i < results.size(); i++) {
        const ::testing::TestPartResult& r = results.GetTestPartResult(i);
        if (!r.failed())
            continue;
        passed = false;
        fprintf(stderr, "%s:%d: Failure in the fresh process\n%s\n", r.file_name() != nullptr ? r.file_name() : "?",
                r.line_number(), r.message());
    }
    return passed;
}

inline void inDeathTestChild(const char* style, const std::function<void()>& body,
                             const std::string& stderrPattern) {
    GTEST_FLAG_SET(death_test_style, style);
    EXPECT_EXIT(
        {
            bool passed = runReportingFailures(body);
            fflush(stdout);
            fflush(stderr);
            _exit(passed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), stderrPattern);
}
}  // namespace detail

// Runs body in a new process started from the test program ("threadsafe"
// death-test style). The test fails unless body returns without a failure
// and what it wrote to standard error matches stderrPattern (a regular
// expression; empty matches anything). A failed ASSERT ends the body; every
// failure is shown with the test's result.
inline void inFreshProcess(const std::function<void()>& body, const std::string& stderrPattern = "") {
    detail::inDeathTestChild("threadsafe", body, stderrPattern);
}

// Runs body in a forked copy of the test process ("fast" death-test style):
// the copy has what the test set up before (its fixture, its directories,
// which the test process removes as usual), and whatever the body changes
// ends with it. For a test process that runs no other thread. Results as
// inFreshProcess.
inline void inForkedChild(const std::function<void()>& body, const std::string& stderrPattern = "") {
    detail::inDeathTestChild("fast", body, stderrPattern);
}

}  // namespace dok::test
