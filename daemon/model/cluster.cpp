// The cluster list: creating clusters from the shared file's Cluster section,
// their master addresses, and the exact look-ups by name that readers and
// request handlers share.
#include "daemon/model/cluster.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <strings.h>

#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/str_util.h"
#include "comm/names/name_service.h"
#include "conf/records.h"
#include "conf/section.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/conf_open.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/section_reading.h"

// Keeps the clusters the daemon knows in a linked list and finds, fills and frees them. addCluster
// checks the name, resolves the server words to master addresses and links the node only after
// both steps, so a refused cluster leaves no trace in the list. Exact look-ups walk the list
// itself; clusterNameTbl receives only the clusters made by addCluster. The local cluster is a
// pointer to a node, set separately from creation, and the functions that change it do nothing
// while it is null. Multi-cluster mode must be entered before clusters are added if their servers
// are to come from their own cluster files.
clusterNode* targetClusterList = nullptr;
hTab clusterNameTbl;
clusterNode* myClusterPtr = nullptr;
int fendrelMode = 0;

bool dok::sizeClusterBitArrays(clusterNode* cluster) {
    // Dividing by 32 and adding 1 leaves room for the last partial word: 70 types would need 70 /
    // 32 + 1 = 3 words, or 96 bits. An exact multiple gets one spare word.
    const size_t typeWords = (size_t)std::max(KX_MAXTYPES, allInfo.nTypes) / 32 + 1;
    const size_t modelWords = (size_t)std::max(KX_MAXMODELS, allInfo.nModels) / 32 + 1;
    const size_t resWords = (size_t)dok::hostResWords();
    struct Array {
        int** words;
        size_t n;
    } arrays[] = {{&cluster->typeBitMaps, typeWords}, {&cluster->modelBitMaps, modelWords},
                  {&cluster->resBitMaps, resWords}};
    for (const Array& a : arrays) {
        // The result goes to a separate pointer first, because a failed realloc leaves the old
        // block allocated and the cluster must still point to it.
        auto* grown = static_cast<int*>(realloc(*a.words, a.n * sizeof(int)));
        if (grown == nullptr)
            return false;
        // realloc keeps old bits and leaves the added words undefined, so the whole array is
        // cleared; the caller has to mark its bits again.
        memset(grown, 0, a.n * sizeof(int));
        *a.words = grown;
    }
    return true;
}

void freeSharedRscTable(int count, resInfoEntry* items) {
    if (count <= 0 || items == nullptr)
        return;
    // The count and items are put back into a reply structure so that the XDR routine for that
    // type can walk and free the nested data.
    resourceInfoReply table = {count, items, 0};
    xdr_qalfree((xdrproc_t)xdr_resourceInfoReply, &table, nullptr);
}

namespace {

// A cluster name must be shorter than this.
const int kNameLimit = 40;
// Bucket counts of a cluster's server, client and address tables.
const int kServerBuckets = 5471;
const int kClientBuckets = 1361;
const int kAddrBuckets = 5471;

// nextNo is the number the next accepted cluster gets. tableReady tells whether clusterNameTbl has
// been initialised, so that it is set up once and freed only if it was set up.
struct ClusterState {
    short nextNo = 0;
    bool tableReady = false;
};
ClusterState state;

// Copies the first address of each resolvable server name into the node.
void takeMasterAddrs(clusterNode* node, const char* servers, const char* file, int line) {
    const char fname[] = "addCluster()";
    // The word scanner moves a writable cursor, while servers is const and may be the static
    // buffer of findClusterServers, so a private copy is scanned.
    char* copy = putstr_(servers);
    if (copy == nullptr)
        return;
    char* cursor = copy;
    char* word;
    // The count is tested before a word is taken, so the scan stops once MAX_MASTER_ADDRS
    // addresses are stored. Names that do not resolve use up no slot.
    while (node->numMasterAddrs < MAX_MASTER_ADDRS && (word = getNextWord_(&cursor)) != nullptr) {
        struct addrinfo* ai = ns_getAddrinfoByName_(word);
        // The length test keeps the copy below within one masterAddrs element.
        if (ai == nullptr || ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(struct sockaddr_storage)) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s around line %d: Invalid host %s for cluster %s, ignoring", fname, file, line, word,
                       node->name);
            if (ai != nullptr)
                ns_freeaddrinfo(ai);
            continue;
        }
        memcpy(&node->masterAddrs[node->numMasterAddrs++], ai->ai_addr, ai->ai_addrlen);
        ns_freeaddrinfo(ai);
    }
    free(copy);
}

