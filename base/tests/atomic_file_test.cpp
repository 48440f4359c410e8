// The atomic rewrite helper: contents, exact mode, temporary-file safety and
// an untouched old file on every failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"

namespace {

class AtomicFile : public ::testing::Test {
protected:
    std::string dir;
    std::string file;
    void SetUp() override {
        char tmpl[] = "/tmp/dok_atomic_XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/data";
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    bool exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
};

TEST_F(AtomicFile, ReplacesTheFileWithExactModeAndNoLeftovers) {
    write(file, "old contents");
    // A reader that opened the old file keeps seeing it whole.
    std::ifstream reader(file, std::ios::binary);
    mode_t oldMask = umask(077);
    for (mode_t mode : {0600, 0644}) {
        std::string text = "new " + std::to_string(mode);
        ASSERT_EQ(atomicWriteFile(file.c_str(), text.data(), text.size(), mode), 0);
        EXPECT_EQ(read(file), text);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_FALSE(exists(file + ".tmp"));
    }
    umask(oldMask);
    std::stringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), "old contents");
    ASSERT_EQ(atomicWriteFile(file.c_str(), "", 0, 0600), 0);
    EXPECT_EQ(read(file), "");
}

TEST_F(AtomicFile, NeverWritesThroughALinkAtTheTemporaryName) {
    std::string victim = dir + "/victim";
    write(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), (file + ".tmp").c_str()), 0);
    // The exclusive creation refuses the name while the link is there.
    errno = 0;
    EXPECT_EQ(atomicFileCreate((file + ".tmp").c_str(), 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    // A whole-file write removes the stale name (the link itself) and goes on.
    ASSERT_EQ(atomicWriteFile(file.c_str(), "x", 1, 0600), 0);
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_EQ(read(file), "x");
}

TEST_F(AtomicFile, FailuresLeaveTheOldFileAndNoTemporary) {
    // The rename cannot replace a directory: the "file" is left as it was.
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(atomicWriteFile(file.c_str(), "x", 1, 0600), -1);
    EXPECT_NE(errno, 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(exists(file + ".tmp"));

    // A full disk that stdio only reports at the flush.
    std::string other = dir + "/other";
    write(other, "old");
    std::string tmp = other + ".tmp";
    write(tmp, "");
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    FILE* fp = fdopen(fd, "w");
    fputs("doomed", fp);
    errno = 0;
    EXPECT_EQ(atomicFileCommitStream(fp, tmp.c_str(), other.c_str()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(read(other), "old");
    EXPECT_FALSE(exists(tmp));
}

}  // namespace
