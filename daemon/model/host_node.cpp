// Creating and freeing host nodes, and the keys of host numbers and
// addresses in the host tables.
#include "daemon/model/host_node.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>

#include "base/log.h"
#include "base/topology.h"
#include "base/str_util.h"
#include "comm/wire/load_vector.h"
#include "daemon/model/addr_index.h"
#include "daemon/model/cluster.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/shared_inst_list.h"

xtree* topHost = nullptr;

namespace {

// A threshold no load value ever crosses, signed by the index's direction.
float neverCrossed(int index) {
    bool increasing = index < allInfo.nRes && allInfo.resItems != nullptr &&
                      allInfo.resItems[index].orderType == dok::ORDER_INCREASING;
    return increasing ? INFINIT_LOAD : -INFINIT_LOAD;
}

}  // namespace

namespace dok {

int hostResWords(void) {
    int n = allInfo.nRes > shortInfo.nRes ? allInfo.nRes : shortInfo.nRes;
    return n / 32 + 1;
}

namespace {

// Grows one bit array from `from` to `to` words, the new words clear.
bool growWords(int** words, int from, int to) {
    auto* grown = static_cast<int*>(myrealloc(*words, (size_t)to * sizeof(int)));
    if (grown == nullptr)
        return false;
    memset(grown + from, 0, (size_t)(to - from) * sizeof(int));
    *words = grown;
    return true;
}

}  // namespace

bool growResBitArrays(int words) {
    const int want = hostResWords();
    if (words >= want)
        return true;
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        // A cluster's resource array has the hosts' size (sizeClusterBitArrays).
        if (c->resBitMaps != nullptr && !growWords(&c->resBitMaps, words, want))
            return false;
        for (hostNode* list : {c->servers, c->clients}) {
            for (hostNode* p = list; p != nullptr; p = p->next) {
                if (!growWords(&p->resBitMaps, words, want) || !growWords(&p->dedResBitMaps, words, want))
                    return false;
            }
        }
    }
    return true;
}

}  // namespace dok

hostNode* initHostNode(void) {
    static const char fname[] = "initHostNode()";
    auto* node = static_cast<hostNode*>(calloc(1, sizeof(hostNode)));
    if (node == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return nullptr;
    }
    const int numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : 0;
    // calloc of 0 elements may answer null; one element more keeps the
    // arrays real for a table without indices.
    const size_t floats = (size_t)numIndx + 1;
    const size_t resWords = (size_t)dok::hostResWords();
    node->status = static_cast<int*>(calloc((size_t)(numIndx / 32 + 2), sizeof(int)));
    node->busyThreshold = static_cast<float*>(calloc(floats, sizeof(float)));
    node->load = static_cast<float*>(calloc(floats, sizeof(float)));
    node->rawLoad = static_cast<float*>(calloc(floats, sizeof(float)));
    node->resBitMaps = static_cast<int*>(calloc(resWords, sizeof(int)));
    node->dedResBitMaps = static_cast<int*>(calloc(resWords, sizeof(int)));
    if (node->status == nullptr || node->busyThreshold == nullptr || node->load == nullptr ||
        node->rawLoad == nullptr || node->resBitMaps == nullptr || node->dedResBitMaps == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        freeHostNodes(node, 0);
        return nullptr;
    }
    node->status[0] = HOST_STAT_UNAVAIL;
    node->numLoads = numIndx;
    for (int i = 0; i < numIndx; i++) {
        node->load[i] = INFINIT_LOAD;
        node->rawLoad[i] = INFINIT_LOAD;
        node->busyThreshold[i] = i < dok::kBuiltInIndices ? 0.0f : neverCrossed(i);
    }
    node->placedTasks = -1;
    node->floatExpire = -1;
    node->statInfo.pct0 = 2;
    return node;
}

void freeHostNodes(hostNode* node, int chain) {
    // The master's list of shared-instance names for hosts outside the master
    // list refers to instance names; an instance may go with its last host
    // below, so the list goes too and is built again when next needed.
    if (node != nullptr)
        freeTmpSharedResInst();
    while (node != nullptr) {
        hostNode* next = node->next;
        free(node->name);
        free(node->addrs);
        free(node->windows);
        for (windowInterval_t*& day : node->week) {
            delWindow(day);
            day = nullptr;
        }
        free(node->busyThreshold);
        free(node->load);
        free(node->rawLoad);
        free(node->resBitMaps);
        free(node->dedResBitMaps);
        free(node->status);
        // The instances belong to their records: the host only leaves them.
        dok::leaveResourceInstances(node);
        free(node->instances);
        free(node->callEdokBits);
        // This host's node shares the sampler's tree, which the sampler frees.
        if (node->topology != nullptr && node->topology != topHost)
            xtree_destroy(node->topology);
        free(node);
        node = chain == 1 ? next : nullptr;
    }
}

char* getHostNoKey(int hostNo) {
    static char key[32];
    snprintf(key, sizeof key, "_ID_=%d", (int)(short)hostNo);
    return key;
}

char* getHostAddrKey(const struct sockaddr_storage* addr) {
    // The prefix and four 10-digit words with their blanks. Every datagram's
    // sender is looked up by this key, so the words are written without
    // the cost of a formatted print.
    static char key[64];
    key[0] = '\0';
    dok::AddrKey words;
    if (!dok::addrKeyOf(addr, &words))
        return key;
    const uint32_t* w = words.w;
    char* p = key;
    char* const end = key + sizeof key - 1;
    memcpy(p, "_ADDR_=", 7);
    p += 7;
    for (uint32_t i = 0; i < words.words; i++) {
        if (i > 0)
            *p++ = ' ';
        p = std::to_chars(p, end, w[i]).ptr;
    }
    *p = '\0';
    return key;
}
