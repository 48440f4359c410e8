// Tests of the crash log: one stack dump per crash, the debugger output cut,
// a debugger that cannot start, unsafe places, the core file beside the log
// (never through a link in the working directory) and a held log lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <sys/resource.h>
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

// The program the crashing child names to the debugger: the test program.
std::string crashingProgram;

// What the daemon's handler of SIGSEGV does.
void segvHandler(int sig) {
    signal(sig, SIG_DFL);
    debugLogStackInfo(crashingProgram.c_str(), sig);
}

// Leaves the process's mappings that nothing may read out of any core made
// of it: the address sanitizer reserves terabytes of them, which a debugger
// writes into the core as holes of that size (a build without it has none).
void leaveUnreadableMappingsOutOfCores() {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return;
    char line[1024];
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long from = 0, to = 0;
        char perms[8] = "";
        if (sscanf(line, "%lx-%lx %7s", &from, &to, perms) == 3 && strncmp(perms, "---", 3) == 0)
            madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTDUMP);
    }
    fclose(maps);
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

    // A daemon whose working directory is workDir (the temporary directory,
    // which anyone may write) crashes with SIGSEGV after a user linked
    // workDir/core.<pid> to target. Returns the child's process id after
    // checking that the signal ended it.
    pid_t crashBesideAPlantedCore(const std::string& workDir, const std::string& target) {
        crashingProgram = std::filesystem::read_symlink("/proc/self/exe");
        _kx_openlog("dok", dir.path().c_str(), 0, nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // The kernel's own dump at the signal's end is not the one looked for.
            struct rlimit noCore = {0, 0};
            std::string link = workDir + "/core." + std::to_string(getpid());
            if (setrlimit(RLIMIT_CORE, &noCore) != 0 || chdir(workDir.c_str()) != 0 ||
                symlink(target.c_str(), link.c_str()) != 0)
                _exit(1);
            leaveUnreadableMappingsOutOfCores();
            signal(SIGSEGV, segvHandler);
            raise(SIGSEGV);
            _exit(0);
        }
        int status = waitOrKill(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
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
                "\ninfo thread\nwhere\ngenerate-core-file " + dir.path() + "/core." + std::to_string(pid) +
                "\nquit\nfrom stderr\n"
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

TEST_F(CrashDump, TheCoreFileGoesToTheLogDirectoryNeverThroughTheWorkingDirectory) {
    // Writes the core file as the system debugger does: to the name
    // generate-core-file gives, else to core.<pid> in its working directory,
    // through whatever link is there.
    writeScript(debugger,
                "echo \"cwd: $(pwd)\"\n"
                "cat \"$2\"\n"
                "core=$(sed -n 's/^generate-core-file *//p' \"$2\")\n"
                "echo \"core of $5\" > \"${core:-core.$5}\"\n");
    TempDir tmp(01777), rootOnly;
    const std::string target = rootOnly / "planted";
    pid_t pid = crashBesideAPlantedCore(tmp.path(), target);

    EXPECT_FALSE(std::filesystem::exists(target)) << readFile(target);
    const std::string core = dir / ("core." + std::to_string(pid));
    EXPECT_EQ(readFile(core), "core of " + std::to_string(pid) + "\n");
    const std::string dump = readFile(crashLog);
    EXPECT_NE(dump.find("\ncwd: " + dir.path() + "\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\ngenerate-core-file " + core + "\n"), std::string::npos) << dump;
}

TEST_F(CrashDump, TheSystemDebuggerWritesTheCoreIntoTheLogDirectory) {
    debuggerHook.reset();
    if (access(kxDebuggerPath, X_OK) != 0)
        GTEST_SKIP() << "no debugger at " << kxDebuggerPath;
    TempDir tmp(01777), rootOnly;
    const std::string target = rootOnly / "planted";
    pid_t pid = crashBesideAPlantedCore(tmp.path(), target);

    EXPECT_FALSE(std::filesystem::exists(target));
    const std::string dump = readFile(crashLog);
    const std::string core = dir / ("core." + std::to_string(pid));
    struct stat st;
    if (stat(core.c_str(), &st) != 0 && dump.find("ptrace: Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "the debugger cannot attach to a process here:\n" << dump;
    ASSERT_EQ(stat(core.c_str(), &st), 0) << dump;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The shadow memory of the address sanitizer is left out of a core: a
    // core of this small process stays far below a gigabyte.
    EXPECT_GT(st.st_size, 0);
    EXPECT_LT(st.st_size, 1LL << 30);
    EXPECT_NE(dump.find("Saved corefile " + core), std::string::npos) << dump;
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
