// Daemon process utilities (see daemon_util.h).
#include "base/daemon_util.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/kernel_files.h"
#include "base/log.h"
#include "base/mbtext.h"
#include "base/str_util.h"
#include "base/trusted_dir.h"

int daemonId = 0;
int clockticks = 0;
int (*kxChanInitHook)(void) = nullptr;

namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kListMax = 511;
constexpr int kMaxCpu = 63;

char daemonDir[kPathMax];
bool osInitDone = false;

char* daemonPath(char* buf, const char* fn, int level, const char* name, const char* fallbackDir) {
    if (name == nullptr)
        name = "";
    if (fallbackDir == nullptr)
        fallbackDir = "";
    // Without a daemon directory only the fallback is looked at: an empty
    // directory would make the name a path from the root.
    if (daemonDir[0] != '\0') {
        std::string why;
        int priority = level;
        if (!dok::joinProgramPath(buf, kPathMax, daemonDir, name)) {
            snprintf(buf, kPathMax, "%s%s", daemonDir, name);
            why = strerror(ENAMETOOLONG);
        } else if (!dok::programPathTrusted(buf, &why)) {
            // A directory others could change is one whose programs could
            // be theirs, run as root: never used, whatever it holds now;
            // nor a file others could have written.
            priority = LOG_ERR;
        } else if (access(buf, X_OK) == 0) {
            return buf;
        } else {
            why = strerror(errno);
        }
        kx_syslog(priority, "%s: Can't access %s: %s. Trying %s.", fn, buf, why.c_str(), fallbackDir);
    }
    if (!dok::joinProgramPath(buf, kPathMax, fallbackDir, name)) {
        buf[0] = '\0';
        return buf;
    }
    std::string why;
    if (!dok::programPathTrusted(buf, &why)) {
        kx_syslog(LOG_ERR, "%s: Can't access %s: %s.", fn, buf, why.c_str());
        buf[0] = '\0';
    }
    return buf;
}

}  // namespace

namespace dok {

bool joinProgramPath(char* buf, size_t size, const char* dir, const char* name) {
    int n = snprintf(buf, size, "%s%s", dir, name);
    return n >= 0 && (size_t)n < size;
}

}  // namespace dok

namespace {

// How long a starter waits for its daemon to be ready: far more than a start
// takes that waits on nobody (the port's tries take 20 s at most), and
// short enough for a boot or a service manager.
constexpr int kReadyLimitMs = 120 * 1000;
// What a starter keeps of the daemon's lines: the last ones say why it ended.
constexpr size_t kKeptBytes = 16384;
// What the daemon sends its starter once it is ready; no line holds it.
constexpr char kReady = '\0';

// The daemon's end of the channel to its starter, from daemonize_'s fork
// until the daemon is ready; -1 otherwise.
int starterFd = -1;
pthread_once_t starterForkOnce = PTHREAD_ONCE_INIT;

// A process the daemon forks never holds the channel: the starter learns that
// the daemon ended when the channel closes, which a child living on would
// hold off. Only a close: the child of a process with threads takes no lock.
void dropStarterInChild() {
    if (starterFd >= 0) {
        close(starterFd);
        starterFd = -1;
    }
}

void registerStarterForkHandler() {
    pthread_atfork(nullptr, nullptr, dropStarterInChild);
}

// A line the daemon logs as an error, to its starter as well. Never blocks
// and never raises SIGPIPE: a starter gone or not reading loses the line,
// and the daemon goes on.
void tellStarterLine(const char* text) {
    if (starterFd < 0 || text == nullptr)
        return;
    char newline = '\n';
    struct iovec parts[2] = {{const_cast<char*>(text), strlen(text)}, {&newline, 1}};
    struct msghdr msg = {};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    (void)sendmsg(starterFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The process whose error lines go to its standard error as well
// (dok::echoErrorsOnStandardError); -1 none. A child it forks is not it.
pid_t echoingProcess = -1;
// getLog_dest()'s answer while the daemon log is standard error.
constexpr int kLogToStderr = 2;

// A line the daemon logs as an error, on its standard error as well while
// nothing else brings it to whoever started the daemon: the text alone, as
// the starter prints the lines it is sent. Not when the log is standard error
// itself, where the line goes anyway.
void echoLine(const char* text) {
    if (text == nullptr || getpid() != echoingProcess || getLog_dest() == kLogToStderr)
        return;
    char newline = '\n';
    struct iovec parts[2] = {{const_cast<char*>(text), strlen(text)}, {&newline, 1}};
    (void)!writev(STDERR_FILENO, parts, 2);
}

// fd at a number above the standard descriptors, which the daemon points at
// /dev/null; -1 when it cannot be had.
int aboveStandard(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// The milliseconds left until deadline, 0 once it has passed.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? (int)left.count() : 0;
}

}  // namespace

int dok::awaitDaemonReady(int fd, pid_t daemon, int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::string said;
    bool channelOpen = true;
    while (channelOpen && msLeft(deadline) > 0) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, msLeft(deadline));
        if (n <= 0) {
            if (n < 0 && errno != EINTR)
                break;
            continue;
        }
        char buf[4096];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            channelOpen = false;
            break;
        }
        if (memchr(buf, kReady, (size_t)got) != nullptr)
            return 0;
        said.append(buf, (size_t)got);
        if (said.size() > kKeptBytes)
            said.erase(0, said.size() - kKeptBytes);
    }
    // The channel closes as the daemon ends; its status follows a moment
    // later.
    int status = 0;
    pid_t ended = 0;
    while (!channelOpen && (ended = waitpid(daemon, &status, WNOHANG)) == 0 && msLeft(deadline) > 0)
        poll(nullptr, 0, 10);
    if (!said.empty() && said.back() != '\n')
        said += '\n';
    fputs(said.c_str(), stderr);
    if (ended == 0) {
        fprintf(stderr,
                "daemonize_: The daemon <%d> has not said it is ready after %d seconds; it goes on starting, and "
                "its log tells the rest.\n",
                (int)daemon, limitMs / 1000);
        return 1;
    }
    if (ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        if (said.empty())
            fprintf(stderr, "daemonize_: The daemon <%d> ended with status %d before it was ready.\n", (int)daemon,
                    WEXITSTATUS(status));
        return WEXITSTATUS(status);
    }
    if (ended > 0 && WIFSIGNALED(status))
        fprintf(stderr, "daemonize_: The daemon <%d> was ended by signal %d (%s) before it was ready.\n", (int)daemon,
                WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
        fprintf(stderr, "daemonize_: The daemon <%d> ended before it was ready.\n", (int)daemon);
    return 255;
}

