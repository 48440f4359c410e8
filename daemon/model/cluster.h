// The cluster records: clusterNode, the list of every cluster the daemon knows
// (local and remote) with its name table, the adder the Cluster section uses,
// and the look-ups by name of resources, load indices, host types and models.
#pragma once

#include <ctime>
#include <sys/socket.h>

#include "base/containers/hash_table.h"
#include "comm/wire/hinfo_msg.h"
#include "comm/wire/query_msg.h"

struct hostNode;
struct hostNameIndex;

// Most master addresses a cluster keeps.
#define MAX_MASTER_ADDRS 10

// Bits of clusterNode.status.
enum {
    CLUST_LOCAL = 0x1,              // the local cluster
    CLUST_FROM_SHARED = 0x2,        // created from the shared file's Cluster section
    CLUST_ACTIVE = 0x10000,         // takes part in the multi-cluster exchange
    CLUST_CONNECT = 0x40000,        // the TCP channel to its master is up
    CLUST_INFO_AVAIL = 0x80000,     // its description is known
    CLUST_HINFO_AVAIL = 0x100000,   // host lists built from its replies
    CLUST_ELIGIBLE = 0x200000,
    CLUST_ALL_ELIGIBLE = 0x400000,
    CLUST_HINFO_REQ = 0x800000,     // host-information request outstanding
    CLUST_LOAD_REQ = 0x1000000,     // load-information request outstanding
    CLUST_EQUIV = 0x2000000,        // equivalent to the local cluster
    CLUST_IMPORT_WORK = 0x4000000,  // work from that cluster is accepted
    CLUST_EXPORT_WORK = 0x8000000,  // that cluster accepts work from here
    CLUST_SHARED_REQ = 0x20000000,  // shared-resource request outstanding
    CLUST_GRID_BROKER = 0x40000000, // runs in grid-broker mode
};

// One cluster. Field order and types as the rest of the daemon relies on.
struct clusterNode {
    short clusterNo;
    char* name;
    int status;
    struct sockaddr_storage masterAddrs[MAX_MASTER_ADDRS];
    int masterProbeNo;
    char* rmtMasterName;
    int resClass;
    int typeClass;
    int modelClass;
    char masterKnown;
    int masterInactivityCount;
    hostNode* masterPtr;
    hostNode* prevMasterPtr;
    unsigned short checkSum;
    int numServers;
    int numClients;
    int managerId;
    char* managerName;
    hostNode* servers;
    hostNode* serversTail;
    hostNode* clients;
    hostNode* clientsTail;
    clusterNode* next;
    char* edokArgs;    // EDOKARGS of the Parameters section, or null
    char** edokArgv;   // the external load program's arguments, built at its first start:
                       // argv[0] is the one block that holds every word
    int chanfd;
    int numIndx;
    int numUsrIndx;
    int usrIndxClass;
    char** loadIndexNames;
    time_t hostInfoTime;
    time_t loadInfoTime;
    int nAdmins;
    int* adminIds;
    char** admins;
    int cacheInterval;
    int rmtNumRes;
    int* resBitMaps;
    int* typeBitMaps;
    int* modelBitMaps;
    shortKxInfo* rmtShortInfo;
    char* authMethod;
    char* localAuthMethod;
    hTab serverTable;
    hTab clientTable;
    hTab addrTable;
    int numMasterAddrs;
    unsigned char rmtVersion;
    int numSharedRsc;
    resInfoEntry* sharedRscTable;  // a remote cluster's shared resources with their
                                   // instances and host names, as its master reported them
    time_t sharedRscTime;
    // The local cluster's servers and clients by the first label of their
    // names, so that a name no host has is known without a walk of the lists
    // (host_table.h owns it; null until first used).
    hostNameIndex* nameIndex;
};

// Frees a remote cluster's kept shared-resource table (sharedRscTable): every
// name, value and host list, the instances and the items. Nothing for a
// count of 0 or less or a null table.
void freeSharedRscTable(int count, resInfoEntry* items);

namespace dok {
// Gives the cluster's type, model and resource bit arrays (typeBitMaps,
// modelBitMaps, resBitMaps) room for every slot the tables may come to hold
// and clears them: the type and model arrays for as many types and models as
// a table can hold, the resource array hostResWords() words, grown with the
// hosts' arrays (growResBitArrays) when the resource table grows. So a table
// that grows after the arrays were made is never read or written past when
// they are marked or encoded. False when memory ran out (the arrays as they
// were).
bool sizeClusterBitArrays(clusterNode* cluster);
// Makes the cluster's empty server, client and address tables, with the
// bucket counts every cluster's tables get.
void initClusterTables(clusterNode* cluster);
}  // namespace dok

// Every cluster, newest first; the name table over them; the local cluster.
// Outside the readers, changed through dok::beginClusterList and
// dok::addLocalCluster.
extern clusterNode* targetClusterList;
extern hTab clusterNameTbl;
extern clusterNode* myClusterPtr;
// 1 in multi-cluster mode, which start-up settles after the shared file
// (dok::enterMultiClusterMode).
extern int fendrelMode;

// A new cluster with the servers' first addresses as master addresses; null
// (logged, dok_CheckError -2) for a name of 40 characters or more, a
// duplicate, exhausted memory, or no master address in multi-cluster mode.
// A null or empty server text takes findClusterServers(name).
clusterNode* addCluster(const char* name, const char* servers, const char* file, int line);
// Up to 11 server names from the cluster's own cluster file, each followed by
// a blank, in one static buffer; empty outside multi-cluster mode.
char* findClusterServers(const char* name);
// Marks every cluster but the local one as taking part and equivalent.
void setRmtClusterEquiv(void);

// Exact (case-sensitive) look-ups; the index or -1 (validHostModel is with
// the model slots).
int validResource(const char* name);
int validLoadIndex(const char* name);
int validHostType(const char* name);

// Position of the name among the local cluster's first numIndx load-index
// names, any case; -1 when absent or the names are not known yet.
int getLoadIndexByName(const char* name);

namespace dok {
// Frees every cluster with its hosts and the name table, restarts the
// numbering and the host counts and forgets the local host, as in a
// new process. For tests.
void freeClusters(void);
// The cluster of that name (case counts), or null.
clusterNode* clusterByName(const char* name);
// Another cluster is known, from the cluster file or the master's
// configuration: fendrelMode becomes 1.
void enterMultiClusterMode(void);
// Start-up has built no cluster yet: the list starts empty (what it held is
// not freed).
void beginClusterList(void);
// A cluster built outside the shared file, put at the head of the list as
// the local cluster: targetClusterList and myClusterPtr.
void addLocalCluster(clusterNode* cluster);
// The cluster of the shared file named for this host's cluster is the local
// one: myClusterPtr.
void chooseLocalCluster(clusterNode* cluster);

// The changes other modules make to the local cluster's node; each does
// nothing while there is no local cluster.
// Its master is no longer known; the one it had becomes the previous one.
void forgetLocalMaster(void);
// Its master was heard from: no silence counted.
void noteLocalMasterHeard(void);
// The check sum and external load program's arguments the master handed
// over (a null text for none).
void takeLocalClusterConf(unsigned short checkSum, const char* edokArgs);
// One server fewer (never below 0).
void uncountLocalServer(void);
// The cluster lets go of its administrator arrays when they are those
// headed by adminIds, which are about to be freed.
void dropLocalAdmins(const int* adminIds);
}  // namespace dok
