// The stored-password file and its table: record format, loading (short
// files, case duplicates), saving, the freshness check, and set, look-up and
// remove with their reloads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "base/params.h"
#include "base/passwd_file.h"
#include "tests/support/fresh_process.h"
#include "tests/support/params.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using Text = std::unique_ptr<char, decltype(&free)>;
Text ownText(char* p) {
    return Text(p, free);
}

std::string record(const std::string& name, const std::string& passwd) {
    std::string r(128, '\0');
    memcpy(&r[0], name.data(), std::min<size_t>(name.size(), 64));
    memcpy(&r[64], passwd.data(), std::min<size_t>(passwd.size(), 64));
    return r;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string lookup(const char* user) {
    Text t = ownText(getPassFromTab(user));
    return t != nullptr ? std::string(t.get()) : std::string("<none>");
}

// The store keeps its path for the life of the process, so every test of this
// suite shares one directory and starts from an empty file.
class PasswdStore : public ::testing::Test {
protected:
    static std::string& dir() {
        static std::string d;
        return d;
    }
    std::string file;

    // The names in the directory: a save leaves no temporary behind.
    static std::set<std::string> names() { return dok::test::namesIn(dir()); }

    static void SetUpTestSuite() {
        if (dir().empty()) {
            char tmpl[] = "/tmp/dok_passwd_XXXXXX";
            dir() = mkdtemp(tmpl);
        }
        dok::test::setParam(GP_QAL_PASSWD_DIR, dir().c_str());
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + dir() + "'").c_str()); }

    void SetUp() override {
        mkdir(dir().c_str(), 0700);
        file = dir() + "/passwd.qaluser";
        std::system(("rm -rf '" + dir() + "'/*").c_str());
        dok::test::setParam(GP_QAL_SAVE_OLD_FORMAT_PASSWD, nullptr);
        dok::test::setParam(GP_QAL_USER_DOMAIN, nullptr);
        ASSERT_EQ(loadPassword(), 0);
    }
};

TEST_F(PasswdStore, LoadIgnoresAShortTailAndKeepsTheLaterOfTwoCases) {
    writeFile(file, record("alice", "pwA") + record("Bob", "pwB1") + std::string(44, 'x'));
    ASSERT_EQ(loadPassword(), 0);
    EXPECT_EQ(lookup("ALICE"), "pwA");
    EXPECT_EQ(lookup("bob"), "pwB1");

    writeFile(file, record("carol", "old") + record("dave", "d") + record("CAROL", "new"));
    ASSERT_EQ(loadPassword(), 0);
    EXPECT_EQ(lookup("Carol"), "new");
    EXPECT_EQ(lookup("alice"), "<none>") << "a reload starts from an empty table";
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(readFile(file), record("carol", "new") + record("dave", "d"));

    // A file that is too short for one record is an empty store.
    writeFile(file, std::string(127, 'y'));
    ASSERT_EQ(loadPassword(), 0);
    EXPECT_EQ(lookup("carol"), "<none>");
}

TEST_F(PasswdStore, SaveWritesFixedRecordsPrivatelyAndAtomically) {
    writeFile(file, "");
    chmod(file.c_str(), 0644);
    ASSERT_EQ(loadPassword(), 0);
    // A full 64-byte field has no terminating zero and is kept as it is.
    std::string full(64, 'Q');
    ASSERT_EQ(setPassToTab("Zed", full.c_str()), 0);
    ASSERT_EQ(setPassToTab("amy", "short"), 0);
    std::string longName(70, 'N');
    ASSERT_EQ(setPassToTab(longName.c_str(), "x"), 0);
    ASSERT_EQ(savePassword(), 0);

    std::string bytes = readFile(file);
    ASSERT_EQ(bytes.size(), 3 * 128u);
    EXPECT_EQ(bytes, record("amy", "short") + record(std::string(63, 'n'), "x") + record("zed", full));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the password file must not stay readable by others";
    EXPECT_EQ(names(), std::set<std::string>{"passwd.qaluser"});

    Text got = ownText(getPassFromTab("ZED"));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got.get()), full);
    EXPECT_EQ(got.get()[64], '\0');
}

