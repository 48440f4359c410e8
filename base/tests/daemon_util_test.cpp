// Tests of the daemon helpers: daemon paths and ids, CPU lists and affinity,
// sleeps, the OS layer's init and detaching from the terminal.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_proc.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/scoped_hook.h"

namespace {

// An empty file of the given mode at dir/rel.
void program(const dok::test::TempDir& dir, const std::string& rel, mode_t mode = 0755) {
    dok::test::writeFile(dir / rel, "", mode);
}

using dok::test::captureLog;

TEST(DaemonDir, DaemonIdFromTheStartName) {
    dok::test::TempDir d;
    struct Case {
        std::string startedAs;
        int id;
    } cases[] = {{"./bin/dok", 3},
                 {d.path() + "/sbin/HUXd", 1},
                 {d.path() + "/sbin/braxd", 2},
                 {d.path() + "/sbin/QozD", 5},
                 {d.path() + "/sbin/other", 5},
                 {"dok.real", 3}};
    daemonId = 0;
    for (const Case& c : cases) {
        saveDaemonDir_(c.startedAs.c_str());
        EXPECT_EQ(daemonId, c.id) << c.startedAs << " (an unknown name leaves the id as it was)";
    }
    saveDaemonDir_(nullptr);
}

// The programs the daemon starts as root come from the directory of the
// executable that runs, as the kernel names it, however the daemon was
// started: never from the directory it was started in, nor from a start
// path's text, which names another tree once a directory on it is renamed
// or replaced by a link.
TEST(DaemonDir, TheRunningExecutablesDirectoryHoweverItWasStarted) {
    dok::test::TempDir d;
    program(d, "cwd/zeb");
    program(d, "cwd/dok");
    program(d, "cwd/bin/zeb");
    program(d, "cwd/bin/dok");
    program(d, "sbin/zeb");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir((d / "cwd").c_str()), 0);

    // The kernel's link of this very process: the test program's directory.
    const std::string ownDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    daemonId = 0;
    std::string log = captureLog([&] {
        saveDaemonDir_("dok");
        EXPECT_STREQ(getDaemonPath_("/zeb", "/fb"), "/fb/zeb");
    });
    EXPECT_EQ(daemonId, 3);
    EXPECT_NE(log.find("getDaemonPath_: Can't access " + ownDir + "/zeb: No such file or directory. Trying /fb."),
              std::string::npos)
        << log;

