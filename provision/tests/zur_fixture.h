// What the provisioning tests share: the stand-in library the build made,
// a copy of the one world file in a directory of the test's own, a call log
// and a log hook that keeps the lines the module logs.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace dok::test {

// Where the build put the stand-in, and its build without zur_MigrateVM.
inline std::string zurBuildDir() {
    return std::string(DOK_BUILD_DIR) + "/platform/zur";
}
inline std::string zurNoMigrateDir() {
    return zurBuildDir() + "/nomigrate";
}
// A build that calls a function nothing defines.
inline std::string zurUnboundDir() {
    return zurBuildDir() + "/unbound";
}

// Lines logged through rvLogHook, formatted.
struct RvLog {
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> kept;
        return kept;
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mu());
        lines().clear();
    }
    static std::string text() {
        std::lock_guard<std::mutex> lock(mu());
        std::string all;
        for (const std::string& l : lines())
            all += l + "\n";
        return all;
    }
    static bool contains(const std::string& part) { return text().find(part) != std::string::npos; }
};

__attribute__((format(printf, 2, 3))) inline void rvLogHook(int level, const char* fmt, ...) {
    (void)level;
    char line[20000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(RvLog::mu());
    RvLog::lines().push_back(line);
}

// A world of the test's own: a copy of the shared world file, the library in
// lib/ (a QAL_LIBDIR-style directory), and a call log named by ZUR_CALL_LOG.
class ZurWorld {
public:
    explicit ZurWorld(const std::string& builtDir = zurBuildDir()) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::copy_file(std::string(DOK_TEST_DATA) + "/world.txt", world(), ec);
        EXPECT_FALSE(ec) << ec.message();
        fs::create_directories(libDir());
        fs::copy_file(builtDir + "/libzur.so", libDir() + "/libzur.so", ec);
        EXPECT_FALSE(ec) << ec.message();
        chmod((libDir() + "/libzur.so").c_str(), 0755);
        env_.set("ZUR_CALL_LOG", callLogPath());
        env_.unset("ZUR_FAIL");
    }
    std::string world() const { return dir_ / "world.txt"; }
    std::string libDir() const { return dir_ / "lib"; }
    std::string connect() const { return "test::" + world(); }
    std::string callLogPath() const { return dir_ / "calls.log"; }
    std::string callLog() const { return readFile(callLogPath()); }
    const TempDir& dir() const { return dir_; }
    EnvGuard& env() { return env_; }

    // Replaces the world file as a test would: a new file renamed over it.
    void rewrite(const std::string& from, const std::string& to) {
        std::string text = readFile(world());
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        writeFile(world() + ".new", text);
        ASSERT_EQ(rename((world() + ".new").c_str(), world().c_str()), 0);
    }
    void append(const std::string& line) {
        std::string text = readFile(world()) + line + "\n";
        writeFile(world() + ".new", text);
        ASSERT_EQ(rename((world() + ".new").c_str(), world().c_str()), 0);
    }

private:
    TempDir dir_{0700, "dok-zur"};
    EnvGuard env_;
};

}  // namespace dok::test
