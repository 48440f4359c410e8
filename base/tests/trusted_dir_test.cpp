// Tests of the check that a directory and every directory above it are
// root's: owners, modes (sticky ones above), links, missing entries, the
// descriptor of what was checked, and a daemon that runs as another user.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/trusted_dir.h"
#include "tests/support/temp_dir.h"

namespace {

using dok::DirFault;
using dok::test::TempDir;

// Lays out small directory trees with chosen owners, modes and links, then compares the verdict on
// a path with the expected fault and the entry it names. Two tables drive most of it, one for
// directories and one for program files, and each case starts from an emptied top directory.
// Further tests pin the wording of the refusals and the identity of the opened descriptor. The
// last test forks a child that gives up root, so the parent keeps the rights it needs. The uid
// needs no account, as it is only used as a number.
constexpr uid_t kUser = 65534;

// What openTrustedDir says of path: the fault and where (the resolved path
// when trusted).
struct Verdict {
    DirFault fault;
    std::string at;
    bool othersMayCreate;
};

// Keeps only the verdict and closes the descriptor at once. Each call also checks that a
// descriptor comes back exactly when no fault is reported.
Verdict judge(const std::string& path) {
    dok::DirTrust trust;
    int fd = dok::openTrustedDir(path.c_str(), &trust);
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(fd >= 0, trust.fault == DirFault::None) << path;
    return {trust.fault, trust.at, trust.othersMayCreate};
}

// The path must be new, since create_directories returns false for one that exists. Only the last
// directory gets the given mode; parents made on the way get theirs from the umask, so cases such
// as /a/b pass only if it masks group and other write. An owner of 0 leaves the entry with root,
// who runs these tests.
void makeDir(const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_TRUE(std::filesystem::create_directories(path)) << path;
    // chmod sets the mode exactly, whereas a mode given at creation would be cut by the umask.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    if (owner != 0) {
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    }
}

void makeLink(const std::string& target, const std::string& path, uid_t owner = 0) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    if (owner != 0) {
        // lchown changes the link itself; chown would follow it and give away the target instead.
        ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
    }
}

class TrustedDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no layout is attempted
        // without the right to chown.
        if (geteuid() != 0)
            GTEST_SKIP() << "the layouts need root to give entries to uid " << kUser;
    }
    // Mode 0755 keeps others from writing here, yet lets the forked child, which is no longer
    // root, pass through to the directories below.
    TempDir top{0755};
};

