// Test helpers: temporary directories removed at the end of a test, small
// files and executable scripts in them, and environment variables put back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

// Points the environment reader at a directory that lives as long as the test
// process, holding a qal.conf with the two keys the reader requires and an
// empty nuv.conf: every other key comes from the process environment. The
// reader chooses its files once per process.
inline void useTestEnvDir() {
    struct EnvDirOfProcess {
        std::string path;
        pid_t owner = getpid();
        EnvDirOfProcess() {
            char tmpl[] = "/tmp/dok-base-env-XXXXXX";
            const char* d = mkdtemp(tmpl);
            path = d != nullptr ? d : "/nonexistent";
            chmod(path.c_str(), 0755);
            writeFile(path + "/qal.conf", "QAL_CONFDIR=" + path + "\nQAL_SERVERDIR=" + path + "\n");
            writeFile(path + "/nuv.conf", "");
        }
        // A forked child that exits runs this too; only the process that made
        // the directory removes it.
        ~EnvDirOfProcess() {
            std::error_code ec;
            if (getpid() == owner)
                std::filesystem::remove_all(path, ec);
        }
    };
    static EnvDirOfProcess envDir;
    setenv("QAL_ENVDIR", envDir.path.c_str(), 1);
    setenv("NUV_ENVDIR", envDir.path.c_str(), 1);
}

}  // namespace basetest