TEST_F(PasswdStore, SaveLeavesOtherFilesAloneAndKeepsTheFileOnFailure) {
    // A name another writer may be using is neither removed nor written through.
    std::string victim = dir() + "/victim";
    writeFile(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), (file + ".tmp").c_str()), 0);
    ASSERT_EQ(setPassToTab("u1", "p1"), 0);
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(readFile(file), record("u1", "p1"));
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_EQ(names(), (std::set<std::string>{"passwd.qaluser", "passwd.qaluser.tmp", "victim"}));

    // No temporary file can be made (no descriptor is left): the old file
    // stays, the table keeps the change for the next save.
    ASSERT_EQ(setPassToTab("u2", "p2"), 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit tight = saved;
    tight.rlim_cur = (rlim_t)lowest;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    kxerrno = 0;
    int rc = savePassword();
    int kx = kxerrno;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(rc, KXE_FILE_OPEN);
    EXPECT_EQ(kx, KXE_FILE_OPEN);
    EXPECT_EQ(readFile(file), record("u1", "p1"));

    // The rename cannot replace a directory: the save fails with the system's
    // error and leaves no temporary file.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    kxerrno = 0;
    rc = savePassword();
    EXPECT_NE(rc, 0);
    EXPECT_EQ(kxerrno, rc);
    EXPECT_EQ(names(), (std::set<std::string>{"passwd.qaluser", "passwd.qaluser.tmp", "victim"}));
    ASSERT_EQ(rmdir(file.c_str()), 0);
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(readFile(file), record("u1", "p1") + record("u2", "p2"));
}

// Two processes save different tables at once (two master candidates sharing
// the directory) while a reader watches: every save succeeds and the file is
// always one of the two tables whole.
TEST_F(PasswdStore, ConcurrentSavesNeverPublishAPartialFile) {
    // The writers wait for the end of the start pipe; whatever way the test
    // ends, the pipe is closed and every writer reaped.
    struct Writers {
        int start[2] = {-1, -1};
        pid_t pids[2] = {-1, -1};
        int status[2] = {-1, -1};
        void go() {
            if (start[1] >= 0)
                close(start[1]);
            start[1] = -1;
        }
        ~Writers() {
            go();
            if (start[0] >= 0)
                close(start[0]);
            for (int id = 0; id < 2; id++)
                if (pids[id] > 0)
                    waitpid(pids[id], &status[id], 0);
        }
    } w;
    std::string tables[2];
    ASSERT_EQ(pipe(w.start), 0);
    for (int id = 0; id < 2; id++) {
        // The second writer's table is the first one's and more users (names
        // sort after them), so a mix of the two shows.
        if (id > 0)
            tables[id] = tables[id - 1];
        for (int u = 0; u < 40 + 60 * id; u++) {
            std::string name = "w" + std::to_string(id) + "u" + std::to_string(100 + u);
            ASSERT_EQ(setPassToTab(name.c_str(), "pw"), 0);
            tables[id] += record(name, "pw");
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(w.start[1]);
            char c;
            if (read(w.start[0], &c, 1) != 0)
                _exit(2);
            int failed = 0;
            for (int i = 0; i < 150; i++)
                failed += savePassword() != 0;
            _exit(failed > 0 ? 1 : 0);
        }
        w.pids[id] = pid;
    }
    w.go();  // both writers start together
    int torn = 0, reads = 0;
    int left = 2;
    for (bool last = false; !last; reads++) {
        last = left == 0;
        std::string seen = readFile(file);
        if (!seen.empty() && seen != tables[0] && seen != tables[1])
            torn++;
        for (int id = 0; id < 2; id++)
            if (w.pids[id] > 0 && waitpid(w.pids[id], &w.status[id], WNOHANG) == w.pids[id]) {
                w.pids[id] = -1;
                left--;
            }
    }
    for (int id = 0; id < 2; id++)
        EXPECT_TRUE(WIFEXITED(w.status[id]) && WEXITSTATUS(w.status[id]) == 0)
            << "writer " << id << " saw a failed save";
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(names(), std::set<std::string>{"passwd.qaluser"});
}