// Releases the node and what it owns, but does not unlink it: the caller must take it off the list
// or know that it was never on it. It also serves a node that addCluster gives up half-built,
// since calloc left its unset pointers null.
void freeNode(clusterNode* node) {
    // The local cluster shares the administrators of the cluster file's
    // reader, which frees them; a remote cluster's are its own.
    if (node->adminIds != clusAdminIds) {
        for (int i = 0; node->admins != nullptr && i < node->nAdmins; i++)
            free(node->admins[i]);
        free(node->admins);
        free(node->adminIds);
    }
    if (node->rmtShortInfo != nullptr)
        shortKxInfoDestroy(node->rmtShortInfo);
    freeSharedRscTable(node->numSharedRsc, node->sharedRscTable);
    free(node->name);
    free(node->rmtMasterName);
    free(node->managerName);
    free(node->edokArgs);
    // The words share one block headed by argv[0], so one free for the block and one for the
    // pointer array release everything.
    if (node->edokArgv != nullptr) {
        free(node->edokArgv[0]);
        free(node->edokArgv);
    }
    if (node->loadIndexNames != nullptr) {
        // numIndx must match the number of slots in loadIndexNames, as it alone bounds this loop.
        for (int i = 0; i < node->numIndx; i++)
            free(node->loadIndexNames[i]);
        free(node->loadIndexNames);
    }
    free(node->resBitMaps);
    free(node->typeBitMaps);
    free(node->modelBitMaps);
    free(node->authMethod);
    free(node->localAuthMethod);
    dok::freeClusterHosts(node);
    free(node);
}

}  // namespace

void dok::initClusterTables(clusterNode* cluster) {
    h_initTab_(&cluster->serverTable, kServerBuckets);
    h_initTab_(&cluster->clientTable, kClientBuckets);
    h_initTab_(&cluster->addrTable, kAddrBuckets);
}

// The checks run from cheapest to dearest: length, duplicate, allocation, then name resolution.
// The number is taken after all of them, so a refused cluster leaves no gap in the numbering.
clusterNode* addCluster(const char* name, const char* servers, const char* file, int line) {
    const char fname[] = "addCluster()";
    if (name == nullptr)
        return nullptr;
    // With the limit at 40, a name of 39 characters passes and one of 40 is refused.
    if (strlen(name) >= (size_t)kNameLimit) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s around line %d: Name %s is too long (maximum is %d chars); ignoring cluster", fname, file,
                   line, name, kNameLimit - 1);
        return nullptr;
    }
    if (dok::clusterByName(name) != nullptr) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s around line %d: Ignoring duplicate cluster %s", fname, file, line, name);
        return nullptr;
    }
    auto* node = static_cast<clusterNode*>(calloc(1, sizeof(clusterNode)));
    char* nameCopy = node != nullptr ? putstr_(name) : nullptr;
    // Covers both failures at once: node is null if calloc failed, and free accepts null.
    if (nameCopy == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        free(node);
        return nullptr;
    }
    node->name = nameCopy;

    // Outside multi-cluster mode findClusterServers returns an empty text, so the node ends up
    // with no master address.
    if (servers == nullptr || *servers == '\0')
        servers = findClusterServers(name);
    takeMasterAddrs(node, servers, file, line);
    // Only multi-cluster mode needs a master address; otherwise a cluster without one is kept.
    if (node->numMasterAddrs == 0 && fendrelMode) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s around line %d: No server hosts found for cluster %s, ignoring cluster", fname, file, line,
                   name);
        freeNode(node);
        return nullptr;
    }

    node->clusterNo = state.nextNo++;
    node->status = CLUST_FROM_SHARED | CLUST_ACTIVE | CLUST_IMPORT_WORK | CLUST_EXPORT_WORK;
    // calloc left 0 here, which is a valid descriptor, so the closed state has to be set
    // explicitly.
    node->chanfd = -1;
    node->cacheInterval = 60;
    dok::initClusterTables(node);
    node->next = targetClusterList;
    targetClusterList = node;
    if (!state.tableReady) {
        h_initTab_(&clusterNameTbl, 0);
        state.tableReady = true;
    }
    // The cluster is already in the list at this point, so if no entry can be made it is still
    // returned and clusterByName still finds it.
    hEnt* ent = h_addEnt_(&clusterNameTbl, name, nullptr);
    if (ent != nullptr)
        ent->hData = node;
    return node;
}

