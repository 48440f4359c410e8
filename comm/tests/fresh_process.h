// Runs a statement in a freshly started copy of the test program, for
// behaviour a process decides once (strict checking, the first reference
// number, the I/O time-out). The statement reports on standard error; the
// parent matches that report against a pattern.
#pragma once

#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

#define EXPECT_IN_FRESH_PROCESS(statement, pattern)                                \
    do {                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                            \
        EXPECT_EXIT(                                                               \
            {                                                                      \
                statement;                                                         \
                fflush(stderr);                                                    \
                _exit(0);                                                          \
            },                                                                     \
            ::testing::ExitedWithCode(0), pattern);                                \
    } while (0)