TEST_F(TrustedDir, EveryDirectoryOnTheWayIsJudged) {
    const std::string t = top.path();
    struct Case {
        const char* what;
        // Runs in the loop, not when the table is built, so each layout finds the top directory
        // empty.
        std::function<void()> layout;
        std::string path;
        DirFault fault;
        std::string at;  // the entry at fault, or the resolved path
    } cases[] = {
        {"root's all the way", [&] { makeDir(t + "/a/b", 0755); }, t + "/a/b", DirFault::None, t + "/a/b"},
        {"the directory itself writable by its group", [&] { makeDir(t + "/g", 0775); }, t + "/g",
         DirFault::Writable, t + "/g"},
        {"the directory itself sticky and writable by anyone", [&] { makeDir(t + "/s", 01777); }, t + "/s",
         DirFault::Writable, t + "/s"},
        {"a directory above writable by anyone, not sticky",
         [&] {
             // Without the sticky bit anyone may rename d and put another in its place, so the
             // fault lies with /w although d itself is in order.
             makeDir(t + "/w", 0777);
             makeDir(t + "/w/d", 0755);
         },
         t + "/w/d", DirFault::Writable, t + "/w"},
        {"a sticky directory above an entry root owns",
         [&] {
             // The sticky bit lets only an entry's owner, the directory's owner or root rename or
             // remove the entry, so root's d cannot be swapped. The same mode is refused in the
             // case before last, where the sticky directory is itself the one asked for.
             makeDir(t + "/tmp", 01777);
             makeDir(t + "/tmp/d", 0700);
         },
         t + "/tmp/d", DirFault::None, t + "/tmp/d"},
        {"a sticky directory above an entry of a user's",
         [&] {
             makeDir(t + "/tmp", 01777);
             // The user may replace anything inside u, so it does not help that d below it is
             // root's; the verdict names u.
             makeDir(t + "/tmp/u", 0755, kUser);
             makeDir(t + "/tmp/u/d", 0700);
         },
         t + "/tmp/u/d", DirFault::Owner, t + "/tmp/u"},
        {"the directory itself a user's", [&] { makeDir(t + "/u", 0700, kUser); }, t + "/u", DirFault::Owner,
         t + "/u"},
        {"a link root owns to a directory of root's",
         [&] {
             makeDir(t + "/real", 0755);
             makeLink(t + "/real", t + "/link");
         },
         t + "/link", DirFault::None, t + "/real"},
        {"a relative link through a parent",
         [&] {
             makeDir(t + "/a/real", 0755);
             makeDir(t + "/b", 0755);
             // A relative target counts from the directory that holds the link: /b/../a/./real
             // becomes /a/real. The dot and the trailing slash of the path asked for vanish from
             // the resolved path.
             makeLink("../a/./real", t + "/b/link");
         },
         t + "/b/link/", DirFault::None, t + "/a/real"},
        {"a link of a user's in a sticky directory",
         [&] {
             makeDir(t + "/tmp", 01777);
             makeDir(t + "/real", 0755);
             // The link's own owner decides. The user may replace this link at will even in a
             // sticky directory, so a target of root's does not help.
             makeLink(t + "/real", t + "/tmp/link", kUser);
         },
         t + "/tmp/link", DirFault::Owner, t + "/tmp/link"},
        {"a link root owns to a directory others may change",
         [&] {
             makeDir(t + "/w", 0777);
             makeDir(t + "/w/d", 0755);
             // Nothing is wrong on the way to the link itself; the fault shows only because the
             // target's own path is walked as well.
             makeLink(t + "/w/d", t + "/link");
         },
         t + "/link", DirFault::Writable, t + "/w"},
        {"a file on the way",
         [&] { dok::test::writeFile(t + "/file", ""); }, t + "/file/d", DirFault::NotDirectory, t + "/file"},
        {"links that loop",
         [&] {
             // symlink does not look at its target, so l1 can point to l2 before l2 exists.
             makeLink(t + "/l2", t + "/l1");
             makeLink(t + "/l1", t + "/l2");
         },
         t + "/l1", DirFault::TooManyLinks, ""},
        {"a path from the working directory", [] {}, "relative/dir", DirFault::NotAbsolute, "relative/dir"},
    };
    for (const Case& c : cases) {
        // Cases reuse names such as /tmp and /w, and makeDir fails on a directory that exists, so
        // everything is removed first. The error code keeps remove_all from throwing.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(t))
            std::filesystem::remove_all(e.path(), ec);
        c.layout();
        Verdict v = judge(c.path);
        EXPECT_EQ(v.fault, c.fault) << c.what;
        // An empty place means it is not compared, as for the looping links.
        if (!c.at.empty()) {
            EXPECT_EQ(v.at, c.at) << c.what;
        }
    }
}

// A directory that does not exist is harmless where nobody else can make
// it, a program looked for there is simply not found; where others may
// write the directory above, it is theirs to make.
TEST_F(TrustedDir, AMissingDirectoryIsTheirsWhoMayMakeIt) {
    makeDir(top / "tmp", 01777);
    // The verdict names the first missing entry, gone, and not sub below it.
    Verdict sealed = judge(top / "gone/sub");
    EXPECT_EQ(sealed.fault, DirFault::Missing);
    EXPECT_EQ(sealed.at, top / "gone");
    EXPECT_FALSE(sealed.othersMayCreate);
    // The sticky bit guards entries that exist but does not stop anyone from adding a new one, so
    // others may make this directory.
    Verdict open = judge(top / "tmp/gone");
    EXPECT_EQ(open.fault, DirFault::Missing);
    EXPECT_TRUE(open.othersMayCreate);

    std::string why;
    EXPECT_TRUE(dok::programDirTrusted((top / "gone").c_str(), &why)) << why;
    EXPECT_FALSE(dok::programDirTrusted((top / "tmp/gone").c_str(), &why));
    EXPECT_EQ(why, top / "tmp/gone" + " does not exist, and others may make it");
    makeDir(top / "tmp/u", 0755, kUser);
    EXPECT_FALSE(dok::programDirTrusted((top / "tmp/u").c_str(), &why));
    EXPECT_EQ(why, top / "tmp/u" + " is owned by uid 65534, not by root");
    // Mode 0770 gives nothing to others; write permission for the group alone is enough to be
    // refused.
    makeDir(top / "g", 0770);
    EXPECT_FALSE(dok::programDirTrusted((top / "g").c_str(), &why));
    EXPECT_EQ(why, top / "g" + " is writable by group or others");
}

// The descriptor is the directory checked: renamed and replaced afterwards,
// it still names the directory that was judged.
TEST_F(TrustedDir, TheDescriptorNamesTheDirectoryChecked) {
    makeDir(top / "d", 0700);
    struct stat checked;
    // Taken before the check, as the name will lead to a different directory later.
    ASSERT_EQ(stat((top / "d").c_str(), &checked), 0);
    dok::DirTrust trust;
    int fd = dok::openTrustedDir((top / "d").c_str(), &trust);
    ASSERT_GE(fd, 0) << dok::describeDirFault(trust);
    // A rename keeps the inode, and the old directory lives on as aside, so the new d must have
    // another inode number.
    std::filesystem::rename(top / "d", top / "aside");
    makeDir(top / "d", 0700, kUser);
    struct stat now;
    ASSERT_EQ(fstat(fd, &now), 0);
    EXPECT_EQ(now.st_ino, checked.st_ino);
    // Inode numbers are unique only within one device, so both values are needed to identify the
    // directory.
    EXPECT_EQ(now.st_dev, checked.st_dev);
    close(fd);
}

