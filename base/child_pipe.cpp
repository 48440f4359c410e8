// Running a program without a shell and reading its output through a pipe;
// what failed in the child before its exec comes back through a second pipe.
#include "base/child_pipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <pwd.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/child_proc.h"

namespace {

// fork(2) without the C library's fork handlers: those take the allocator's
// and the log's locks, which a process that crashed while holding one of
// them would wait for forever. The child only sets up descriptors and execs.
pid_t forkForExec() {
    return (pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
}

// What the child reports through the failure pipe: the step and its errno.
enum ChildStep : int { kAffinityStep = 1, kExecStep = 2, kGroupsStep = 3, kGidStep = 4, kUidStep = 5 };
struct ChildReport {
    int step;
    int err;
};

void report(int fd, ChildStep step, int err) {
    if (fd < 0)
        return;
    ChildReport r = {step, err};
    ssize_t n = write(fd, &r, sizeof r);
    (void)n;
}

// The child between fork and exec: system calls only.
[[noreturn]] void runChild(const char* path, char* const argv[], const dok::SpawnOptions& o, int pipeWrite,
                           int reportFd, const cpu_set_t* everyCpu) {
    // The report descriptor must not be one the standard descriptors take.
    if (reportFd >= 0 && reportFd < 3)
        reportFd = fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
    if (everyCpu != nullptr && sched_setaffinity(0, sizeof *everyCpu, everyCpu) != 0)
        report(reportFd, kAffinityStep, errno);
    if (const dok::SpawnUser* u = o.user) {
        ChildStep failed = kExecStep;
        if (u->setGroups && setgroups(u->groups.size(), u->groups.data()) != 0)
            failed = kGroupsStep;
        else if (u->setGroups && setgid(u->gid) != 0)
            failed = kGidStep;
        else if (setuid(u->uid) != 0)
            failed = kUidStep;
        if (failed != kExecStep) {
            report(reportFd, failed, errno);
            _exit(127);
        }
    }
    // dup2 onto the descriptor itself would keep its close-on-exec flag.
    const int targets[] = {STDOUT_FILENO, STDERR_FILENO};
    for (int i = 0; i < (o.mergeStderr ? 2 : 1); i++) {
        int target = targets[i];
        if (pipeWrite == target ? fcntl(target, F_SETFD, 0) != 0 : dup2(pipeWrite, target) < 0) {
            report(reportFd, kExecStep, errno);
            _exit(127);
        }
    }
    int firstFd = o.firstFdToClose;
    if (o.mergeStderr && firstFd < 3)
        firstFd = 3;
    dok::prepareChildForExec(firstFd, reportFd);
    execve(path, argv, o.envp != nullptr ? o.envp : environ);
    report(reportFd, kExecStep, errno);
    _exit(127);
}

// Reads the child's reports until its exec or exit closes the pipe.
void collectReports(int fd, dok::SpawnFailures* failures) {
    ChildReport r;
    for (;;) {
        ssize_t n = read(fd, &r, sizeof r);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != (ssize_t)sizeof r)
            return;
        static const char* const userCalls[] = {"setgroups", "setgid", "setuid"};
        if (r.step == kAffinityStep) {
            failures->affinityErrno = r.err;
        } else if (r.step == kExecStep) {
            failures->execErrno = r.err;
        } else if (r.step >= kGroupsStep && r.step <= kUidStep) {
            failures->userErrno = r.err;
            failures->userCall = userCalls[r.step - kGroupsStep];
        }
    }
}

}  // namespace

pid_t dok::spawnProgram(const char* path, char* const argv[], const SpawnOptions& options, int* readFd,
                        SpawnFailures* failures) {
    if (path == nullptr || argv == nullptr || argv[0] == nullptr || readFd == nullptr) {
        errno = EINVAL;
        return -1;
    }
    cpu_set_t everyCpu;
    CPU_ZERO(&everyCpu);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        CPU_SET(cpu, &everyCpu);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    int reports[2] = {-1, -1};
    if (failures != nullptr && pipe2(reports, O_CLOEXEC) != 0) {
        int saved = errno;
        close(fds[0]);
        close(fds[1]);
        errno = saved;
        return -1;
    }
    pid_t pid = forkForExec();
    if (pid < 0) {
        int saved = errno;
        for (int fd : {fds[0], fds[1], reports[0], reports[1]})
            if (fd >= 0)
                close(fd);
        errno = saved;
        return -1;
    }
    if (pid == 0)
        runChild(path, argv, options, fds[1], reports[1], options.widenAffinity ? &everyCpu : nullptr);
    close(fds[1]);
    if (failures != nullptr) {
        *failures = SpawnFailures{};
        close(reports[1]);
        collectReports(reports[0], failures);
        close(reports[0]);
    }
    *readFd = fds[0];
    return pid;
}

bool dok::childUserOf(uid_t uid, SpawnUser* user, bool* needed) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? (size_t)size : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (found == nullptr) {
        errno = rc != 0 ? rc : ENOENT;
        return false;
    }
    *user = SpawnUser{};
    user->uid = uid;
    user->gid = pw.pw_gid;
    user->setGroups = geteuid() == 0;
    *needed = !(uid == getuid() && uid == geteuid());
    if (!user->setGroups)
        return true;
    int n = 32;
    for (;;) {
        user->groups.resize((size_t)n);
        int want = n;
        if (getgrouplist(pw.pw_name, pw.pw_gid, user->groups.data(), &want) >= 0) {
            user->groups.resize((size_t)want);
            return true;
        }
        // want now holds the number of groups there are.
        if (want <= n || want > 65536) {
            errno = EINVAL;
            return false;
        }
        n = want;
    }
}

pid_t dok::spawnOutputReader(const char* path, char* const argv[], int mergeStderr, int* readFd) {
    SpawnOptions options;
    options.mergeStderr = mergeStderr != 0;
    return spawnProgram(path, argv, options, readFd, nullptr);
}

int dok::waitOutputReader(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