    const std::string own = d.path() + "/sbin/zeb";
    struct Case {
        const char* what;
        std::string exeLink;  // target of the fixture's /proc/self/exe; "": no link
        const char* startedAs;
        std::string expected;
    } cases[] = {
        {"a bare name: the link names the executable", d.path() + "/sbin/dok", "dok", own},
        {"a relative path: the link, not the path", d.path() + "/sbin/dok", "./bin/dok", own},
        {"an absolute path: the link, not the path", d.path() + "/sbin/dok", "/elsewhere/bin/dok", own},
        {"a path through a parent: the link, not the path", d.path() + "/sbin/dok", "../cwd/bin/dok", own},
        {"a replaced file: the kernel's \" (deleted)\" dropped", d.path() + "/sbin/dok (deleted)", "dok", own},
        {"a replaced file started by a relative path", d.path() + "/sbin/dok (deleted)", "bin/dok", own},
        {"the link cannot be read", "", "dok", "/fb/zeb"},
        {"the link cannot be read, a relative path", "", "./bin/dok", "/fb/zeb"},
        {"the link is not an absolute path", "sbin/dok", "./bin/dok", "/fb/zeb"},
        {"no start path at all", d.path() + "/sbin/dok", nullptr, "/fb/zeb"},
    };
    for (const Case& c : cases) {
        dok::test::FakeProc proc;
        if (!c.exeLink.empty())
            proc.exeLink(c.exeLink);
        std::string lines = captureLog([&] {
            saveDaemonDir_(c.startedAs);
            EXPECT_EQ(std::string(getDaemonPath2_("/zeb", "/fb")), c.expected) << c.what;
        });
        // Without a directory of its own nothing is tried at the root.
        if (c.expected == "/fb/zeb") {
            EXPECT_EQ(lines, "") << c.what;
        }
    }
    saveDaemonDir_(nullptr);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(DaemonDir, SiblingPathFallsBackWithOneLine) {
    dok::test::TempDir d;
    program(d, "etc/zeb");
    program(d, "etc/notexec", 0644);
    dok::test::saveDaemonDirAt(d.path() + "/etc");
    std::string log = captureLog([&] {
        EXPECT_EQ(std::string(getDaemonPath_("/zeb", "/fb")), d.path() + "/etc/zeb");
    });
    EXPECT_EQ(log, "");

    log = captureLog([&] {
        EXPECT_STREQ(getDaemonPath_("/kiv", "/fallback/dir"), "/fallback/dir/kiv");
    });
    EXPECT_NE(log.find("getDaemonPath_: Can't access " + d.path() + "/etc/kiv: No such file or directory. "
                       "Trying /fallback/dir."),
              std::string::npos)
        << log;

    {
        dok::test::LogCapture capture;
        EXPECT_STREQ(getDaemonPath2_("/notexec", "/fb"), "/fb/notexec");
        EXPECT_EQ(capture.levelOf("getDaemonPath2_: Can't access"), LOG_INFO) << capture.text();
    }

    // Each function keeps its own result buffer.
    char* a = getDaemonPath_("/zeb", "/x");
    char* b = getDaemonPath2_("/none", "/y");
    EXPECT_EQ(std::string(a), d.path() + "/etc/zeb");
    EXPECT_STREQ(b, "/y/none");

    // A path that cannot fit is never cut into another path.
    std::string longName = "/" + std::string(5000, 'a');
    captureLog([&] { EXPECT_STREQ(getDaemonPath_(longName.c_str(), "/fb"), ""); });
}

// A directory others could change (made again by a user after a removal, or
// writable by others) gives no program, whatever it holds, from the moment
// it is so: the daemon's own passed over for the fallback, an untrusted
// fallback for nothing; each said at LOG_ERR with the directory and why.
TEST(DaemonDir, ADirectoryOthersCouldChangeGivesNothingToRun) {
    dok::test::TempDir d;
    program(d, "etc/zeb");
    program(d, "fb/zeb");
    program(d, "open/zeb");
    ASSERT_EQ(chmod((d / "open").c_str(), 0777), 0);
    dok::test::saveDaemonDirAt(d.path() + "/etc");
    EXPECT_EQ(std::string(getDaemonPath2_("/zeb", (d / "fb").c_str())), d / "etc/zeb");

    ASSERT_EQ(chmod((d / "etc").c_str(), 0777), 0);
    for (auto path : {getDaemonPath_, getDaemonPath2_}) {
        dok::test::LogCapture capture;
        EXPECT_EQ(std::string(path("/zeb", (d / "fb").c_str())), d / "fb/zeb");
        const std::string line = "Can't access " + d / "etc/zeb" + ": " + d / "etc" +
                                 " is writable by group or others. Trying " + d / "fb" + ".";
        EXPECT_EQ(capture.levelOf(line), LOG_ERR) << capture.text();
    }
    {
        dok::test::LogCapture capture;
        EXPECT_STREQ(getDaemonPath2_("/zeb", (d / "open").c_str()), "");
        const std::string line = "getDaemonPath2_: Can't access " + d / "open/zeb" + ": " + d / "open" +
                                 " is writable by group or others.";
        EXPECT_EQ(capture.levelOf(line), LOG_ERR) << capture.text();
    }
    // Without a daemon directory the fallback is judged the same way.
    saveDaemonDir_(nullptr);
    captureLog([&] { EXPECT_STREQ(getDaemonPath_("/zeb", "relative/dir"), ""); });
    EXPECT_EQ(std::string(getDaemonPath_("/zeb", (d / "fb").c_str())), d / "fb/zeb");
}

TEST(CpuList, FieldsOfTheSetting) {
    struct Case {
        const char* setting;
        int n;
        const char* field;  // null: no field
    } cases[] = {
        {"0 1:2 3:4", 1, "0 1"}, {"0 1:2 3:4", 2, "2 3"}, {"0 1:2 3:4", 3, "4"},
        {"0 1:2 3:4", 4, nullptr}, {"0 1:2 3:4", 0, "0 1:2 3:4"}, {"0 1:2 3:4", -1, nullptr},
        {"", 1, nullptr},          {"a::b", 2, ""},            {"solo", 1, "solo"},
        {"solo", 2, nullptr},
    };
    for (const Case& c : cases) {
        char* got = getDaemonCpuList(c.setting, c.n);
        if (c.field == nullptr)
            EXPECT_EQ(got, nullptr) << c.setting << " " << c.n;
        else {
            ASSERT_NE(got, nullptr) << c.setting << " " << c.n;
            EXPECT_STREQ(got, c.field);
        }
        free(got);
    }
    EXPECT_EQ(getDaemonCpuList(nullptr, 1), nullptr);
    // Only the first 511 characters count.
    std::string longSetting = std::string(600, '1') + ":2";
    char* got = getDaemonCpuList(longSetting.c_str(), 1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(strlen(got), 511u);
    free(got);
    EXPECT_EQ(getDaemonCpuList(longSetting.c_str(), 2), nullptr);
}

class Affinity : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
        for (int c = 0; c < 64; c++)
            if (CPU_ISSET(c, &saved_))
                allowed_.push_back(c);
        // What binding to 0-63 can give here: a process started on a subset
        // of the processors (taskset) may widen it again.
        cpu_set_t all;
        CPU_ZERO(&all);
        for (int c = 0; c < 64; c++)
            CPU_SET(c, &all);
        sched_setaffinity(0, sizeof all, &all);
        systemAllows_ = current();
        sched_setaffinity(0, sizeof saved_, &saved_);
    }
    void TearDown() override { sched_setaffinity(0, sizeof saved_, &saved_); }
    std::vector<int> current() {
        cpu_set_t s;
        sched_getaffinity(0, sizeof s, &s);
        std::vector<int> v;
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &s))
                v.push_back(c);
        return v;
    }
    cpu_set_t saved_;
    std::vector<int> allowed_;
    std::vector<int> systemAllows_;
};

