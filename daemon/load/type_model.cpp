// Settling the local host's type and model from the platform and processor.
#include "daemon/load/type_model.h"

#include <cstdio>

#include "base/containers/bitset.h"
#include "base/log.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/host_model.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_types.h"
#include "daemon/model/resource_table.h"

namespace {

// The DEFAULT slot of the type table.
const int kDefaultType = 1;

// A slot's bit in the local cluster's mask and bit array (on a master
// candidate, which keeps the cluster's view of its hosts).
void markLocal(int slot, int count, int clusterNode::*mask, int* clusterNode::*words) {
    if (!isMasterCandidate || myClusterPtr == nullptr || slot < 0)
        return;
    myClusterPtr->*mask |= (int)(1u << (slot % 32));
    if (myClusterPtr->*words != nullptr && slot < count)
        dok::setWordBit(myClusterPtr->*words, slot);
}

}  // namespace

char* getHostType(void) {
    static char type[] = "X86_64";
    return type;
}

int initTypeModel(hostNode* host) {
    static const char fname[] = "initTypeModel";
    if (host == nullptr)
        return -1;
    if (host->typeNo == 0) {
        int slot = typeNameToNo(getHostType());
        if (slot < 0) {
            kx_syslog(LOG_ERR, "%s: Unknown host type <%s>, using <DEFAULT>", fname, getHostType());
            slot = kDefaultType;
        }
        host->typeNo = (short)slot;
        markLocal(slot, allInfo.nTypes, &clusterNode::typeClass, &clusterNode::typeBitMaps);
    }
    snprintf(host->statInfo.hostType, sizeof host->statInfo.hostType, "%s", allInfo.hostTypes[host->typeNo]);
    if (host->modelNo == 0) {
        int slot = doarchNameToNo(getHostModel());
        if (slot < 0)
            return -1;
        host->modelNo = (short)slot;
        markLocal(slot, allInfo.nModels, &clusterNode::modelClass, &clusterNode::modelBitMaps);
    }
    snprintf(host->statInfo.hostArch, sizeof host->statInfo.hostArch, "%s", allInfo.hostArchs[host->modelNo]);
    dok::countHostOfModel(host->modelNo);
    return 0;
}
