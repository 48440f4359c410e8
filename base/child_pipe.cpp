// Running a program without a shell and reading its output through a pipe;
// what failed in the child before its exec comes back through a second pipe.
// A run bounded in time watches the program's end through a process
// descriptor, so that neither a program that never ends nor one whose
// leftovers hold its output open keeps its caller, counts the program's own
// time, not the time it waited for a processor, and runs the program under a
// keeper that adopts and ends whatever the program started.
#include "base/child_pipe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <new>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/child_proc.h"
#include "base/kernel_files.h"
#include "base/signals.h"
#include "base/toolkit.h"

namespace {

// fork(2) without the C library's fork handlers: those take the allocator's
// and the log's locks, which a process that crashed while holding one of
// them would wait for forever. The child only sets up descriptors and execs.
pid_t forkForExec() {
    return (pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
}

// What the child reports through the failure pipe: the step and its errno.
enum ChildStep : int {
    kAffinityStep = 1,
    kExecStep = 2,
    kGroupsStep = 3,
    kGidStep = 4,
    kUidStep = 5,
    kPgidStep = 6,
    // Not a failure: the keeper's child, in err.
    kProgramStep = 7,
};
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

// The program as the child executes it, made before the fork: the names to
// try in turn, and for a file the system cannot execute by itself the shell's
// argument vector, whose slot 1 the child fills with the name.
struct ExecPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    bool search = false;
    std::vector<std::string> names;
    int noNameErrno = 0;  // why names is empty
    std::vector<char*> shellArgv;
};

const char kShell[] = "/bin/sh";

// The names execvp would try for path, and the shell's argument vector.
void planSearch(const char* path, char* const argv[], ExecPlan* plan) {
    plan->search = true;
    if (path[0] == '\0') {
        plan->noNameErrno = ENOENT;
    } else if (strchr(path, '/') != nullptr) {
        plan->names.emplace_back(path);
    } else if (strnlen(path, NAME_MAX + 1) > NAME_MAX) {
        plan->noNameErrno = ENAMETOOLONG;
    } else {
        const char* dirs = getenv("PATH");
        std::string list = dirs != nullptr ? dirs : "/bin:/usr/bin";
        for (size_t from = 0;;) {
            size_t colon = list.find(':', from);
            std::string dir = list.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
            // An empty entry is the working directory.
            plan->names.push_back(dir.empty() ? std::string(path) : dir + "/" + path);
            if (colon == std::string::npos)
                break;
            from = colon + 1;
        }
    }
    plan->shellArgv.push_back(const_cast<char*>(kShell));
    plan->shellArgv.push_back(nullptr);
    for (size_t i = 1; argv[i] != nullptr; i++)
        plan->shellArgv.push_back(argv[i]);
    plan->shellArgv.push_back(nullptr);
}

// Executes the plan; returns (only on failure) the errno execvp would give.
// System calls only.
int execPlan(ExecPlan& plan) {
    if (!plan.search) {
        execve(plan.path, plan.argv, plan.envp);
        return errno;
    }
    if (plan.names.empty())
        return plan.noNameErrno;
    bool denied = false;
    int err = ENOENT;
    for (const std::string& name : plan.names) {
        execve(name.c_str(), plan.argv, plan.envp);
        if (errno == ENOEXEC) {
            plan.shellArgv[1] = const_cast<char*>(name.c_str());
            execve(kShell, plan.shellArgv.data(), plan.envp);
        }
        err = errno;
        switch (err) {
        case EACCES:
            denied = true;
            break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
            break;
        default:
            return err;
        }
    }
    return denied ? EACCES : err;
}

// The identity calls as the kernel has them. The C library's setuid, setgid
// and setgroups apply the change to every thread it knows of, under its
// thread-list lock, when it believes the process has threads; the child made
// by forkForExec inherits that belief and that lock as another thread may
// hold it, but has one thread, whose identity is all the kernel call changes.
#ifdef SYS_setuid32
constexpr long kSetuidCall = SYS_setuid32, kSetgidCall = SYS_setgid32, kSetgroupsCall = SYS_setgroups32;
#else
constexpr long kSetuidCall = SYS_setuid, kSetgidCall = SYS_setgid, kSetgroupsCall = SYS_setgroups;
#endif

int rawSetid(long call, unsigned id) {
    return (int)syscall(call, id);
}

int rawSetgroups(const std::vector<gid_t>& groups) {
    return (int)syscall(kSetgroupsCall, groups.size(), groups.data());
}

// The descriptors the child works with, each moved above the standard three
// first so that putting one in place never overwrites another.
struct ChildFds {
    int stdinRead = -1;
    int stdoutWrite = -1;
    int report = -1;
};

int aboveStandard(int fd) {
    return fd >= 0 && fd < 3 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd;
}

// Sends SIGKILL to every child of this process (of its one thread), as the
// kernel lists them: how many there were, or -1 when they cannot be listed.
// System calls only.
int killChildren() {
    int fd = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[512];
    long pid = 0;
    bool inNumber = false;
    int killed = 0;
    auto killOne = [&] {
        kill((pid_t)pid, SIGKILL);
        killed++;
        pid = 0;
        inNumber = false;
    };
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < got; i++) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
                inNumber = true;
            } else if (inNumber) {
                killOne();
            }
        }
    }
    if (inNumber)
        killOne();
    close(fd);
    return got < 0 ? -1 : killed;
}

