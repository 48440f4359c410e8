// The audit trail: when it is on, its event lines, configuration snapshots
// and the files and directories it makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "conf/audit.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "conf/env_file.h"
#include "tests/support/fake_clock.h"
#include "tests/support/local_time.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/scoped_hook.h"

namespace fs = std::filesystem;
using dok::test::EnvGuard;
using dok::test::readFile;
using dok::test::TempDir;
using dok::test::writeFile;

namespace {

// The index here is the slot number used throughout: auditedPath looks for slots 0 to 7 in
// batchDir and 8 to 10 in confDir, and the stored time of slot n is the n-th 8-byte value of the
// timestamp file. Reordering the rows would break tests that name slots directly, such as 8 for
// qal.conf and 9 for qal.shared.
const char* const kAudited[] = {
    "kxb.hosts", "kxb.modules", "kxb.nqsmaps", "kxb.params", "kxb.queues", "kxb.resources",
    "kxb.serviceclasses", "kxb.users", "qal.conf", "qal.shared", "qal.cluster.beta",
};

// The configuration readers of the tests: the shared file names the clusters
// of sharedClusters; a cluster file lists one host name per line.
std::vector<std::string> sharedClusters;
bool sharedFails = false;
// Points into the strings of sharedClusters, so the entries hold until that vector is next
// changed; fakeReadShared rebuilds them on each call.
std::vector<char*> clusterPtrs;

// Returns the number of names and hands out the file-level pointer array, which the caller must
// not free. On failure it returns -1 with kxerrno set and leaves *names as it was.
int fakeReadShared(const char*, char*** names) {
    if (sharedFails) {
        kxerrno = KXE_FILE_FAILED;
        return -1;
    }
    clusterPtrs.clear();
    for (auto& c : sharedClusters)
        clusterPtrs.push_back(c.data());
    *names = clusterPtrs.data();
    return (int)clusterPtrs.size();
}

std::vector<std::string> hostStore;
std::vector<char*> hostPtrs;
std::string clusterName;
char adminName[] = "admin1";
char* admins[] = {adminName};
auditClusterConf auditConf;

// The result points into the variables above, so the next call overwrites the record of the last
// one. For a path ending in qal.cluster.beta with the text "hostz\nhosta\n" it gives the name
// "beta", two hosts and one administrator.
const auditClusterConf* fakeReadCluster(const char* path) {
    if (access(path, R_OK) != 0) {
        kxerrno = KXE_FILE_FAILED;
        return nullptr;
    }
    std::string text = readFile(path);
    hostStore.clear();
    for (size_t pos = 0; pos < text.size();) {
        // With "hostz\nhosta\n" the newlines are found at 5 and 11, so pos goes 0, 6, 12 and the
        // loop ends without an empty last host. A last line without a newline is still taken: nl
        // is npos, substr runs to the end and pos jumps to the size.
        size_t nl = text.find('\n', pos);
        hostStore.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    // The pointers are collected after hostStore is complete, because a push_back that grows the
    // vector moves the strings and would leave earlier pointers dangling.
    hostPtrs.clear();
    for (auto& h : hostStore)
        hostPtrs.push_back(h.data());
    // Cuts the 12 characters of "qal.cluster." off the file name. A file name shorter than that
    // would make substr throw.
    clusterName = fs::path(path).filename().string().substr(strlen("qal.cluster."));
    auditConf = {clusterName.c_str(), (int)hostPtrs.size(), hostPtrs.data(), 1, admins};
    return &auditConf;
}

const char* fixedHost() {
    return "hosta";
}

// The row owns its value: the old one is freed and the new one is a heap copy, so a string literal
// must not be stored in the row directly. Null leaves the parameter unset.
void setSudoParam(int row, const char* value) {
    free(sudoParams_[row].value);
    sudoParams_[row].value = value != nullptr ? strdup(value) : nullptr;
}

// Whole seconds, the same unit as the values that storedTimes returns, so the two can be compared
// directly.
int64_t mtimeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return (int64_t)st.st_mtime;
}

// Moves the time explicitly because a file rewritten within the same second can keep the same
// whole-second time. A failed ASSERT here leaves this helper but not the test that called it.
void setMtime(const std::string& path, time_t t) {
    struct utimbuf times = {t, t};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// Reads the file as raw 8-byte integers in the machine's byte order: 88 bytes give 11 times.
// Leftover bytes that do not fill a value are dropped.
std::vector<int64_t> storedTimes(const std::string& path) {
    std::string bytes = readFile(path);
    std::vector<int64_t> times(bytes.size() / 8);
    memcpy(times.data(), bytes.data(), times.size() * 8);
    return times;
}

std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> names;
    // With an error code a missing directory gives an empty list instead of an exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before tests compare them with fixed
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

// A cluster "beta" that lists this host ("hosta"), its eleven audited files
// and an audit directory in a temporary tree; auditing switched on.
class Audit : public ::testing::Test {
protected:
    void SetUp() override {
        dok::resetAuditState();
        sharedClusters = {"alpha", "beta"};
        sharedFails = false;
        confDir = root / "conf";
        // KXB_CONFDIR is set to root/kxb below, so the audit code has to add the cluster name and
        // "configdir" itself to reach these files.
        batchDir = root / "kxb/beta/configdir";
        auditDir = root / "audit";
        for (int slot = 0; slot < 11; slot++)
            writeFile(auditedPath(slot), std::string("contents of ") + kAudited[slot] + "\n");
        // Must come after the loop, which has just filled this same file (slot 10) with plain
        // text; without a line "hosta" no cluster would list this host. The name stands second, so
        // a search that stops at the first host would miss it.
        writeFile(confDir + "/qal.cluster.beta", "hostz\nhosta\n");
        // alpha comes first in sharedClusters but does not list hosta, so the search has to go on
        // to the second cluster.
        writeFile(confDir + "/qal.cluster.alpha", "hostx\nhosty\n");
        env.unset("NUV_CONFDIR");
        dok::test::useTestEnvDir();
        ASSERT_EQ(initenv_(nullptr, nullptr), 0);
        env.set("QAL_CONFDIR", confDir);
        env.set("KXB_CONFDIR", root / "kxb");
        setSudoParam(SP_QAL_AUDIT_ENABLE, "Y");
        setSudoParam(SP_QAL_AUDIT_DIR, auditDir.c_str());
    }
    // The parameters and the audit state outlive the fixture, so they are cleared for whichever
    // test runs next in this process.
    void TearDown() override {
        setSudoParam(SP_QAL_AUDIT_ENABLE, nullptr);
        setSudoParam(SP_QAL_AUDIT_DIR, nullptr);
        dok::resetAuditState();
    }

    std::string auditedPath(int slot) const {
        return (slot < 8 ? batchDir : confDir) + "/" + kAudited[slot];
    }
    std::string timestamps() const { return auditDir + "/.auditts"; }
    std::string snapshots() const { return auditDir + "/config_snapshot"; }

    // Members are destroyed in reverse order, so the hooks and the environment guard go before the
    // directory that their paths lead to.
    TempDir root;
    EnvGuard env;
    std::string confDir, batchDir, auditDir;
    dok::test::ScopedHook<int (*)(const char*, char***)> readShared{kxAuditReadSharedHook, fakeReadShared};
    dok::test::ScopedHook<const auditClusterConf* (*)(const char*)> readCluster{kxAuditReadClusterHook,
                                                                                 fakeReadCluster};
    // This name decides both which cluster file matches and the ending of the log file, as in
    // "dok.audit.log.hosta".
    dok::test::ScopedHook<const char* (*)(void)> hostHook{kxLogHostNameHook, fixedHost};
};

}  // namespace

TEST_F(Audit, OnlyTheSudoersSwitchTurnsItOn) {
    struct Case {
        const char* value;
        int enabled;
    };
    // "yes" is off although it begins with a y: the value must be exactly one letter, in either
    // case.
    const Case cases[] = {{"Y", 1}, {"y", 1}, {"yes", 0}, {"N", 0}, {"", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "<unset>");
        // The on or off answer is remembered, so each row has to start from a fresh state. The
        // directory is removed as well, since the rows with "Y" may have made it and the later
        // ones expect it to be absent.
        dok::resetAuditState();
        fs::remove_all(auditDir);
        setSudoParam(SP_QAL_AUDIT_ENABLE, c.value);
        EXPECT_EQ(isAuditEnabled(), c.enabled);
        if (c.enabled)
            continue;
        // Off: every operation answers 0 and touches nothing.
        EXPECT_EQ(kx_CC_logEvent(1, "<%s>: started", "dok"), 0);
        EXPECT_EQ(kx_CC_bkConfig(), 0);
        EXPECT_FALSE(fs::exists(auditDir));
    }
}

TEST_F(Audit, StaysOffWithoutTheLocalCluster) {
    struct Case {
        const char* what;
        std::vector<std::string> clusters;
        bool sharedFails;
        bool withBatchDir;
        int enabled;
    };
    const Case cases[] = {
        {"host in no cluster file", {"alpha"}, false, true, 0},
        {"cluster file missing", {"gamma"}, false, true, 0},
        // Would name conf/qal.cluster.beta through a directory.
        {"cluster name that is a path", {"evil/../qal.cluster.beta"}, false, true, 0},
        {"shared file unreadable", {"beta"}, true, true, 0},
        {"no batch configuration directory", {"beta"}, false, false, 0},
        {"the host's own cluster", {"alpha", "beta"}, false, true, 1},
    };
    // Makes "qal.cluster.evil/../qal.cluster.beta" resolve to the real beta file, which lists
    // hosta. Without this directory the path would not open, and the row would pass even if names
    // holding a slash were accepted.
    fs::create_directories(confDir + "/qal.cluster.evil");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetAuditState();
        sharedClusters = c.clusters;
        sharedFails = c.sharedFails;
        // Set again for each row, because an earlier row may have unset it.
        c.withBatchDir ? env.set("KXB_CONFDIR", root / "kxb") : env.unset("KXB_CONFDIR");
        EXPECT_EQ(isAuditEnabled(), c.enabled);
    }
    // Decided once: a later change does not turn it off.
    sharedClusters = {"alpha"};
    // No reset comes before this call. A new search through alpha alone would answer 0, as in the
    // first row, so 1 shows that the remembered answer was used.
    EXPECT_EQ(isAuditEnabled(), 1);
}