// A program file is judged as the file opened, every link followed: a
// regular file of root's that nobody else may write, in a directory that
// passes the directory rule; a link's target is judged from "/" like any
// path, and a file missing where nobody else can put it is only missing.
TEST_F(TrustedDir, AProgramFileIsJudgedAsItIsOpened) {
    const std::string t = top.path();
    // Owner and group are separate here so that a file of root's can belong to a user's group, as
    // the case with mode 0775 needs.
    auto file = [](const std::string& path, mode_t mode, uid_t owner = 0, gid_t group = 0) {
        dok::test::writeFile(path, "#!/bin/sh\n", mode);
        ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
    };
    struct Case {
        const char* what;
        std::function<void()> layout;
        std::string path;
        DirFault fault;
        std::string at;  // the entry at fault, or the resolved path
        bool othersMayCreate = false;
    } cases[] = {
        {"root's, writable by root alone", [&] { file(t + "/p", 0755); }, t + "/p", DirFault::None, t + "/p"},
        {"root's, not executable", [&] { file(t + "/p", 0644); }, t + "/p", DirFault::None, t + "/p"},
        {"a user's", [&] { file(t + "/p", 0755, kUser, kUser); }, t + "/p", DirFault::Owner, t + "/p"},
        {"root's, writable by anyone", [&] { file(t + "/p", 0777); }, t + "/p", DirFault::Writable, t + "/p"},
        {"root's, writable by a group", [&] { file(t + "/p", 0775, 0, kUser); }, t + "/p", DirFault::Writable,
         t + "/p"},
        {"root's link to a user's file in the user's directory",
         [&] {
             // The walk to the link's target stops at /home, before the file's own owner is looked
             // at.
             makeDir(t + "/home", 0755, kUser);
             file(t + "/home/p", 0755, kUser, kUser);
             makeLink(t + "/home/p", t + "/p");
         },
         t + "/p", DirFault::Owner, t + "/home"},
        {"root's link to a user's file in root's directory",
         [&] {
             // Here every directory is root's, so the fault falls on the file at the end of the
             // link.
             file(t + "/real", 0755, kUser, kUser);
             makeLink("real", t + "/p");
         },
         t + "/p", DirFault::Owner, t + "/real"},
        {"root's relative link to root's file",
         [&] {
             makeDir(t + "/a", 0755);
             file(t + "/a/real", 0755);
             makeLink("../a/./real", t + "/a/p");
         },
         t + "/a/p", DirFault::None, t + "/a/real"},
        {"a user's link to root's file",
         [&] {
             file(t + "/real", 0755);
             makeLink(t + "/real", t + "/p", kUser);
         },
         t + "/p", DirFault::Owner, t + "/p"},
        {"a directory", [&] { makeDir(t + "/p", 0755); }, t + "/p", DirFault::NotRegular, t + "/p"},
        {"a pipe", [&] { ASSERT_EQ(mkfifo((t + "/p").c_str(), 0600), 0); }, t + "/p", DirFault::NotRegular,
         t + "/p"},
        {"a path that ends in a directory", [&] { makeDir(t + "/d", 0755); }, t + "/d/.", DirFault::NotRegular,
         t + "/d"},
        {"missing from a directory of root's", [] {}, t + "/p", DirFault::Missing, t + "/p"},
        {"a link to a file missing from a directory of root's", [&] { makeLink(t + "/gone", t + "/p"); }, t + "/p",
         DirFault::Missing, t + "/gone"},
        {"root's, in a sticky directory anyone may write",
         [&] {
             // The directory table accepts root's entry below a sticky directory. A file's own
             // directory is held to the stricter rule for the directory asked for, so /tmp is at
             // fault.
             makeDir(t + "/tmp", 01777);
             file(t + "/tmp/p", 0755);
         },
         t + "/tmp/p", DirFault::Writable, t + "/tmp"},
        {"missing from a directory anyone may write", [&] { makeDir(t + "/w", 0777); }, t + "/w/p",
         DirFault::Writable, t + "/w"},
        {"in a missing directory others may make", [&] { makeDir(t + "/tmp", 01777); }, t + "/tmp/gone/p",
         DirFault::Missing, t + "/tmp/gone", true},
        {"links that loop",
         [&] {
             makeLink(t + "/l2", t + "/l1");
             makeLink(t + "/l1", t + "/l2");
         },
         t + "/l1", DirFault::TooManyLinks, ""},
    };
    for (const Case& c : cases) {
        // Adds the case's name to every failure in this pass, including those raised inside the
        // layout helpers.
        SCOPED_TRACE(c.what);
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(t))
            std::filesystem::remove_all(e.path(), ec);
        c.layout();
        dok::DirTrust trust;
        int fd = dok::openTrustedFile(c.path.c_str(), &trust);
        EXPECT_EQ(fd >= 0, c.fault == DirFault::None);
        EXPECT_EQ(trust.fault, c.fault) << dok::describeDirFault(trust);
        if (!c.at.empty()) {
            EXPECT_EQ(std::string(trust.at), c.at);
        }
        EXPECT_EQ(trust.othersMayCreate, c.othersMayCreate);
        if (fd >= 0) {
            struct stat opened, named;
            ASSERT_EQ(fstat(fd, &opened), 0);
            // stat follows links, so the descriptor must refer to the final target and not to a
            // link on the way.
            ASSERT_EQ(stat(c.path.c_str(), &named), 0);
            EXPECT_EQ(opened.st_ino, named.st_ino);
            // With close-on-exec set, a program started later does not inherit the descriptor.
            EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
            close(fd);
        }
        // A program missing where nobody else can put it is only not found.
        std::string why;
        // A missing /p in root's directory passes, while /tmp/gone/p, also missing, does not,
        // because others may make gone.
        const bool runnable = c.fault == DirFault::None || (c.fault == DirFault::Missing && !c.othersMayCreate);
        EXPECT_EQ(dok::programPathTrusted(c.path, &why), runnable) << why;
    }
    std::string why;
    file(t + "/user", 0755, kUser, kUser);
    EXPECT_FALSE(dok::programPathTrusted(t + "/user", &why));
    EXPECT_EQ(why, t + "/user is owned by uid 65534, not by root");
    // Mode 0757 leaves the group without write permission, so this refusal rests on the bit for
    // others alone.
    file(t + "/open", 0757);
    EXPECT_FALSE(dok::programPathTrusted(t + "/open", &why));
    EXPECT_EQ(why, t + "/open is writable by group or others");
    makeDir(t + "/dir", 0755);
    EXPECT_FALSE(dok::programPathTrusted(t + "/dir", &why));
    EXPECT_EQ(why, t + "/dir is not a regular file");
}

