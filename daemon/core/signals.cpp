// Signal handlers, the reaper and the daemon's end on a signal (see
// signals.h). The handlers touch only plain words, the self-pipe and the
// supervision records; everything that logs, closes, sleeps or forks runs on
// the main thread.
#include "daemon/core/signals.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crash_dump.h"
#include "base/daemon_util.h"
#include "base/event_post.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/time/date_fmt.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/names/host_cache.h"
#include "daemon/core/client_queries.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/kservice.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/ext_load.h"
#include "daemon/load/network_windows.h"
#include "daemon/model/cluster.h"

int (*dokTermPauseHook)(int ms) = millisleep_;

yxdExitRecord yxdExitStatus = {0, 0};

namespace {

constexpr int kTermSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGXCPU, SIGXFSZ,
                                SIGPROF, SIGPWR, SIGUSR1, SIGUSR2};
// How long the external load program is given to stop.
constexpr int kEdokStopPauseMs = 2000;

// The handlers' state: written once by installSignalHandlers, then only the
// recorded signal changes, inside term_handler.
struct SignalState {
    pid_t owner = -1;  // the process that installed the handlers
    int pipeRead = -1;
    int pipeWrite = -1;
    volatile sig_atomic_t termSignal = 0;
    // The daemon binary the crash log names, settled before a crash can come.
    char crashProgram[PATH_MAX] = {};
    // The process whose crash handling is settled (installCrashHandler).
    pid_t crashOwner = -1;
};
SignalState state;

void openSelfPipe() {
    if (state.pipeRead >= 0)
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "installSignalHandlers", "pipe2");
        return;
    }
    state.pipeRead = fds[0];
    state.pipeWrite = fds[1];
}

void reapOne(pid_t pid, int status) {
    dok::queryChildEnded(pid, status);
    if (pid == edok_pid)
        edok_pid = -1;
    if (pid == zebPid)
        zebPid = -1;
    if (pid == yxdPid) {
        yxdExitStatus.pid = pid;
        yxdExitStatus.status = status;
        yxdPid = -1;
    }
    if (inNuvMode()) {
        checkservice(&kiv, pid, status);
        if (masterMe)
            checkservice(&wyrtax, pid, status);
    }
}

void blockTermSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTermSignals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void postHostDown() {
    const char* cluster = myClusterPtr != nullptr ? myClusterPtr->name : nullptr;
    char* host = kx_getmyhostname();
    char* args[] = {host};
    kx_postevent(dok::kHostDownEvent, cluster, args, host != nullptr ? 1 : 0);
}

}  // namespace

void installCrashHandler(void) {
    if (state.crashOwner == getpid())
        return;
    state.crashOwner = getpid();
    if (dok::paramIsYes(dokParams[DP_QAL_CRASH_LOG].value)) {
        snprintf(state.crashProgram, sizeof state.crashProgram, "%s",
                 getDaemonPath_("/dok", dokParams[DP_QAL_SERVERDIR].value));
        Signal_(SIGBUS, crash_handler);
        Signal_(SIGSEGV, crash_handler);
        kx_syslog(LOG_DEBUG, "crash_handler installed for SIGBUS and SIGSEGV");
        // Checked again at a crash; said now, while it can still be mended.
        const std::string why = dok::crashLogDirProblem();
        if (!why.empty())
            kx_syslog(LOG_ERR, "crash_handler: A crash would write no crash log: %s", why.c_str());
    } else {
        Signal_(SIGBUS, SIG_DFL);
        Signal_(SIGSEGV, SIG_DFL);
    }
}