TEST_F(Audit, PreparesItsDirectoryAndTimestampFile) {
    ASSERT_EQ(isAuditEnabled(), 1);
    struct stat st;
    ASSERT_EQ(stat(auditDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(fs::is_directory(snapshots()));
    // 11 slots of 8 bytes make 88. A zero time differs from the real time of each test file, so
    // the first backup copies them all.
    EXPECT_EQ(readFile(timestamps()), std::string(88, '\0'));

    // A timestamp file of another size is made anew, so every file is copied.
    ASSERT_EQ(kx_CC_bkConfig(), 0);
    dok::resetAuditState();
    // Ten slots instead of eleven. The reset before it makes the next isAuditEnabled look at the
    // file again.
    writeFile(timestamps(), std::string(80, 'x'));
    ASSERT_EQ(isAuditEnabled(), 1);
    EXPECT_EQ(readFile(timestamps()), std::string(88, '\0'));
    dok::test::FakeClock clock;
    // Fixes the name of the next snapshot: 5 March 2024, 07:08:09 local time becomes
    // snapshot_20240305_070809. The first backup above ran before the clock was set.
    dok::test::FakeClock::set(dok::test::localTime(2024, 3, 5, 7, 8, 9));
    ASSERT_EQ(kx_CC_bkConfig(), 0);
    EXPECT_EQ(dirEntries(snapshots() + "/snapshot_20240305_070809").size(), 11u);
}

TEST_F(Audit, EventLinesOfEveryKind) {
    dok::test::FakeClock clock;
    dok::test::FakeClock::set(dok::test::localTime(2024, 3, 5, 7, 8, 9));
    struct Case {
        int kind;
        const char* fmt;
        int result;
        const char* text;  // expected event text
    };
    const char* t1 = "qal.shared";
    const char* t2 = "admin1";
    std::vector<std::string> written;
    // The arguments after the program name depend on the kind: none for 1, a number for 2, 3 and
    // 6, two texts and a number for 8, otherwise a text and a number. Kinds 1 and 6 also print the
    // program name in the text, which is why their formats begin with "<%s>" and give "<dok>".
    auto log = [&](const Case& c) {
        switch (c.kind) {
        case 1: return kx_CC_logEvent(c.kind, c.fmt, "dok");
        case 2: case 3: case 6: return kx_CC_logEvent(c.kind, c.fmt, "dok", 42);
        case 8: return kx_CC_logEvent(c.kind, c.fmt, "dok", t1, t2, 7);
        default: return kx_CC_logEvent(c.kind, c.fmt, "dok", t1, 9);
        }
    };
    const Case cases[] = {
        {1, "<%s>: Audit started.", 0, "<dok>: Audit started."},
        {2, "Reconfiguration requested by uid <%d>.", 0, "Reconfiguration requested by uid <42>."},
        {3, "Shutdown requested by uid <%ld>.", 0, "Shutdown requested by uid <42>."},
        {4, "File <%s> changed by uid <%d>.", 0, "File <qal.shared> changed by uid <9>."},
        {5, "<%s> %d", 0, "<qal.shared> 9"},
        {6, "<%s>: Daemon stopped successfully by uid <%ld>.", 0,
         "<dok>: Daemon stopped successfully by uid <42>."},
        {7, "<%s> %ld", 0, "<qal.shared> 9"},
        {8, "<%s> <%s> <%d>", 0, "<qal.shared> <admin1> <7>"},
        {9, "Denied <%s> to uid <%d>.", 0, "Denied <qal.shared> to uid <9>."},
        {0, "<%s>", -1, nullptr},
        {10, "<%s>", -1, nullptr},
        {-1, "<%s>", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(log(c), c.result);
        // Rejected kinds must leave no line behind; they add nothing to the expected text, and the
        // whole file is compared below.
        if (c.text != nullptr)
            written.push_back(std::string("Mar 05 07:08:09 2024 ") + std::to_string(getpid()) +
                              " 1.2.7 " + c.text + "\n");
    }
    std::string path = auditDir + "/dok.audit.log.hosta";
    std::string expected;
    for (auto& l : written)
        expected += l;
    EXPECT_EQ(readFile(path), expected);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // An event text is cut at 511 characters.
    std::string big(600, 'e');
    // The formatted text is 600 letters and a "1", 601 characters. The cut drops the "1" and the
    // last letters, but the newline is still added, so the file ends in 511 letters and a newline.
    ASSERT_EQ(kx_CC_logEvent(5, "%s%d", "dok", big.c_str(), 1), 0);
    std::string all = readFile(path);
    EXPECT_EQ(all.substr(all.size() - 512), std::string(511, 'e') + "\n");
}

TEST_F(Audit, NeverWritesThroughALink) {
    // Makes the audit directory first, so that there is a place to plant the links.
    ASSERT_EQ(isAuditEnabled(), 1);
    std::string target = root / "target";
    writeFile(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), (auditDir + "/dok.audit.log.hosta").c_str()), 0);
    EXPECT_EQ(kx_CC_logEvent(1, "<%s>: started", "dok"), -1);
    EXPECT_EQ(readFile(target), "keep\n");

    // A hard link to another file is not an audit log either.
    ASSERT_EQ(link(target.c_str(), (auditDir + "/zeb.audit.log.hosta").c_str()), 0);
    EXPECT_EQ(kx_CC_logEvent(1, "<%s>: started", "zeb"), -1);
    EXPECT_EQ(readFile(target), "keep\n");

    // Nor is a linked timestamp file.
    ASSERT_EQ(unlink(timestamps().c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), timestamps().c_str()), 0);
    EXPECT_EQ(kx_CC_bkConfig(), -1);
    EXPECT_EQ(readFile(target), "keep\n");
    // The refusal comes before a snapshot directory is made, so no empty one is left behind.
    EXPECT_TRUE(dirEntries(snapshots()).empty());
}