// Ends this process as the program ended: with its exit status, or by its
// signal (without a core: the crash was the program's, not this copy's).
[[noreturn]] void endAs(int status, int failureStatus) {
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        prctl(PR_SET_DUMPABLE, 0);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        kill(getpid(), sig);
    }
    _exit(failureStatus);
}

// The keeper (SpawnOptions::keeper) once the program runs: it waits, every
// signal blocked, until the program has ended or its parent sends SIGTERM,
// reaping meanwhile what it adopted and what ended; then it kills the
// program's group and every process left below it, which the subreaper
// mark has kept among its descendants whatever session or group they
// took, reaps them all, and ends as the program did. System calls only.
[[noreturn]] void keep(pid_t program, int failureStatus) {
    const pid_t parent = getppid();
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCHLD);
    sigaddset(&wake, SIGTERM);
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            if (info.si_pid == program)
                break;
            waitpid(info.si_pid, nullptr, __WALL);
            continue;
        }
        // A SIGCHLD since the look above is still pending here.
        if (sigwaitinfo(&wake, &info) == SIGTERM && info.si_pid == parent)
            break;
    }
    // Unreaped, the program keeps its group's number its own.
    kill(-program, SIGKILL);
    int programStatus = 0;
    bool reaped = false;
    for (;;) {
        const int killed = killChildren();
        if (killed < 0) {
            // What left the group cannot be found: the program is reaped,
            // and whatever else has ended.
            if (!reaped) {
                kill(program, SIGKILL);
                reaped = waitpid(program, &programStatus, __WALL) == program;
            }
            while (waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
            }
            break;
        }
        // A child adopted after the list was read is killed at the next
        // turn: the wait blocks only for a child killed at this one.
        int status = 0;
        const pid_t ended = waitpid(-1, &status, __WALL | (killed > 0 ? 0 : WNOHANG));
        if (ended < 0)
            break;  // no child is left
        if (ended == program) {
            programStatus = status;
            reaped = true;
        }
    }
    if (!reaped)
        _exit(failureStatus);
    endAs(programStatus, failureStatus);
}

