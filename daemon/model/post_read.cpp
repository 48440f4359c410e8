// The ordering of the resource table after the shared file and the short
// information record built from it; the shared numeric resources taken out of
// the load indices; the clusters' counts and bit maps.
#include "daemon/model/post_read.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "base/containers/bitset.h"
#include "base/log.h"
#include "base/str_util.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_node.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/shared_by_host.h"

namespace {

using namespace dok;

[[noreturn]] void outOfMemory() {
    kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "reCheckRes", "malloc");
    dok_Exit("reCheckRes");
}

}  // namespace

void reCheckRes(void) {
    if (!orderResourceRows())
        outOfMemory();
    copyModelsToShortInfo();
}

namespace {

// Index `index` leaves one per-index array of n values.
void dropValue(float* values, int index, int n) {
    if (values != nullptr && index < n - 1)
        memmove(values + index, values + index + 1, (size_t)(n - index - 1) * sizeof(float));
}

// Busy bit `index` leaves the busy words (status words from 1 on) of n
// indices: the later bits move down one, the last one is cleared.
void dropBusyBit(int* status, int index, int n) {
    if (status == nullptr)
        return;
    int* busy = status + 1;
    for (int i = index; i < n - 1; i++) {
        if (dok::wordBitIsSet(busy, i + 1))
            dok::setWordBit(busy, i);
        else
            busy[i / 32] &= ~(int)(1u << (i % 32));
    }
    busy[(n - 1) / 32] &= ~(int)(1u << ((n - 1) % 32));
}

// Load index `index` leaves li and every host node's per-index arrays.
void removeLoadIndex(int index) {
    const int n = allInfo.numIndx;
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        for (hostNode* list : {c->servers, c->clients}) {
            for (hostNode* h = list; h != nullptr; h = h->next) {
                dropValue(h->load, index, n);
                dropValue(h->rawLoad, index, n);
                dropValue(h->busyThreshold, index, n);
                dropBusyBit(h->status, index, n);
            }
        }
    }
    free(li[index].name);
    memmove(li + index, li + index + 1, (size_t)(n - index - 1) * sizeof(liStruct));
    memset(li + n - 1, 0, sizeof(liStruct));
    dok::uncountUserLoadIndex();
}

// The user load index of that name (any case), or -1.
int userIndexNamed(const char* name) {
    for (int i = dok::kBuiltInIndices; i < allInfo.numIndx && li != nullptr; i++) {
        if (li[i].name != nullptr && strcasecmp(li[i].name, name) == 0)
            return i;
    }
    return -1;
}

}  // namespace

void adjIndx(void) {
    static const char fname[] = "adjIndx";
    for (int r = 0; r < numHostResources; r++) {
        const hostResource* record = hostResources[r];
        int row = record != nullptr ? resNameDefined(record->name) : -1;
        if (row < 0)
            continue;
        const resItem item = allInfo.resItems[row];
        if (item.valueType != dok::VT_NUMERIC || !(item.flags & RSRC_SHARED))
            continue;
        moveResourceRowToEnd(row);
        dok::appendNumericResName(item.name, fname, "adjIndx()");
        int index = (item.flags & RSRC_DYNAMIC) ? userIndexNamed(item.name) : -1;
        if (index >= 0)
            removeLoadIndex(index);
    }
}

void orBitmaps(int count, int* target, const int* source) {
    if (target == nullptr || source == nullptr || count < 0)
        return;
    for (int w = 0; w < count / 32 + 1; w++)
        target[w] |= source[w];
}

void dok::markSlot(int no, int count, int* classWord, int* bits) {
    if (no < 0)
        return;
    *classWord |= (int)(1u << (no % 32));
    // The arrays hold one bit per slot of the tables.
    if (bits != nullptr && no < count)
        dok::setWordBit(bits, no);
}

int reCheckClusterClass(clusterNode* cluster) {
    static const char fname[] = "reCheckClusterClass";
    if (cluster == nullptr)
        return -1;
    cluster->resClass = cluster->typeClass = cluster->modelClass = 0;
    cluster->numServers = cluster->numClients = 0;
    cluster->rmtNumRes = 0;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG1, "%s: cluster <%s>", fname, cluster->name);
    const int resCount = shortInfo.nRes;
    // Marked afresh from the hosts below, in arrays of the tables' size now.
    if (!dok::sizeClusterBitArrays(cluster)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    for (hostNode* list : {cluster->servers, cluster->clients}) {
        for (hostNode* h = list; h != nullptr; h = h->next) {
            (list == cluster->servers ? cluster->numServers : cluster->numClients)++;
            cluster->resClass |= h->resClass;
            dok::markSlot(h->typeNo, allInfo.nTypes, &cluster->typeClass, cluster->typeBitMaps);
            dok::markSlot(h->modelNo, allInfo.nModels, &cluster->modelClass, cluster->modelBitMaps);
            orBitmaps(resCount, cluster->resBitMaps, h->resBitMaps);
        }
    }
    for (int w = 0; w < resCount / 32 + 1; w++)
        cluster->rmtNumRes += std::popcount((unsigned)cluster->resBitMaps[w]);
    return 0;
}

int reCheckClass(void) {
    static const char fname[] = "reCheckClass";
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        if (reCheckClusterClass(c) < 0)
            return -1;
    }
    // A large cluster exchanges less often, unless the interval was chosen.
    if (exchIntvl == 15.0f && myClusterPtr != nullptr && myClusterPtr->numServers > 0) {
        dok::setExchangeInterval((float)(std::ceil(myClusterPtr->numServers / 1000.0) * 15.0));
        kx_syslog(LOG_INFO, "%s: numhosts %d so reset exchIntvl to %4.2f", fname, myClusterPtr->numServers,
                  (double)exchIntvl);
    }
    return 0;
}
