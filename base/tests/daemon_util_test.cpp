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
#include <sys/socket.h>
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
#include "tests/support/wait.h"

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

// A program file others could have written (a user's, one others may
// write, root's link to a user's file) gives nothing to run either, in a
// directory that is root's: the daemon's own passed over for the fallback,
// the fallback's for nothing; each said at LOG_ERR with the entry at fault
// and why. A program missing from a directory of root's is only not found.
TEST(DaemonDir, AProgramFileOthersCouldHaveWrittenGivesNothingToRun) {
    if (geteuid() != 0)
        GTEST_SKIP() << dok::test::kOthersDirsNeedRoot;
    dok::test::TempDir d(0755);
    dok::test::saveDaemonDirAt(d.path() + "/etc");
    for (const dok::test::OthersFile& kind : dok::test::othersFiles()) {
        SCOPED_TRACE(kind.what);
        program(d, "etc/zeb");
        program(d, "fb/zeb");
        const std::string own = dok::test::makeOthersFile(d / "etc/zeb", kind);
        ASSERT_FALSE(own.empty());
        for (auto path : {getDaemonPath_, getDaemonPath2_}) {
            dok::test::LogCapture capture;
            EXPECT_EQ(std::string(path("/zeb", (d / "fb").c_str())), d / "fb/zeb");
            const std::string line = "Can't access " + d / "etc/zeb" + ": " + own + ". Trying " + d / "fb" + ".";
            EXPECT_EQ(capture.levelOf(line), LOG_ERR) << capture.text();
        }
        const std::string fallback = dok::test::makeOthersFile(d / "fb/zeb", kind);
        ASSERT_FALSE(fallback.empty());
        {
            dok::test::LogCapture capture;
            EXPECT_STREQ(getDaemonPath2_("/zeb", (d / "fb").c_str()), "");
            EXPECT_EQ(capture.levelOf("getDaemonPath2_: Can't access " + d / "fb/zeb" + ": " + fallback + "."),
                      LOG_ERR)
                << capture.text();
        }
        ASSERT_TRUE(dok::test::makeRootsFile(d / "etc/zeb"));
        ASSERT_TRUE(dok::test::makeRootsFile(d / "fb/zeb"));
    }
    std::filesystem::remove(d / "fb/zeb");
    captureLog([&] { EXPECT_EQ(std::string(getDaemonPath2_("/gone", (d / "fb").c_str())), d / "fb/gone"); });
    saveDaemonDir_(nullptr);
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
        // Only the detached grandchild gets here; its starter ends once it
        // is ready.
        dok::tellStarterReady();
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

// A detached start watched from outside: a starter (a child of the test whose
// standard error goes to a file) calls daemonize_(1), or runs what the test
// gives it, and ends with the status the test reads.
class Starter {
public:
    explicit Starter(const std::function<int()>& body) : errPath_(dir_ / "stderr") {
        pid_ = fork();
        if (pid_ == 0) {
            int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || dup2(err, 2) < 0)
                _exit(127);
            close(err);
            _exit(body());
        }
    }
    ~Starter() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return pid_ > 0; }
    bool ended() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_)
            return pid_ <= 0;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return true;
    }
    // Its exit status once it ended (the deadline bounds a hang); -1 after a
    // signal, -2 while it still runs.
    int status() {
        dok::test::waitFor([&] { return ended(); });
        return status_;
    }
    std::string err() const { return dok::test::readFile(errPath_); }

private:
    dok::test::TempDir dir_;
    std::string errPath_;
    pid_t pid_ = -1;
    int status_ = -2;
};

// A pipe whose ends close with the test.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void closeWrite() {
        close(fd[1]);
        fd[1] = -1;
    }
};

// What the detached daemon does once the test lets it go on.
enum class Then { Ready, FatalError, Killed, EndsWithZero, ChildLivesOn };

