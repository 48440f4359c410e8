// Supervision of the platform daemons KIV and wyrtax: records, start,
// recording and report of an end, the supervision pass and the heartbeat
// (see kservice.h).
#include "daemon/core/kservice.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/child_pipe.h"
#include "base/child_proc.h"
#include "base/daemon_util.h"
#include "base/log.h"
#include "base/params.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "base/trusted_dir.h"
#include "base/user_identity.h"
#include "comm/client/ext_helper.h"
#include "comm/client/privileges.h"
#include "comm/names/host_cache.h"
#include "conf/mode.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/events.h"
#include "daemon/core/signals.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

namespace {

constexpr int kMaxExitCount = 120;
// Seconds of back-off per counted exit or failed start.
constexpr int kBackOffStep = 5;
// Seconds without a heartbeat after which KIV counts as down.
constexpr int kHeartbeatTimeout = 300;
// A longer pause between two passes is a suspended host or a jump of the
// clock, not missed heartbeats.
constexpr int kClockGap = 150;

const kservice kKivInitial = {"kiv", nullptr, -1, 0, 0, -1, 0, 0, 0, 0, 0};
const kservice kWyrtaxInitial = {"wyrtax", nullptr, -1, 0, -1, -1, 0, 0, 0, 0, 0};

// The supervision pass's own state.
struct Monitor {
    time_t lastMonitorTime = 0;  // the previous pass; 0 before the first
    int wyrtaxDownPosted = 0;    // wyrtax's down event posted and not re-armed
};
Monitor monitor;

void countFailedStart(kservice* ks) {
    if (ks->exitCount < kMaxExitCount)
        ks->exitCount++;
}

// This host's status word 0, where KIV's down bit lives; a scratch word while
// the host has no node, so that a pass never writes through a null pointer.
int* localStatusWord() {
    static int scratch = 0;
    return myHostPtr != nullptr && myHostPtr->status != nullptr ? &myHostPtr->status[0] : &scratch;
}

// The name the down notices give: the virtual name first, "" for none.
const char* noticeHostName() {
    return dok::orEmpty(dok::localHostName(dok::LocalNameSource::VirtualFirst));
}

const char* localClusterName() {
    return myClusterPtr != nullptr && myClusterPtr->name != nullptr ? myClusterPtr->name : "";
}

void postDown(const kservice* ks) {
    if (ks == &wyrtax)
        event_trigger_msg(DOK_EVENT_COMPONENT, EVENT_SYS_WYRTAX_DOWN,
                          "System daemon WYRTAX is down on host <%s> in cluster <%s>", noticeHostName(),
                          localClusterName());
    else
        event_trigger_msg(DOK_EVENT_COMPONENT, EVENT_SYS_KIV_DOWN,
                          "System daemon KIV is down on host <%s> in cluster <%s>", noticeHostName(),
                          localClusterName());
}

const char* param(int row) {
    return dokParams[row].value;
}

bool isEmpty(const char* s) {
    return s == nullptr || *s == '\0';
}

// The child's environment as a supervised daemon expects it, made before
// the fork: the daemon has other threads, so its child may not allocate.
void childEnvironment(dok::SpawnEnvironment& env) {
    env.set("STARTED_BY_DOK", "y");
    const struct {
        const char* name;
        int row;
    } fromDaemon[] = {{"NUV_CONFDIR", DP_NUV_CONFDIR}, {"QAL_SERVERDIR", DP_QAL_SERVERDIR}, {"QAL_ENVDIR", DP_QAL_ENVDIR}};
    for (const auto& v : fromDaemon)
        if (param(v.row) != nullptr)
            env.set(v.name, param(v.row));
    const struct {
        const char* name;
        int row;
    } fromLibrary[] = {{"NUV_TMPDIR", GP_NUV_TMPDIR}, {"NUV_LOGDIR", GP_NUV_LOGDIR}};
    for (const auto& v : fromLibrary)
        if (isEmpty(getenv(v.name)) && !isEmpty(genParams_[v.row].value))
            env.set(v.name, genParams_[v.row].value);
}

// The record's identity for the child, looked up before the fork: its user
// with that user's groups, or root with the record's group. False (logged)
// when the user is unknown.
bool childIdentity(const char* fname, const kservice* ks, dok::SpawnUser* user) {
    if (ks->uid != 0) {
        struct passwd* pw = getpwuid((uid_t)ks->uid);
        bool needed = false;
        if (pw == nullptr || !dok::childUserFor(pw->pw_name, (uid_t)ks->uid, (gid_t)ks->gid, user, &needed)) {
            kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "getpwuid", ks->uid);
            return false;
        }
        return true;
    }
    // Root keeps its supplementary groups and takes the record's group.
    user->uid = 0;
    user->gid = (gid_t)ks->gid;
    int n = getgroups(0, nullptr);
    user->groups.resize(n > 0 ? (size_t)n : 0);
    if (n > 0 && getgroups(n, user->groups.data()) != n) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "getgroups");
        return false;
    }
    return true;
}

