// The master's answer on shared resources: which values the host-level
// resources take on which hosts, per resource its instances and per instance
// its value and the hosts sharing it.
#pragma once

#include "comm/wire/query_msg.h"

struct hostNode;
struct hostResource;

// Option bits of resourceInfoReq.options.
enum {
    RESINFO_EXPIRED_OK = 0x8000,   // a host filter naming an expired dynamic host is admitted
    RESINFO_NO_JOB_VMS = 0x10000,  // hosts of the provisioning add-on's job machines are left out
};

// Collects the reply of a request: DOKE_OK, DOKE_UNKNOWN_HOST,
// DOKE_UNKNOWN_RESNAME, DOKE_NO_MEM or DOKE_NO_SHARED_RES. *size grows by the
// reply's encoded size bound. On failure the records appended so far stay in
// the reply for freeResourceInfoReply.
int checkResources(struct resourceInfoReq* req, resourceInfoReply* reply, int* size);

// The grid-broker form: the local resources without host filter and the
// shared resources of every remote cluster (numSharedRsc, sharedRscTable),
// every one sorted by name when all are asked for, else in request order, a
// name found nowhere giving DOKE_UNKNOWN_RESNAME.
int checkResources4GB(struct resourceInfoReq* req, resourceInfoReply* reply, int* size);

// Appends one shared resource of a remote cluster with all its instances:
// each host named "host@cluster", the host list "all" as the cluster's name.
// 1 (DOKE_OK) or DOKE_NO_MEM.
int copyResource4RmtCluster(resourceInfoReply* reply, resInfoEntry* shared, const char* clusterName, int* size);

// Appends one local resource to the reply (its record array has room): 1
// (DOKE_OK) or DOKE_NO_MEM. With a host filter only the instances holding the
// host are taken, each with all its hosts; an instance left without hosts is
// dropped.
int copyResource(resourceInfoReply* reply, hostResource* resource, int* size, hostNode* filter, int options);

// Sorts the reply's records by resource name.
void sortResourceInfo(resourceInfoReply* reply);

// Frees the host names, host-name arrays and instance arrays of the first
// numResources records, then the record array; the names and values belong to
// the model. A null reply, a count of 0 or less and a null array are fine.
void freeResourceInfoReply(resourceInfoReply* reply);

// Server host / client host of the local cluster by a name whose "@cluster"
// suffix is ignored; null when none.
hostNode* findHostIgnoreCluster(const char* name);
hostNode* findClientIgnoreCluster(const char* name);
