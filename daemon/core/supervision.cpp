// Starting ZEB and yxd, and the sibling daemons' step of a turn of the main
// loop (see supervision.h).
#include "daemon/core/supervision.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/child_proc.h"
#include "base/daemon_util.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/time/clock.h"
#include "base/time/dt_window.h"
#include "comm/client/privileges.h"
#include "comm/names/host_cache.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/kservice.h"
#include "daemon/core/signals.h"
#include "daemon/runtime/startup_values.h"

namespace {

// At most one start attempt of ZEB, and of yxd, in this many seconds.
constexpr time_t kRestartGuard = 120;

// When the last start of each was tried; 0 before the first.
struct Starts {
    time_t zeb = 0;
    time_t yxd = 0;
    // ZEB's binary was missing at the last try, which its child said: the
    // tries after it stay quiet (and fork nothing) until the binary is there
    // again, so a host without ZEB logs its absence once, not every two
    // minutes.
    bool zebMissingSaid = false;
};
Starts starts;

// True, noting now, when a start may be tried: the last one is at least the
// guard's time ago.
bool mayTryNow(time_t* last) {
    time_t now = kx_time();
    if (now - *last < kRestartGuard)
        return false;
    *last = now;
    return true;
}

// Forks a child that runs run(); *pid is the child (-1 when the fork fails)
// before the reaper can see its end. The fork's result.
template <typename Run>
pid_t forkChild(int* pid, Run run) {
    dok::ReaperHeld held;
    pid_t child = fork();
    if (child == 0)
        run();
    *pid = child > 0 ? (int)child : -1;
    return child;
}

// In a child: binds it to every processor, as the sibling daemons expect.
void useEveryProcessor(const char* fname, const char* name) {
    if (setCpuAffinity("", name) < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "setCpuAffinity");
}

}  // namespace

void startZEB(int argc, char** argv) {
    static const char fname[] = "startZEB";
    if (!mayTryNow(&starts.zeb))
        return;
    std::string path = getDaemonPath2_("/zeb", dokParams[DP_NUV_SERVERDIR].value);
    if (path.empty()) {
        // Neither directory may serve, or neither zeb may be run as root
        // (getDaemonPath2_ said which and why): nothing is started.
        if (!starts.zebMissingSaid)
            kx_syslog(LOG_ERR,
                      "%s: zeb is not started: no directory the daemon may run programs from holds one it may run",
                      fname);
        starts.zebMissingSaid = true;
        return;
    }
    struct stat st;
    const bool present = stat(path.c_str(), &st) == 0;
    if (!present && starts.zebMissingSaid)
        return;
    starts.zebMissingSaid = !present;
    std::vector<char*> args = {path.data()};
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    pid_t pid = forkChild(&zebPid, [&] {
        useEveryProcessor(fname, "zeb");
        dok::prepareChildForExec(dok_debug >= 2 ? 3 : 0);
        qalExecX(path.c_str(), args.data(), execv);
        // A host without the sibling program runs without it: said once at
        // LOG_INFO. One that is there and cannot be run is an error.
        kx_syslog(errno == ENOENT ? LOG_INFO : LOG_ERR, "%s: %s(%s) failed, %m.", fname, "execv", path.c_str());
        _exit(-1);
    });
    if (pid < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fork");
}

int isYxdHost(void) {
    const char* hosts = dokParams[DP_QAL_YORBEX_HOSTS].value;
    const char* me = kx_getmyhostname();
    if (hosts == nullptr || me == nullptr)
        return 0;
    std::string words = hosts;
    size_t pos = 0;
    while ((pos = words.find_first_not_of(" \t", pos)) != std::string::npos) {
        size_t end = words.find_first_of(" \t", pos);
        if (equalHost_(words.substr(pos, end == std::string::npos ? end : end - pos).c_str(), me))
            return 1;
        pos = end;
    }
    return 0;
}

int startYXD(void) {
    static const char fname[] = "startYXD";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Entering... yxdPid = %d", fname, yxdPid);
    if (!mayTryNow(&starts.yxd))
        return -1;
    std::string path = getDaemonPath_("/yxd", dokParams[DP_QAL_SERVERDIR].value);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        kx_syslog(LOG_ERR, "%s: Cannot access %s, unable to start Yorbex", fname, path.c_str());
        return -1;
    }
    char* args[] = {path.data(), nullptr};
    pid_t pid = forkChild(&yxdPid, [&] {
        useEveryProcessor(fname, "yxd");
        dok::prepareChildForExec(dok_debug >= 1 ? 3 : 0);
        const char* libDir = getenv("QAL_LIBDIR");
        if (getenv("LD_LIBRARY_PATH") == nullptr && libDir != nullptr)
            setenv("LD_LIBRARY_PATH", libDir, 1);
        setenv("STARTED_BY_FOD", "yes", 1);
        if (libDir != nullptr && chdir(libDir) != 0)
            kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "chdir", libDir);
        qalExecX(path.c_str(), args, execv);
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "execv", path.c_str());
        _exit(-1);
    });
    if (pid < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fork");
        return -1;
    }
    kx_syslog(LOG_INFO, "%s: yxd started, pid = %d", fname, (int)pid);
    return 0;
}

void dok::siblingDaemonsTurn(int argc, char** argv, int yxdHost) {
    bool windowAllows = !isDesktopCluster() || masterMe || getDesktopClusterWindowStatus() != dok::kWindowClosed;
    if (zebPid == -1 && dokConfReady && windowAllows)
        startZEB(argc, argv);
    dok::reportYxdExit("main");
    if (yxdPid == -1 && yxdHost)
        startYXD();
    if (inNuvMode()) {
        logkservice_exited(&kiv);
        logkservice_exited(&wyrtax);
        monitorks();
        logkservice_exited(&kiv);
        logkservice_exited(&wyrtax);
    }
}

void dok::resetSupervision(void) {
    starts = Starts{};
}