// The daemon's side: it says it is there, waits for the test's word, then
// does what the case says; a daemon that lives on stays until the test ends
// (the end pipe closes).
[[noreturn]] void daemonSide(Then then, int here, int go, int end) {
    (void)!write(here, "H", 1);
    char c;
    (void)!read(go, &c, 1);
    switch (then) {
    case Then::Ready:
        kx_syslog(LOG_ERR, "an error after the start was told it went well");
        dok::tellStarterReady();
        kx_syslog(LOG_ERR, "another error once the start has ended");
        (void)!write(here, "R", 1);
        (void)!read(end, &c, 1);
        _exit(0);
    case Then::FatalError:
        kx_syslog(LOG_WARNING, "only a warning");
        errno = EADDRINUSE;
        kx_syslog(LOG_ERR, "initSock: the port is held. Reason: <%m>. Fatal error.");
        kx_syslog(LOG_ERR, "%s: DOK has exited due to a fatal error.", "initSock");
        _exit(255);
    case Then::Killed:
        raise(SIGKILL);
        _exit(0);
    case Then::EndsWithZero:
        _exit(0);
    case Then::ChildLivesOn: {
        // A child the daemon forked lives on, holding what the fork gave it,
        // and logs an error of its own.
        int told[2];
        if (pipe(told) != 0)
            _exit(99);
        if (fork() == 0) {
            kx_syslog(LOG_ERR, "the child's own error");
            (void)!write(told[1], "C", 1);
            (void)!read(end, &c, 1);
            _exit(0);
        }
        (void)!read(told[0], &c, 1);
        kx_syslog(LOG_ERR, "the daemon's last error");
        _exit(3);
    }
    }
    _exit(98);
}

// The starter ends when the detached daemon is ready (0, silent) or has
// ended (its status, its error lines on the starter's standard error): never
// before, whatever it does.
TEST(Daemonize, TheStarterEndsWhenTheDaemonIsReadyOrHasEnded) {
    struct Case {
        const char* name;
        Then then;
        int status;
        std::vector<std::string> said;     // on the starter's standard error, in order
        std::vector<std::string> notSaid;  // nowhere there
    } cases[] = {
        {"ready", Then::Ready, 0, {}, {"error"}},
        {"a fatal error", Then::FatalError, 255,
         {"initSock: the port is held. Reason: <Address already in use>. Fatal error.\n",
          "initSock: DOK has exited due to a fatal error.\n"},
         {"only a warning", "daemonize_"}},
        {"killed", Then::Killed, 255, {"daemonize_: The daemon <", "> was ended by signal 9 ("}, {}},
        {"ends with 0 unready", Then::EndsWithZero, 255, {"daemonize_: The daemon <", "> ended before it was ready.\n"},
         {}},
        {"a child lives on", Then::ChildLivesOn, 3, {"the daemon's last error\n"}, {"the child's own error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe here, go, end;
        Starter starter([&]() -> int {
            // The daemon and its child keep only their own ends: one that
            // held the test's end of the pipe it reads would wait on it for
            // ever, the test's close unseen.
            for (int fd : {here.fd[0], go.fd[1], end.fd[1]})
                close(fd);
            daemonize_(1);
            daemonSide(c.then, here.fd[1], go.fd[0], end.fd[0]);
        });
        ASSERT_TRUE(starter.ok());
        char h = 0;
        ASSERT_EQ(read(here.fd[0], &h, 1), 1) << "the daemon never started";
        EXPECT_FALSE(starter.ended()) << "the starter ended before the daemon was ready";
        ASSERT_EQ(write(go.fd[1], "G", 1), 1);
        EXPECT_EQ(starter.status(), c.status) << starter.err();
        const std::string err = starter.err();
        size_t at = 0;
        for (const std::string& part : c.said) {
            size_t found = err.find(part, at);
            EXPECT_NE(found, std::string::npos) << "<" << part << "> not in:\n" << err;
            at = found != std::string::npos ? found + part.size() : at;
        }
        for (const std::string& part : c.notSaid)
            EXPECT_EQ(err.find(part), std::string::npos) << err;
        if (c.then == Then::Ready) {
            EXPECT_EQ(err, "");
            char r = 0;
            EXPECT_EQ(read(here.fd[0], &r, 1), 1);
            EXPECT_EQ(r, 'R') << "the daemon did not go on after its starter ended";
        }
        end.closeWrite();
    }
}

// A daemon that says nothing, or lets the channel go while it goes on,
// holds its starter no longer than the bound: 1, and a line that says so.
TEST(Daemonize, TheStarterWaitsNoLongerThanItsBound) {
    for (bool letsGo : {false, true}) {
        SCOPED_TRACE(letsGo ? "the channel closed" : "silent");
        Pipe end;
        Starter starter([&] {
            int channel[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
                return 127;
            pid_t daemon = fork();
            if (daemon == 0) {
                close(channel[0]);
                if (letsGo)
                    close(channel[1]);
                char c;
                (void)!read(end.fd[0], &c, 1);
                _exit(0);
            }
            close(channel[1]);
            int status = dok::awaitDaemonReady(channel[0], daemon, 1500);
            kill(daemon, SIGKILL);
            return status;
        });
        ASSERT_TRUE(starter.ok());
        EXPECT_EQ(starter.status(), 1);
        EXPECT_NE(starter.err().find("> has not said it is ready after 1 seconds; it goes on starting"),
                  std::string::npos)
            << starter.err();
        end.closeWrite();
    }
}

}  // namespace
