// Tests of the crash log: one stack dump per crash, the debugger output cut,
// a debugger that cannot start, unsafe places and a held log lock.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crash_dump.h"
#include "base/log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/scoped_hook.h"

using dok::test::readFile;
using dok::test::TempDir;
using dok::test::writeFile;
using dok::test::writeScript;

namespace {

const char* fixedHost() {
    return "hostd";
}

// The crash log's name: root's daemons and an administrator's have their own.
std::string crashLogName() {
    return geteuid() == 0 ? "qal_root_daemons_crash.log" : "qal_admin_daemons_crash.log";
}

constexpr time_t kCrashTime = 1000000000;

std::atomic<bool> sinkEntered{false};
// A system logger that never returns: the thread in it keeps the log's lock.
void stuckSink(int, const char*) {
    sinkEntered = true;
    for (;;)
        pause();
}

// Waits for the child to end; kills it when it hangs (the deadline is only a
// bound on failure).
int waitOrKill(pid_t pid) {
    int status = 0;
    if (dok::test::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
        return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the crashing process hung";
    return status;
}

std::string ctimeText(time_t t) {
    char buf[64];
    return ctime_r(&t, buf);
}

// A log directory of the daemon (only its owner can write it), a fake
// debugger and a child process that "crashes" with SIGUSR1.
class CrashDump : public ::testing::Test {
protected:
    void SetUp() override {
        debugger = dir / "fake-gdb";
        debuggerHook.emplace(kxDebuggerPath, debugger.c_str());
        // The fake debugger shows its arguments, the commands it was given and
        // something on its standard error.
        writeScript(debugger,
                    "echo \"args: $*\"\n"
                    "cat \"$2\"\n"
                    "echo 'from stderr' >&2\n");
        crashLog = dir / crashLogName();
    }
    void TearDown() override {
        kx_closelog_ext();
        setLog_dest(0);
    }

    // Opens the daemon log in logDir and lets a child crash; returns the
    // child's process id after checking that the signal ended it.
    pid_t crashChild(const std::string& logDir) {
        _kx_openlog("dok", logDir.c_str(), 0, nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            dok::test::FakeClock clock;
            dok::test::FakeClock::set(kCrashTime);
            debugLogStackInfo("/opt/qal/sbin/dok", SIGUSR1);
            _exit(0);  // the signal should have ended the child already
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
        return pid;
    }

    std::string dumpHeader(pid_t pid) {
        return "\n" + ctimeText(kCrashTime) + "/opt/qal/sbin/dok pid=" + std::to_string(pid) +
               " caught signal " + std::to_string(SIGUSR1) + "\nBegin dumping stack data...\n";
    }

    TempDir dir;
    std::string debugger;
    std::string crashLog;
    dok::test::ScopedHook<const char* (*)(void)> hostHook{kxLogHostNameHook, fixedHost};
    std::optional<dok::test::ScopedHook<const char*>> debuggerHook;
};

}  // namespace

TEST_F(CrashDump, AppendsOneDumpPerCrashAndDeliversTheSignal) {
    pid_t first = crashChild(dir.path());
    pid_t second = crashChild(dir.path());
    std::string dump;
    for (pid_t pid : {first, second}) {
        std::string cmdFile = dir / (".debug" + std::to_string(pid) + ".cmd");
        dump += dumpHeader(pid) + "args: -x " + cmdFile + " -batch /opt/qal/sbin/dok " +
                std::to_string(pid) +
                "\ninfo thread\nwhere\ngenerate-core-file\nquit\nfrom stderr\n"
                "**** End of stack tracing ****\n";
        EXPECT_NE(access(cmdFile.c_str(), F_OK), 0) << "command file left behind";
    }
    EXPECT_EQ(readFile(crashLog), dump);
    struct stat st;
    ASSERT_EQ(stat(crashLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CrashDump, CutsTheDebuggerOutputAfter1000Lines) {
    // 1200 lines, the first of 600 characters (read as two lines: 511 + 89).
    writeScript(debugger,
                "printf '%0600d\\n' 0\n"
                "i=2; while [ $i -le 1200 ]; do echo \"line $i\"; i=$((i+1)); done\n");
    pid_t pid = crashChild(dir.path());
    std::string expected = dumpHeader(pid) + std::string(511, '0') + std::string(89, '0') + "\n";
    for (int i = 2; i <= 999; i++)
        expected += "line " + std::to_string(i) + "\n";
    expected += "**** End of stack tracing ****\n";
    EXPECT_EQ(readFile(crashLog), expected);
}

TEST_F(CrashDump, ReportsADebuggerThatCannotBeStarted) {
    kxDebuggerPath = "/nonexistent/gdb";
    pid_t pid = crashChild(dir.path());
    EXPECT_EQ(readFile(crashLog), dumpHeader(pid) + "debugLogStackInfo: popen() failed to run gdb: "
                                                    "errno=" + std::to_string(ENOENT) + "\n");
}

TEST_F(CrashDump, WritesNothingWhereOthersCouldPlantFiles) {
    // A log directory others may write: no crash log, no command file, and
    // the signal still comes.
    TempDir shared(0777);
    crashChild(shared.path());
    EXPECT_NE(access((shared / crashLogName()).c_str(), F_OK), 0);

    // Links in the log directory are never followed.
    std::string target = dir / "target";
    writeFile(target, "keep\n", 0600);
    ASSERT_EQ(symlink(target.c_str(), crashLog.c_str()), 0);
    crashChild(dir.path());
    EXPECT_EQ(readFile(target), "keep\n");

    // A command file planted under the next name is replaced, not followed.
    ASSERT_EQ(unlink(crashLog.c_str()), 0);
    _kx_openlog("dok", dir.path().c_str(), 0, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        std::string planted = dir / (".debug" + std::to_string(getpid()) + ".cmd");
        if (symlink(target.c_str(), planted.c_str()) != 0)
            _exit(1);
        debugLogStackInfo("/opt/qal/sbin/dok", SIGUSR1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
    EXPECT_EQ(readFile(target), "keep\n");
    EXPECT_NE(readFile(crashLog).find("\ninfo thread\nwhere\n"), std::string::npos);
}

TEST_F(CrashDump, DumpsWhileAnotherThreadHoldsTheLogLock) {
    _kx_openlog("dok", dir.path().c_str(), 0, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The other thread sits in a log write (the performance log goes to
        // the system logger) and takes no signal out of this thread's hands.
        kx_init_safe_syslog();
        kxSyslogSink = stuckSink;
        std::thread([] { kx_perflog(LOG_ERR, "stuck"); }).detach();
        while (!sinkEntered)
            usleep(1000);
        dok::test::FakeClock clock;
        dok::test::FakeClock::set(kCrashTime);
        debugLogStackInfo("/opt/qal/sbin/dok", SIGUSR1);
        _exit(0);
    }
    int status = waitOrKill(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
    std::string dump = readFile(crashLog);
    EXPECT_EQ(dump.rfind(dumpHeader(pid), 0), 0u) << dump;
    EXPECT_NE(dump.find("\ninfo thread\nwhere\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("**** End of stack tracing ****\n"), std::string::npos) << dump;
}
