// Tests of the crash log: one stack dump per crash, the debugger output cut,
// a debugger that cannot start, unsafe places (a directory others could
// change, swapped after the check), the debugger's own environment, its time
// limit, the core file beside the log (never through a link in the working
// directory, and never a second one there) and a held log lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/checked_library.h"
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

// Waits for the child to end; when it hangs kills it with its process group
// (the crashing children lead one, which their debugger is in): the
// deadline is only a bound on failure.
int waitOrKill(pid_t pid) {
    int status = 0;
    if (dok::test::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
        return status;
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the crashing process hung";
    return status;
}

// What a fake debugger knows of its command line: cmd, the file after -x,
// and pid, the last argument.
const char kDebuggerArgs[] = "prev=; for a; do [ \"$prev\" = -x ] && cmd=$a; prev=$a; done; pid=$a\n";

// A fake debugger that does what the system debugger does with its command
// file: runs its "shell" lines and writes the core file to the name
// "generate-core-file" gives (relative to its working directory).
std::string debuggerBody(const std::string& before = "") {
    return std::string(kDebuggerArgs) + before +
           "sed -n 's/^shell //p' \"$cmd\" | sh\n"
           "core=$(sed -n 's/^generate-core-file *//p' \"$cmd\")\n"
           "echo \"core of $pid\" > \"${core:-core.$pid}\"\n";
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
                    "echo \"args: $*\"\n" + std::string(kDebuggerArgs) +
                        "cat \"$cmd\"\n"
                        "echo 'from stderr' >&2\n");
        crashLog = dir / crashLogName();
    }
    void TearDown() override {
        kx_closelog_ext();
        setLog_dest(0);
    }

    // Opens the daemon log in logDir and lets a child crash, after
    // prepare() ran in it; returns the child's process id after checking
    // that the signal ended it.
    pid_t crashChild(const std::string& logDir, const std::function<void()>& prepare = [] {}) {
        _kx_openlog("dok", logDir.c_str(), 0, nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            prepare();
            dok::test::FakeClock clock;
            dok::test::FakeClock::set(kCrashTime);
            debugLogStackInfo("/opt/qal/sbin/dok", SIGUSR1);
            _exit(0);  // the signal should have ended the child already
        }
        int status = waitOrKill(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
        return pid;
    }

    // A daemon whose working directory is workDir (the temporary directory,
    // which anyone may write) crashes with SIGSEGV after prepare() ran in
    // it, its core limit coreLimit (0: the kernel's own dump at the
    // signal's end is not the one looked for), through the crash handler
    // unless told otherwise. Returns the child's process id after checking
    // that the signal ended it.
    pid_t crashBySegv(const std::string& workDir, const std::function<void()>& prepare, rlim_t coreLimit = 0,
                      bool handler = true) {
        crashingProgram = std::filesystem::read_symlink("/proc/self/exe");
        _kx_openlog("dok", dir.path().c_str(), 0, nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            struct rlimit core = {coreLimit, coreLimit};
            if (coreLimit != 0 && getrlimit(RLIMIT_CORE, &core) == 0)
                core.rlim_cur = coreLimit;
            if (setrlimit(RLIMIT_CORE, &core) != 0 || chdir(workDir.c_str()) != 0)
                _exit(1);
            prepare();
            leaveUnreadableMappingsOutOfCores();
            // Without the handler, the default action (not the address
            // sanitizer's report).
            signal(SIGSEGV, handler ? segvHandler : SIG_DFL);
            raise(SIGSEGV);
            _exit(0);
        }
        int status = waitOrKill(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
        return pid;
    }

    // The same after a user linked workDir/core.<pid> to target.
    pid_t crashBesideAPlantedCore(const std::string& workDir, const std::string& target) {
        return crashBySegv(workDir, [&] {
            std::string link = workDir + "/core." + std::to_string(getpid());
            if (symlink(target.c_str(), link.c_str()) != 0)
                _exit(1);
        });
    }

    // Whether the system debugger said it may not attach to a process here
    // (dump is what it wrote).
    static bool systemDebuggerCannotAttach(const std::string& dump) {
        return dump.find("ptrace: Operation not permitted") != std::string::npos;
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
        // The debugger reads no start-up file, and is given names relative to
        // its working directory, the crash log's.
        const std::string cmdFile = ".debug" + std::to_string(pid) + ".cmd";
        dump += dumpHeader(pid) + "args: -nx -x " + cmdFile + " -batch /opt/qal/sbin/dok " + std::to_string(pid) +
                "\ninfo thread\nwhere\ngenerate-core-file core." + std::to_string(pid) +
                "\nquit\nfrom stderr\n"
                "**** End of stack tracing ****\n";
        EXPECT_NE(access((dir / cmdFile).c_str(), F_OK), 0) << "command file left behind";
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
    crashChild(dir.path(), [&] {
        std::string planted = dir / (".debug" + std::to_string(getpid()) + ".cmd");
        if (symlink(target.c_str(), planted.c_str()) != 0)
            _exit(1);
    });
    EXPECT_EQ(readFile(target), "keep\n");
    EXPECT_NE(readFile(crashLog).find("\ninfo thread\nwhere\n"), std::string::npos);
}

TEST_F(CrashDump, TheCoreFileGoesToTheLogDirectoryNeverThroughTheWorkingDirectory) {
    // Writes the core file as the system debugger does: to the name
    // generate-core-file gives, else to core.<pid> in its working directory,
    // through whatever link is there.
    writeScript(debugger, "echo \"cwd: $(pwd)\"\n" + debuggerBody("cat \"$cmd\"\n"));
    TempDir tmp(01777), rootOnly;
    const std::string target = rootOnly / "planted";
    pid_t pid = crashBesideAPlantedCore(tmp.path(), target);

    EXPECT_FALSE(std::filesystem::exists(target)) << readFile(target);
    const std::string core = dir / ("core." + std::to_string(pid));
    EXPECT_EQ(readFile(core), "core of " + std::to_string(pid) + "\n");
    const std::string dump = readFile(crashLog);
    EXPECT_NE(dump.find("\ncwd: " + dir.path() + "\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\ngenerate-core-file core." + std::to_string(pid) + "\n"), std::string::npos) << dump;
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
    if (stat(core.c_str(), &st) != 0 && systemDebuggerCannotAttach(dump))
        GTEST_SKIP() << "the debugger cannot attach to a process here:\n" << dump;
    ASSERT_EQ(stat(core.c_str(), &st), 0) << dump;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The shadow memory of the address sanitizer is left out of a core: a
    // core of this small process stays far below a gigabyte.
    EXPECT_GT(st.st_size, 0);
    EXPECT_LT(st.st_size, 1LL << 30);
    EXPECT_NE(dump.find("Saved corefile core." + std::to_string(pid) + "\n"), std::string::npos) << dump;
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

// The crash log's directory gone since the log was opened: no debugger
// runs, and nothing is written anywhere else instead (the working
// directory, which anyone may write, above all).
TEST_F(CrashDump, RunsNoDebuggerWhenItsDirectoryIsMissing) {
    const std::string ran = dir / "debugger-ran";
    writeScript(debugger, "echo ran > " + ran + "\n" + debuggerBody());
    TempDir work(01777);
    const std::string logDir = dir / "log";
    ASSERT_TRUE(std::filesystem::create_directory(logDir));
    crashChild(logDir, [&] {
        std::error_code ec;
        if (chdir(work.path().c_str()) != 0 || std::filesystem::remove_all(logDir, ec) == 0)
            _exit(1);
    });
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_FALSE(std::filesystem::exists(logDir));
    EXPECT_EQ(dok::test::namesIn(work.path()), std::set<std::string>{});
}

// A user who may rename the crash log's directory, or a directory above
// it, swaps it for one of theirs holding the debugger's next command file,
// just as the debugger starts: the user's commands never run (as root) and
// nothing goes into the user's directory. Where nobody but root could make
// that swap, the debugger still works in the directory checked, whatever
// the path names by then.
TEST_F(CrashDump, ADirectorySwappedAfterTheCheckGetsNothingRun) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the user's side of the swap needs root to become uid 65534";
    struct Case {
        const char* what;
        std::string userDir;  // the user's own directory ("": none)
        std::string swapped;  // the directory the swap replaces
        std::string logDir;
        bool byUser;  // the swap is the user's; else only root could make it
    } cases[] = {
        {"the log directory, in a directory of the user's", "u", "u/log", "u/log", true},
        {"a directory above it, in a directory of the user's", "u", "u/a", "u/a/log", true},
        {"a directory above it, where only root can rename it", "", "a", "a/log", false},
    };
    for (const Case& c : cases) {
        TempDir top(0755);
        const std::string logDir = top / c.logDir, swapped = top / c.swapped;
        const std::string ran = top / "debugger-ran", usersCommandsRan = top / "users-commands-ran";
        ASSERT_TRUE(std::filesystem::create_directories(logDir));
        chmod(logDir.c_str(), 0700);
        if (!c.userDir.empty()) {
            ASSERT_EQ(chown((top / c.userDir).c_str(), 65534, 65534), 0);
        }
        // The old directory aside, the user's in its place with the command
        // file the debugger reads next.
        std::string swap = "mv " + swapped + " " + swapped + ".aside && mkdir -p " + logDir +
                           " && echo \"shell touch " + usersCommandsRan + "\" > " + logDir + "/.debug$pid.cmd";
        if (c.byUser)
            swap = "pid=$pid setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + swap + "'";
        writeScript(debugger, "echo ran > " + ran + "\n" + debuggerBody(swap + "\n"));

        pid_t pid = crashChild(logDir);
        EXPECT_FALSE(std::filesystem::exists(usersCommandsRan)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(logDir + "/core." + std::to_string(pid))) << c.what;
        if (c.byUser) {
            // A directory others could change is never used.
            EXPECT_FALSE(std::filesystem::exists(ran)) << c.what;
            EXPECT_FALSE(std::filesystem::exists(top / (c.logDir + "/" + crashLogName()))) << c.what;
        } else {
            const std::string real = top / ("a.aside/log");
            EXPECT_TRUE(std::filesystem::exists(ran)) << c.what;
            EXPECT_EQ(readFile(real + "/core." + std::to_string(pid)), "core of " + std::to_string(pid) + "\n")
                << c.what;
            EXPECT_NE(readFile(real + "/" + crashLogName()).find(dumpHeader(pid)), std::string::npos) << c.what;
        }
    }
}

// The debugger runs with nothing of the daemon's environment (a HOME whose
// start-up file it would run as root, a PATH that names a user's programs)
// and reads no start-up file.
TEST_F(CrashDump, TheDebuggerHasAnEnvironmentOfItsOwn) {
    writeScript(debugger, "echo \"args: $*\"\nenv | sort\n");
    TempDir userHome, userBin;
    crashChild(dir.path(), [&] {
        setenv("HOME", userHome.path().c_str(), 1);
        setenv("PATH", (userBin.path() + ":/usr/bin:/bin").c_str(), 1);
        setenv("DOK_DAEMONS_OWN", "secret", 1);
    });
    const std::string dump = readFile(crashLog);
    EXPECT_NE(dump.find("\nargs: -nx "), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nHOME=" + dir.path() + "\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("DOK_DAEMONS_OWN"), std::string::npos) << dump;
    EXPECT_EQ(dump.find(userHome.path()), std::string::npos) << dump;
    EXPECT_EQ(dump.find(userBin.path()), std::string::npos) << dump;
}

// The same with the system debugger: a user's start-up file in the HOME
// the daemon was started with, and an iconv of the user's first on its
// PATH; neither runs at the crash.
TEST_F(CrashDump, TheSystemDebuggerRunsNothingOfTheUsers) {
    debuggerHook.reset();
    if (access(kxDebuggerPath, X_OK) != 0)
        GTEST_SKIP() << "no debugger at " << kxDebuggerPath;
    TempDir user(0755);
    const std::string home = user / "home", bin = user / "bin", ran = user / "ran";
    writeFile(home + "/.gdbinit", "shell echo gdbinit >> " + ran + "\n");
    writeScript(bin + "/iconv", "echo iconv >> " + ran + "\nexec /usr/bin/iconv \"$@\"\n");
    for (const std::string& p : {user.path(), home, home + "/.gdbinit", bin, bin + "/iconv"})
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0) << p;
    TempDir tmp(01777);
    pid_t pid = crashBySegv(tmp.path(), [&] {
        setenv("HOME", home.c_str(), 1);
        setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    });
    const std::string dump = readFile(crashLog);
    if (systemDebuggerCannotAttach(dump))
        GTEST_SKIP() << "the debugger cannot attach to a process here:\n" << dump;
    EXPECT_EQ(readFile(ran), "");
    EXPECT_NE(dump.find("Saved corefile core." + std::to_string(pid) + "\n"), std::string::npos) << dump;
}

// Once the debugger has written the core beside the crash log, the
// signal's default action writes no second one, root's, into the working
// directory (the temporary directory), though the daemon raised its core
// limit.
TEST_F(CrashDump, TheKernelWritesNoSecondCoreIntoTheWorkingDirectory) {
    writeScript(debugger, debuggerBody());
    constexpr rlim_t kCoreLimit = 8 << 20;  // a truncated core is still a core file
    // Without the crash handler the kernel writes one here; or the case
    // cannot be shown.
    TempDir plain(01777);
    crashBySegv(plain.path(), [] {}, kCoreLimit, false);
    if (dok::test::namesIn(plain.path()).empty())
        GTEST_SKIP() << "the kernel writes no core file into the working directory here (core_pattern "
                     << readFile("/proc/sys/kernel/core_pattern") << ")";

    TempDir work(01777);
    pid_t pid = crashBySegv(work.path(), [] {}, kCoreLimit);
    EXPECT_EQ(readFile(dir / ("core." + std::to_string(pid))), "core of " + std::to_string(pid) + "\n");
    EXPECT_EQ(dok::test::namesIn(work.path()), std::set<std::string>{});
}

// A debugger that never ends is killed when its time is up, whether or not
// it still holds its output open, and even when it stalls attached to the
// crashing process, every thread of which (the handler's too) it stopped;
// the crash goes on to its end: a crashed daemon left waiting would hold
// its port for ever.
TEST_F(CrashDump, ADebuggerThatStallsIsKilledAtItsTimeLimit) {
    dok::test::ScopedHook limit(kxDebuggerTimeLimitMs, 1000);
    writeScript(dir / "holding-output", "echo debugger $$\necho started\nexec sleep 1000\n");
    writeScript(dir / "output-closed", "echo debugger $$\necho started\nexec >/dev/null 2>&1\nexec sleep 1000\n");
    struct Case {
        std::string debugger;
        const char* said;  // its last line
    } cases[] = {
        {dir / "holding-output", "started"},
        {dir / "output-closed", "started"},
        {std::string(DOK_BUILD_DIR) + "/base/stalled_debugger", "attached"},
    };
    for (const Case& c : cases) {
        unlink(crashLog.c_str());
        debuggerHook.emplace(kxDebuggerPath, c.debugger.c_str());
        crashChild(dir.path());
        const std::string dump = readFile(crashLog);
        EXPECT_NE(dump.find("\n" + std::string(c.said) +
                            "\ndebugLogStackInfo: gdb did not end within 1000 ms and was killed\n"
                            "**** End of stack tracing ****\n"),
                  std::string::npos)
            << c.debugger << "\n" << dump;
        const size_t at = dump.find("\ndebugger ");
        ASSERT_NE(at, std::string::npos) << c.debugger << "\n" << dump;
        const pid_t debuggerPid = atoi(dump.c_str() + at + strlen("\ndebugger "));
        ASSERT_GT(debuggerPid, 0) << c.debugger;
        EXPECT_TRUE(kill(debuggerPid, 0) != 0 && errno == ESRCH) << c.debugger << ": the debugger still runs";
    }
}

// The system debugger on a process that loaded a library through the
// checked loader, as the daemon loads its event plug-ins: the loader's name
// for it leads the debugger to the library, not to one of the debugger's
// own descriptors, and the dump ends with its core.
TEST_F(CrashDump, TheSystemDebuggerFinishesWithAPlugInLoaded) {
    debuggerHook.reset();
    if (access(kxDebuggerPath, X_OK) != 0)
        GTEST_SKIP() << "no debugger at " << kxDebuggerPath;
    void* plugin = dok::openCheckedLibrary(std::string(DOK_BUILD_DIR) + "/base/event_recorder.so", "test");
    ASSERT_NE(plugin, nullptr) << dlerror();
    TempDir tmp(01777), rootOnly;
    pid_t pid = crashBesideAPlantedCore(tmp.path(), rootOnly / "planted");
    dlclose(plugin);
    const std::string dump = readFile(crashLog);
    if (systemDebuggerCannotAttach(dump))
        GTEST_SKIP() << "the debugger cannot attach to a process here:\n" << dump;
    EXPECT_NE(dump.find("Saved corefile core." + std::to_string(pid) + "\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("was killed"), std::string::npos) << dump;
}
