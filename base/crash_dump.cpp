// Stack dump of a crashing process through the system debugger. It runs in a
// signal handler of a process that may have crashed inside the allocator, so
// it allocates nothing: local buffers, plain descriptors and write(2).
#include "base/crash_dump.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/child_pipe.h"
#include "base/child_proc.h"
#include "base/time/clock.h"
#include "base/log.h"
#include "base/trusted_dir.h"

const char* kxDebuggerPath = "/usr/bin/gdb";
int kxDebuggerTimeLimitMs = 60 * 1000;

namespace {

constexpr int kMaxDumpLines = 1000;
// One line of the debugger's output as read: at most this many bytes less one.
constexpr size_t kLineSize = 512;

void writeAll(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

void writeText(int fd, const char* text) {
    writeAll(fd, text, strlen(text));
}

// The directory of the daemon log file, opened (dok::openTrustedDir) into
// *trust; -1 when there is no log file or the directory, or one above it,
// is not root's: the debugger reads its commands from a file there and
// runs as this process's user.
int openCrashLogDir(dok::DirTrust* trust) {
    const char* logFile = getLogFile();
    const char* slash = logFile != nullptr ? strrchr(logFile, '/') : nullptr;
    if (slash == nullptr)
        return -1;
    char dir[PATH_MAX];
    size_t len = slash == logFile ? 1 : (size_t)(slash - logFile);
    if (len >= sizeof dir)
        return -1;
    memcpy(dir, logFile, len);
    dir[len] = '\0';
    return dok::openTrustedDir(dir, trust);
}

// Opens the crash log in dirFd for appending: a new file, or an existing
// regular file of this user with one link; never through a symbolic link.
int openCrashLog(int dirFd, const char* name) {
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = openat(dirFd, name, flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    fd = openat(dirFd, name, flags | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != geteuid() || fcntl(fd, F_SETFL, O_APPEND) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes the debugger's commands into a new file name of this user in
// dirFd; a file left behind under the same name is removed first. The core
// file is named relative to the debugger's working directory, dirFd.
// False with errno set.
bool writeCommandFile(int dirFd, const char* name, const char* coreName) {
    char commands[256];
    int len = snprintf(commands, sizeof commands, "info thread\nwhere\ngenerate-core-file %s\nquit\n", coreName);
    if (len < 0 || (size_t)len >= sizeof commands) {
        errno = ENAMETOOLONG;
        return false;
    }
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = openat(dirFd, name, flags, 0600);
    if (fd < 0 && errno == EEXIST && unlinkat(dirFd, name, 0) == 0)
        fd = openat(dirFd, name, flags, 0600);
    if (fd < 0)
        return false;
    ssize_t n = write(fd, commands, (size_t)len);
    int saved = errno;
    close(fd);
    if (n != (ssize_t)len) {
        unlinkat(dirFd, name, 0);
        errno = n < 0 ? saved : EIO;
        return false;
    }
    return true;
}

// Milliseconds left until deadline on the monotonic clock (0 once past).
int msLeft(const struct timespec& deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (long long)(deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : (int)ms;
}

struct timespec deadlineIn(int ms) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += (long)(ms % 1000) * 1000000;
    if (at.tv_nsec >= 1000000000) {
        at.tv_sec++;
        at.tv_nsec -= 1000000000;
    }
    return at;
}

// Copies the debugger's output to the crash log, line by line as fgets
// reads them from a 512-byte buffer, at most kMaxDumpLines lines. False when
// the deadline passed before the debugger closed its output.
bool copyDebuggerOutput(int from, int to, const struct timespec& deadline) {
    char buf[4 * kLineSize];
    size_t start = 0, end = 0;
    bool eof = false;
    for (int lines = 0; lines < kMaxDumpLines;) {
        size_t avail = end - start;
        const char* nl = static_cast<const char*>(
            memchr(buf + start, '\n', avail < kLineSize - 1 ? avail : kLineSize - 1));
        size_t len = 0;
        if (nl != nullptr)
            len = (size_t)(nl - (buf + start)) + 1;
        else if (avail >= kLineSize - 1 || (eof && avail > 0))
            len = avail < kLineSize - 1 ? avail : kLineSize - 1;
        if (len > 0) {
            writeAll(to, buf + start, len);
            start += len;
            lines++;
            continue;
        }
        if (eof)
            return true;
        if (start > 0) {
            memmove(buf, buf + start, avail);
            start = 0;
            end = avail;
        }
        struct pollfd p = {from, POLLIN, 0};
        int ready = poll(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return false;
        ssize_t n = read(from, buf + end, sizeof buf - end);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            eof = true;
        else
            end += (size_t)n;
    }
    return true;
}

// Waits until the child has ended, leaving it uncollected (its process id
// stays its own); false when it has not ended by the deadline. status gets
// its end; an ended child already collected elsewhere (by the daemon's
// SIGCHLD handler on another thread) counts as an exit.
bool endedBy(pid_t pid, const struct timespec& deadline, siginfo_t* status) {
    for (;;) {
        memset(status, 0, sizeof *status);
        int rc = waitid(P_PID, (id_t)pid, status, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && status->si_pid == pid)
            return true;
        if (rc < 0 && errno != EINTR) {
            status->si_code = CLD_EXITED;
            return true;
        }
        if (msLeft(deadline) == 0)
            return false;
        struct timespec tick = {0, 10 * 1000 * 1000};
        nanosleep(&tick, nullptr);
    }
}

// Collects a child that has ended or was sent SIGKILL: within a few
// seconds, or never (a process stuck in the kernel does not end on it).
void reap(pid_t pid) {
    siginfo_t end;
    if (endedBy(pid, deadlineIn(5000), &end))
        waitpid(pid, nullptr, WNOHANG);
}

// The debugger's environment: nothing of the daemon's (a caller's HOME
// whose start-up file the debugger would run, a PATH that names the user's
// programs), only system directories and the crash directory.
struct DebuggerEnvironment {
    char home[PATH_MAX + 8];
    char* envp[3];

    explicit DebuggerEnvironment(const char* dir) {
        static const char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
        snprintf(home, sizeof home, "HOME=%s", dir);
        envp[0] = const_cast<char*>(path);
        envp[1] = home;
        envp[2] = nullptr;
    }
};

// Runs the debugger on this process in dirFd, the crash log's directory
// (dir its path), with names relative to it: whatever becomes of the path
// meanwhile, the debugger reads its commands from the file this process
// wrote and writes the core beside it, never into the daemon's working
// directory (the temporary directory, which anyone may write). It has
// kxDebuggerTimeLimitMs to finish; then it is killed.
void dumpStack(int logFd, int dirFd, const char* dir, const char* cmdFile, const char* program) {
    static const char fname[] = "debugLogStackInfo";
    char line[1024];
    char pidText[24];
    snprintf(pidText, sizeof pidText, "%d", (int)getpid());
    char* argv[] = {const_cast<char*>(kxDebuggerPath), const_cast<char*>("-nx"), const_cast<char*>("-x"),
                    const_cast<char*>(cmdFile), const_cast<char*>("-batch"), const_cast<char*>(program),
                    pidText, nullptr};
    DebuggerEnvironment env(dir);
    int fd = -1;
    pid_t pid = -1;
    dok::SpawnOptions options;
    options.mergeStderr = true;
    options.workDirFd = dirFd;
    options.envp = env.envp;
    if (access(kxDebuggerPath, X_OK) == 0)
        pid = dok::spawnProgram(kxDebuggerPath, argv, options, &fd, nullptr);
    if (pid < 0) {
        snprintf(line, sizeof line, "%s: popen() failed to run gdb: errno=%d\n", fname, errno);
        writeText(logFd, line);
        return;
    }
    // The debugger stops every thread of this process while it works on it,
    // this one too: its time limit is kept by a process of its own. A
    // debugger that stalls would keep the crashing daemon, and its port,
    // for ever.
    const struct timespec deadline = deadlineIn(kxDebuggerTimeLimitMs);
    const int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    const pid_t killer = dok::spawnKiller(pid, pidfd, deadline);
    // This thread keeps the same bound once it runs again, for a debugger
    // whose children keep its output open after it ended.
    bool finished = copyDebuggerOutput(fd, logFd, deadline);
    // A debugger with more to say gets a broken pipe.
    close(fd);
    siginfo_t end;
    if (!endedBy(pid, deadline, &end)) {
        kill(pid, SIGKILL);
        endedBy(pid, deadlineIn(5000), &end);
        finished = false;
    }
    if (killer > 0) {
        kill(killer, SIGKILL);
        reap(killer);
    }
    reap(pid);
    if (pidfd >= 0)
        close(pidfd);
    if (!finished || (end.si_code == CLD_KILLED && end.si_status == SIGKILL)) {
        snprintf(line, sizeof line, "%s: gdb did not end within %d ms and was killed\n", fname,
                 kxDebuggerTimeLimitMs);
        writeText(logFd, line);
    }
    writeText(logFd, "**** End of stack tracing ****\n");
}

// The identity of the file name in dirFd, to tell whether it was written.
struct FileMark {
    bool exists = false;
    struct stat st = {};
};

FileMark markOf(int dirFd, const char* name) {
    FileMark m;
    m.exists = fstatat(dirFd, name, &m.st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(m.st.st_mode);
    return m;
}

bool writtenSince(const FileMark& before, const FileMark& now) {
    if (!now.exists || now.st.st_size == 0)
        return false;
    return !before.exists || before.st.st_ino != now.st.st_ino ||
           before.st.st_mtim.tv_sec != now.st.st_mtim.tv_sec || before.st.st_mtim.tv_nsec != now.st.st_mtim.tv_nsec;
}

// One core of the crash is enough: once the debugger wrote it, the signal's
// default action writes none (the daemon raised its core limit, and the
// kernel's core would go to the working directory).
void noSecondCore() {
    struct rlimit none;
    if (getrlimit(RLIMIT_CORE, &none) == 0) {
        none.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &none);
    }
    prctl(PR_SET_DUMPABLE, 0);
}

}  // namespace

int debugLogStackInfo(const char* programPath, int sig) {
    static const char fname[] = "debugLogStackInfo";
    time_t now = kx_time();
    const char* program = programPath != nullptr ? programPath : "";

    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, sig);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &previous);
    // Pending on this thread, which blocks it: sent to the process, another
    // thread could take it and end the process before the dump.
    raise(sig);

    dok::closeDescriptorsFrom(3);

    dok::DirTrust trust;
    int dirFd = openCrashLogDir(&trust);
    if (dirFd >= 0) {
        umask(077);
        int logFd = openCrashLog(dirFd, geteuid() == 0 ? "qal_root_daemons_crash.log" : "qal_admin_daemons_crash.log");
        if (logFd >= 0) {
            char when[64] = "";
            ctime_r(&now, when);
            char line[PATH_MAX + 256];
            snprintf(line, sizeof line, "\n%s%s pid=%d caught signal %d\nBegin dumping stack data...\n",
                     when, program, (int)getpid(), sig);
            writeText(logFd, line);

            char cmdFile[64], coreFile[64];
            snprintf(cmdFile, sizeof cmdFile, ".debug%d.cmd", (int)getpid());
            snprintf(coreFile, sizeof coreFile, "core.%d", (int)getpid());
            const FileMark coreBefore = markOf(dirFd, coreFile);
            if (writeCommandFile(dirFd, cmdFile, coreFile)) {
                dumpStack(logFd, dirFd, trust.at, cmdFile, program);
                unlinkat(dirFd, cmdFile, 0);
                if (writtenSince(coreBefore, markOf(dirFd, coreFile)))
                    noSecondCore();
            } else {
                snprintf(line, sizeof line, "%s: failed to open %s/%s: errno=%d\n", fname, trust.at, cmdFile,
                         errno);
                writeText(logFd, line);
            }
            close(logFd);
        }
        close(dirFd);
    }
    return sigprocmask(SIG_SETMASK, &previous, nullptr);
}

std::string dok::crashLogDirProblem(void) {
    const char* logFile = getLogFile();
    if (logFile == nullptr || strchr(logFile, '/') == nullptr)
        return "the daemon has no log file";
    DirTrust trust;
    int fd = openCrashLogDir(&trust);
    if (fd < 0)
        return describeDirFault(trust);
    close(fd);
    return "";
}