TEST_F(Audit, SnapshotsHoldOnlyTheChangedFiles) {
    dok::test::FakeClock clock;
    dok::test::FakeClock::set(dok::test::localTime(2024, 3, 5, 7, 8, 9));
    ASSERT_EQ(kx_CC_bkConfig(), 0);
    std::string first = snapshots() + "/snapshot_20240305_070809";
    ASSERT_EQ(dirEntries(first).size(), 11u);
    std::vector<int64_t> times = storedTimes(timestamps());
    ASSERT_EQ(times.size(), 11u);
    for (int slot = 0; slot < 11; slot++) {
        EXPECT_EQ(times[slot], mtimeOf(auditedPath(slot))) << slot;
        EXPECT_EQ(readFile(first + "/" + kAudited[slot]), readFile(auditedPath(slot)));
    }

    // Same second, only qal.shared changed: a second directory with ".1".
    writeFile(auditedPath(9), "new shared\n");
    setMtime(auditedPath(9), times[9] + 100);
    ASSERT_EQ(kx_CC_bkConfig(), 0);
    EXPECT_EQ(dirEntries(first + ".1"), std::vector<std::string>{"qal.shared"});
    EXPECT_EQ(readFile(first + ".1/qal.shared"), "new shared\n");
    std::vector<int64_t> after = storedTimes(timestamps());
    times[9] += 100;
    // Comparing the whole list shows that slot 9 moved by 100 seconds and the other ten times
    // stayed as they were.
    EXPECT_EQ(after, times);

    // Nothing changed: no snapshot.
    ASSERT_EQ(kx_CC_bkConfig(), 0);
    EXPECT_EQ(dirEntries(snapshots()).size(), 2u);

    // A file that cannot be read fails the backup and keeps its old time, so
    // it is tried again; the others are still copied.
    dok::test::FakeClock::set(dok::test::localTime(2024, 3, 5, 7, 9, 0));
    fs::remove(auditedPath(0));
    // Slot 8 changes along with the loss of slot 0, so the snapshot must hold qal.conf even though
    // kxb.hosts failed before it.
    setMtime(auditedPath(8), times[8] + 5);
    EXPECT_EQ(kx_CC_bkConfig(), -1);
    EXPECT_EQ(dirEntries(snapshots() + "/snapshot_20240305_070900"),
              std::vector<std::string>{"qal.conf"});
    after = storedTimes(timestamps());
    EXPECT_EQ(after[0], times[0]);
    EXPECT_EQ(after[8], times[8] + 5);
}

