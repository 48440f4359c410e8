// The host table of a cluster: linking nodes into the server and client
// lists with their keys, removing them, keeping a host's addresses and their
// keys, and putting the server list into master-list order.
#include "daemon/model/host_table.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <new>
#include <unordered_map>

#include "base/log.h"
#include "base/str_util.h"
#include "comm/client/master_list.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/header.h"
#include "daemon/model/addr_index.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"

// Counts of a list's nodes by a hash of the first label of their names (in
// lower case). A hash shared by two labels, or a count left over by a node
// unlinked behind the index's back, only costs a walk; a node the counts miss
// would hide a host, so the counts are trusted only while the list's head and
// tail are those they were last brought up to date with.
struct hostNameIndex {
    struct List {
        std::unordered_map<uint64_t, int> labels;
        const hostNode* head = nullptr;
        const hostNode* tail = nullptr;
        bool inStep = false;
    };
    List servers;
    List clients;
};

int numHostNodes = 0;
int numVYvmjobContainers = 0;
hostNode* myHostPtr = nullptr;

namespace {

// Removes the entry of key from the table when it names the node.
void removeOwnKey(hTab* table, const char* key, const hostNode* node) {
    hEnt* ent = h_getEnt_(table, key);
    if (ent != nullptr && ent->hData == node)
        h_rmEnt_(table, ent);
}

// Enters key for the node (taking over an entry of another node); false when
// memory ran out.
bool enterKey(hTab* table, const char* key, hostNode* node) {
    if (key[0] == '\0')
        return true;
    hEnt* ent = h_addEnt_(table, key, nullptr);
    if (ent == nullptr)
        return false;
    ent->hData = node;
    return true;
}

// The local cluster's address keys again, in binary (addr_index.h), so that
// the sender of each datagram is found by one probe. The string table stays
// the record: the copy is trusted only while the table's entry count and
// bucket array are those it was last brought up to date with, and is built
// again from the table otherwise. usable is false for a table holding a key
// that is no address key; such a table is read directly.
struct AddrMirror {
    const hTab* table = nullptr;
    const hBucket* slots = nullptr;
    int numEnts = -1;
    bool usable = false;
    dok::AddrIndex index;
};
AddrMirror mirror;

// Bumped by every change of a cluster's server or client keys or lists
// (dok::localServersVersion).
unsigned hostKeysVersion = 1;

bool mirrorInStep(const hTab* table) {
    return table != nullptr && mirror.table == table && mirror.slots == table->slotPtr &&
           mirror.numEnts == table->numEnts;
}

void mirrorStepped(const hTab* table) {
    mirror.slots = table->slotPtr;
    mirror.numEnts = table->numEnts;
}

void mirrorDrop() {
    mirror.table = nullptr;
    mirror.usable = false;
    mirror.index.clear();
}

void mirrorBuild(hTab* table) {
    mirrorDrop();
    mirror.table = table;
    mirror.usable = true;
    hTabIter iter;
    for (hEnt* ent = h_firstEnt_(table, &iter); ent != nullptr; ent = h_nextEnt_(&iter)) {
        dok::AddrKey key;
        if (!dok::addrKeyOfText(ent->keyname, &key) || !mirror.index.put(key, static_cast<hostNode*>(ent->hData))) {
            mirror.usable = false;
            mirror.index.clear();
            break;
        }
    }
    mirrorStepped(table);
}

bool enterAddrKey(hTab* addrTable, const struct sockaddr_storage* addr, hostNode* node) {
    const bool mirrored = mirrorInStep(addrTable);
    if (!enterKey(addrTable, getHostAddrKey(addr), node)) {
        if (mirrored)
            mirrorDrop();
        return false;
    }
    if (!mirrored)
        return true;
    dok::AddrKey key;
    if (mirror.usable && dok::addrKeyOf(addr, &key) && !mirror.index.put(key, node))
        mirrorDrop();
    else
        mirrorStepped(addrTable);
    return true;
}

void removeOwnAddrKey(hTab* addrTable, const struct sockaddr_storage* addr, const hostNode* node) {
    const bool mirrored = mirrorInStep(addrTable);
    removeOwnKey(addrTable, getHostAddrKey(addr), node);
    if (!mirrored)
        return;
    dok::AddrKey key;
    if (mirror.usable && dok::addrKeyOf(addr, &key))
        mirror.index.remove(key, node);
    mirrorStepped(addrTable);
}

bool enterAddrKeys(hTab* addrTable, hostNode* node) {
    for (int i = 0; i < node->numAddrs; i++) {
        if (!enterAddrKey(addrTable, &node->addrs[i], node))
            return false;
    }
    return true;
}

// FNV-1a over the first label of the name, in lower case: equal names
// (equalHost_) give equal hashes.
uint64_t labelHash(const char* name) {
    uint64_t h = 1469598103934665603ULL;
    for (const char* p = name != nullptr ? name : ""; *p != '\0' && *p != '.'; p++) {
        h ^= (unsigned char)tolower((unsigned char)*p);
        h *= 1099511628211ULL;
    }
    return h;
}

hostNameIndex::List* indexedList(clusterNode* cluster, hostNode* const* head) {
    if (cluster->nameIndex == nullptr)
        return nullptr;
    return head == &cluster->servers ? &cluster->nameIndex->servers : &cluster->nameIndex->clients;
}

bool listInStep(const hostNameIndex::List* list, const hostNode* head, const hostNode* tail) {
    return list != nullptr && list->inStep && list->head == head && list->tail == tail;
}

void countNode(hostNameIndex::List* list, const hostNode* node, int by) {
    auto it = list->labels.try_emplace(labelHash(node->name), 0).first;
    it->second += by;
    if (it->second <= 0)
        list->labels.erase(it);
}

void recount(hostNameIndex::List* list, const hostNode* head, const hostNode* tail) {
    list->labels.clear();
    for (const hostNode* p = head; p != nullptr; p = p->next)
        countNode(list, p, 1);
    list->head = head;
    list->tail = tail;
    list->inStep = true;
}

int insertAtTail(clusterNode* cluster, hostNode* node, hTab* nameTable, hostNode** head, hostNode** tail,
                 const char* fname) {
    if (cluster == nullptr || node == nullptr)
        return -1;
    hostKeysVersion++;
    if ((node->name != nullptr && !enterKey(nameTable, node->name, node)) ||
        !enterKey(nameTable, getHostNoKey(node->hostNo), node) || !enterAddrKeys(&cluster->addrTable, node)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "h_addEnt_");
        dok::removeHostKeys(nameTable, &cluster->addrTable, node);
        return -1;
    }
    // Linked here, once, so that the readers of a host (the query children
    // above all) never have to write it.
    node->cluster = cluster;
    hostNameIndex::List* indexed = indexedList(cluster, head);
    const bool inStep = listInStep(indexed, *head, *tail);
    node->next = nullptr;
    if (*tail == nullptr)
        *head = node;
    else
        (*tail)->next = node;
    *tail = node;
    if (inStep) {
        countNode(indexed, node, 1);
        indexed->head = *head;
        indexed->tail = *tail;
    }
    return 0;
}