void setDown(bool down) {
    if (down)
        *localStatusWord() |= HOST_STAT_NO_KIV;
    else
        *localStatusWord() &= ~HOST_STAT_NO_KIV;
}

bool isDown() {
    return (*localStatusWord() & HOST_STAT_NO_KIV) != 0;
}

// True while the back-off of the record's last start holds.
bool tooSoon(const kservice* ks, time_t now) {
    double since = (double)(now - ks->lastStart);
    return since < sampleIntvl || since < (double)kBackOffStep * ks->exitCount;
}

// KIV's part of a pass; false when the pass ends here (inactive operation
// mode). downAtEntry: whether this host was KIV-down when the pass began.
bool superviseKiv(time_t now, bool downAtEntry) {
    static const char fname[] = "monitorks";
    if (kiv.flags & KS_NO_AUTOSTART) {
        if (now - kiv.lastAlive > kHeartbeatTimeout && dok_debug == 0 && !isDown()) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: automatic start of KIV is disabled, marking KIV down status",
                          fname);
            setDown(true);
        }
        return true;
    }
    int mode = getNuvOperationMode();
    if (mode == NUV_OPMODE_INACTIVE)
        return false;
    if (kiv.pid >= 1) {
        if (now - kiv.lastAlive > kHeartbeatTimeout && dok_debug == 0 && !isDown()) {
            kx_syslog(LOG_ERR,
                      "%s: Didn't receive KIV (%d) heartbeat for more than %d seconds. It may be hanging; KIV is "
                      "considered down.",
                      fname, kiv.pid, kHeartbeatTimeout);
            setDown(true);
        }
        return true;
    }
    if (mode != NUV_OPMODE_LOWEST_PRIO) {
        if ((double)(now - kiv.lastStart) < sampleIntvl)
            return true;
        if (now - kiv.lastStart < (time_t)kBackOffStep * kiv.exitCount) {
            setDown(true);
            return true;
        }
    }
    kiv.lastStart = now;
    if (startkservice(&kiv) < 0) {
        setDown(true);
        return true;
    }
    if (!downAtEntry && kiv.lastAlive != 0)
        postDown(&kiv);
    kiv.lastAlive = now;
    setDown(false);
    return true;
}

void superviseWyrtax(time_t now) {
    if (!masterMe || (wyrtax.flags & KS_NO_AUTOSTART))
        return;
    if (wyrtax.pid >= 0) {
        wyrtax.exitCount = 0;
        return;
    }
    if (!monitor.wyrtaxDownPosted && wyrtax.lastAlive >= wyrtax.lastStart) {
        postDown(&wyrtax);
        monitor.wyrtaxDownPosted = 1;
    }
    if (tooSoon(&wyrtax, now))
        return;
    wyrtax.lastStart = now;
    if (startkservice(&wyrtax) == 0) {
        wyrtax.lastAlive = now;
        monitor.wyrtaxDownPosted = 0;
    }
}

}  // namespace

int zebPid = -1;
int yxdPid = -1;

kservice kiv = kKivInitial;
kservice wyrtax = kWyrtaxInitial;