TEST_F(Affinity, ValidPiecesBindAndInvalidOnesAreLogged) {
    if (allowed_.size() < 2)
        GTEST_SKIP() << "needs two usable processors";
    int a = allowed_[0], b = allowed_.back();
    std::string list = std::to_string(a) + " x\t70 " + std::to_string(b);
    std::string log = captureLog([&] { EXPECT_EQ(setCpuAffinity(list.c_str(), "dok"), 0); });
    EXPECT_EQ(current(), (std::vector<int>{a, b}));
    EXPECT_NE(log.find("setCpuAffinity: CPU <0> from list <" + list + "> is not valid"), std::string::npos) << log;
    EXPECT_NE(log.find("setCpuAffinity: CPU <70> from list <" + list + "> is not valid"), std::string::npos) << log;

    log = captureLog([&] { EXPECT_EQ(setCpuAffinity("64 -1 abc", "dok"), -1); });
    EXPECT_EQ(current(), (std::vector<int>{a, b})) << "nothing bound";

    EXPECT_EQ(setCpuAffinity(nullptr, nullptr), 0);
    EXPECT_EQ(current(), systemAllows_) << "0 to 63, as far as the system allows";
}

TEST(Sleep, MillisecondsAndNothingForNonPositive) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(millisleep_(0), 0);
    EXPECT_EQ(millisleep_(-5), 0);
    auto quick = std::chrono::steady_clock::now() - t0;
    // A negative count taken as unsigned would sleep for weeks: returning at
    // all is the test, however busy the machine.
    EXPECT_LT(quick, std::chrono::seconds(300));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(millisleep_(1500), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1490));
}

void onAlarm(int) {}

TEST(Sleep, SignalCutsItShort) {
    struct sigaction act = {}, old;
    act.sa_handler = onAlarm;
    sigaction(SIGALRM, &act, &old);
    // The alarm comes again and again, so that one arrives during the sleep
    // however late this thread gets there on a busy machine.
    struct itimerval it = {{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(millisleep_(600000), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(300));
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
}

int failingChanInit() { return -1; }
// Calls of the channel table's init this case made (set to 0 at its start).
int chanInitCalls = 0;
int countingChanInit() {
    chanInitCalls++;
    return 0;
}

TEST(OsLayer, InitRetriesUntilTheChannelTableExists) {
    dok::test::ScopedHook chanInit(kxChanInitHook, failingChanInit);
    chanInitCalls = 0;
    kxerrno = 0;
    EXPECT_EQ(osInit_(), -1);
    EXPECT_EQ(kxerrno, KXE_NO_MEMORY);
    kxChanInitHook = countingChanInit;
    EXPECT_EQ(osInit_(), 0);
    EXPECT_EQ(clockticks, (int)sysconf(_SC_CLK_TCK));
    EXPECT_EQ(osInit_(), 0);
    EXPECT_EQ(chanInitCalls, 1) << "later calls do nothing";
}

TEST(OsLayer, SmallHelpers) {
    char path[] = "C:\\dok\\etc/conf\\x";
    EXPECT_STREQ(osConvertPath_(path), "C:/dok/etc/conf/x");
    char plain[] = "/a/b";
    EXPECT_EQ(osPathName_(plain), plain);
    EXPECT_EQ(osProcAlive_(getpid()), 0);
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(osProcAlive_(child), -1);
    EXPECT_EQ(osIsVista(), 0);
    EXPECT_EQ(setServiceStarting_(), 1);
    EXPECT_EQ(setServiceRunning_(), 1);
    EXPECT_EQ(setServiceStopping_(10000), 1);
    EXPECT_EQ(setServiceStopped_(-1), 1);
    setenv("HOME", "/home/op", 1);
    EXPECT_STREQ(osHomeEnvVar_(), "/home/op");
}

TEST(Daemonize, DetachesAndPointsStandardDescriptorsAtDevNull) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        pid_t before = getpid();
        daemonize_(1);
        // Only the detached grandchild gets here.
        struct stat st, null;
        stat("/dev/null", &null);
        int ok = getpid() != before && getsid(0) == getpid();
        for (int fd = 0; fd <= 2; fd++)
            ok = ok && fstat(fd, &st) == 0 && st.st_rdev == null.st_rdev && S_ISCHR(st.st_mode);
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        ok = ok && rl.rlim_cur == rl.rlim_max;
        char c = ok ? 'Y' : 'N';
        write(report[1], &c, 1);
        _exit(0);
    }
    close(report[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the parent side exits 0";
    char c = 0;
    EXPECT_EQ(read(report[0], &c, 1), 1);
    close(report[0]);
    EXPECT_EQ(c, 'Y');
}

}  // namespace
