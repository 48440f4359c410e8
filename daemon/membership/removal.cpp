// The removal of an expired dynamic host (see removal_stand_ins.h).
#include "daemon/membership/removal.h"

#include <string>
#include <vector>

#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/shared_inst_list.h"

namespace {

struct RemovalState {
    std::vector<std::string> names;
    std::vector<const char*> view;
    int answer = 0;
};
RemovalState state;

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
    state.names.push_back(node->name != nullptr ? node->name : "");
    if (state.answer != 0)
        return state.answer;
    if (node->flags & HFLAG_VY_JOBVM) {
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

const char* const* dok::removedHostNames(int* count) {
    state.view.clear();
    for (const std::string& n : state.names)
        state.view.push_back(n.c_str());
    *count = (int)state.view.size();
    return state.view.data();
}

void dok::setDynamicRemoveAnswer(int answer) {
    state.answer = answer;
}

void dok::resetRemovalStandIns(void) {
    state = RemovalState();
}
