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
#include "tests/support/log_capture.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "conf/env_file.h"
#include "tests/support/scoped_hook.h"

namespace conftest {

using dok::test::EnvGuard;
using dok::test::LogCapture;
using dok::test::TempDir;
using dok::test::writeFile;

// Starts and ends every environment-file test from the state of a new process.
class FreshConf : public testing::Test {
protected:
    void SetUp() override {
        dok::resetEnvFileState();
        etc_ = etcDir_.path();
        for (const char* v : {"QAL_ENVDIR", "NUV_ENVDIR", "NUV_CONFDIR", "QAL_TMPDIR",
                              "KXB_INTERNAL_DISABLE_PACK_ENV"})
            env_.unset(v);
        // The process environment overrides the files: no row may leak in.
        for (const confParam* p = genParams_; p->name != nullptr; p++)
            env_.unset(p->name);
    }
    void TearDown() override {
        dok::resetEnvFileState();
    }

    TempDir etcDir_;
    std::string etc_;
    dok::test::ScopedHook<const char*> etcHook_{confEtcDir_, etcDir_.path().c_str()};
    EnvGuard env_;
};

inline std::string value(const confParam* table, int row) {
    return table[row].value != nullptr ? table[row].value : "<null>";
}

}  // namespace conftest