char* findClusterServers(const char* name) {
    const char fname[] = "findClusterServers";
    const int kMaxNames = 11;
    const size_t kMaxName = 64;
    // Room for 11 names of 64 characters, each with its blank, and the terminator: 11 * 65 + 1 =
    // 716 bytes. The two limits tested below keep the strcat calls within it. The next call
    // overwrites the text, so a caller must use or copy it first.
    static char result[kMaxNames * (kMaxName + 1) + 1];
    result[0] = '\0';
    if (!fendrelMode)
        return result;
    char path[4096];
    FILE* fp = openClusterFile(name, path, nullptr);
    if (fp == nullptr)
        return result;
    int lineNum = 0;
    int names = 0;
    char* line;
    while ((line = getBeginLine(fp, &lineNum)) != nullptr) {
        char* cursor = line;
        char* word = getNextWord_(&cursor);
        if (word == nullptr) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Keyword expected after Begin, ignoring section", fname, path, lineNum);
            doSkipSection(fp, &lineNum, path, "unknown");
            continue;
        }
        if (strcasecmp(word, "host") != 0) {
            // The name is copied before the skip reads on, so that it does not depend on text the
            // reader may reuse.
            std::string section = word;
            doSkipSection(fp, &lineNum, path, section.c_str());
            continue;
        }
        // The first line of the section is its column titles.
        line = getNextLineC_(fp, &lineNum, 1);
        if (line == nullptr || isSectionEnd(line, path, &lineNum, "host"))
            break;
        // The name count is tested first, so no further line is read once 11 names are held. Only
        // the first host section is used, as the outer loop ends after it.
        while (names < kMaxNames && (line = getNextLineC_(fp, &lineNum, 1)) != nullptr &&
               !isSectionEnd(line, path, &lineNum, "host")) {
            // The match is on the whole line, so the word may stand in any column to exclude the
            // host.
            if (strstr(line, "vnode") != nullptr)
                continue;
            cursor = line;
            word = getNextWord_(&cursor);
            // A name longer than 64 characters is left out and not counted; a shorter one further
            // down can still take its place.
            if (word != nullptr && strlen(word) <= kMaxName) {
                strcat(result, word);
                strcat(result, " ");
                names++;
            }
        }
        break;
    }
    fclose(fp);
    return result;
}

void setRmtClusterEquiv(void) {
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        // While no local cluster is chosen, each cluster in the list is marked, so the local one
        // must be set before this runs if it is to be left out.
        if (myClusterPtr == nullptr || strcmp(c->name, myClusterPtr->name) != 0)
            c->status |= CLUST_ACTIVE | CLUST_EQUIV;
    }
}

namespace {

// Shared by the resource and host type look-ups. Null slots are stepped over, and a null name or
// table gives -1, so callers need no checks of their own.
int indexIn(char* const* names, int count, const char* name) {
    if (name == nullptr || names == nullptr)
        return -1;
    for (int i = 0; i < count; i++) {
        if (names[i] != nullptr && strcmp(names[i], name) == 0)
            return i;
    }
    return -1;
}

}  // namespace

int validResource(const char* name) {
    return indexIn(shortInfo.resName, shortInfo.nRes, name);
}