// Makes this child the program's keeper: it marks itself a child subreaper,
// so that whatever the program leaves when its parent ends comes to it
// rather than to the system, and makes the program's process. Returns in
// that process only, with its signals unblocked (and leading a group of its
// own with ownProcessGroup). System calls only.
void becomeKeeper(const dok::SpawnOptions& o, int reportFd) {
    // Blocked before the fork, so that its parent's SIGTERM is never taken
    // by the default action before the keeper waits for it.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    // An older kernel without the mark leaves the adopted to the system:
    // the program's group still goes.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t program = forkForExec();
    if (program < 0) {
        report(reportFd, kExecStep, errno);
        _exit(o.failureStatus);
    }
    if (program == 0) {
        if (o.ownProcessGroup && setpgid(0, 0) != 0) {
            report(reportFd, kPgidStep, errno);
            _exit(o.failureStatus);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        return;
    }
    report(reportFd, kProgramStep, (int)program);
    // The program's pipes and reports are its own from here.
    dok::closeDescriptorsFrom(0);
    keep(program, o.failureStatus);
}

// The child between fork and exec: system calls only.
[[noreturn]] void runChild(ExecPlan& plan, const dok::SpawnOptions& o, ChildFds fds, const cpu_set_t* everyCpu) {
    fds.report = aboveStandard(fds.report);
    const int status = o.failureStatus;
    if (everyCpu != nullptr && sched_setaffinity(0, sizeof *everyCpu, everyCpu) != 0)
        report(fds.report, kAffinityStep, errno);
    if (const dok::SpawnUser* u = o.user) {
        ChildStep failed = kExecStep;
        if (u->setGroups && rawSetgroups(u->groups) != 0)
            failed = kGroupsStep;
        else if (u->setGroups && rawSetid(kSetgidCall, u->gid) != 0)
            failed = kGidStep;
        else if (rawSetid(kSetuidCall, u->uid) != 0)
            failed = kUidStep;
        if (failed != kExecStep) {
            report(fds.report, failed, errno);
            _exit(status);
        }
    }
    if (o.noCoreDump) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
    if (o.ownProcessGroup && setpgid(0, 0) != 0) {
        report(fds.report, kPgidStep, errno);
        _exit(status);
    }
    if (o.workDirFd >= 0 && fchdir(o.workDirFd) != 0) {
        report(fds.report, kExecStep, errno);
        _exit(status);
    }
    for (int* fd : {&fds.stdinRead, &fds.stdoutWrite}) {
        if (*fd >= 0 && (*fd = aboveStandard(*fd)) < 0) {
            report(fds.report, kExecStep, errno);
            _exit(status);
        }
    }
    struct Move {
        int from;
        int to;
    } moves[] = {
        {fds.stdinRead, STDIN_FILENO},
        {fds.stdoutWrite, STDOUT_FILENO},
        {o.mergeStderr ? fds.stdoutWrite : -1, STDERR_FILENO},
    };
    for (const Move& m : moves) {
        // dup2 leaves the copy without close-on-exec.
        if (m.from >= 0 && dup2(m.from, m.to) < 0) {
            report(fds.report, kExecStep, errno);
            _exit(status);
        }
    }
    int firstFd = o.firstFdToClose;
    if (o.mergeStderr && fds.stdoutWrite >= 0 && firstFd < 3)
        firstFd = 3;
    const int keep[] = {fds.report, o.keptFd};
    dok::prepareChildForExec(firstFd, keep);
    if (o.keeper)
        becomeKeeper(o, fds.report);
    report(fds.report, kExecStep, execPlan(plan));
    _exit(status);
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
        } else if (r.step == kPgidStep) {
            failures->pgidErrno = r.err;
        } else if (r.step == kProgramStep) {
            failures->program = (pid_t)r.err;
        }
    }
}

// The pipes of one start; whatever is still held when it ends is closed.
struct SpawnPipes {
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    int reports[2] = {-1, -1};

    ~SpawnPipes() {
        int saved = errno;
        for (int* pair : {out, in, reports})
            for (int i = 0; i < 2; i++)
                if (pair[i] >= 0)
                    close(pair[i]);
        errno = saved;
    }
    // Hands the descriptor over to the caller.
    static int take(int& fd) {
        int kept = fd;
        fd = -1;
        return kept;
    }
};

}  // namespace

pid_t dok::spawnProgram(const char* path, char* const argv[], const SpawnOptions& options, int* readFd,
                        SpawnFailures* failures) {
    // A kept descriptor among the standard ones would be replaced by them.
    if (path == nullptr || argv == nullptr || argv[0] == nullptr || (options.keptFd >= 0 && options.keptFd < 3)) {
        errno = EINVAL;
        return -1;
    }
    ExecPlan plan;
    plan.path = path;
    plan.argv = argv;
    plan.envp = options.envp != nullptr ? options.envp : environ;
    try {
        if (options.searchPath)
            planSearch(path, argv, &plan);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    cpu_set_t everyCpu;
    CPU_ZERO(&everyCpu);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        CPU_SET(cpu, &everyCpu);
    SpawnPipes p;
    if ((readFd != nullptr && pipe2(p.out, O_CLOEXEC) != 0) ||
        (options.stdinPipe != nullptr && pipe2(p.in, O_CLOEXEC) != 0) ||
        (failures != nullptr && pipe2(p.reports, O_CLOEXEC) != 0))
        return -1;
    pid_t pid = forkForExec();
    if (pid < 0)
        return -1;
    if (pid == 0)
        runChild(plan, options, ChildFds{p.in[0], p.out[1], p.reports[1]},
                 options.widenAffinity ? &everyCpu : nullptr);
    for (int* fd : {&p.out[1], &p.in[0], &p.reports[1]})
        if (*fd >= 0)
            close(SpawnPipes::take(*fd));
    if (failures != nullptr) {
        *failures = SpawnFailures{};
        collectReports(p.reports[0], failures);
    }
    if (readFd != nullptr)
        *readFd = SpawnPipes::take(p.out[0]);
    if (options.stdinPipe != nullptr)
        *options.stdinPipe = SpawnPipes::take(p.in[1]);
    return pid;
}

dok::SpawnEnvironment::SpawnEnvironment() {
    for (char** e = environ; e != nullptr && *e != nullptr; e++)
        entries_.emplace_back(*e);
}

namespace {

bool isEntryOf(const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

void dok::SpawnEnvironment::set(const std::string& name, const std::string& value) {
    std::erase_if(entries_, [&](const std::string& e) { return isEntryOf(e, name); });
    entries_.push_back(name + "=" + value);
}

void dok::SpawnEnvironment::unset(const std::string& name) {
    std::erase_if(entries_, [&](const std::string& e) { return isEntryOf(e, name); });
}

bool dok::SpawnEnvironment::has(const std::string& name) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const std::string& e) { return isEntryOf(e, name); });
}

