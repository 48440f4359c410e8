// Stack dump of a crashing process through the system debugger. It runs in a
// signal handler of a process that may have crashed inside the allocator, so
// it allocates nothing: local buffers, plain descriptors and write(2).
#include "base/crash_dump.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/child_pipe.h"
#include "base/child_proc.h"
#include "base/time/clock.h"
#include "base/log.h"

const char* kxDebuggerPath = "/usr/bin/gdb";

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

// The directory of the daemon log file into dir; false when there is none or
// it is not a directory that only its owner, root or this process's user,
// can write: the debugger will read its commands from a file there.
bool crashLogDir(char* dir, size_t size) {
    const char* logFile = getLogFile();
    const char* slash = logFile != nullptr ? strrchr(logFile, '/') : nullptr;
    if (slash == nullptr)
        return false;
    size_t len = slash == logFile ? 1 : (size_t)(slash - logFile);
    if (len >= size)
        return false;
    memcpy(dir, logFile, len);
    dir[len] = '\0';
    struct stat st;
    return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the crash log for appending: a new file, or an existing regular
// file of this user with one link; never through a symbolic link.
int openCrashLog(const char* path) {
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = open(path, flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    fd = open(path, flags | O_NONBLOCK);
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

// Writes the debugger's commands into a new file of this user; a file left
// behind under the same name is removed first. The core file is named by its
// full path in dir, the crash log's directory: left to itself the debugger
// writes it into its working directory. False with errno set.
bool writeCommandFile(const char* path, const char* dir) {
    char commands[4096 + 128];
    int len = snprintf(commands, sizeof commands, "info thread\nwhere\ngenerate-core-file %s/core.%d\nquit\n", dir,
                       (int)getpid());
    if (len < 0 || (size_t)len >= sizeof commands) {
        errno = ENAMETOOLONG;
        return false;
    }
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = open(path, flags, 0600);
    if (fd < 0 && errno == EEXIST && unlink(path) == 0)
        fd = open(path, flags, 0600);
    if (fd < 0)
        return false;
    ssize_t n = write(fd, commands, (size_t)len);
    int saved = errno;
    close(fd);
    if (n != (ssize_t)len) {
        unlink(path);
        errno = n < 0 ? saved : EIO;
        return false;
    }
    return true;
}

// Copies the debugger's output to the crash log, line by line as fgets
// reads them from a 512-byte buffer, at most kMaxDumpLines lines.
void copyDebuggerOutput(int from, int to) {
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
            return;
        if (start > 0) {
            memmove(buf, buf + start, avail);
            start = 0;
            end = avail;
        }
        ssize_t n = read(from, buf + end, sizeof buf - end);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            eof = true;
        else
            end += (size_t)n;
    }
}

// Runs the debugger on this process from dir, the crash log's directory,
// so that nothing it reads or writes by a relative name is in the daemon's
// working directory (the temporary directory, which anyone may write).
void dumpStack(int logFd, const char* dir, const char* cmdFile, const char* program) {
    static const char fname[] = "debugLogStackInfo";
    char line[1024];
    char pidText[24];
    snprintf(pidText, sizeof pidText, "%d", (int)getpid());
    char* argv[] = {const_cast<char*>(kxDebuggerPath), const_cast<char*>("-x"),
                    const_cast<char*>(cmdFile), const_cast<char*>("-batch"),
                    const_cast<char*>(program), pidText, nullptr};
    int fd = -1;
    pid_t pid = -1;
    dok::SpawnOptions options;
    options.mergeStderr = true;
    options.workDir = dir;
    if (access(kxDebuggerPath, X_OK) == 0)
        pid = dok::spawnProgram(kxDebuggerPath, argv, options, &fd, nullptr);
    if (pid < 0) {
        snprintf(line, sizeof line, "%s: popen() failed to run gdb: errno=%d\n", fname, errno);
        writeText(logFd, line);
        return;
    }
    copyDebuggerOutput(fd, logFd);
    writeText(logFd, "**** End of stack tracing ****\n");
    // A debugger with more to say gets a broken pipe.
    close(fd);
    dok::waitOutputReader(pid);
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

    char dir[4096];
    if (crashLogDir(dir, sizeof dir)) {
        char logPath[4096 + 64];
        snprintf(logPath, sizeof logPath, "%s/%s", dir,
                 geteuid() == 0 ? "qal_root_daemons_crash.log" : "qal_admin_daemons_crash.log");
        umask(077);
        int logFd = openCrashLog(logPath);
        if (logFd >= 0) {
            char when[64] = "";
            ctime_r(&now, when);
            char line[4096 + 256];
            snprintf(line, sizeof line, "\n%s%s pid=%d caught signal %d\nBegin dumping stack data...\n",
                     when, program, (int)getpid(), sig);
            writeText(logFd, line);

            char cmdFile[4096 + 64];
            snprintf(cmdFile, sizeof cmdFile, "%s/.debug%d.cmd", dir, (int)getpid());
            if (writeCommandFile(cmdFile, dir)) {
                dumpStack(logFd, dir, cmdFile, program);
                unlink(cmdFile);
            } else {
                snprintf(line, sizeof line, "%s: failed to open %s: errno=%d\n", fname, cmdFile,
                         errno);
                writeText(logFd, line);
            }
            close(logFd);
        }
    }
    return sigprocmask(SIG_SETMASK, &previous, nullptr);
}
