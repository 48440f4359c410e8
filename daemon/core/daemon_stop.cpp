// The re-execution and the orderly stop of the daemon (see daemon_stop.h).
#include "daemon/core/daemon_stop.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "base/child_proc.h"
#include "base/daemon_util.h"
#include "base/event_post.h"
#include "base/log.h"
#include "base/params.h"
#include "base/time/clock.h"
#include "comm/channel/channel.h"
#include "comm/names/host_cache.h"
#include "conf/audit.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/restart_program.h"
#include "daemon/core/kservice.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/core/main_loop.h"
#include "daemon/load/ext_load.h"
#include "daemon/load/idle_time.h"
#include "daemon/master/rvmod.h"
#include "daemon/model/cluster.h"

int stoppedByUidSet = 0;
int stoppedByUid = 0;

void (*dokShutdownExitHook)(int status) = exit;

namespace {

constexpr int kChildStopPauseMs = 2000;

// SIGTERM to a running child, then the pause that lets it go.
void stopChild(int pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    dokTermPauseHook(kChildStopPauseMs);
}

// The platform daemons: KIV, and wyrtax on the master.
void stopPlatformDaemons(void) {
    if (!inNuvMode())
        return;
    termkservice(&kiv);
    dokTermPauseHook(kChildStopPauseMs);
    if (masterMe) {
        termkservice(&wyrtax);
        dokTermPauseHook(kChildStopPauseMs);
    }
}

void closeUdpSide(void) {
    if (useUdpThread)
        stopUdpThread();
    else
        chanClose_(dokSock);
}

// The audit lines of a stop that a request named the user of.
void auditStop(const char* daemonName) {
    if (stoppedByUidSet != 1)
        return;
    kx_CC_logEvent(6, "<%s>: Daemon stopped successfully by uid <%ld>.", daemonName, stoppedByUid);
    kx_CC_logEvent(1, "<%s>: Audit stopped successfully.", daemonName);
}

void clearStoppedBy(void) {
    stoppedByUidSet = 0;
    stoppedByUid = 0;
}

// What the daemon does last in its process, before it exits or the process
// becomes the new daemon: the audit lines of a requested stop, and the
// provisioning library's thread stopped and joined (the exit's destructors
// would free what it is using).
void leaveTheProcess(void) {
    auditStop("dok");
    clearStoppedBy();
    rvmod_fini();
}

// What the new daemon is executed with, made ready before the fork: the child
// of a fork takes no lock another thread of the daemon may hold (the
// allocator's, the environment's), so it only closes descriptors and
// executes. Filled in place: argv points into the program's path and args.
struct NewDaemon {
    explicit NewDaemon(dok::RestartCheck& checked) : program(checked) {}
    dok::RestartCheck& program;
    std::vector<std::string> args;
    std::vector<char*> argv;
    std::vector<int> sockets;
    std::vector<int> kept;  // the sockets and the program's descriptor
};

// Fills *d, the daemon's sockets readied for the new daemon
// (dok::handOverSockets), and puts into this process's environment (which
// the new daemon gets) the lock state, the sockets handed over and the last
// active time.
void prepareNewDaemon(NewDaemon* d) {
    std::string socketsText;
    d->sockets = dok::handOverSockets(&socketsText);
    d->kept = d->sockets;
    d->kept.push_back(d->program.file.get());
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "reconfig: reexecing from %s", d->program.program.c_str());
    d->args = dok::reconfigArgs();
    // Kept for the life of the process: the environment refers to them.
    if (char* lockText = strdup(dok::lockStateText(dokLock, kx_time()).c_str()); lockText != nullptr) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "reconfig: putenv <%s>", lockText);
        putenv(lockText);
    }
    if (char* kept = strdup(socketsText.c_str()); kept != nullptr)
        putenv(kept);
    putLastActiveTime();
    d->argv.push_back(d->program.program.data());
    for (std::string& a : d->args)
        d->argv.push_back(a.data());
    d->argv.push_back(nullptr);
}