// A daemon that runs as another user (single-user mode) trusts root's
// directories and its own user's, and nobody else's.
TEST_F(TrustedDir, ADaemonOfAnotherUserTrustsRootAndItself) {
    makeDir(top / "own", 0700, kUser);
    // Mode 0755 lets the child open this directory, so only the owner, uid 65535, can be the
    // reason for refusing it.
    makeDir(top / "other", 0755, kUser + 1);
    makeDir(top / "root", 0755);
    dok::test::writeFile(top / "own/p", "", 0755);
    ASSERT_EQ(chown((top / "own/p").c_str(), kUser, kUser), 0);
    dok::test::writeFile(top / "root/p", "", 0755);
    dok::test::writeFile(top / "root/other", "", 0755);
    ASSERT_EQ(chown((top / "root/other").c_str(), kUser + 1, kUser + 1), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The group must change first: after setuid the process no longer has the right to change
        // it. Exit code 10 tells a failure here from a failed check, which exits with 1.
        if (setgid(kUser) != 0 || setuid(kUser) != 0)
            _exit(10);
        dok::DirTrust trust;
        int own = dok::openTrustedDir((top / "own").c_str(), &trust);
        int root = dok::openTrustedDir((top / "root").c_str(), &trust);
        // Checked last on purpose: trust is reused by each call, and the message and fault read
        // below must be those of this refusal.
        int other = dok::openTrustedDir((top / "other").c_str(), &trust);
        const bool said = dok::describeDirFault(trust) ==
                          top / "other" + " is owned by uid 65535, not by root or uid 65534";
        // Files the same: its own, root's, and nobody else's.
        std::string why;
        // The terms run from left to right, so why holds the text of the last call, the refused
        // file, when it is compared.
        const bool files = dok::programPathTrusted(top / "own/p", &why) &&
                           dok::programPathTrusted(top / "root/p", &why) &&
                           !dok::programPathTrusted(top / "root/other", &why) &&
                           why == top / "root/other" + " is owned by uid 65535, not by root or uid 65534";
        // The child reports through its exit status alone. _exit skips destructors and exit
        // handlers, so removing the temporary directory is left to the parent.
        _exit(own >= 0 && root >= 0 && other < 0 && trust.fault == DirFault::Owner && said && files ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The printed value is the raw wait status: on Linux an exit code of 1 shows as 256 and 10 as
    // 2560.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