char* const* dok::SpawnEnvironment::envp() {
    ptrs_.clear();
    for (std::string& e : entries_)
        ptrs_.push_back(e.data());
    ptrs_.push_back(nullptr);
    return ptrs_.data();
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
    return childUserFor(pw.pw_name, uid, pw.pw_gid, user, needed);
}

bool dok::childUserFor(const char* name, uid_t uid, gid_t gid, SpawnUser* user, bool* needed) {
    *user = SpawnUser{};
    user->uid = uid;
    user->gid = gid;
    user->setGroups = geteuid() == 0;
    *needed = !(uid == getuid() && uid == geteuid());
    if (!user->setGroups)
        return true;
    int n = 32;
    for (;;) {
        user->groups.resize((size_t)n);
        int want = n;
        if (getgrouplist(name, gid, user->groups.data(), &want) >= 0) {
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

pid_t dok::spawnKiller(pid_t target, int targetPidfd, const struct timespec& at) {
    pid_t pid = forkForExec();
    if (pid != 0)
        return pid;
    dok::closeDescriptorsFrom(0, targetPidfd);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    // The pidfd names target only, ended or not; the process id names it
    // only until target is collected.
    if (targetPidfd < 0 || (syscall(SYS_pidfd_send_signal, targetPidfd, SIGKILL, nullptr, 0) != 0 && errno == ENOSYS))
        kill(target, SIGKILL);
    _exit(0);
}

namespace {

long long monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The start of what a program writes: enough for its first lines; the rest
// is read and dropped, so that the program never blocks on a full pipe.
struct OutputHead {
    static constexpr size_t kKept = 4096;
    std::string text;

    enum Read { kData, kNothingYet, kEnd };
    // Reads what is there: kEnd at the end of the output (or on an error).
    Read readFrom(int fd) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN ? kNothingYet : kEnd;
        if (n == 0)
            return kEnd;
        if (text.size() < kKept)
            text.append(buf, std::min((size_t)n, kKept - text.size()));
        return kData;
    }

    std::string firstLine() const {
        for (size_t pos = 0; pos < text.size();) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            size_t end = line.find_last_not_of(" \t\r");
            if (end == std::string::npos)
                continue;
            line.resize(std::min(end + 1, dok::BoundedRun::kFirstLineMax));
            for (char& c : line)
                if ((unsigned char)c < 0x20 || c == 0x7f)
                    c = '?';
            return line;
        }
        return "";
    }
};

// True once the child has ended, left unreaped (so that its process group's
// number stays its own); -1 when that cannot be told.
int endedUnreaped(pid_t pid) {
    siginfo_t info = {};
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return -1;
    return info.si_pid == pid ? 1 : 0;
}

// The time the process waited for a processor, in nanoseconds, as the
// kernel's scheduler statistics of the process count it; -1 when they
// cannot be read.
long long waitedNs(pid_t pid) {
    FILE* fp = fopen(dok::kernelFilePath_("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "re");
    if (fp == nullptr)
        return -1;
    unsigned long long running = 0, waiting = 0;
    const bool read = fscanf(fp, "%llu %llu", &running, &waiting) == 2;
    fclose(fp);
    return read ? (long long)waiting : -1;
}

// The program a keeper runs (SpawnOptions::keeper) as the watch of its run
// saw it last: its wait for a processor and the run's own time then.
struct KeptProgram {
    pid_t pid;
    long long waitedNs = 0;
    long long ownMs = 0;
    bool ended = false;
};

// How long the child has been at it, in milliseconds: the time since its
// start less the time it, and the program it keeps, waited for a
// processor, so that a busy host does not cut short a program that runs;
// the time since its start where the child's statistics cannot be read.
// Once the program has ended the time stands as it was last read: its
// last wait is not known, and what is left is its keeper's clean-up.
long long ownTimeMs(pid_t pid, KeptProgram* program, long long startMs) {
    const long long wall = monotonicMs() - startMs;
    const long long childWaited = waitedNs(pid);
    if (childWaited < 0)
        return wall;
    if (program->pid == pid)
        return std::max(0LL, wall - childWaited / 1000000);
    if (!program->ended) {
        const long long waited = waitedNs(program->pid);
        program->ended = waited < 0;
        if (!program->ended) {
            program->waitedNs = std::max(program->waitedNs, waited);
            program->ownMs = std::max(0LL, wall - (childWaited + program->waitedNs) / 1000000);
        }
    }
    return program->ownMs;
}

// Waits until the child has ended or has had limitMs of its own time (and
// at most kStarvedFactor times that since its start), reading its output
// meanwhile; program is the process the child keeps, or the child. True when
// it ended.
constexpr long long kStarvedFactor = 12;
bool watchUntilEnd(pid_t pid, pid_t program, int output, long long startMs, long long limitMs, OutputHead* head) {
    // The process's descriptor becomes readable when it ends, whoever else
    // still holds its output open.
    dok::UniqueFd ended((int)syscall(SYS_pidfd_open, pid, 0));
    bool outputOpen = true;
    KeptProgram kept{program};
    for (;;) {
        // Its own time never runs ahead of the time since its start: a wait
        // for what is left of it never ends early.
        const long long left = std::min(limitMs - ownTimeMs(pid, &kept, startMs),
                                        limitMs * kStarvedFactor - (monotonicMs() - startMs));
        if (left <= 0)
            return false;
        struct pollfd fds[2];
        nfds_t n = 0;
        if (outputOpen)
            fds[n++] = {output, POLLIN, 0};
        if (ended.get() >= 0)
            fds[n++] = {ended.get(), POLLIN, 0};
        // Without a process descriptor (an older kernel), the end is looked
        // for between reads, and every few milliseconds once the output has
        // closed.
        int wait = ended.get() >= 0 ? (int)left : (int)std::min(left, outputOpen ? 50LL : 5LL);
        int ready = n > 0 ? poll(fds, n, wait) : poll(nullptr, 0, wait);
        if (ready < 0 && errno != EINTR)
            return false;
        for (nfds_t i = 0; ready > 0 && i < n; i++) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == output)
                outputOpen = head->readFrom(output) != OutputHead::kEnd;
            else
                return true;
        }
        if (ended.get() < 0 && endedUnreaped(pid) == 1)
            return true;
    }
}

}  // namespace

bool dok::runBounded(const char* path, char* const argv[], SpawnOptions options, int limitMs, BoundedRun* run) {
    *run = BoundedRun{};
    int input = -1;
    options.stdinPipe = &input;
    options.mergeStderr = true;
    options.ownProcessGroup = true;
    options.noCoreDump = true;
    options.keeper = true;
    // The child, the keeper, is this call's to reap.
    ReaperHeld ownWait;
    int output = -1;
    SpawnFailures failed;
    const long long startMs = monotonicMs();
    pid_t pid = spawnProgram(path, argv, options, &output, &failed);
    if (pid < 0)
        return false;
    // Its standard input ends at once.
    close(input);
    UniqueFd out(output);
    if (failed.unrun()) {
        run->execErrno = failed.execErrno != 0 ? failed.execErrno
                         : failed.userErrno != 0 ? failed.userErrno
                                                 : failed.pgidErrno;
        waitOutputReader(pid);
        return true;
    }
    OutputHead head;
    // The end waited for is the keeper's, which comes once the program and
    // everything it started are gone.
    run->timedOut = !watchUntilEnd(pid, failed.program > 0 ? failed.program : pid, output, startMs,
                                   limitMs > 0 ? limitMs : 0, &head);
    // At the limit the keeper ends the program and whatever it started.
    if (run->timedOut)
        kill(pid, SIGTERM);
    int status = waitOutputReader(pid);
    if (!run->timedOut)
        run->status = status;
    // What it wrote before it ended; the writers are gone (but for one that
    // left the group where the kernel lists no process's children): nothing
    // is waited for.
    int flags = fcntl(output, F_GETFL);
    if (flags >= 0 && fcntl(output, F_SETFL, flags | O_NONBLOCK) == 0)
        while (head.readFrom(output) == OutputHead::kData) {
        }
    run->firstLine = head.firstLine();
    return true;
}