// The address length of its family, 0 for another family.
size_t addrLength(const struct sockaddr_storage* addr) {
    int size = sockaddr_size(addr);
    return size > 0 ? (size_t)size : 0;
}

}  // namespace

namespace dok {

void removeAddrKeys(hTab* addrTable, const hostNode* node) {
    for (int i = 0; node != nullptr && i < node->numAddrs; i++)
        removeOwnAddrKey(addrTable, &node->addrs[i], node);
}

void removeHostKeys(hTab* nameTable, hTab* addrTable, hostNode* node) {
    if (node == nullptr)
        return;
    hostKeysVersion++;
    if (node->name != nullptr)
        removeOwnKey(nameTable, node->name, node);
    removeOwnKey(nameTable, getHostNoKey(node->hostNo), node);
    removeAddrKeys(addrTable, node);
    // The host leaves: its addresses' datagrams are no longer served ahead
    // of the strangers'.
    for (int i = 0; i < node->numAddrs; i++)
        forgetKnownSender(&node->addrs[i]);
}

bool dropHostIPAddr(hostNode* node, const struct sockaddr_storage* addr) {
    if (node == nullptr || addr == nullptr)
        return false;
    for (int i = 0; i < node->numAddrs; i++) {
        if (sockaddr_cmpaddr2(&node->addrs[i], addr) != 0)
            continue;
        hostKeysVersion++;
        if (myClusterPtr != nullptr)
            removeOwnAddrKey(&myClusterPtr->addrTable, &node->addrs[i], node);
        forgetKnownSender(&node->addrs[i]);
        memmove(&node->addrs[i], &node->addrs[i + 1], (size_t)(node->numAddrs - i - 1) * sizeof *node->addrs);
        node->numAddrs--;
        return true;
    }
    return false;
}

bool unlinkHost(hostNode** head, hostNode** tail, hostNode* node) {
    hostKeysVersion++;
    hostNode* prev = nullptr;
    for (hostNode* p = *head; p != nullptr; prev = p, p = p->next) {
        if (p != node)
            continue;
        if (prev == nullptr)
            *head = node->next;
        else
            prev->next = node->next;
        if (*tail == node)
            *tail = prev;
        return true;
    }
    return false;
}

void freeClusterHosts(clusterNode* cluster) {
    if (cluster == nullptr)
        return;
    hostKeysVersion++;
    if (mirror.table == &cluster->addrTable)
        mirrorDrop();
    if (cluster->serverTable.slotPtr != nullptr)
        h_freeRefTab_(&cluster->serverTable);
    if (cluster->clientTable.slotPtr != nullptr)
        h_freeRefTab_(&cluster->clientTable);
    if (cluster->addrTable.slotPtr != nullptr)
        h_freeRefTab_(&cluster->addrTable);
    freeHostNodes(cluster->servers, 1);
    freeHostNodes(cluster->clients, 1);
    cluster->servers = cluster->serversTail = nullptr;
    cluster->clients = cluster->clientsTail = nullptr;
    delete cluster->nameIndex;
    cluster->nameIndex = nullptr;
}

bool nameRuledOut(const hostNode* first, const char* name) {
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr || first == nullptr || (first != cluster->servers && first != cluster->clients))
        return false;
    if (cluster->nameIndex == nullptr) {
        // Only a cluster with its tables (addCluster's, the minimal one) has
        // an owner that frees the index with them; any other is walked.
        if (cluster->serverTable.slotPtr == nullptr)
            return false;
        cluster->nameIndex = new (std::nothrow) hostNameIndex;
        if (cluster->nameIndex == nullptr)
            return false;
    }
    const bool servers = first == cluster->servers;
    hostNameIndex::List* list = servers ? &cluster->nameIndex->servers : &cluster->nameIndex->clients;
    const hostNode* tail = servers ? cluster->serversTail : cluster->clientsTail;
    if (!listInStep(list, first, tail))
        recount(list, first, tail);
    return list->labels.find(labelHash(name)) == list->labels.end();
}

