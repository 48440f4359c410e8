// Tests of command debugging: the command's log file, its mask, classes and
// timing level, and a missing environment file.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "conf/cmd_debug.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "tests/support/fresh_process.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/scoped_hook.h"

using dok::test::EnvGuard;
using dok::test::TempDir;

namespace {

// Stands in for the machine's own host name through hostHook below, so the expected log names can
// end in a fixed ".hostc" wherever the tests run.
const char* debugHost() {
    return "hostc";
}

// Turns a mask name into the number that getCurLogMask() reports, so a test can name the mask it
// expects. The warning text is not looked at.
int maskOf(const char* name) {
    char* warning = nullptr;
    return getLogMask(&warning, name);
}

// Every test starts without any command-debugging key and with a known host
// name, and leaves the log to the system logger.
class CmdDebug : public ::testing::Test {
protected:
    void SetUp() override {
        // _kx_initdebug takes its settings from these keys, so one left over in the shell that
        // starts the tests would change the results.
        for (const char* key : {"QAL_DEBUG_CMD", "QAL_TIME_CMD", "QAL_CMD_LOGDIR",
                                "QAL_CMD_LOG_MASK", "QAL_LOG_MASK"})
            env.unset(key);
        dok::test::useTestEnvDir();
    }
    // The log destination and the debug classes belong to the whole process and would carry over
    // into the next test. The log is closed first, then its destination and classes are put back.
    void TearDown() override {
        kx_closelog_ext();
        setLog_dest(0);
        getLogClass_(nullptr, nullptr);
    }

    EnvGuard env;
    dok::test::ScopedHook<const char* (*)(void)> hostHook{kxLogHostNameHook, debugHost};
};

}  // namespace

TEST_F(CmdDebug, LogNamedAfterTheCommandInItsDirectoryOrOnStandardError) {
    TempDir dir;
    struct Case {
        const char* cmdPath;
        bool withDir;
        const char* fileName;  // expected in the directory
    };
    // The name is the last component of the command path, then ".log.", then the host:
    // /usr/bin/tool gives tool.log.hostc. A null path falls back to kxcmd.
    const Case cases[] = {
        {"/usr/bin/tool", false, nullptr},
        {"/usr/bin/tool", true, "tool.log.hostc"},
        {"tool2", true, "tool2.log.hostc"},
        {nullptr, true, "kxcmd.log.hostc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdPath != nullptr ? c.cmdPath : "<null>");
        if (c.withDir)
            env.set("QAL_CMD_LOGDIR", dir.path());
        else
            env.unset("QAL_CMD_LOGDIR");
        ASSERT_EQ(_kx_initdebug(c.cmdPath), 0);
        if (c.withDir) {
            // Destination 1 is a log file and 2, in the other branch, is standard error.
            EXPECT_EQ(getLog_dest(), 1);
            EXPECT_EQ(std::string(getLogFile()), dir / c.fileName);
            // The file exists as soon as debugging is initialised, before a message has been
            // logged.
            EXPECT_EQ(access((dir / c.fileName).c_str(), F_OK), 0);
        } else {
            EXPECT_EQ(getLog_dest(), 2);
            // With no mask set the level is LOG_WARNING, as the next test shows, so a LOG_ERR
            // message is severe enough to get through.
            testing::internal::CaptureStderr();
            kx_syslog(LOG_ERR, "to the terminal");
            EXPECT_NE(testing::internal::GetCapturedStderr().find("to the terminal"),
                      std::string::npos);
        }
    }
}

TEST_F(CmdDebug, CommandMaskWinsOverTheGeneralMask) {
    struct Case {
        const char* cmdMask;
        const char* logMask;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, "LOG_WARNING"},
        {nullptr, "LOG_DEBUG", "LOG_DEBUG"},
        {"LOG_ERR", "LOG_DEBUG", "LOG_ERR"},
        {"LOG_DEBUG2", nullptr, "LOG_DEBUG2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmdMask ? c.cmdMask : "-") + "/" + (c.logMask ? c.logMask : "-"));
        // Both keys are set or unset for each row, because a value left by the row before would
        // decide this one.
        c.cmdMask ? env.set("QAL_CMD_LOG_MASK", c.cmdMask) : env.unset("QAL_CMD_LOG_MASK");
        c.logMask ? env.set("QAL_LOG_MASK", c.logMask) : env.unset("QAL_LOG_MASK");
        ASSERT_EQ(_kx_initdebug("/usr/bin/tool"), 0);
        EXPECT_EQ(getCurLogMask(), maskOf(c.expected));
    }
}

TEST_F(CmdDebug, SetsDebugClassesAndTimingLevel) {
    // Class names are separated by blanks and their bits are combined, hence the OR expected
    // below.
    env.set("QAL_DEBUG_CMD", "LC_TRACE LC_COMM");
    env.set("QAL_TIME_CMD", "2");
    ASSERT_EQ(_kx_initdebug("/usr/bin/tool"), 0);
    EXPECT_EQ(logclass, LC_TRACE | LC_COMM);
    EXPECT_EQ(timinglevel, 2);

    // A second initialisation without the keys has to bring both settings back to 0 rather than
    // keep those of the first.
    env.unset("QAL_DEBUG_CMD");
    env.unset("QAL_TIME_CMD");
    ASSERT_EQ(_kx_initdebug("/usr/bin/tool"), 0);
    EXPECT_EQ(logclass, 0);
    EXPECT_EQ(timinglevel, 0);
}

TEST_F(CmdDebug, ReportsAMissingEnvironmentFile) {
    if (access("/etc/qal.conf", F_OK) == 0 || access("/etc/nuv.conf", F_OK) == 0)
        GTEST_SKIP() << "this machine has an environment file in /etc";
    // In this style a death test runs the binary again instead of merely forking, so the child
    // does not inherit tables that earlier tests have filled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir empty;
    // Both variables name a directory without files, and NUV_CONFDIR is removed because it could
    // supply another place to look.
    env.set("QAL_ENVDIR", empty.path());
    env.set("NUV_ENVDIR", empty.path());
    env.unset("NUV_CONFDIR");
    // The environment reader must not have read anything before.
    const std::string looked = empty.path() + "/qal.conf";
    dok::test::inFreshProcess([&looked] {
        testing::internal::CaptureStderr();
        EXPECT_EQ(_kx_initdebug("/usr/bin/tool"), -1);
        std::string err = testing::internal::GetCapturedStderr();
        // The file looked for where QAL_ENVDIR points, not one in /etc.
        EXPECT_NE(err.find(" 3 1.2.7 _kx_initdebug: initenv_:fopen(" + looked +
                           ") failed, No such file or directory.\n"),
                  std::string::npos)
            << err;
    });
}
