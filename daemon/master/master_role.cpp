// Taking the master role (see master_role.h). The announcements to the hosts,
// the host cache, the event and the processor binding of a new master come
// with the election.
#include "daemon/master/master_role.h"

#include "base/daemon_util.h"
#include "base/log.h"
#include "daemon/core/startup_values.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_table.h"

namespace {

// daemonId of the daemon that is the master.
constexpr int kMasterDaemonId = 4;

// A server the new master has not heard from yet.
void startOver(hostNode* node) {
    if (node->status != nullptr) {
        node->status[0] |= HOST_STAT_UNAVAIL;
        for (int w = 1; w <= allInfo.numIndx / 32 + 1; w++)
            node->status[w] = 0;
    }
    node->inactivityCount = 0;
    node->infoValid = 0;
    node->lastSeqNo = 0;
}

}  // namespace

void initNewMaster(int atStartup) {
    (void)atStartup;
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr || myHostPtr == nullptr)
        return;
    for (hostNode* node = cluster->servers; node != nullptr; node = node->next) {
        if (node != myHostPtr)
            startOver(node);
    }
    cluster->masterKnown = 1;
    cluster->prevMasterPtr = cluster->masterPtr;
    cluster->masterPtr = myHostPtr;
    cluster->masterInactivityCount = 0;
    daemonId = kMasterDaemonId;
    masterMe = 1;
    kx_syslog(LOG_WARNING, "%s: This is now the master host.", "initNewMaster");
}
