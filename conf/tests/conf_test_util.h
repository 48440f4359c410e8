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
#include "base/tests/log_capture.h"
#include "base/tests/temp_files.h"
#include "conf/env_file.h"

namespace conftest {

using basetest::EnvGuard;
using basetest::LogCapture;
using basetest::TempDir;
using basetest::writeFile;

// Starts and ends every environment-file test from the state of a new process.
class FreshConf : public testing::Test {
protected:
    void SetUp() override {
        dok::resetEnvFileState();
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
        dok::resetEnvFileState();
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
