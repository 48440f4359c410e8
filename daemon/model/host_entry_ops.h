// Hosts that join the running cluster: the host entry built from a joining
// host's name/value pairs, its addition to the model (or the refresh of a
// host already there), and the resource-map instances it brings. Every road
// of a run-time join (the add-host request, the host cache read by a new
// master, live reconfiguration) goes through here. Main thread only.
#pragma once

#include <sys/socket.h>

#include "daemon/model/host_entry.h"

struct hostNode;

// Fills the caller's zeroed entry from the pairs (names matched without
// regard to case against the Host section's columns; the first non-empty
// value of a name counts; RESOURCE pairs naming known resources replace
// RESOURCES). The entry's thresholds and resource list are heap blocks the
// caller releases with dok::freeHostEntry. 1; 0 for a missing or too long
// host name, a too long type or model (dok_CheckError -2), more resources
// than the entry holds, or no memory, the entry then holding nothing. With
// liveMsg (a live request's message buffer) the refusals go there
// (LiC_msglog) instead of the log.
int createHostEntry(hostEntry* entry, const char* hostName, int numVar, char** names, char** values,
                    char* liveMsg);

// Adds the host to the local cluster as a dynamic server, or refreshes it
// when the cluster has it: its expired mark cleared (numExpiredDynamicHost
// lowered), inactivity 0, and for a host known by address only the new
// address taken (and given to the name cache). From the host cache
// (fromHostCache 1) a host whose resources differ is replaced, unless the
// environment holds NUV_INTERNAL_NOT_UPDATE_BY_HOSTCACHE=Y. Without entry the
// entry is built from the pairs; *replyCode gets DOKE_BAD_DATA when it cannot
// be. The node; null when refused (a refused addHost adds the name's first
// byte to the cluster's checkSum and sets dok_CheckError -2).
hostNode* dynamicAddHost(const char* hostName, hostEntry* entry, struct sockaddr_storage* addr, int numVar,
                         char** names, char** values, int* replyCode, int fromHostCache);

// Gives a new host its share of the predefined resource maps and one
// instance per RESOURCEMAP pair ("v*name" the value v on this host, "name"
// the host alone). 0; 1 when an instance was refused or memory ran out; -1
// when the cluster-file edit failed: with writeClusterFile 1 each instance's
// location is also written into the working copy of the cluster-file change
// the caller began (through dokMembershipHooks.rsrcmapToClusterFile).
int dynamicAddResourceMap(const char* clusterName, hostNode* node, int numVar, char** names, char** values,
                          int writeClusterFile);

namespace dok {

// Releases what createHostEntry allocated in the entry.
void freeHostEntry(hostEntry* entry);

// The cached hosts' way into the model (readHostCache): dynamicAddHost
// from the host cache, without resizing every host's bitmaps per host (the
// reader resizes them once at its end).
hostNode* cacheHostJoin(const char* hostName, hostEntry* entry, struct sockaddr_storage* addr, int* replyCode);

// Forgets the once-read environment switch. For tests.
void resetHostEntryOps(void);

}  // namespace dok