TEST_F(PasswdStore, ChangeWithinTheSecondOfALoadIsSeen) {
    writeFile(file, record("erin", "one"));
    // The file's time is in the second of the load, as when it was written
    // just before it.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {{now.tv_sec, 0}, {now.tv_sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(loadPassword(), 0);
    EXPECT_EQ(passwdTableUp2Date(), 1);

    // Another writer changes a record in place: same size, same inode.
    FILE* f = fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, 64, SEEK_SET);
    fwrite("two", 1, 3, f);
    fclose(f);
    EXPECT_EQ(passwdTableUp2Date(), 0);
    // A found user is answered from the table without a reload.
    EXPECT_EQ(lookup("erin"), "one");
    ASSERT_EQ(loadPassword(), 0);
    EXPECT_EQ(lookup("erin"), "two");
    EXPECT_EQ(passwdTableUp2Date(), 1);
}

TEST_F(PasswdStore, MissesReloadAFileReplacedByAnotherProcess) {
    EXPECT_EQ(passwdTableUp2Date(), 1);
    kxerrno = 0;
    EXPECT_EQ(getPassFromTab("frank"), nullptr);
    EXPECT_EQ(kxerrno, KXE_USER_NOT_IN_PASSWD);

    // Another candidate saves a file with a new user (write and rename).
    writeFile(file + ".other", record("frank", "pf"));
    ASSERT_EQ(rename((file + ".other").c_str(), file.c_str()), 0);
    EXPECT_EQ(passwdTableUp2Date(), 0);
    EXPECT_EQ(lookup("Frank"), "pf");

    // set and remove also start from the newer file, so its users are kept.
    writeFile(file + ".other", record("frank", "pf") + record("gail", "pg"));
    ASSERT_EQ(rename((file + ".other").c_str(), file.c_str()), 0);
    ASSERT_EQ(setPassToTab("hank", "ph"), 0);
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(readFile(file), record("frank", "pf") + record("gail", "pg") + record("hank", "ph"));

    writeFile(file + ".other", record("gail", "pg"));
    ASSERT_EQ(rename((file + ".other").c_str(), file.c_str()), 0);
    kxerrno = 0;
    EXPECT_EQ(removePassFromTab("HANK"), -1);
    EXPECT_EQ(kxerrno, KXE_USER_NOT_IN_PASSWD);
    EXPECT_EQ(removePassFromTab("Gail"), 0);
    EXPECT_EQ(lookup("gail"), "<none>");
}

TEST_F(PasswdStore, AFileThatCannotBeReadLeavesTheTableAlone) {
    ASSERT_EQ(setPassToTab("ivy", "pi"), 0);
    ASSERT_EQ(savePassword(), 0);
    ASSERT_EQ(loadPassword(), 0);

    // The file turns unreadable (here: a directory in its place). A set must
    // not go on with an empty table, or the next save would drop every user.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    EXPECT_EQ(passwdTableUp2Date(), 0);
    kxerrno = 0;
    EXPECT_EQ(setPassToTab("jack", "pj"), -1);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
    EXPECT_EQ(loadPassword(), -1);
    EXPECT_EQ(lookup("ivy"), "pi");
    EXPECT_EQ(removePassFromTab("ivy"), -1);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);

    ASSERT_EQ(rmdir(file.c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), file.c_str()), 0);  // a link to itself cannot be opened
    EXPECT_EQ(loadPassword(), -1);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
    EXPECT_EQ(lookup("ivy"), "pi");
    ASSERT_EQ(unlink(file.c_str()), 0);

    // Once the file is gone the store is empty, not broken.
    EXPECT_EQ(loadPassword(), 0);
    EXPECT_EQ(lookup("ivy"), "<none>");
}

TEST_F(PasswdStore, OldFormatAddsTheBareNameOfAUserDomainOnce) {
    struct Case {
        const char* oldFormat;
        const char* domains;
        const char* user;
        std::vector<std::string> keys;
    } cases[] = {
        {"y", "other:Corp", "CORP\\Dave", {"corp\\dave", "dave"}},
        {"Yes", "corp other", "corp\\dave", {"corp\\dave", "dave"}},
        {"y", "other", "CORP\\Dave", {"corp\\dave"}},
        {"n", "corp", "CORP\\Dave", {"corp\\dave"}},
        {nullptr, "corp", "CORP\\Dave", {"corp\\dave"}},
        {"y", "corp", "plain", {"plain"}},
    };
    for (const auto& c : cases) {
        SetUp();
        dok::test::setParam(GP_QAL_SAVE_OLD_FORMAT_PASSWD, c.oldFormat);
        dok::test::setParam(GP_QAL_USER_DOMAIN, c.domains);
        ASSERT_EQ(setPassToTab(c.user, "first"), 0);
        ASSERT_EQ(setPassToTab(c.user, "second"), 0);
        ASSERT_EQ(savePassword(), 0);
        std::string want;
        for (const auto& k : c.keys)
            want += record(k, k == c.keys[0] ? "second" : "first");
        EXPECT_EQ(readFile(file), want) << c.user << " " << (c.oldFormat ? c.oldFormat : "-");
    }
}

