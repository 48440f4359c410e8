// Tests of the daemon's fatal exit, run in a child process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "daemon/runtime/fatal_exit.h"
#include "resreq/strict/evaluator.h"

namespace {

TEST(FatalExit, LogsTheCallerAndEndsWithStatus255) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's log goes to standard error, where the line's level column
    // (3, LOG_ERR) precedes the version and the message.
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_ERR");
            dok_Exit("readCluster");
        },
        ::testing::ExitedWithCode(255), " 3 [^ ]* ?readCluster: DOK has exited due to a fatal error\\.");
}

// Says at exit whether the strict evaluator still holds its compiler.
void reportStrictEvaluator() {
    fprintf(stderr, "strict evaluator %s\n", dok::strictEvaluator().globalParser == nullptr ? "released" : "kept");
}

// Starts the strict evaluator over three load indices and no resources.
void startStrictEvaluator(int inUse) {
    const char* indices[] = {"r15s", "r1m", "r15m"};
    int none[1] = {0};
    tclKxInfo info = {3, const_cast<char**>(indices), 0, nullptr, none, none};
    if (initNewParser(&info) != 0)
        abort();
    usingNewParser = inUse;
    atexit(reportStrictEvaluator);
}

TEST(FatalExit, ReleasesTheStrictEvaluatorWhenInUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            startStrictEvaluator(1);
            dok_Exit("initNewParser");
        },
        ::testing::ExitedWithCode(255), "strict evaluator released");
    EXPECT_EXIT(
        {
            startStrictEvaluator(0);
            dok_Exit("initNewParser");
        },
        ::testing::ExitedWithCode(255), "strict evaluator kept");
}

}  // namespace