hostNode* nodeByAddrKey(hTab* addrTable, const struct sockaddr_storage* address) {
    if (addrTable == nullptr || address == nullptr)
        return nullptr;
    if (!mirrorInStep(addrTable))
        mirrorBuild(addrTable);
    AddrKey key;
    if (mirror.usable && addrKeyOf(address, &key))
        return mirror.index.find(key);
    hEnt* ent = h_getEnt_(addrTable, getHostAddrKey(address));
    return ent != nullptr ? static_cast<hostNode*>(ent->hData) : nullptr;
}

void prefetchAddrKey(hTab* addrTable, const struct sockaddr_storage* address) {
    AddrKey key;
    if (address != nullptr && mirrorInStep(addrTable) && mirror.usable && addrKeyOf(address, &key))
        mirror.index.prefetch(key);
}

unsigned localServersVersion(void) {
    static const clusterNode* seen = nullptr;
    if (myClusterPtr != seen) {
        seen = myClusterPtr;
        hostKeysVersion++;
    }
    return hostKeysVersion;
}

void countHostNode(void) {
    numHostNodes++;
}

void uncountHostNode(void) {
    numHostNodes--;
}

void countJobVm(void) {
    numVYvmjobContainers++;
}

void uncountJobVm(void) {
    numVYvmjobContainers--;
}

