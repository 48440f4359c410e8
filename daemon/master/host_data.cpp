// The evaluators' record of one host, filled from its node (see host_data.h).
#include "daemon/master/host_data.h"

#include <climits>

#include "daemon/load/load_receipt.h"
#include "daemon/load/ncpus.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_table.h"

int ignDedicatedResource = 1;

namespace {

// What a host without a type or model is called. The evaluators only read it.
char kUnknownName[] = "unknown";

// The name of a slot of a table of count names, or "unknown".
char* slotName(int slot, int count, int capacity, char* const* names) {
    if (slot < 0 || slot >= count || slot >= capacity || names[slot] == nullptr)
        return kUnknownName;
    return names[slot];
}

char* typeName(const hostNode* host) {
    if (host == nullptr)
        return kUnknownName;
    return slotName(host->typeNo, shortInfo.nTypes, KX_MAXTYPES, shortInfo.hostTypes);
}

char* modelName(const hostNode* host) {
    if (host == nullptr)
        return kUnknownName;
    return slotName(host->modelNo, shortInfo.nModels, KX_MAXMODELS, shortInfo.hostModels);
}

}  // namespace

const char* dok::hostTypeName(const hostNode* host) {
    return typeName(host);
}

const char* dok::hostModelName(const hostNode* host) {
    return modelName(host);
}

float dok::hostCpuFactor(const hostNode* host) {
    if (host == nullptr || host->modelNo < 0 || host->modelNo >= shortInfo.nModels || host->modelNo >= KX_MAXMODELS)
        return 1.0f;
    return shortInfo.cpuFactor[host->modelNo];
}

tclHostData* getTclHostData(tclHostData* data, hostNode* host, hostNode* fromHost, int ownCheck) {
    const statInfo& info = host->statInfo;
    data->hostName = host->name;
    data->maxCpus = compute_ncpus(host);
    data->maxMem = info.maxMem;
    data->maxSwap = info.maxSwap;
    data->maxTmp = info.maxTmp;
    data->nDisks = info.nDisks;
    data->hostInactivityCount = host->inactivityCount;
    data->status = host->status;
    data->loadIndex = host->load;
    data->rexPriority = host->rexPriority;
    data->hostType = typeName(host);
    data->hostModel = modelName(host);
    data->fromHostType = typeName(fromHost);
    data->fromHostModel = modelName(fromHost);
    data->cpuFactor = dok::hostCpuFactor(host);
    data->ignDedicatedResource = ignDedicatedResource;
    data->resBitMaps = host->resBitMaps;
    data->DResBitMaps = host->dedResBitMaps;
    data->numResPairs = host->numInstances;
    data->resPairs = getResPairs(host);
    // The requester's own pre-check lets missing values pass; a candidate
    // must have them.
    data->strictValues = ownCheck == 1 ? 0 : 1;
    data->attrUsed = 0;
    data->nProcs = info.maxCpus;
    data->nCores = info.pct2;
    data->nThreads = info.pct3;
    data->slot = -1;
    // No slot limit is known to a decision query: "slots" and "maxslots"
    // read as unlimited.
    data->maxSlots = INT_MAX;
    data->usedSlots = 0;
    return data;
}

void dok::resetHostData(void) {
    ignDedicatedResource = 1;
}
