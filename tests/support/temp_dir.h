// Temporary directories removed at the end of a test, small files and
// executable scripts in them, and directories that live as long as the test
// process for programs other users must reach.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace dok::test {

// A directory of its own for one test, removed with everything in it when
// the object goes. Only the process that made it removes it (a forked child
// that returns runs the destructor too).
class TempDir {
public:
    explicit TempDir(mode_t mode = 0700, const std::string& prefix = "dok-test") {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        const char* d = mkdtemp(tmpl.data());
        EXPECT_NE(d, nullptr) << "mkdtemp: " << strerror(errno);
        path_ = d != nullptr ? d : "/nonexistent";
        chmod(path_.c_str(), mode);
    }
    ~TempDir() {
        std::error_code ec;
        if (getpid() == owner_)
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    pid_t owner_ = getpid();
};

// Writes content to path (making its folders), with the given mode.
inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

// The whole of a file ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How many times part occurs in text from the offset from on (the lines of a
// log that hold it, say).
inline int countOf(const std::string& text, const std::string& part, size_t from = 0) {
    int n = 0;
    for (size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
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

// An executable /bin/sh script with the given body; returns its path.
inline std::string writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
}

// The ways a directory is one others could change, for the checks on the
// directories a root daemon runs programs from or loads libraries from:
// made on an existing directory by makeOthers; fault is what the log's
// reason says after the directory's path.
struct OthersDir {
    const char* what;
    uid_t owner;
    mode_t mode;
    const char* fault;
};
inline const std::vector<OthersDir>& othersDirs() {
    static const std::vector<OthersDir> kinds = {
        {"a directory a user owns", 65534, 0755, " is owned by uid 65534, not by root"},
        {"a directory others may write", 0, 0777, " is writable by group or others"},
    };
    return kinds;
}
// Why a test cannot make them here: giving a directory another owner needs
// root (a test skips with it when geteuid() is not 0).
inline constexpr const char kOthersDirsNeedRoot[] = "needs root to give a directory another owner";
// Makes dir so (as root); false when it could not be.
inline bool makeOthers(const std::string& dir, const OthersDir& kind) {
    return chown(dir.c_str(), kind.owner, kind.owner) == 0 && chmod(dir.c_str(), kind.mode) == 0;
}
// Makes dir root's again, writable by root alone.
inline bool makeRoots(const std::string& dir) {
    return chown(dir.c_str(), 0, 0) == 0 && chmod(dir.c_str(), 0755) == 0;
}

// A directory that lives as long as the test process and every user may
// enter.
inline const std::string& processSharedDir() {
    static TempDir dir(0755, "dok-test-shared");
    return dir.path();
}

// A copy of a program the build made for the tests, in a place every user can
// reach: the build tree may lie below a directory only its owner can enter,
// while some tests run these programs as another user. Copied once per
// process.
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

}  // namespace dok::test