void installSignalHandlers(void) {
    state.owner = getpid();
    openSelfPipe();
    for (int sig : kTermSignals)
        Signal_(sig, term_handler);
    Signal_(SIGCHLD, child_handler);
    Signal_(SIGPIPE, SIG_IGN);
    Signal_(SIGALRM, SIG_IGN);
    installCrashHandler();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void term_handler(int sig) {
    int saved = errno;
    if (getpid() != state.owner) {
        // A forked child that kept the handlers (a query being answered) has
        // no loop to end it: it ends by the signal as without them, and the
        // daemon's pipe stays quiet.
        Signal_(sig, SIG_DFL);
        raise(sig);
        errno = saved;
        return;
    }
    if (state.termSignal == 0)
        state.termSignal = sig;
    if (state.pipeWrite >= 0) {
        char byte = 1;
        // A full pipe already wakes the loop; the signal is recorded anyway.
        ssize_t ignored = write(state.pipeWrite, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

void child_handler(int) {
    int saved = errno;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        // 0: children left, none ended; ECHILD: none left, some perhaps
        // collected already by a helper that waited for its own child.
        if (pid <= 0)
            break;
        reapOne(pid, status);
    }
    errno = saved;
}

void crash_handler(int sig) {
    Signal_(sig, SIG_DFL);
    debugLogStackInfo(state.crashProgram, sig);
}

bool dok::termSignalWaiting(void) {
    if (state.termSignal != 0)
        return true;
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int sig : kTermSignals)
        if (sigismember(&pending, sig) == 1)
            return true;
    return false;
}

int dok::termSignalFd(void) {
    return state.pipeRead;
}

int dok::takeTermSignal(void) {
    // The handler notes the signal before it writes the pipe: while none is
    // noted the pipe is empty, and the main loop's turn spares a read.
    if (state.termSignal == 0)
        return 0;
    if (state.pipeRead >= 0) {
        char buf[64];
        while (read(state.pipeRead, buf, sizeof buf) > 0) {
        }
    }
    return state.termSignal;
}

void dok::endOnSignal(int sig) {
    static const char fname[] = "term_handler";
    // As inside a handler, a repeated signal waits: the end goes on to exit 0.
    blockTermSignals();
    DOK_DEBUG_LOG(LC_TRACE | LC_HANG, LOG_DEBUG, "%s: Entering this routine...", fname);
    Signal_(sig, SIG_DFL);
    // SIGTERM is how a service manager or an operator stops the daemon, and
    // SIGINT is Ctrl-C: an orderly stop, not an error.
    kx_syslog(sig == SIGTERM || sig == SIGINT ? LOG_NOTICE : LOG_ERR, "%s: Received signal %d, exiting", fname, sig);
    chanClose_(dokSock);
    chanClose_(dokTcpSock);
    if (edok_pid > 0) {
        kill(edok_pid, SIGTERM);
        dokTermPauseHook(kEdokStopPauseMs);
    }
    if (masterMe)
        postHostDown();
    dok::stopNetworkWindows();
    _i18n_end(0);
    exit(0);
}

dok::WaitParts dok::waitStatusParts(int status) {
    int low = status & 0xff;
    int high = (status >> 8) & 0xff;
    WaitParts parts = {};
    parts.exitCode = low == 0 ? high : 0;
    parts.exitSig = low != 0 && high == 0 ? status & 0x7f : 0;
    parts.stopSig = low == 0x7f && high != 0 ? high : 0;
    parts.core = (status & 0x80) != 0;
    return parts;
}

bool dok::reportYxdExit(const char* fname) {
    // The main loop asks every turn; the reaper is held only when it noted
    // an end, which it never takes back.
    if (yxdExitStatus.pid == 0)
        return false;
    int pid;
    int status;
    {
        ReaperHeld held;
        pid = yxdExitStatus.pid;
        status = yxdExitStatus.status;
        yxdExitStatus.pid = 0;
        yxdExitStatus.status = 0;
    }
    if (pid == 0)
        return false;
    WaitParts parts = waitStatusParts(status);
    kx_syslog(LOG_WARNING, "%s: yxd died (exit_code=%d, exit_sig=%d, stop_sig=%d %s)", fname,
              parts.exitCode, parts.exitSig, parts.stopSig, parts.core ? "core dumped" : "");
    return true;
}

void dok::resetSignals(void) {
    yxdExitStatus = {0, 0};
    state.termSignal = 0;
}
