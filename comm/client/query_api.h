// The library's public questions to the load-information daemon: the names of
// the cluster and its master, the resource, type and model tables, static
// host information, CPU factors, cluster descriptions, the cluster-name list
// and shared-resource information.
//
// Results live in storage the library owns and are replaced by the next call
// of the same kind; callers never free them (free4hostinfo releases the host
// records). Failures return null (or -1) with kxerrno set.
#pragma once

#include "base/topology.h"
#include "comm/wire/cinfo_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/hinfo_msg.h"
#include "comm/wire/query_msg.h"

// Bit of kx_gethostinfo's options: ask the local daemon about the local host.
#define KX_HINFO_LOCAL_ONLY 0x40000

// hostInfo and clusterInfo are in conf/records.h.

// The cluster's name, asked once per process.
char* kx_getclustername(void);
// The master's name, asked every time.
char* kx_getmastername(void);
namespace dok {
// kx_getmastername without reading the environment first: for the client's
// TCP leg, which also serves while the environment itself is being read (its
// fetch from the master).
char* findMaster();
}  // namespace dok
// Asks for the cluster name (DOK_GET_CLUSNAME) or the master (DOK_GET_MASTINFO)
// into buf (len bytes). Asking for the master also points the client at it.
// 0 or -1.
int getname_(int reqCode, char* buf, int len);

// The resource, type and model tables.
kxInfo* kx_info(void);
// The names of the load indices (rows whose flags have bits 1 and 2) of info,
// or of kx_info when null; a null-terminated array.
char** kx_indexnames(kxInfo* info);
// 1 when name is a cluster name (case counts), 0 when not, -1 when the list
// cannot be had.
int kx_isclustername(const char* name);

// Host information for the hosts of the list (every eligible host when
// listSize is 0) that satisfy the requirement. *numHosts (when given) receives
// the count.
hostInfo* kx_gethostinfo(const char* resReq, int* numHosts, char** hostList, int listSize, int options);
// The records of a host-information reply the caller has decoded (one that
// came inside another answer, as the live creation of a host's): kept and
// released as kx_gethostinfo's, whose last records they replace; their type
// and model names point into the reply's name table, which the caller keeps
// while it reads them. *numHosts (when given) receives the count.
hostInfo* kx_hostinfoOfReply(hostInfoReply* reply, int* numHosts);
// Type, model and CPU factor of a host (the local host when null).
char* kx_gethosttype(const char* host);
char* kx_gethostmodel(const char* host);
float* kx_gethostfactor(const char* host);
// The CPU factor of a host into *factor: 0, -1 on failure, -2 when more than
// one host answered.
int kx_gethostfactor4GridBroker(const char* host, float* factor);
// The CPU factor of a host model (of the local host when null).
float* kx_getmodelfactor(const char* model);

// Descriptions of the clusters of the list (every cluster when listSize is 0).
clusterInfo* kx_clusterinfo(const char* resReq, int* numClusters, char** clusterList, int listSize, int options);
// Shared-resource information for the named resources (every one when
// *numResources is 0), at a host or everywhere. *numResources receives the
// count; for a bad name the index of that name.
resInfoEntry* kx_sharedresourceinfo(char** resources, int* numResources, const char* hostName, int options);

// Frees the host records and forgets the cluster-name list. 0.
int free4hostinfo(void);

// The names[j] whose bit j is set in the words (n bits), in a new array stored
// in *out (null when none). The count; 0 when n < 1 or words is null (out left
// alone); -1 with kxerrno KXE_NO_MEMORY.
int expandList1_(char*** out, int n, const int* words, char* const* names);
// The names[i] whose bit i of the 32-bit mask is set. The count, or -1.
int expandList_(char*** out, int mask, char* const* names);

namespace dok {
// Forgets every kept result, as in a new process. For tests.
void queryApiResetState(void);
}  // namespace dok
