// Creating and freeing host nodes, and the keys of host numbers and
// addresses in the host tables.
#include "daemon/model/host_node.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <malloc.h>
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

// Whether an array lies in the node's own block, behind the record: such an
// array goes with the node and is never freed on its own. No other block can
// overlap the node's usable size.
bool inNodeBlock(const hostNode* node, const void* array) {
    const auto* block = reinterpret_cast<const char*>(node);
    const auto* at = static_cast<const char*>(array);
    return at >= block + sizeof(hostNode) && at < block + malloc_usable_size(const_cast<hostNode*>(node));
}

void freeArray(const hostNode* node, void* array) {
    if (!inNodeBlock(node, array))
        free(array);
}

}  // namespace

namespace dok {

int hostResWords(void) {
    int n = allInfo.nRes > shortInfo.nRes ? allInfo.nRes : shortInfo.nRes;
    return n / 32 + 1;
}

namespace {

// Grows one bit array of a node (or, with a null node, of a cluster) from
// `from` to `to` words, the new words clear. An array in the node's block
// moves to a block of its own.
bool growWords(const hostNode* node, int** words, int from, int to) {
    int* grown;
    if (node != nullptr && inNodeBlock(node, *words)) {
        grown = static_cast<int*>(malloc((size_t)to * sizeof(int)));
        // Never read past the block, whatever the caller believes it holds.
        const size_t held = (malloc_usable_size(const_cast<hostNode*>(node)) -
                             (size_t)(reinterpret_cast<const char*>(*words) - reinterpret_cast<const char*>(node))) /
                            sizeof(int);
        if (grown != nullptr)
            memcpy(grown, *words, std::min((size_t)from, held) * sizeof(int));
    } else {
        grown = static_cast<int*>(myrealloc(*words, (size_t)to * sizeof(int)));
    }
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
        if (c->resBitMaps != nullptr && !growWords(nullptr, &c->resBitMaps, words, want))
            return false;
        for (hostNode* list : {c->servers, c->clients}) {
            for (hostNode* p = list; p != nullptr; p = p->next) {
                if (!growWords(p, &p->resBitMaps, words, want) || !growWords(p, &p->dedResBitMaps, words, want))
                    return false;
            }
        }
    }
    return true;
}

void replaceHostArray(hostNode* node, int** array, int* fresh) {
    freeArray(node, *array);
    *array = fresh;
}

void replaceHostArray(hostNode* node, float** array, float* fresh) {
    freeArray(node, *array);
    *array = fresh;
}

}  // namespace dok

hostNode* initHostNode(void) {
    static const char fname[] = "initHostNode()";
    const int numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : 0;
    // The node and its arrays in one block: a master keeps one node per
    // host, and one block spares the allocator's header and rounding of six.
    // The record's size is a multiple of 8 and every array holds 4-byte
    // words, so each array is aligned. A table without indices still gets
    // one value each, so the arrays are never null.
    const size_t statusWords = (size_t)(numIndx / 32 + 2);
    const size_t floats = numIndx > 0 ? (size_t)numIndx : 1;
    const size_t resWords = (size_t)dok::hostResWords();
    static_assert(sizeof(hostNode) % alignof(float) == 0 && sizeof(int) == sizeof(float));
    const size_t words = statusWords + 3 * floats + 2 * resWords;
    auto* node = static_cast<hostNode*>(calloc(1, sizeof(hostNode) + words * sizeof(int)));
    if (node == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return nullptr;
    }
    char* tail = reinterpret_cast<char*>(node + 1);
    auto take = [&tail](size_t count) {
        void* array = tail;
        tail += count * sizeof(int);
        return array;
    };
    node->status = static_cast<int*>(take(statusWords));
    node->busyThreshold = static_cast<float*>(take(floats));
    node->load = static_cast<float*>(take(floats));
    node->rawLoad = static_cast<float*>(take(floats));
    node->resBitMaps = static_cast<int*>(take(resWords));
    node->dedResBitMaps = static_cast<int*>(take(resWords));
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
        for (void* array : std::initializer_list<void*>{node->busyThreshold, node->load, node->rawLoad,
                                                         node->resBitMaps, node->dedResBitMaps, node->status})
            freeArray(node, array);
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

void dok::resetHostNode(void) {
    xtree_destroy(topHost);
    topHost = nullptr;
}