void dok::echoErrorsOnStandardError(bool on) {
    if (on) {
        echoingProcess = getpid();
        dok::setLogErrorTap(echoLine);
    } else if (echoingProcess >= 0) {
        // Once the tap is off no line is being echoed.
        echoingProcess = -1;
        dok::setLogErrorTap(nullptr);
    }
}

bool dok::errorsEchoedOnStandardError(void) {
    return echoingProcess >= 0 && echoingProcess == getpid();
}

void dok::tellStarterReady(void) {
    dok::echoErrorsOnStandardError(false);
    if (starterFd < 0)
        return;
    // No line is being sent once the tap is off: the descriptor may go.
    dok::setLogErrorTap(nullptr);
    (void)send(starterFd, &kReady, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(starterFd);
    starterFd = -1;
}

int daemonize_(int forkFlag) {
    kx_closelog();
    // Standard error is about to become /dev/null: the starter, when there
    // is one, tells the daemon's error lines from here on.
    dok::echoErrorsOnStandardError(false);
    if (forkFlag) {
        // The starter waits for the daemon's word on this channel, and for
        // its status when the daemon ends first (which a SIGCHLD ignored by
        // whoever started it would take away).
        int channel[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) == 0) {
            channel[0] = aboveStandard(channel[0]);
            channel[1] = aboveStandard(channel[1]);
        }
        signal(SIGCHLD, SIG_DFL);
        pthread_once(&starterForkOnce, registerStarterForkHandler);
        pid_t pid = fork();
        if (pid < 0) {
            char msg[256];
            snprintf(msg, sizeof msg, "%s: %s() failed, %s.", "daemonize_", "fork", strerror(errno));
            // perror appends the system text of errno to the prepared line.
            perror(msg);
            exit(-1);
        }
        if (pid > 0) {
            if (channel[1] >= 0)
                close(channel[1]);
            exit(channel[0] >= 0 && channel[1] >= 0 ? dok::awaitDaemonReady(channel[0], pid, kReadyLimitMs) : 0);
        }
        setsid();
        if (channel[0] >= 0)
            close(channel[0]);
        if (channel[0] >= 0 && channel[1] >= 0) {
            starterFd = channel[1];
            dok::setLogErrorTap(tellStarterLine);
        } else if (channel[1] >= 0) {
            close(channel[1]);
        }
    }
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (getrlimit(RLIMIT_CORE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_CORE, &rl);
    }
    close(0);
    close(1);
    close(2);
    int fd = open("/dev/null", O_RDWR);
    if (fd > 0) {
        dup2(fd, 0);
        close(fd);
    }
    dup2(0, 1);
    return dup2(0, 2);
}

