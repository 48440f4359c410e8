// Temporary directories removed at the end of a test, small files and
// executable scripts in them, and directories that live as long as the test
// process for programs other users must reach.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The ways a program file is one others could have written, in a directory
// that is root's: an upgrade unpacked with its builder's uid (or a copy that
// kept a user's owner), a mode that lets anyone or an operators' group
// write it, and root's link to a user's file in the user's directory
// ("users" beside the file). Made on an existing file of root's by
// makeOthersFile.
struct OthersFile {
    enum Kind { UserOwned, AnyoneWrites, GroupWrites, LinkToUsers };
    const char* what;
    Kind kind;
};
inline const std::vector<OthersFile>& othersFiles() {
    static const std::vector<OthersFile> kinds = {
        {"a file a user owns", OthersFile::UserOwned},
        // Mode 0666 with the execute bits: without one no file is a program.
        {"a file anyone may write", OthersFile::AnyoneWrites},
        {"a file an operators' group may write", OthersFile::GroupWrites},
        {"root's link to a user's file in the user's directory", OthersFile::LinkToUsers},
    };
    return kinds;
}
// Makes the file at path so (as root): the reason the log gives for it,
// naming the entry at fault; "" when it could not be made. A link at path is
// first replaced by a copy of the file it names, which is left as it is.
inline std::string makeOthersFile(const std::string& path, const OthersFile& kind) {
    constexpr uid_t user = 65534;
    const std::string writable = path + " is writable by group or others";
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::canonical(path, ec);
        if (ec || unlink(path.c_str()) != 0 || !std::filesystem::copy_file(target, path, ec) ||
            chmod(path.c_str(), 0755) != 0)
            return "";
    }
    switch (kind.kind) {
    case OthersFile::UserOwned:
        return chown(path.c_str(), user, user) == 0 ? path + " is owned by uid 65534, not by root" : "";
    case OthersFile::AnyoneWrites:
        return chmod(path.c_str(), 0777) == 0 ? writable : "";
    case OthersFile::GroupWrites:
        return chown(path.c_str(), 0, user) == 0 && chmod(path.c_str(), 0775) == 0 ? writable : "";
    case OthersFile::LinkToUsers: {
        const std::filesystem::path file(path);
        const std::string users = (file.parent_path() / "users").string();
        const std::string moved = users + "/" + file.filename().string();
        std::error_code ec;
        std::filesystem::create_directory(users, ec);
        if (ec || chown(users.c_str(), user, user) != 0 || rename(path.c_str(), moved.c_str()) != 0 ||
            chown(moved.c_str(), user, user) != 0 || symlink(moved.c_str(), path.c_str()) != 0)
            return "";
        return users + " is owned by uid 65534, not by root";
    }
    }
    return "";
}
// Makes the file at path root's again, writable by root alone, in its place
// (a link made by makeOthersFile replaced by its target).
inline bool makeRootsFile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec || unlink(path.c_str()) != 0 || rename(target.c_str(), path.c_str()) != 0)
            return false;
        std::filesystem::remove(target.parent_path(), ec);
    }
    return chown(path.c_str(), 0, 0) == 0 && chmod(path.c_str(), 0755) == 0;
}

// Every way a program is one others could change, for the tables of the
// callers that run one as root: its directory dir (othersDirs) or its file
// (othersFiles). make makes it so and gives the reason the log gives ("" when
// it could not); undo makes the directory or the file root's again.
struct OthersProgram {
    std::string what;
    std::function<std::string()> make;
    std::function<bool()> undo;
};
inline std::vector<OthersProgram> othersPrograms(const std::string& dir, const std::string& file) {
    std::vector<OthersProgram> rows;
    for (const OthersDir& kind : othersDirs())
        rows.push_back({kind.what, [dir, kind] { return makeOthers(dir, kind) ? dir + kind.fault : std::string(); },
                        [dir] { return makeRoots(dir); }});
    for (const OthersFile& kind : othersFiles())
        rows.push_back(
            {kind.what, [file, kind] { return makeOthersFile(file, kind); }, [file] { return makeRootsFile(file); }});
    return rows;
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
