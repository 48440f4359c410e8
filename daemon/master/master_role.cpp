// Taking the master role (see master_role.h).
#include "daemon/master/master_role.h"

#include <cstdio>

#include "base/daemon_util.h"
#include "base/event_post.h"
#include "base/log.h"
#include "base/seams.h"
#include "base/time/clock.h"
#include "base/time/timing_line.h"
#include "base/toolkit.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/master/rvmod.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/host_attr_plugin.h"
#include "daemon/load/load_exchange.h"
#include "daemon/master/announce.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_table.h"

// Turns this host into the master of its cluster. The other servers' load state is wiped first,
// then the cluster's master pointers move, the start stamp is written and the hosts are told; only
// after that does the process take the master's id, role, processors and look-up time-out. The
// host cache, the event and the inventory come last. The steps share the global cluster and host
// records, so their order matters.
char mdokstartup[101] = "";

namespace {

const char kFname[] = "initNewMaster";

// daemonId of the daemon that is the master.
constexpr int kMasterDaemonId = 4;

// A server the new master has not heard from yet.
void startOver(hostNode* node) {
    if (node->status != nullptr) {
        // The bit is added to word 0, so its other bits stay. The busy words after it are cleared:
        // with numIndx 11 that is word 1, with 32 words 1 and 2, so the array needs numIndx / 32 +
        // 2 words.
        node->status[0] |= HOST_STAT_UNAVAIL;
        for (int w = 1; w <= allInfo.numIndx / 32 + 1; w++)
            node->status[w] = 0;
    }
    node->inactivityCount = 0;
    node->infoValid = 0;
    node->lastSeqNo = 0;
}

// The daemon runs on the processors NUV_DAEMONS_CPUS lists before its first
// ':', or on all of them.
void bindToDaemonCpus() {
    // The list is heap memory freed when the function returns. It can be null, which the log line
    // replaces with an empty text.
    dok::UniqueMalloc<char> list(getDaemonCpuList(dokParams[DP_NUV_DAEMONS_CPUS].value, 1));
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: NUV_DAEMONS_CPUS sets dok cpu list <%s>", kFname,
                  list != nullptr ? list.get() : "");
    if (setCpuAffinity(list.get(), "dok") < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "setCpuAffinity");
}

}  // namespace

void initNewMaster(int atStartup) {
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr || myHostPtr == nullptr)
        return;
    for (hostNode* node = cluster->servers; node != nullptr; node = node->next) {
        // This host keeps its own status and load.
        if (node != myHostPtr)
            startOver(node);
    }
    masterAnnSeqNo = 0;
    dok::requestLoadSend();
    cluster->masterKnown = 1;
    // Must come before masterPtr is overwritten, or the former master is lost.
    cluster->prevMasterPtr = cluster->masterPtr;
    cluster->masterPtr = myHostPtr;
    dok::forgetSenderVerdicts();
    if (!atStartup && dokMembershipHooks.liveRebuild != nullptr)
        dokMembershipHooks.liveRebuild();
    struct timeval now;
    kx_gettimeofday(&now);
    // The microseconds are not padded: 5 seconds and 42 microseconds give "5.42", so the text is a
    // stamp and not a decimal number.
    snprintf(mdokstartup, sizeof mdokstartup, "%d.%d", (int)now.tv_sec, (int)now.tv_usec);
    {
        // The inner block ends the timing right after the announcement, so the later steps are not
        // measured.
        dok::TimingLine timing("announceMaster", 2);
        announceMaster(cluster, 1, 1);
    }
    cluster->masterInactivityCount = 0;
    daemonId = kMasterDaemonId;
    dok::setMasterRole(true);
    bindToDaemonCpus();
    libHostLookupTimeout = nslookupTimeout;
    ns_setNSLookupTimeout(dok::nameLookupDeadlineMs());
    kx_syslog(LOG_WARNING, "%s: This is now the master host.", kFname);
    // The result is kept for the hook below, which is told whether the read returned 0.
    const int cacheRead = readHostCache(cluster, 1);
    // A removal whose notice this host missed leaves the model now: the
    // files say who is a member.
    if (!atStartup && dokMembershipHooks.keepOnlyFileHosts != nullptr)
        dokMembershipHooks.keepOnlyFileHosts(cacheRead == 0);
    char* me = myHostPtr->name;
    // The event takes an array of names; the address of one local pointer serves as an array of
    // one.
    kx_postevent(dok::kEventNewMaster, cluster->name, &me, 1);
    rvmod_update_inventory(0);
    if (loadDokPlugin > 0) {
        sim_init();
        sim_updateHostInfo();
    }
}

// Only the stamp is cleared; daemonId and the cluster's master pointers are left as they are.
void dok::resetMasterRole(void) {
    mdokstartup[0] = '\0';
}
