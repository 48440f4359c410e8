// Test helpers: temporary directories removed at the end of a test, small
// files and executable scripts in them, and environment variables put back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace basetest {

class TempDir {
public:
    explicit TempDir(mode_t mode = 0700) {
        char tmpl[] = "/tmp/dok-base-test-XXXXXX";
        const char* d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        path_ = d != nullptr ? d : "/nonexistent";
        chmod(path_.c_str(), mode);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names in a directory (none when it cannot be read): what a writer left
// behind beside its file.
inline std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        out.insert(entry.path().filename().string());
    return out;
}

// An executable /bin/sh script with the given body.
inline std::string writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
}

// Sets and unsets environment variables and puts them back at the end.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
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

// A directory that lives as long as the test process and every user may
// enter. A forked child that exits runs the destructor too; only the process
// that made the directory removes it.
class ProcessDir {
public:
    explicit ProcessDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        const char* d = mkdtemp(tmpl.data());
        path_ = d != nullptr ? d : "/nonexistent";
        chmod(path_.c_str(), 0755);
    }
    ~ProcessDir() {
        std::error_code ec;
        if (getpid() == owner_)
            std::filesystem::remove_all(path_, ec);
    }
    ProcessDir(const ProcessDir&) = delete;
    ProcessDir& operator=(const ProcessDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    pid_t owner_ = getpid();
};

// Points the environment reader at a directory that lives as long as the test
// process, holding a qal.conf with the two keys the reader requires and an
// empty nuv.conf: every other key comes from the process environment. The
// reader chooses its files once per process.
inline void useTestEnvDir() {
    static ProcessDir envDir("dok-base-env");
    static const bool filled = [] {
        const std::string& dir = envDir.path();
        writeFile(dir + "/qal.conf", "QAL_CONFDIR=" + dir + "\nQAL_SERVERDIR=" + dir + "\n");
        writeFile(dir + "/nuv.conf", "");
        return true;
    }();
    (void)filled;
    setenv("QAL_ENVDIR", envDir.path().c_str(), 1);
    setenv("NUV_ENVDIR", envDir.path().c_str(), 1);
}

// The process's directory every user may enter.
inline const std::string& processSharedDir() {
    static ProcessDir dir("dok-test-shared");
    return dir.path();
}


// A copy of a program the build made for the tests, in a place every user can
// reach: the build tree may lie below a directory only its owner can enter,
// while some tests run these programs as another user. Copied once per process.
inline std::string reachableProgram(const std::string& built) {
    static std::map<std::string, std::string> copies;
    auto it = copies.find(built);
    if (it != copies.end())
        return it->second;
    std::string copy = processSharedDir() + "/" + std::filesystem::path(built).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << "cannot copy " << built << ": " << ec.message();
    chmod(copy.c_str(), 0755);
    copies[built] = copy;
    return copy;
}

}  // namespace basetest