TEST_F(Audit, NoFreeSnapshotNameFailsTheBackup) {
    dok::test::FakeClock clock;
    dok::test::FakeClock::set(dok::test::localTime(2024, 3, 5, 7, 8, 9));
    ASSERT_EQ(isAuditEnabled(), 1);
    std::string base = snapshots() + "/snapshot_20240305_070809";
    fs::create_directories(base);
    // Together with the bare name this takes 97 names, leaving ".97" free for exactly one more
    // backup.
    for (int i = 1; i <= 96; i++)
        fs::create_directories(base + "." + std::to_string(i));
    // ".97" is the last name tried.
    ASSERT_EQ(kx_CC_bkConfig(), 0);
    EXPECT_EQ(dirEntries(base + ".97").size(), 11u);

    // Without a changed file the backup would need no directory and would succeed, so the lack of
    // a free name would not show.
    setMtime(auditedPath(9), mtimeOf(auditedPath(9)) + 10);
    EXPECT_EQ(kx_CC_bkConfig(), -1);
    EXPECT_EQ(dirEntries(snapshots()).size(), 98u);
    // The old time stays in the file, so the change still counts as not backed up and a later call
    // can copy it.
    EXPECT_NE(storedTimes(timestamps())[9], mtimeOf(auditedPath(9)));
}

