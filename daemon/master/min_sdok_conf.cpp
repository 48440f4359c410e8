// Packing the minimal configuration for a host outside the master list (see
// min_sdok_conf.h).
#include "daemon/master/min_sdok_conf.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "comm/wire/announce_msg.h"
#include "conf/records.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_node.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/shared_inst_list.h"
#include "daemon/model/shared_sections.h"

namespace {

// Builds the reduced configuration record for one host and bounds its encoded size. Packing points
// the record at the master's own texts and lists, and uses the two arrays kept here for what has
// to be laid out afresh. The size estimate reads a record that packing has already filled. Since
// the arrays are shared by all calls, a record must be encoded before the next one is packed.
struct PackState {
    int packs = 0;
    std::vector<sdokResItem> rows;
    std::vector<resPair> instances;
};
PackState state;

// Stands in for a missing text so that the record holds no null there. It is shared, so nobody may
// write to it or free it.
char kEmpty[] = "";

// A string's share of the bound: its length word, its bytes and padding.
long textBound(const char* text) {
    // Rounding down and adding 8 covers the length word and the padding: 5 characters give 8 + 4 =
    // 12, just what 4 + 8 encoded bytes need.
    return 8 + (long)(text != nullptr ? strlen(text) & ~(size_t)3 : 0);
}

}  // namespace

int packMinSDokConfData(minSDokConfData* data, hostNode* host) {
    // Counted before the null check, so refused calls count too.
    state.packs++;
    if (data == nullptr || host == nullptr)
        return -1;
    // The zeroes matter: windowCounts is only ever incremented below.
    memset(data, 0, sizeof *data);
    data->defaultRunEdok = defaultRunEdok;
    data->nClusAdmins = nClusAdmins;
    data->clusAdminIds = clusAdminIds;
    data->clusAdminNames = clusAdminNames;
    data->exchIntvl = exchIntvl;
    data->sampleIntvl = sampleIntvl;
    data->hostInactivityLimit = hostInactivityLimit;
    data->masterInactivityLimit = masterInactivityLimit;
    data->retryLimit = retryLimit;
    data->keepTime = keepTime;

    data->nRes = allInfo.nRes;
    state.rows.clear();
    // Table row i becomes element i - NBUILTINDEX, while nRes keeps the full count; the receiver
    // undoes the same shift.
    for (int i = NBUILTINDEX; i < allInfo.nRes; i++) {
        const resItem& r = allInfo.resItems[i];
        sdokResItem row{};
        snprintf(row.name, sizeof row.name, "%s", r.name);
        row.valueType = r.valueType;
        row.orderType = r.orderType;
        row.flags = r.flags;
        row.interval = r.interval;
        state.rows.push_back(row);
    }
    // The address is taken only after the last push_back, because a growing vector moves its
    // elements.
    data->resItems = state.rows.empty() ? nullptr : state.rows.data();
    data->numIndx = allInfo.numIndx;
    data->numUsrIndx = allInfo.numUsrIndx;

    clusterNode* cl = myClusterPtr;
    data->clusterCheckSum = cl != nullptr ? cl->checkSum : 0;
    data->clusterText = cl != nullptr && cl->edokArgs != nullptr ? cl->edokArgs : kEmpty;
    data->windowText = host->windows != nullptr ? host->windows : kEmpty;
    data->windowTime = host->windowEdge;
    data->hostWord1 = host->rexPriority;
    data->hostWord2 = 0;
    for (int day = 0; day < 8; day++) {
        data->windowLists[day] = host->week[day];
        // The list is walked once to count it; the record shares the host's nodes.
        for (windowInterval_t* w = host->week[day]; w != nullptr; w = w->next)
            data->windowCounts[day]++;
    }
    data->thresholds = host->busyThreshold;
    // The record carries numIndx thresholds, so a host with fewer load values is refused instead
    // of being read past its end. The record is then only partly filled and must not be encoded.
    if (host->busyThreshold == nullptr || host->numLoads < allInfo.numIndx)
        return -1;

    state.instances.clear();
    for (int i = 0; i < host->numInstances && host->instances != nullptr; i++) {
        resourceInstance* inst = host->instances[i];
        if (inst != nullptr && inst->resName != nullptr)
            state.instances.push_back(resPair{inst->resName, inst->value != nullptr ? inst->value : kEmpty});
    }
    // The count comes from the vector, since instances without a resource name were skipped.
    data->numResInstances = (int)state.instances.size();
    data->resInstances = state.instances.empty() ? nullptr : state.instances.data();
    data->sharedResNames = packSharedResInst();
    data->EDOKrestarts = EDOKrestarts;
    data->EDOKdebug = EDOKdebug;
    data->EDOKblocktime = EDOKblocktime;
    return 0;
}

int estimateMinSDokConfSize(minSDokConfData* data) {
    long size = 144 + 4L * data->nClusAdmins;
    for (int i = 0; i < data->nClusAdmins && data->clusAdminNames != nullptr; i++)
        size += textBound(data->clusAdminNames[i]);
    for (int i = 0; i < data->nRes - NBUILTINDEX && data->resItems != nullptr; i++)
        size += textBound(data->resItems[i].name) + 32;
    size += textBound(data->clusterText) + textBound(data->windowText);
    for (int i = 0; i < data->numResInstances && data->resInstances != nullptr; i++)
        size += textBound(data->resInstances[i].name) + textBound(data->resInstances[i].value);
    // Each window counts 16 bytes and each day 4 for its count, so a day with two windows adds 36.
    for (int day = 0; day < 8; day++)
        size += 16L * data->windowCounts[day] + 4;
    size += 4L * data->numIndx + 4;
    size += sharedInstSize;
    // The sum is made in long and capped so that it fits an int.
    return size > 0x3fffffff ? 0x3fffffff : (int)size;
}

int dok::minConfPacks(void) {
    return state.packs;
}

void dok::clearMinConfPacks(void) {
    state.packs = 0;
}
