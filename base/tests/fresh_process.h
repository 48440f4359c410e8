// Runs test statements in a fresh process (the test binary started anew), for
// state that a process settles once and keeps for its lifetime. The fixture
// must select the "threadsafe" death-test style. A failed ASSERT ends the
// body; the process then exits 1 and the test fails.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

inline void inFreshProcess(const std::function<void()>& body) {
    EXPECT_EXIT((body(), _exit(::testing::Test::HasFailure() ? 1 : 0)), ::testing::ExitedWithCode(0), "");
}
