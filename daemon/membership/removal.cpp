// The removal of an expired dynamic host (see removal_stand_ins.h).
#include "daemon/membership/removal.h"


#include "base/stand_in_note.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/runtime/startup_values.h"
#include <string>
#include <vector>
#include "daemon/master/rvmod.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/shared_inst_list.h"

namespace {

// The answer a test chose instead of removing (0: none).
int chosenAnswer = 0;

}  // namespace

int removeHostFromSharedResources(hostNode* node) {
    if (node == nullptr)
        return 1;
    for (sharedResourceInstance* s = sharedResourceHead; s != nullptr;) {
        sharedResourceInstance* next = s->next;
        dok::detachHostFromSharedNode(s, node);
        s = next;
    }
    // The master's list of instance names for hosts outside the master list
    // refers to the names of these nodes and counts their hosts: it is built
    // anew at its next use.
    freeTmpSharedResInst();
    return 1;
}

int dynamicRemoveHost(hostNode* node) {
    if (node == nullptr || myClusterPtr == nullptr)
        return -1;
    dok::noteStandInCall("removal", node->name != nullptr ? node->name : "");
    if (chosenAnswer != 0)
        return chosenAnswer;
    if ((node->flags & HFLAG_VY_JOBVM) && rvmod_is_init()) {
        node->inactivityCount = 0;
        return 44;
    }
    if (keepDynamicHost) {
        if (node->status != nullptr && (node->status[0] & HOST_STAT_EXPIRED) == 0) {
            node->status[0] |= HOST_STAT_EXPIRED;
            numExpiredDynamicHost++;
        }
        return 1;
    }
    removeHost(myClusterPtr, node);
    removeHostFromSharedResources(node);
    if (myClusterPtr->numServers > 0)
        myClusterPtr->numServers--;
    return 1;
}

void dok::setDynamicRemoveAnswer(int answer) {
    chosenAnswer = answer;
}

void dok::resetRemovalStandIns(void) {
    chosenAnswer = 0;
}
