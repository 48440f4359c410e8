// Helpers of the configuration library's tests: temporary directories and
// files, saved environment variables, and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "base/log.h"
#include "base/tests/temp_files.h"
#include "conf/env_file.h"

namespace conftest {

using basetest::EnvGuard;
using basetest::TempDir;
using basetest::writeFile;

// Collects what the log writes while it lives; every level is enabled. Lines
// go to the system-logger sink, which passes on only the first of a run of
// equal lines, so a test logs distinct texts in a row within one capture.
class LogCapture {
public:
    LogCapture() {
        oldMask_ = getCurLogMask();
        oldDest_ = getLog_dest();
        oldSink_ = kxSyslogSink;
        captured().clear();
        kxSyslogSink = [](int, const char* text) { captured() += std::string(text) + "\n"; };
        setLog_dest(0);
        kx_setlogmask(0x7ff);
        // Ends any run of equal lines an earlier test left behind.
        kx_syslog(LOG_DEBUG, "log capture starts");
    }
    ~LogCapture() {
        kx_setlogmask(oldMask_);
        setLog_dest(oldDest_);
        kxSyslogSink = oldSink_;
    }
    std::string text() const { return captured(); }

private:
    static std::string& captured() {
        static std::string lines;
        return lines;
    }
    int oldMask_;
    int oldDest_;
    void (*oldSink_)(int, const char*);
};

// Starts and ends every environment-file test from the state of a new process.
class FreshConf : public testing::Test {
protected:
    void SetUp() override {
        resetEnvFileState();
        oldEtc_ = confEtcDir_;
        etc_ = etcDir_.path();
        confEtcDir_ = etc_.c_str();
        for (const char* v : {"QAL_ENVDIR", "NUV_ENVDIR", "NUV_CONFDIR", "QAL_TMPDIR",
                              "KXB_INTERNAL_DISABLE_PACK_ENV"})
            env_.unset(v);
        // The process environment overrides the files: no row may leak in.
        for (const confParam* p = genParams_; p->name != nullptr; p++)
            env_.unset(p->name);
    }
    void TearDown() override {
        resetEnvFileState();
        confEtcDir_ = oldEtc_;
    }

    TempDir etcDir_;
    std::string etc_;
    const char* oldEtc_ = nullptr;
    EnvGuard env_;
};

inline std::string value(const confParam* table, int row) {
    return table[row].value != nullptr ? table[row].value : "<null>";
}

}  // namespace conftest