int validLoadIndex(const char* name) {
    if (name == nullptr || li == nullptr)
        return -1;
    // Bounded by both the index count and the length of li, so a count that runs ahead of the
    // array reads nothing past its end.
    for (int i = 0; i < allInfo.numIndx && i < li_len; i++) {
        if (li[i].name != nullptr && strcmp(li[i].name, name) == 0)
            return i;
    }
    return -1;
}

int validHostType(const char* name) {
    return indexIn(shortInfo.hostTypes, shortInfo.nTypes, name);
}

int getLoadIndexByName(const char* name) {
    if (name == nullptr || myClusterPtr == nullptr || myClusterPtr->loadIndexNames == nullptr)
        return -1;
    // The bound is the daemon's own index count, not the cluster's, so loadIndexNames must have at
    // least allInfo.numIndx slots.
    for (int i = 0; i < allInfo.numIndx; i++) {
        const char* n = myClusterPtr->loadIndexNames[i];
        if (n != nullptr && strcasecmp(n, name) == 0)
            return i;
    }
    return -1;
}

namespace dok {

clusterNode* clusterByName(const char* name) {
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        if (c->name != nullptr && strcmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

void enterMultiClusterMode(void) {
    fendrelMode = 1;
}

void beginClusterList(void) {
    targetClusterList = nullptr;
}

// The cluster is not entered in clusterNameTbl, but clusterByName walks the list and finds it, so
// addCluster refuses a later cluster of the same name as a duplicate.
void addLocalCluster(clusterNode* cluster) {
    cluster->next = targetClusterList;
    targetClusterList = cluster;
    myClusterPtr = cluster;
}

void chooseLocalCluster(clusterNode* cluster) {
    myClusterPtr = cluster;
}

void forgetLocalMaster(void) {
    if (myClusterPtr == nullptr)
        return;
    // The old master must be saved before masterPtr is cleared, or prevMasterPtr would receive
    // null.
    myClusterPtr->prevMasterPtr = myClusterPtr->masterPtr;
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->masterKnown = 0;
}

void noteLocalMasterHeard(void) {
    if (myClusterPtr != nullptr)
        myClusterPtr->masterInactivityCount = 0;
}

void takeLocalClusterConf(unsigned short checkSum, const char* edokArgs) {
    if (myClusterPtr == nullptr)
        return;
    myClusterPtr->checkSum = checkSum;
    // The old text is freed before the new one is copied, so edokArgs must not point to the
    // cluster's own text.
    free(myClusterPtr->edokArgs);
    myClusterPtr->edokArgs = edokArgs != nullptr ? strdup(edokArgs) : nullptr;
}

void uncountLocalServer(void) {
    if (myClusterPtr != nullptr && myClusterPtr->numServers > 0)
        myClusterPtr->numServers--;
}

void dropLocalAdmins(const int* adminIds) {
    // Arrays are told apart by address, not content: a cluster with arrays of its own keeps them.
    // The call must come before the shared arrays are freed and while the caller still has their
    // address.
    if (myClusterPtr == nullptr || myClusterPtr->adminIds != adminIds)
        return;
    myClusterPtr->nAdmins = 0;
    myClusterPtr->adminIds = nullptr;
    myClusterPtr->admins = nullptr;
}

void freeClusters(void) {
    while (targetClusterList != nullptr) {
        // The successor is read first because freeNode releases the node that holds the link.
        clusterNode* next = targetClusterList->next;
        freeNode(targetClusterList);
        targetClusterList = next;
    }
    if (state.tableReady)
        h_freeRefTab_(&clusterNameTbl);
    memset(&clusterNameTbl, 0, sizeof clusterNameTbl);
    myClusterPtr = nullptr;
    dok::setLocalHost(nullptr);
    numHostNodes = 0;
    numVYvmjobContainers = 0;
    fendrelMode = 0;
    // Clearing tableReady makes the next addCluster initialise the name table again, and numbering
    // restarts at 0.
    state = ClusterState{};
}

}  // namespace dok