TEST_F(Audit, BackupsTakeTurnsThroughTheRecordLock) {
    ASSERT_EQ(isAuditEnabled(), 1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Worked out before the fork, so that parent and child hold the same value.
    int64_t later = mtimeOf(auditedPath(9)) + 1000;
    pid_t pid = fork();
    if (pid == 0) {
        // Holds the lock, then changes qal.shared just before letting go: a
        // backup that waited for the lock sees the change.
        int fd = open(timestamps().c_str(), O_RDWR);
        // The zeroed start and length, counted from the beginning of the file, lock the whole
        // file. F_SETLK does not wait: if the lock is taken, the child exits with 1 and the status
        // check at the end fails.
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
            _exit(1);
        // Sent once the lock is held; the parent waits for this byte, so its backup cannot get to
        // the lock first.
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        // Gives the parent time to reach the lock while it is still held.
        sleep(1);
        struct utimbuf times = {(time_t)later, (time_t)later};
        utime(auditedPath(9).c_str(), &times);
        // Ending the process releases the lock, after the new time is in place. _exit skips the
        // destructors and exit handlers that the child inherited from the test process.
        _exit(0);
    }
    // With its own write end closed, the parent reads end of file instead of hanging if the child
    // exits before writing.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(kx_CC_bkConfig(), 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(storedTimes(timestamps())[9], later);
}

TEST(AuditFiles, CreateFileMakesWhatIsAskedAndNoMore) {
    TempDir dir;
    struct Case {
        const char* name;  // null: a null path
        int flags;
        int result;
    };
    // The rows share one directory and their order matters: "f" must not exist until the first row
    // that asks for a file, and the next row then finds it there. The results tell a null path
    // (-1), flags asking for neither file nor directory (-2) and a failed creation (-3) apart.
    const Case cases[] = {
        {nullptr, AUDIT_CREATE_FILE, -1},
        {"f", 0, -2},
        {"f", AUDIT_KEEP_OWNER, -2},
        {"missing/f", AUDIT_CREATE_FILE, -3},
        {"f", AUDIT_CREATE_FILE, 0},
        {"f", AUDIT_CREATE_FILE, 0},  // exists already
        {"d", AUDIT_CREATE_DIR, 0},
        {"d", AUDIT_CREATE_DIR | AUDIT_KEEP_OWNER, 0},
    };
    for (const Case& c : cases) {
        std::string path = c.name != nullptr ? dir / c.name : "";
        SCOPED_TRACE(path);
        EXPECT_EQ(createFile(c.name != nullptr ? path.c_str() : nullptr, getuid(), getgid(), 0640,
                             c.flags),
                  c.result);
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "f"));
    EXPECT_TRUE(fs::is_directory(dir / "d"));

    // An existing file keeps its contents; a link is not followed.
    writeFile(dir / "f", "kept");
    EXPECT_EQ(createFile((dir / "f").c_str(), getuid(), getgid(), 0644, AUDIT_CREATE_FILE), 0);
    EXPECT_EQ(readFile(dir / "f"), "kept");
    // The link points to a name that does not exist. Creating through it would make "nowhere", so
    // success here means just that something already has the name "link".
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(createFile((dir / "link").c_str(), getuid(), getgid(), 0644, AUDIT_CREATE_FILE), 0);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Only what createFile itself made is given to the owner: a file or directory
// that was there already (a hard link to another file among them) keeps its
// owner.
TEST(AuditFiles, OnlyWhatItMadeIsGivenAway) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files to another user needs root";
    TempDir dir;
    writeFile(dir / "theirs", "x");
    ASSERT_EQ(chown((dir / "theirs").c_str(), 1, 1), 0);
    writeFile(dir / "victim", "x");
    ASSERT_EQ(link((dir / "victim").c_str(), (dir / "hard").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "theirdir").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "theirdir").c_str(), 1, 1), 0);
    struct Case {
        const char* name;
        int flags;
        uid_t owner;  // afterwards, of the name (of the victim for "hard")
    };
    const uid_t self = geteuid();
    // Three owners keep the outcomes apart: 1 owned the entry before, 2 is the owner passed to
    // createFile, and self is the user running the test. A 2 therefore appears just where
    // createFile made the entry and AUDIT_KEEP_OWNER was not given.
    const Case cases[] = {
        {"theirs", AUDIT_CREATE_FILE, 1},
        {"hard", AUDIT_CREATE_FILE, self},
        {"theirdir", AUDIT_CREATE_DIR, 1},
        {"new", AUDIT_CREATE_FILE, 2},
        {"newdir", AUDIT_CREATE_DIR, 2},
        {"kept", AUDIT_CREATE_FILE | AUDIT_KEEP_OWNER, self},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        EXPECT_EQ(createFile(path.c_str(), 2, 2, 0640, c.flags), 0);
        struct stat st;
        ASSERT_EQ(stat(std::string(c.name) == "hard" ? (dir / "victim").c_str() : path.c_str(), &st),
                  0);
        EXPECT_EQ(st.st_uid, c.owner);
    }
}

TEST(AuditFiles, LocalCopyFile) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 1500; i++)
        data += (char)('a' + i % 26);
    std::string src = dir / "src";
    writeFile(src, data);
    // The old destination is longer than the 1500-byte source, so a copy that did not truncate it
    // would leave 2500 bytes of "x" at the end.
    writeFile(dir / "dest", std::string(4000, 'x'));
    EXPECT_EQ(localCopyFile(src.c_str(), (dir / "dest").c_str()), 0);
    EXPECT_EQ(readFile(dir / "dest"), data);

    // Source and destination are the same file here, and truncating the destination would destroy
    // the data before it was read, so the copy has to be refused.
    EXPECT_EQ(localCopyFile(src.c_str(), src.c_str()), -1);
    EXPECT_EQ(localCopyFile((dir / "missing").c_str(), (dir / "d2").c_str()), -1);
    EXPECT_EQ(localCopyFile(src.c_str(), (dir / "no/such/dir").c_str()), -1);
    writeFile(dir / "target", "keep");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(localCopyFile(src.c_str(), (dir / "link").c_str()), -1);
    EXPECT_EQ(readFile(dir / "target"), "keep");
}