void setLocalHost(hostNode* host) {
    myHostPtr = host;
}

const char* localHostName(LocalNameSource source) {
    if (myHostPtr != nullptr && myHostPtr->name != nullptr)
        return myHostPtr->name;
    return source == LocalNameSource::VirtualFirst ? kx_getmyhostname() : kx_getmyhostname2();
}

void changeLocalStatus(int set, int clear) {
    if (myHostPtr == nullptr || myHostPtr->status == nullptr)
        return;
    myHostPtr->status[0] = (myHostPtr->status[0] & ~clear) | set;
}

void setLocalMaxCpus(int procs) {
    if (myHostPtr != nullptr)
        myHostPtr->statInfo.maxCpus = procs;
}

void markLocalInfoOwn(void) {
    if (myHostPtr == nullptr)
        return;
    myHostPtr->peerVersion = NUV_XDR_VERSION;
    myHostPtr->infoValid = 1;
}

void setLocalHostNo(int hostNo) {
    if (myHostPtr != nullptr)
        myHostPtr->hostNo = hostNo;
}

void clearLocalInactivity(void) {
    if (myHostPtr != nullptr)
        myHostPtr->inactivityCount = 0;
}

void setLocalHostTopology(xtree* tree) {
    if (myHostPtr != nullptr)
        myHostPtr->topology = tree;
}

}  // namespace dok

int insertHostAtTail(clusterNode* cluster, hostNode* node) {
    if (cluster == nullptr)
        return -1;
    return insertAtTail(cluster, node, &cluster->serverTable, &cluster->servers, &cluster->serversTail,
                        "insertHostAtTail");
}

int insertClientAtTail(clusterNode* cluster, hostNode* node) {
    if (cluster == nullptr)
        return -1;
    return insertAtTail(cluster, node, &cluster->clientTable, &cluster->clients, &cluster->clientsTail,
                        "insertClientAtTail");
}

int removeHost(clusterNode* cluster, hostNode* node) {
    if (cluster == nullptr || node == nullptr)
        return 1;
    // The master's verdicts on senders judged the cluster with it.
    dok::forgetSenderVerdicts();
    dok::removeHostKeys(&cluster->serverTable, &cluster->addrTable, node);
    hostNameIndex::List* indexed = indexedList(cluster, &cluster->servers);
    const bool inStep = listInStep(indexed, cluster->servers, cluster->serversTail);
    if (dok::unlinkHost(&cluster->servers, &cluster->serversTail, node) && inStep) {
        countNode(indexed, node, -1);
        indexed->head = cluster->servers;
        indexed->tail = cluster->serversTail;
    }
    return 1;
}

int addHostIPAddr(hostNode* node, const struct sockaddr_storage* addr) {
    static const char fname[] = "addHostIPAddr";
    size_t len = addrLength(addr);
    if (node == nullptr || len == 0)
        return -1;
    size_t count = (size_t)node->numAddrs + 1;
    if (count > 0xffff)
        return -1;
    auto* grown = static_cast<struct sockaddr_storage*>(myrealloc(node->addrs, count * sizeof(struct sockaddr_storage)));
    if (grown == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "realloc");
        return -1;
    }
    node->addrs = grown;
    struct sockaddr_storage* slot = &grown[count - 1];
    memset(slot, 0, sizeof *slot);
    memcpy(slot, addr, len);
    node->numAddrs = (unsigned short)count;
    if (myClusterPtr != nullptr && !enterAddrKey(&myClusterPtr->addrTable, slot, node)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "h_addEnt_");
        return -1;
    }
    return 0;
}