[[noreturn]] void execNewDaemon(NewDaemon& d) {
    static const char fname[] = "reconfig()";
    // A daemon that stays in the foreground keeps its standard descriptors:
    // what its starter gave it (a terminal, a service manager's journal) is
    // where the new daemon writes too. Its sockets pass to the new daemon.
    // The program's descriptor goes at the exec (close-on-exec).
    dok::closeDescriptorsFrom(dok_debug >= 2 || dok_foreground ? 3 : 0, d.kept);
    dok::keepAcrossExec(d.sockets);
    // execv, not execvp: a file the kernel cannot execute is no daemon, and
    // a shell that ran it in its place would end with status 0.
    dok::execRestartProgram(d.program, d.argv.data());
    kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "execv", d.program.program.c_str());
    dok_Exit(fname);
}

}  // namespace

std::vector<std::string> dok::reconfigArgs(void) {
    std::vector<std::string> args;
    if (dok_debug != 0)
        args.push_back("-" + std::to_string(dok_debug));
    if (env_dir != nullptr && strcasecmp(env_dir, "/etc") != 0) {
        args.push_back("-d");
        args.push_back(env_dir);
    }
    if (myVirtualHostname != nullptr && *myVirtualHostname != '\0') {
        args.push_back("-m");
        args.push_back(myVirtualHostname);
    }
    if (dok_isVMMode)
        args.push_back("-vm");
    if (dok_foreground)
        args.push_back("-D");
    return args;
}

std::string dok::lockStateText(const struct dokLock& lock, time_t now) {
    int status = lock.op;
    if (status == 0)
        return "QAL_DOK_LOCK=";
    if (now > lock.time) {
        status &= ~dok::kAdminLockBit;
        if (status & dok::kMasterLockBit)
            return "QAL_DOK_LOCK=" + std::to_string(status) + " 0";
        return "QAL_DOK_LOCK=";
    }
    return "QAL_DOK_LOCK=" + std::to_string(status) + " " + std::to_string((long)lock.time);
}

void reconfig(dok::RestartCheck& program) {
    static const char fname[] = "reconfig()";
    kx_syslog(LOG_INFO, "Restarting DOK");
    // From here on nothing is taken from the daemon's socket: what arrives
    // while the children stop waits there for the new daemon, in a buffer
    // raised to hold it. What was taken before is served now, lest the
    // restart lose it. The new daemon reads the cluster file and the host
    // cache: a batch of joins on its way to them lands and is answered
    // first (serveTakenDatagrams ends with their writes).
    dok::leaveUdpSocketUnread();
    dok::serveTakenDatagrams();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    stopChild(edok_pid);
    stopChild(yxdPid);
    stopPlatformDaemons();
    // The sockets stay open for the new daemon to take over: were they
    // closed, any user of the host could bind a port of 1024 or above before
    // the new daemon does, and it would end.
    NewDaemon next(program);
    prepareNewDaemon(&next);
    if (dok_foreground) {
        // Started in the foreground (-D), the daemon is the process its
        // starter waits on, a service manager's among them: it becomes the
        // new daemon in place, the same process, rather than ending and
        // leaving the new one to a child nobody waits on.
        leaveTheProcess();
        execNewDaemon(next);
    }
    pid_t pid = fork();
    if (pid == 0)
        execNewDaemon(next);
    if (pid < 0) {
        // Stopped children and a listener let go must not pass for a clean
        // restart: the failure ends the daemon as a fatal error.
        kx_syslog(LOG_ERR, "%s: fork() failed, %m.", fname);
        dok_Exit(fname);
    }
    leaveTheProcess();
    exit(0);
}

namespace {

void stopDaemon(const char* why) {
    chanClose_(dokTcpSock);
    closeUdpSide();
    // Why the daemon is gone stays in its log at the default level.
    kx_syslog(LOG_WARNING, "%s", why);
    stopChild(edok_pid);
    if (zebPid > 0) {
        stopChild(zebPid);
        auditStop("zeb");
    }
    stopChild(yxdPid);
    stopPlatformDaemons();
    if (masterMe) {
        char* host = kx_getmyhostname();
        char* args[] = {host};
        kx_postevent(dok::kHostDownEvent, myClusterPtr != nullptr ? myClusterPtr->name : nullptr, args,
                     host != nullptr ? 1 : 0);
    }
    leaveTheProcess();
    dokShutdownExitHook(0);
}

}  // namespace

void shutdownDok(void) {
    stopDaemon("Dok shutting down: shutdown request received");
}

void dok::shutdownForRestart(const char* why) {
    stopDaemon(why);
}

void dok::resetDaemonStop(void) {
    stoppedByUidSet = 0;
    stoppedByUid = 0;
}
