// The atomic rewrite helper: contents, exact mode, temporary-file safety and
// an untouched old file on every failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/atomic_file.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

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
    // The names in the directory: a rewrite leaves no temporary behind.
    std::set<std::string> names() const { return dok::test::namesIn(dir); }
};

TEST_F(AtomicFile, ReplacesTheFileWithExactModeAndNoLeftovers) {
    write(file, "old contents");
    // A reader that opened the old file keeps seeing it whole.
    std::ifstream reader(file, std::ios::binary);
    mode_t oldMask = umask(077);
    for (mode_t mode : {0600, 0644}) {
        std::string text = "new " + std::to_string(mode);
        ASSERT_EQ(dok::atomicWriteFile(file.c_str(), text.data(), text.size(), mode), 0);
        EXPECT_EQ(read(file), text);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(names(), std::set<std::string>{"data"});
    }
    umask(oldMask);
    std::stringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), "old contents");
    ASSERT_EQ(dok::atomicWriteFile(file.c_str(), "", 0, 0600), 0);
    EXPECT_EQ(read(file), "");
}

TEST_F(AtomicFile, NeverWritesThroughALinkAtTheTemporaryName) {
    std::string victim = dir + "/victim";
    write(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), (file + ".tmp").c_str()), 0);
    // The exclusive creation refuses the name while the link is there.
    errno = 0;
    EXPECT_EQ(dok::atomicFileCreate((file + ".tmp").c_str(), 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    // A whole-file write picks a name of its own: the link stays as it was
    // (it may be another writer's file) and nothing is written through it.
    ASSERT_EQ(dok::atomicWriteFile(file.c_str(), "x", 1, 0600), 0);
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_EQ(read(file), "x");
    char target[256] = {};
    ASSERT_GT(readlink((file + ".tmp").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), victim);
    EXPECT_EQ(names(), (std::set<std::string>{"data", "data.tmp", "victim"}));
}

// Two writers rewrite the same file at once while a reader watches it: each
// rewrite succeeds and the reader only ever sees one writer's whole text.
TEST_F(AtomicFile, ConcurrentWritersNeverPublishAPartialFile) {
    const size_t size = 64 * 1024;
    const int rounds = 150;
    write(file, std::string(size, 'o'));
    std::atomic<int> running{2};
    std::atomic<int> failures[2] = {0, 0};
    auto writer = [&](int id) {
        for (int i = 0; i < rounds; i++) {
            std::string text(size, (char)('a' + id * 10 + i % 10));
            if (dok::atomicWriteFile(file.c_str(), text.data(), text.size(), 0644) != 0)
                failures[id]++;
        }
        running--;
    };
    std::thread w0(writer, 0), w1(writer, 1);
    int reads = 0, torn = 0;
    std::string firstTorn;
    // Reads while either writer runs, and once more after both have ended.
    for (bool last = false; !last; reads++) {
        last = running.load() == 0;
        std::string seen = read(file);
        bool whole = seen.size() == size && seen.find_first_not_of(seen[0]) == std::string::npos;
        if (!whole && torn++ == 0)
            firstTorn = std::to_string(seen.size()) + " bytes";
    }
    w0.join();
    w1.join();
    EXPECT_EQ(failures[0].load(), 0) << "rewrites reported as failed";
    EXPECT_EQ(failures[1].load(), 0) << "rewrites reported as failed";
    EXPECT_EQ(torn, 0) << "of " << reads << " reads; first: " << firstTorn;
    EXPECT_EQ(names(), std::set<std::string>{"data"});
}

TEST_F(AtomicFile, FailuresLeaveTheOldFileAndNoTemporary) {
    // The rename cannot replace a directory: the "file" is left as it was.
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(dok::atomicWriteFile(file.c_str(), "x", 1, 0600), -1);
    EXPECT_NE(errno, 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(names(), std::set<std::string>{"data"});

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
    EXPECT_EQ(dok::atomicFileCommitStream(fp, tmp.c_str(), other.c_str()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(read(other), "old");
    EXPECT_FALSE(exists(tmp));
}


TEST_F(AtomicFile, RewriteKeepsWhatTheReplacedFileWas) {
    // A new file gets the mode asked for.
    ASSERT_EQ(dok::atomicRewriteFile(file.c_str(), "a", 1, 0640), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // An existing one keeps its mode, owner and group (given away first
    // when the test may), and with the times asked for, its times.
    ASSERT_EQ(chmod(file.c_str(), 0604), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }
    struct timespec old[2] = {{1000000000, 0}, {1100000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    ASSERT_EQ(dok::atomicRewriteFile(file.c_str(), "bb", 2, 0600, dok::AtomicKeep::OwnerModeAndTimes), 0);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(read(file), "bb");
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    // Without them the times are the rewrite's.
    ASSERT_EQ(dok::atomicRewriteFile(file.c_str(), "c", 1, 0600), 0);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    // A link stays a link: its target is replaced.
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(dok::atomicRewriteFile(link.c_str(), "via link", 8, 0600), 0);
    EXPECT_EQ(read(file), "via link");
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(names(), (std::set<std::string>{"data", "link"}));
}

}  // namespace