void saveDaemonDir_(const char* path) {
    daemonDir[0] = '\0';
    if (path == nullptr)
        return;
    // The programs the daemon starts as root come from its own directory:
    // the directory of the executable that runs, as the kernel names it,
    // however the daemon was started. A start path is text that names
    // another file once a directory on it is renamed or replaced by a link,
    // and a bare name (found on PATH) says nothing of where the executable
    // is. When the kernel cannot tell, the directory stays empty and only
    // the fallback directories serve.
    char exe[kPathMax];
    ssize_t n = readlink(dok::kernelFilePath_("/proc/self/exe").c_str(), exe, sizeof exe - 1);
    // A path that fills the buffer may have been cut, and a cut path names
    // another directory.
    if (n > 0 && n < (ssize_t)sizeof exe - 1 && exe[0] == '/') {
        exe[n] = '\0';
        std::string full = exe;
        // The file replaced (an upgrade) or removed since the start: the
        // link names its old path followed by this; the directory is still
        // the daemon's.
        static const std::string deleted = " (deleted)";
        if (full.size() > deleted.size() && full.compare(full.size() - deleted.size(), deleted.size(), deleted) == 0)
            full.resize(full.size() - deleted.size());
        size_t slash = full.rfind('/');
        full.resize(slash);
        if (full.size() < kPathMax)
            memcpy(daemonDir, full.c_str(), full.size() + 1);
    }
    const char* lastSlash = strrchr(path, '/');
    const char* name = lastSlash != nullptr ? lastSlash + 1 : path;

    struct Id {
        const char* prefix;
        int id;
    } ids[] = {{"dok", 3}, {"hux", 1}, {"braxd", 2}, {"qozd", 5}};
    for (const Id& i : ids) {
        if (strncasecmp(name, i.prefix, strlen(i.prefix)) == 0) {
            daemonId = i.id;
            break;
        }
    }
}

char* getDaemonPath_(const char* name, const char* fallbackDir) {
    static char path[kPathMax];
    return daemonPath(path, "getDaemonPath_", LOG_ERR, name, fallbackDir);
}

char* getDaemonPath2_(const char* name, const char* fallbackDir) {
    static char path[kPathMax];
    return daemonPath(path, "getDaemonPath2_", LOG_INFO, name, fallbackDir);
}

char* getDaemonCpuList(const char* setting, int n) {
    if (setting == nullptr || *setting == '\0' || n < 0)
        return nullptr;
    char text[kListMax + 1];
    snprintf(text, sizeof text, "%s", setting);
    if (n == 0)
        return putstr_(text);
    char* field = text;
    for (int i = 1;; i++) {
        char* colon = jop_strchr(field, ':');
        if (i == n) {
            if (colon != nullptr)
                *colon = '\0';
            return putstr_(field);
        }
        if (colon == nullptr)
            return nullptr;
        field = colon + 1;
    }
}

int setCpuAffinity(const char* list, const char* name) {
    static const char fn[] = "setCpuAffinity";
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (list == nullptr || *list == '\0') {
        for (int cpu = 0; cpu <= kMaxCpu; cpu++)
            CPU_SET(cpu, &mask);
        if (sched_setaffinity(0, sizeof mask, &mask) < 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fn, "sched_setaffinity");
            return -1;
        }
        return 0;
    }
    std::string text(list, strnlen(list, kListMax));
    int valid = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t begin = text.find_first_not_of(" \t", pos);
        if (begin == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t", begin);
        std::string piece = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        pos = end == std::string::npos ? text.size() : end;
        int cpu = atoi(piece.c_str());
        if (!isint_(piece.c_str()) || cpu < 0 || cpu > kMaxCpu) {
            kx_syslog(LOG_ERR, "%s: CPU <%d> from list <%s> is not valid", fn, cpu, list);
            continue;
        }
        CPU_SET(cpu, &mask);
        valid++;
    }
    if (valid == 0)
        return -1;
    if (sched_setaffinity(0, sizeof mask, &mask) < 0) {
        kx_syslog(LOG_ERR, "%s: sched_setaffinity() failed to bind <%s:%d> to CPU list <%s>, %m", fn,
                  name != nullptr ? name : "", (int)getpid(), list);
        return -1;
    }
    return 0;
}

int millisleep_(int ms) {
    if (ms < 1)
        return 0;
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return select(0, nullptr, nullptr, nullptr, &tv);
}

int setServiceStarting_(void) { return 1; }
int setServiceRunning_(void) { return 1; }
int setServiceStopping_(int) { return 1; }
int setServiceStopped_(int) { return 1; }

int osInit_(void) {
    if (osInitDone)
        return 0;
    clockticks = (int)sysconf(_SC_CLK_TCK);
    if (kxChanInitHook != nullptr && kxChanInitHook() < 0) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    osInitDone = true;
    return 0;
}

void dok::resetOsInit(void) {
    osInitDone = false;
    clockticks = 0;
}

char* osPathName_(char* path) { return path; }

char* osHomeEnvVar_(void) { return getenv("HOME"); }

char* osConvertPath_(char* path) {
    if (path == nullptr)
        return path;
    for (size_t i = 0; i < kPathMax && path[i] != '\0'; i++)
        if (path[i] == '\\')
            path[i] = '/';
    return path;
}

int osProcAlive_(pid_t pid) { return kill(pid, 0) == 0 ? 0 : -1; }

int osIsVista(void) { return 0; }
