// The periodic work of the main loop and its timer (see periodic.h).
#include "daemon/core/periodic.h"
#include "daemon/core/client_queries.h"
#include "daemon/core/tcp_dispatch.h"

#include <climits>

#include "base/log.h"
#include "base/time/clock.h"
#include "base/time/dt_window.h"
#include "base/time/timing_line.h"
#include "comm/client/master_list.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "daemon/core/daemon_stop.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/core/desktop_window.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/local_resources.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/master/rvmod.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/load/host_attr_plugin.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/ncpus.h"
#include "daemon/master/announce.h"
#include "daemon/model/host_windows.h"
#include "daemon/master/remote_masters.h"
#include "daemon/membership/join.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/host_lookup.h"

struct timeval periodicTimer = {0, 0};
float scvgsampleInterval = 1.0f;
int need2AddHost = 1;
int currentWaitTime = 0;
time_t lastHostWdCheck = 0;
time_t lastMasterQuery = 0;
time_t lastNcpusCheck = 0;
short masterQueryIndex = -1;
int ioDumpTick = 0;

namespace {

const char kPeriodic[] = "periodic";
constexpr long kMicros = 1000000;
// Seconds between the slow checks.
constexpr time_t kNcpusCheckSecs = 120;
constexpr time_t kHostWdCheckSecs = 60;
constexpr time_t kMasterQuerySecs = 1500;
// The traffic counters are dumped on every ninth pass.
constexpr int kIoDumpTicks = 8;

int periodicFlag = 0;

// The name this host goes by in the join messages.
const char* myName() {
    const char* name = kx_getmyhostname();
    return name != nullptr ? name : "";
}

// A harvesting host samples at least every scvgsampleInterval seconds.
void boundHarvestingInterval() {
    if (!isScvgHost || sampleIntvl <= scvgsampleInterval)
        return;
    kx_syslog(LOG_INFO, "%s: change sampleIntvl from %f to %f in harvesting host", kPeriodic, (double)sampleIntvl,
              (double)scvgsampleInterval);
    dok::setSampleInterval(scvgsampleInterval);
}

// A configured host samples its load, unless it is a desktop-cluster host
// other than the master while the window is closed.
void sampleLoad(int state) {
    if (!dokConfReady)
        return;
    if (!masterMe && isDesktopCluster() && getDesktopClusterWindowStatus() == dok::kWindowClosed)
        return;
    dok::TimingLine timing("readLoad()", 0);
    readLoad(state);
}

// A host outside the master list asks to join once the wait since start-up
// has passed, and ends the daemon after too many failures.
void tryToJoin(time_t now) {
    if (need2AddHost <= 0 || now - dokStartTime <= (time_t)dynamicHostWaitTime[currentWaitTime])
        return;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Calling master to add me ...", kPeriodic);
    if (addDynamicHost() == 0) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Add host <%s> succeeded.", kPeriodic, myName());
        need2AddHost = 0;
        return;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Add host <%s> failed.", kPeriodic, myName());
    currentWaitTime = 1;
    need2AddHost++;
    if (need2AddHost > maxTryAddDok) {
        kx_syslog(LOG_WARNING, "%s: host %s cannot join the cluster; retry %d times fails", kPeriodic, myName(),
                  need2AddHost - 1);
        dok_Exit(kPeriodic);
    }
}

void autoShutdown(time_t now) {
    if (!enableAutoDaemonShutdown || startShutdownDok <= 0)
        return;
    need2AddHost = 0;
    if (now - startShutdownDok >= (time_t)daemonShutdownDelay + dok::kShutdownGraceSecs)
        shutdownDok();
}

void masterCycle() {
    _logperfStartFileIO();
    announceMaster(myClusterPtr, 1, 0);
    _logperfEndFileIO();
    if (fendrelMode)
        findClusterMasters();
    rvmod_update_inventory(2);
    if (loadDokPlugin > 0)
        sim_updateHostLoad();
    maintFloatClients();
}

// While unconfigured, the next master candidate in turn is asked who the
// master is. A candidate without a name or node leaves the time as it was,
// so the next pass asks the one after it.
void askWhoIsMaster(time_t now) {
    if (now - lastMasterQuery <= kMasterQuerySecs)
        return;
    masterQueryIndex++;
    if (masterQueryIndex >= numMasterCandidates)
        masterQueryIndex = 0;
    const char* name = getMasterCandidateNameByNo_(masterQueryIndex);
    if (name == nullptr || myClusterPtr == nullptr)
        return;
    hostNode* node = findHostbyList(myClusterPtr->servers, name);
    if (node == nullptr)
        return;
    announceMasterToHost(node, ANN_WHO_IS_MASTER);
    lastMasterQuery = now;
}

void slowChecks(time_t now) {
    if (now - lastNcpusCheck > kNcpusCheckSecs) {
        lastNcpusCheck = now;
        checkNcpus();
        if (masterMe && loadDokPlugin > 0)
            sim_updateHostConf();
    }
    if (dokConfReady) {
        if (now - lastHostWdCheck > kHostWdCheckSecs) {
            checkHostWd();
            lastHostWdCheck = now;
        }
    } else {
        askWhoIsMaster(now);
    }
}

}  // namespace

