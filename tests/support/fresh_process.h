// Runs test statements in a freshly started copy of the test program, for
// state a process settles once and keeps for its lifetime (the first
// reference number, strict checking, the environment file it chose).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dok::test {

// Runs body in a new process started from the test program ("threadsafe"
// death-test style). The test fails unless body returns without a failure
// and what it wrote to standard error matches stderrPattern (a regular
// expression; empty matches anything). A failed ASSERT ends the body.
inline void inFreshProcess(const std::function<void()>& body, const std::string& stderrPattern = "") {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            fflush(stdout);
            fflush(stderr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), stderrPattern);
}

}  // namespace dok::test
