// Runs a statement in a freshly started copy of the test program, for
// behaviour a process decides once (strict checking, the first reference
// number, the I/O time-out). The statement reports on standard error; the
// parent matches that report against a pattern.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/tests/temp_files.h"
#include "conf/env_file.h"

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

// Reads the process's configuration from an environment file of the base keys
// and the lines given, as a program does at start-up (rows set before are
// forgotten first); initenv_'s result.
inline int readConfigurationWith(const std::string& lines) {
    basetest::TempDir dir;
    basetest::writeFile(dir / "qal.conf",
                        "QAL_CONFDIR=" + dir.path() + "\nQAL_SERVERDIR=" + dir.path() + "\n" + lines);
    basetest::writeFile(dir / "nuv.conf", "");
    cleanupConfParams4Base();
    int rc = initenv_(nullptr, dir.path().c_str());
    if (rc != 0)
        fprintf(stderr, "initenv_ failed: kxerrno %d\n", kxerrno);
    return rc;
}