int saveHostIPAddr(hostNode* node, const struct addrinfo* list) {
    static const char fname[] = "saveHostIPAddr";
    if (node == nullptr)
        return -1;
    size_t count = 0;
    for (const struct addrinfo* ai = list; ai != nullptr && ai->ai_addr != nullptr && count < 0xffff; ai = ai->ai_next)
        count++;
    if (count == 0)
        return 0;
    auto* addrs = static_cast<struct sockaddr_storage*>(calloc(count, sizeof(struct sockaddr_storage)));
    if (addrs == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        return -1;
    }
    const struct addrinfo* ai = list;
    for (size_t i = 0; i < count; i++, ai = ai->ai_next) {
        size_t len = ai->ai_addrlen < sizeof(struct sockaddr_storage) ? ai->ai_addrlen : sizeof(struct sockaddr_storage);
        memcpy(&addrs[i], ai->ai_addr, len);
    }
    hTab* addrTable = myClusterPtr != nullptr ? &myClusterPtr->addrTable : nullptr;
    if (addrTable != nullptr)
        dok::removeAddrKeys(addrTable, node);
    free(node->addrs);
    node->addrs = addrs;
    node->numAddrs = (unsigned short)count;
    if (addrTable != nullptr && !enterAddrKeys(addrTable, node)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "h_addEnt_");
        return -1;
    }
    return 0;
}

namespace {

// Takes the first server that is the same host as name out of the list.
hostNode* takeServer(hostNode** list, const char* name) {
    hostNode* prev = nullptr;
    for (hostNode* p = *list; p != nullptr; prev = p, p = p->next) {
        if (!equalHost_(p->name, name))
            continue;
        if (prev == nullptr)
            *list = p->next;
        else
            prev->next = p->next;
        p->next = nullptr;
        return p;
    }
    return nullptr;
}

}  // namespace

int adjHostListOrder(void) {
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr)
        return 0;
    if (numMasterCandidates <= 0) {
        int n = 0;
        for (hostNode* p = cluster->servers; p != nullptr; p = p->next)
            n++;
        dok::setMasterCandidateCount(n);
        return 0;
    }
    hostKeysVersion++;
    hostNode* rest = cluster->servers;
    // Built at its head, so in reverse order until the end.
    hostNode* reversed = nullptr;
    int left = numMasterCandidates;
    for (int i = 0; i < numMasterCandidates; i++) {
        const char* name = getMasterCandidateNameByNo_(i);
        if (name == nullptr) {
            kx_syslog(LOG_WARNING, "the master candidate No <%d> isn't a valid host. Ignoring master candidate", i);
            left--;
            continue;
        }
        hostNode* node = takeServer(&rest, name);
        if (node != nullptr) {
            node->hostNo = (short)i;
            node->next = reversed;
            reversed = node;
            continue;
        }
        kx_syslog(LOG_WARNING, "the master candidate <%s> doesn't belong to this cluster. Ignoring master candidate",
                  name);
        freeupMasterCandidate_(i);
        if (--left == 0) {
            kx_syslog(LOG_ERR, "There is no valid host in %s_MASTER_LIST", capitalPrefix);
            // Every candidate so far failed, so no server has moved yet.
            return -1;
        }
    }
    int next = numMasterCandidates;
    while (rest != nullptr) {
        hostNode* node = rest;
        rest = rest->next;
        node->hostNo = (short)next++;
        node->next = reversed;
        reversed = node;
    }
    cluster->serversTail = reversed;
    hostNode* ordered = nullptr;
    while (reversed != nullptr) {
        hostNode* node = reversed;
        reversed = reversed->next;
        node->next = ordered;
        ordered = node;
    }
    cluster->servers = ordered;
    return 0;
}

void dok::resetHostTable(void) {
    mirrorDrop();
    hostKeysVersion = 1;
    numHostNodes = 0;
    numVYvmjobContainers = 0;
    myHostPtr = nullptr;
}
