// Liveness counting at the start of every exchange (see liveness.h).
#include "daemon/core/liveness.h"

#include <cstring>

#include "base/event_post.h"
#include "base/log.h"
#include "base/passwd_file.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "comm/client/master_list.h"
#include "conf/mode.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/core/heartbeat.h"
#include "daemon/core/passwd_requests.h"
#include "daemon/core/periodic.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/load_exchange.h"
#include "daemon/master/announce.h"
#include "daemon/master/master_role.h"
#include "daemon/master/probe.h"
#include "daemon/membership/removal.h"
#include "daemon/membership/join.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"

namespace {

// Raises counters of silence once per exchange and acts when they pass their limits. Each call
// first judges the sibling daemons of this host, then takes one of two paths: a master walks its
// list of server hosts, any other host counts the silence of its master. A host that takes over
// during the second path starts walking the list at its next exchange. Both paths share the host
// and retry limits, and the result tells the caller whether the exchange goes on.
const char kSendLoad[] = "sendLoad";
// The sibling daemons' report limit in seconds, and what a limit of 10 or
// less stands for.
constexpr int kHuxActiveDefault = 20;
// Seconds without a sign of the batch daemon (and the topology adapter).
constexpr time_t kBatchSilence = 60;

// Starts at 1 and is compared after its increment, so it reads as the number of the coming attempt
// rather than of failures so far.
int joinFailures = 1;

const char* myName() {
    return myHostPtr != nullptr && myHostPtr->name != nullptr ? myHostPtr->name : "";
}

int huxActiveLimit() {
    const char* text = dokParams[DP_QAL_HUX_ACTIVE_TIME].value;
    int secs = kHuxActiveDefault;
    if (text != nullptr && !dok::parseNumber(text, secs))
        secs = kHuxActiveDefault;
    // A setting of 10 gives 20 seconds while 11 stays 11, so a very small setting lengthens the
    // limit instead of shortening it.
    return secs <= 10 ? kHuxActiveDefault : secs;
}

void postHostEvent(int number, hostNode* host) {
    char* args[] = {host->name};
    kx_postevent(number, myClusterPtr != nullptr ? myClusterPtr->name : nullptr, args, 1);
}

// Algorithm 1: the sibling daemons on this host.
void countSiblings(time_t now) {
    huxInactivityCount++;
    int limit = huxActiveLimit();
    bool byHux = (qalHpcExt & HPCEXT_KXB_HCLOSE_BY_HUX) != 0;
    if (byHux && dok::debugOn(LC_EXEC | LC_TRACE | LC_HPC))
        kx_syslog(LOG_DEBUG3, "%s: QAL_HPC_EXTENSIONS = KXB_HCLOSE_BY_HUX is set, check hux report every %d seconds",
                  kSendLoad, limit);
    hostNode* me = myHostPtr;
    if (me == nullptr || me->status == nullptr)
        return;
    // Two independent tests: exchanges counted without a report, or, with the extension on,
    // seconds since the last one. Either is enough.
    if (huxInactivityCount > huxInactivityLimit || (byHux && now - lastHuxActiveTime > (time_t)limit)) {
        // The bit is tested before it is set below, so the master posts the event once per outage
        // and not at each exchange.
        if (masterMe && (me->status[0] & HOST_STAT_NO_HUX) == 0)
            postHostEvent(dok::kHuxDownEvent, me);
        me->status[0] |= HOST_STAT_NO_HUX;
    }
    if (now - lastBraxActiveTime > kBatchSilence) {
        me->status[0] |= HOST_STAT_NO_BATCH;
        // The ZARL bit is looked at only while the batch daemon is silent too; a silent adapter
        // alone leaves it set.
        if (now - lastZarlActiveTime > kBatchSilence)
            me->status[0] &= ~HOST_STAT_ZARL;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Entering ..", kSendLoad);
}

// The values a silent host updated last of dynamic resources become "-".
void forgetDynamicValues(hostNode* host) {
    for (int i = 0; i < host->numInstances; i++) {
        resourceInstance* inst = host->instances != nullptr ? host->instances[i] : nullptr;
        // An instance that another host updated last keeps its value, since that host may still be
        // reporting it.
        if (inst == nullptr || inst->updHost != host || inst->resName == nullptr)
            continue;
        int row = resNameDefined(inst->resName);
        if (row < 0 || (allInfo.resItems[row].flags & RSRC_DYNAMIC) == 0)
            continue;
        dok::setText(&inst->value, "-");
        inst->updHost = nullptr;
    }
}

void declareUnavailable(hostNode* host) {
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG, "%s: Declaring %s unavailable inactivity Count=%d", kSendLoad,
                  host->name, (int)host->inactivityCount);
    postHostEvent(dok::kHostDownEvent, host);
    // This bit makes the walk in countHosts pass over the host from now on, which keeps the down
    // event from being posted again while it stays set.
    host->status[0] |= HOST_STAT_UNAVAIL;
    host->infoValid = 0;
    forgetDynamicValues(host);
    host->confSentMask = 0;
    host->loadSentMask = 0;
}

void reloadPasswords() {
    if (passwdTableUp2Date())
        return;
    // The load runs under the cluster manager's user id. The previous id is kept for restoring; -1
    // means there is nothing to restore.
    int saved = myClusterPtr != nullptr ? chuser((uid_t)myClusterPtr->managerId) : -1;
    if (loadPassword() < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed.", kSendLoad, "loadPassword");
    if (saved >= 0)
        chuser((uid_t)saved);
    send_announce();
}

// Algorithm 2: the master counts every other server host.
void countHosts() {
    reloadPasswords();
    // The cache lines of every host this walk removes go in one rewrite.
    dok::HostCacheRemovals cacheRemovals;
    // With a host limit of 5 and a retry limit of 2, a silent host is asked for its load at counts
    // 6 and 7 and declared unavailable at 8.
    const int declare = hostInactivityLimit + retryLimit;
    hostNode* removed = nullptr;
    bool changed = false;
    hostNode* next = nullptr;
    for (hostNode* h = myClusterPtr->servers; h != nullptr; h = next) {
        // Read before the body runs, because h may leave the list below and its own link must not
        // be followed afterwards.
        next = h->next;
        if (removed != nullptr) {
            freeHostNodes(removed, 0);
            removed = nullptr;
            changed = true;
        }
        if (h == myHostPtr)
            continue;
        h->inactivityCount++;
        bool notMarked = h->status == nullptr || (h->status[0] & HOST_STAT_EXPIRED) == 0;
        // Removal needs all of these: silence past both limits, a dynamic server host, no place in
        // the master list and no expired mark. Other hosts are at most declared unavailable.
        if (h->inactivityCount > declare && dynamicHostExpired(h->inactivityCount) &&
            (h->flags & HFLAG_DYNAMIC_SERVER) && getMasterCandidateNoByName_(h->name) < 0 && notMarked) {
            int left = 0;
            int rc = dynamicRemoveHost(h, &left);
            if (rc == 1)
                DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Removed host %s", kSendLoad, h->name);
            else if (rc != 44)
                kx_syslog(LOG_ERR, "%s: %s() failed.", kSendLoad, "dynamicRemoveHost");
            // A node that left the model is released once the walk has moved
            // on, whatever the result.
            if (left) {
                removed = h;
                continue;
            }
        }
        // Restarting at 100 keeps the count from growing past the signed 16-bit maximum.
        if (h->inactivityCount == 32767)
            h->inactivityCount = 100;
        if (h->status == nullptr || (h->status[0] & HOST_STAT_UNAVAIL))
            continue;
        if (h->inactivityCount > declare) {
            declareUnavailable(h);
        } else if (h->inactivityCount > hostInactivityLimit) {
            DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG3, "%s: Asking %s to send load info %d %d", kSendLoad, h->name,
                          (int)h->inactivityCount, declare);
            announceMasterToHost(h, 2);
        }
    }
    // A host removed at the end of the list has no following turn to release it.
    if (removed != nullptr) {
        freeHostNodes(removed, 0);
        changed = true;
    }
    if (changed && adjHostListOrder() < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed.", kSendLoad, "adjHostListOrder");
}

bool joinWaitPassed(time_t now) {
    return now - dokStartTime > (time_t)dynamicHostWaitTime[currentWaitTime];
}

// A failed probe: the highest surviving candidate takes over. True when this
// host took over.
bool takeOverIfHighest(int rank) {
    if (!isMasterCandidate || rank < 0 || rank >= getNumMasterCandidates_() || !isHighestCandidate())
        return false;
    initNewMaster(0);
    return true;
}

// Algorithm 3: any other host counts the master's silence.
bool countMaster(time_t now) {
    clusterNode* cl = myClusterPtr;
    const int L = hostInactivityLimit, R = retryLimit, M = masterInactivityLimit;
    int c = ++cl->masterInactivityCount;
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG3, "%s: masterInactivityCount=%d, hostInactivityLimit=%d, masterKnown=%d, retryLimit=%d",
                  kSendLoad, c, L, (int)cl->masterKnown, R);
    if (c > L) {
        int rank = getMasterCandidateNoByName_(myName());
        // The position in the master list, or the host number outside it, staggers the thresholds
        // below so that hosts do not all act in the same exchange.
        int n = rank >= 0 ? rank : (myHostPtr != nullptr ? myHostPtr->hostNo : 0);
        // With L 5 and R 2, load requests with the probe flag go out at counts 51 to 70, and the
        // master is forgotten at 71.
        if (cl->masterKnown && c > 10 * L && c <= 10 * (L + R)) {
            DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG3, "%s: Attempting to probe master %s", kSendLoad,
                          cl->masterPtr != nullptr ? cl->masterPtr->name : "");
            dok::requestLoadSend();
            dok::loadProbeFlag = 8;
        }
        if (cl->masterKnown && c > 10 * (L + R)) {
            if (cl->masterPtr != nullptr && cl->masterPtr->status != nullptr)
                cl->masterPtr->status[0] = HOST_STAT_UNAVAIL;
            cl->masterKnown = 0;
            // Kept so that a later successful probe can restore the master without learning it
            // anew.
            cl->prevMasterPtr = cl->masterPtr;
            cl->masterPtr = nullptr;
            kx_syslog(LOG_INFO, "%s: Master DOK unknown now", kSendLoad);
        }
        // The modulo spaces the attempts L exchanges apart, and testing L > 0 first avoids a
        // division by zero.
        if (!cl->masterKnown && c > 10 * (L + R) && L > 0 && c % L == 0 && !isMasterCandidate && joinWaitPassed(now)) {
            if (addDynamicHost() == 0)
                DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Add host <%s> succeeded.", kSendLoad, myName());
            else if (currentWaitTime == 0)
                currentWaitTime = 1;
        }
        // Lower ranks try first: with L 5 and M 2, rank 0 probes from count 6, rank 1 from 8 and
        // rank 2 from 10.
        if (isMasterCandidate && c > L + n * M && probeMasterTcp(cl) < 0 && takeOverIfHighest(n))
            return true;
        if (c > 10 * L + n * M) {
            if (probeMasterTcp(cl) < 0) {
                if (!takeOverIfHighest(n) && !isMasterCandidate)
                    kx_syslog(LOG_WARNING, "%s: All the master candidates seem not available.", kSendLoad);
                return false;
            }
            // The master answered, so the whole sequence of thresholds starts over.
            cl->masterInactivityCount = 0;
            cl->masterKnown = 1;
            if (cl->masterPtr == nullptr)
                cl->masterPtr = cl->prevMasterPtr;
            if (!isMasterCandidate && joinWaitPassed(now)) {
                if (addDynamicHost() == 0) {
                    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Add host <%s> succeeded.", kSendLoad, myName());
                    joinFailures = 1;
                } else {
                    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Add host <%s> failed.", kSendLoad, myName());
                    if (currentWaitTime == 0)
                        currentWaitTime = 1;
                    // With maxTryAddDok 3 the third failure raises the count to 4 and ends the
                    // daemon. Failures of the join attempt further up are not counted.
                    if (++joinFailures > maxTryAddDok) {
                        kx_syslog(LOG_WARNING, "%s: host %s cannot join the cluster; retry %d times fails", kSendLoad,
                                  myName(), maxTryAddDok);
                        dok_Exit(kSendLoad);
                    }
                }
            }
        }
    }
    return cl->masterKnown != 0;
}

}  // namespace

// At 15 seconds per exchange and a timeout of 10 minutes, count 40 gives exactly 10 and is not
// expired; 41 is.
bool dynamicHostExpired(int count) {
    return dynamicHostTimeout != -1 && (float)count * exchIntvl / 60.0f > (float)dynamicHostTimeout;
}

bool dok::countExchangeLiveness(void) {
    countSiblings(kx_time());
    if (myClusterPtr == nullptr)
        return masterMe != 0;
    if (masterMe) {
        countHosts();
        return true;
    }
    return countMaster(kx_time());
}

int dok::joinFailureCount(void) {
    return joinFailures;
}

void dok::resetLiveness(void) {
    joinFailures = 1;
}