int initkservice(void) {
    static const char fname[] = "initkservice";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: entering ...", fname);
    dok::resetKservices();
    const char* serverDir = param(DP_NUV_SERVERDIR);
    kiv.path = strdup(getDaemonPath2_("/kiv", serverDir));
    if (dok::paramIsYes(param(DP_NUV_DAEMON_WRAP))) {
        wyrtax.path = strdup(getDaemonPath2_("/daemons.wrap", serverDir));
        wyrtax.flags |= KS_WRAPPER;
    } else {
        wyrtax.path = strdup(getDaemonPath2_("/wyrtax", serverDir));
    }
    if (kiv.path == nullptr || wyrtax.path == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "strdup");
        return -1;
    }

    struct passwd* admin = nullptr;
    if (myClusterPtr != nullptr) {
        wyrtax.uid = myClusterPtr->managerId;
        if (myClusterPtr->managerName != nullptr)
            admin = getpwqaluser_(myClusterPtr->managerName);
    }
    if (admin != nullptr) {
        wyrtax.gid = (int)admin->pw_gid;
    } else {
        kx_syslog(LOG_ERR, "%s: Incorrect cluster admin defined, disable wyrtax auto start", fname);
        wyrtax.flags |= KS_NO_AUTOSTART;
    }

    if (const char* disabled = param(DP_NUV_DISABLE_AUTOSTART)) {
        std::string words = disabled;
        size_t pos = 0;
        while ((pos = words.find_first_not_of(" \t", pos)) != std::string::npos) {
            size_t end = words.find_first_of(" \t", pos);
            std::string word = words.substr(pos, end == std::string::npos ? end : end - pos);
            pos = end;
            if (strcasecmp(word.c_str(), "kiv") == 0) {
                kiv.flags |= KS_NO_AUTOSTART;
                kx_syslog(LOG_INFO, "%s: disable kiv auto start", fname);
            } else if (strcasecmp(word.c_str(), "wyrtax") == 0) {
                wyrtax.flags |= KS_NO_AUTOSTART;
                kx_syslog(LOG_INFO, "%s: disable wyrtax auto start", fname);
            }
        }
    }
    wyrtax.lastAlive = -1;
    if (kiv.flags & KS_NO_AUTOSTART)
        kiv.lastAlive = kx_time();
    return 0;
}

int startkservice(kservice* ks) {
    static const char fname[] = "startkservice";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: try to start kernel service %s, exitcnt %d", fname, ks->name,
                  ks->exitCount);
    struct stat st;
    if (ks->path == nullptr || stat(ks->path, &st) != 0) {
        // Logged once until a start finds the binary again, whatever else
        // the record's flags say.
        if (dok_debug != 0 || !(ks->flags & KS_NO_BINARY))
            kx_syslog(LOG_ERR, "%s: cannot access binary %s and unable to start service %s, %m", fname,
                      ks->path != nullptr ? ks->path : "", ks->name);
        ks->flags |= KS_NO_BINARY;
        countFailedStart(ks);
        return -1;
    }
    // The path was chosen at start-up; its directory may have been made
    // again by someone else since, and a program there could be theirs.
    std::string why;
    if (!dok::programPathTrusted(ks->path, &why)) {
        if (dok_debug != 0 || !(ks->flags & KS_NO_BINARY))
            kx_syslog(LOG_ERR, "%s: Can't access %s: %s; unable to start service %s", fname, ks->path, why.c_str(),
                      ks->name);
        ks->flags |= KS_NO_BINARY;
        countFailedStart(ks);
        return -1;
    }
    ks->flags &= ~KS_NO_BINARY;

    dok::SpawnUser user;
    if (!childIdentity(fname, ks, &user)) {
        countFailedStart(ks);
        return -1;
    }

    std::vector<char*> argv = {ks->path};
    char debugOption[] = "-2";
    char hostOption[] = "-m";
    if (dok_debug != 0)
        argv.push_back(debugOption);
    if (virtualCluster && myVirtualHostname != nullptr) {
        argv.push_back(hostOption);
        argv.push_back(myVirtualHostname);
        setenv("VIRTUAL_HOSTNAME", myVirtualHostname, 1);
    }
    argv.push_back(nullptr);
    if (ks->flags & KS_WRAPPER)
        setenv("NUV_EXEC", ks->name, 1);

    dok::SpawnEnvironment env;
    childEnvironment(env);
    dok::SpawnOptions options;
    options.envp = env.envp();
    options.user = ks->uid != 0 || ks->gid != 0 ? &user : nullptr;
    options.failureStatus = 255;
    if (masterMe && param(DP_NUV_DAEMONS_CPUS) != nullptr) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: move nuv daemons %s to be able to use all CPUs", fname, ks->name);
        options.widenAffinity = true;
    }
    dok::SpawnFailures failed;
    pid_t pid;
    {
        dok::ReaperHeld held;
        pid = dok::spawnProgram(ks->path, argv.data(), options, nullptr, &failed);
        if (pid > 0)
            ks->pid = (int)pid;
    }
    if (pid < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fork");
        countFailedStart(ks);
        return -1;
    }
    if (failed.affinityErrno != 0) {
        errno = failed.affinityErrno;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "setCpuAffinity");
    }
    dok::logHelperFailures(fname, failed);
    if (failed.execErrno != 0) {
        errno = failed.execErrno;
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "execv", ks->path);
    }
    kx_syslog(LOG_INFO, "%s: kernel service %s is started (pid = %d)", fname, ks->name, (int)pid);
    return 0;
}

