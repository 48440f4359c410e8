// Tests of the daemon's fatal exit, run in a child process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "daemon/core/fatal_exit.h"
#include "daemon/core/neighbour_services.h"
#include "daemon/core/startup_values.h"

namespace {

void reportParserFreed() {
    fprintf(stderr, "strict parser freed %d time(s)\n", dok::finiNewParserCalls);
}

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

TEST(FatalExit, FreesTheStrictParserWhenItIsInUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int inUse : {0, 1}) {
        EXPECT_EXIT(
            {
                usingNewParser = inUse;
                atexit(reportParserFreed);
                dok_Exit("periodic");
            },
            ::testing::ExitedWithCode(255), "strict parser freed " + std::to_string(inUse) + " time");
    }
}

}  // namespace