void setPeriodicTimer(void) {
    struct timeval now;
    kx_gettimeofday(&now);
    periodicTimer = now;
    if (sampleIntvl >= 1.0f) {
        periodicTimer.tv_sec += (time_t)sampleIntvl;
        return;
    }
    if (sampleIntvl > 0.0f)
        periodicTimer.tv_usec += (suseconds_t)(sampleIntvl * (float)kMicros);
    periodicTimer.tv_sec += periodicTimer.tv_usec / kMicros;
    periodicTimer.tv_usec %= kMicros;
}

void periodicTimeout(struct timeval* timeout) {
    struct timeval now;
    kx_gettimeofday(&now);
    timeout->tv_sec = periodicTimer.tv_sec - now.tv_sec;
    timeout->tv_usec = periodicTimer.tv_usec - now.tv_usec;
    if (timeout->tv_usec < 0) {
        timeout->tv_usec += kMicros;
        timeout->tv_sec--;
    }
    if (timeout->tv_sec < 0)
        timeout->tv_sec = timeout->tv_usec = 0;
}

bool periodicTimerDue(void) {
    struct timeval now;
    kx_gettimeofday(&now);
    return now.tv_sec > periodicTimer.tv_sec ||
           (now.tv_sec == periodicTimer.tv_sec && now.tv_usec >= periodicTimer.tv_usec);
}

void setPeriodicFlag(void) {
    periodicFlag = 1;
}

void periodic(int state) {
    const time_t now = kx_time();
    for (time_t* last : {&lastHostWdCheck, &lastMasterQuery, &lastNcpusCheck})
        if (*last == 0)
            *last = now;

    boundHarvestingInterval();
    if (myClusterPtr != nullptr && myClusterPtr->masterKnown)
        need2AddHost = 0;
    sampleLoad(state);
    if (!isMasterCandidate) {
        tryToJoin(now);
        autoShutdown(now);
    }
    if (isDesktopCluster() == 1)
        checkDesktopWindow();
    setPeriodicTimer();
    if (masterMe)
        masterCycle();
    slowChecks(now);
    if (masterMe && loadDokPlugin)
        sim_updateHostLoad();
    updateHostCacheAttrib_();
    // Failed look-ups of made-up senders and names go once they are stale,
    // whether or not anybody asks for them again.
    ns_sweepCaches();
    dok::closeIdleConnections(now);
    dok::logQueryChildrenPastDeadline(now);
    if (useUdpThread)
        dok::logUdpQueueDrops(now);
    if (++ioDumpTick > kIoDumpTicks) {
        ioDumpTick = 0;
        dumpIoCounters();
    }
    periodicFlag = 0;
}

void dok::resetPeriodic(void) {
    periodicTimer = {0, 0};
    scvgsampleInterval = 1.0f;
    need2AddHost = 1;
    currentWaitTime = 0;
    lastHostWdCheck = lastMasterQuery = lastNcpusCheck = 0;
    masterQueryIndex = -1;
    ioDumpTick = 0;
    periodicFlag = 0;
}