void termkservice(kservice* ks) {
    static const char fname[] = "termkservice";
    // A pid of 0 would signal the daemon's whole process group.
    if (ks == nullptr || ks->name == nullptr || ks->pid <= 0)
        return;
    kx_syslog(LOG_INFO, "%s: terminate kernel service %s (%d)", fname, ks->name, ks->pid);
    postDown(ks);
    kill(ks->pid, SIGTERM);
}

void resetkservice(kservice* ks) {
    ks->pid = -1;
    ks->lastStatus = -1;
    ks->lastStart = 0;
    ks->lastAlive = -1;
    ks->exitCount = 0;
}

void checkservice(kservice* ks, int pid, int status) {
    if (ks == nullptr || ks->pid == -1 || ks->pid != pid)
        return;
    ks->pid = -1;
    if (status == ks->lastStatus) {
        if (ks->exitCount < kMaxExitCount)
            ks->exitCount++;
    } else {
        ks->exitCount = 0;
        ks->lastStatus = status;
    }
    ks->exited = 1;
}

void logkservice_exited(kservice* ks) {
    static const char fname[] = "logkservice_exited";
    int status;
    {
        dok::ReaperHeld held;
        if (!inNuvMode() || ks->exited != 1)
            return;
        status = ks->lastStatus;
        ks->exited = 0;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: kernel service %s exit status %x", fname, ks->name, status);
    if ((status & 0xff) == 0 || (status & 0xff00) != 0) {
        kx_syslog(LOG_NOTICE, "%s: kernel service %s exited with value <%d>", fname, ks->name,
                  (status >> 8) & 0xff);
        return;
    }
    kx_syslog(LOG_ERR, "%s: kernel service %s dies with signal <%d> termination", fname, ks->name, status & 0x7f);
    if (status & 0x80)
        kx_syslog(LOG_ERR, "%s: kernel service %s core dumped", fname, ks->name);
}

void monitorks(void) {
    if (!dokConfReady)
        return;
    time_t now = kx_time();
    bool downAtEntry = isDown();
    // The reaper may end a child while the pass looks at it: held off, it
    // records the end after the pass.
    dok::ReaperHeld held;
    if (monitor.lastMonitorTime != 0 && now - monitor.lastMonitorTime > kClockGap) {
        kiv.lastAlive += now - monitor.lastMonitorTime;
        if (kiv.lastAlive > now)
            kiv.lastAlive = now;
    }
    monitor.lastMonitorTime = now;
    if (!superviseKiv(now, downAtEntry))
        return;
    if (!downAtEntry && isDown())
        postDown(&kiv);
    superviseWyrtax(now);
}

void dok::kivHeartbeat(const char* fname) {
    setDown(false);
    kiv.lastAlive = kx_time();
    kiv.exitCount = 0;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: receive heartbeat from service kiv", fname);
}

void dok::resetKservices(void) {
    free(kiv.path);
    free(wyrtax.path);
    kiv = kKivInitial;
    wyrtax = kWyrtaxInitial;
    monitor = Monitor();
}
