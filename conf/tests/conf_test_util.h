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
#include "conf/env_file.h"

namespace conftest {

// A directory removed with everything in it when the test ends.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/conf_test.XXXXXX";
        const char* d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        path_ = d != nullptr ? d : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes a file with the given content and mode.
inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

// Sets, unsets and restores environment variables.
class EnvGuard {
public:
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        if (saved_.count(name) != 0)
            return;
        const char* v = getenv(name.c_str());
        saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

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