TEST_F(PasswdStore, RejectsNullNames) {
    kxerrno = 0;
    EXPECT_EQ(getPassFromTab(nullptr), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    EXPECT_EQ(setPassToTab(nullptr, "p"), -1);
    EXPECT_EQ(setPassToTab("u", nullptr), -1);
    EXPECT_EQ(removePassFromTab(nullptr), -1);
}

TEST(PasswdStoreFile, SecureFileMakesANewPrivateFileOnly) {
    char tmpl[] = "/tmp/dok_secure_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/f";
    mode_t old = umask(0);
    FILE* fp = secureFile(path.c_str());
    umask(old);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(secureFile(path.c_str()), nullptr);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// What a process sees before its first load, and the master-candidate list
// built once per process: each case runs in a fresh process.
class PasswdStoreFirstUse : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PasswdStoreFirstUse, NoDirectoryAndNoLoadYet) {
    dok::test::inFreshProcess([&] {
        dok::test::setParam(GP_QAL_PASSWD_DIR, nullptr);
        dok::test::setParam(GP_QAL_CONFDIR, nullptr);
        EXPECT_EQ(savePassword(), KXE_BAD_ENVIRONMENT);
        EXPECT_EQ(kxerrno, KXE_BAD_ENVIRONMENT);
        EXPECT_EQ(passwdTableUp2Date(), 1);
        EXPECT_EQ(loadPassword(), -1);
        EXPECT_EQ(kxerrno, KXE_BAD_ENVIRONMENT);
        EXPECT_EQ(getPassFromTab("u"), nullptr);
        EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
        EXPECT_EQ(setPassToTab("u", "p"), -1);
        EXPECT_EQ(removePassFromTab("u"), -1);
    });
}

TEST_F(PasswdStoreFirstUse, ConfigurationDirectoryServesWithoutPasswdDir) {
    char tmpl[] = "/tmp/dok_passwd_conf_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    writeFile(dir + "/passwd.qaluser", record("kim", "pk"));
    dok::test::inFreshProcess([&] {
        dok::test::setParam(GP_QAL_PASSWD_DIR, "");
        dok::test::setParam(GP_QAL_CONFDIR, dir.c_str());
        // The first look-up loads the file.
        EXPECT_EQ(lookup("kim"), "pk");
        // The path stays fixed for the life of the process.
        dok::test::setParam(GP_QAL_CONFDIR, "/nonexistent");
        EXPECT_EQ(loadPassword(), 0);
        EXPECT_EQ(lookup("kim"), "pk");
    });
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(PasswdStoreFirstUse, MasterCandidatesAreBuiltOnce) {
    dok::test::inFreshProcess([&] {
        int n = -1;
        dok::test::setParam(GP_QAL_MASTER_LIST, nullptr);
        dok::test::setParam(GP_NUV_MASTER_LIST, nullptr);
        EXPECT_EQ(getMasterCandHosts(&n), nullptr);
        EXPECT_EQ(n, -1);
        dok::test::setParam(GP_QAL_MASTER_LIST, "qalhost");
        dok::test::setParam(GP_NUV_MASTER_LIST, "  hostA   hostB ");
        char** hosts = getMasterCandHosts(&n);
        ASSERT_NE(hosts, nullptr);
        ASSERT_EQ(n, 2);
        EXPECT_STREQ(hosts[0], "hostA");
        EXPECT_STREQ(hosts[1], "hostB");
        dok::test::setParam(GP_NUV_MASTER_LIST, nullptr);
        n = 0;
        EXPECT_EQ(getMasterCandHosts(&n), hosts);
        EXPECT_EQ(n, 2);
    });
    dok::test::inFreshProcess([&] {
        int n = -1;
        dok::test::setParam(GP_QAL_MASTER_LIST, "   ");
        EXPECT_EQ(getMasterCandHosts(&n), nullptr);
        EXPECT_EQ(n, 0);
    });
}

}  // namespace
