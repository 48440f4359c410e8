// hostNode, the daemon's record of one host (server, client, dynamic host,
// floating client or a remote cluster's host): its fields, the host state bits
// and host flags, its creation and freeing, and the keys under which the host
// tables find it by number and by address.
#pragma once

#include <ctime>
#include <sys/socket.h>

#include "base/time/time_window.h"
#include "comm/wire/announce_msg.h"

struct clusterNode;
struct resourceInstance;
struct xtree;

// Host state bits: word 0 of hostNode.status.
enum {
    HOST_STAT_UNAVAIL = 0x10000,      // no load from the host, or declared down
    HOST_STAT_LOCKED = 0x20000,       // locked by the administrator (lock kind 1; kind 0 unlocks)
    HOST_STAT_WIND = 0x40000,         // locked by a run window
    HOST_STAT_BUSY = 0x80000,         // at least one busy bit is set
    HOST_STAT_NO_HUX = 0x100000,      // the remote-execution server HUX does not report
    HOST_STAT_NO_BATCH = 0x400000,    // the per-host batch daemon does not report
    HOST_STAT_LOCKED_MASTER = 0x800000,  // master lock (lock kind 3; kind 2 unlocks)
    HOST_STAT_NO_KIV = 0x1000000,     // the process-execution manager KIV does not report
    HOST_STAT_EXPIRED = 0x2000000,    // expired dynamic host, kept in the configuration
    HOST_STAT_VY_USABLE = 0x4000000,  // provisioning host usable
    HOST_STAT_ZARL = 0x40000000,      // the topology-adapter daemon ZARL reports
};

// Host flags: hostNode.flags.
enum {
    HFLAG_STATIC_SERVER = 0x1,   // server kind 1 (addHost)
    HFLAG_DYNAMIC_SERVER = 0x2,  // server kind 2, or a remote host its cluster marks dynamic
    HFLAG_ADDR_ONLY = 0x4,       // the name did not resolve: built from the entry's address;
                                 // its address is looked up again at each use
    HFLAG_DETECT_TYPE = 0x8,     // no host type configured: to be taken from the host
    HFLAG_DETECT_MODEL = 0x10,   // no host model configured: to be taken from the host
    HFLAG_VY_SERVER = 0x20,      // provisioning server host (resource "vyhost")
    HFLAG_VY_JOBVM = 0x40,       // job virtual-machine host (resource "jobvm")
    HFLAG_VY_HYPERVISOR = 0x80,  // hypervisor machine (provisioning inventory)
    HFLAG_VY_PHYSICAL = 0x100,   // physical machine (provisioning inventory)
    HFLAG_INFO_APPLIED = 0x200,  // the host's static information is applied on the master
    HFLAG_VNODE = 0x400,         // virtual node: the host-attribute plug-in serves its information
};

// One host. The fields are grouped by size so that the record has no
// padding (a master keeps one per host). The array sizes follow the load-index count
// (allInfo.numIndx) and the resource count (dok::hostResWords) at the moment
// the node is created; the resource bit arrays grow when the resource names
// outgrow them. The node owns every pointer field except instances' elements
// (they belong to their resource records), cluster and next. The arrays
// status, busyThreshold, load, rawLoad, resBitMaps and dedResBitMaps are made
// in the node's own block, behind the record: one of them is replaced with
// dok::replaceHostArray, never freed or reallocated on its own.
struct hostNode {
    char* name;                       // official host name
    struct sockaddr_storage* addrs;   // the host's addresses, zero-filled beyond each address
    char* windows;                    // run-window text, "-" when none
    windowInterval_t* week[8];        // parsed run windows, week[1] Monday ... week[7] Sunday
    time_t lastAdjustTime;            // last load adjustment for placed tasks
    int* status;                      // numIndx / 32 + 2 words: state bits, then busy bits
    float* busyThreshold;             // numIndx thresholds
    float* load;                      // numIndx loads as placement uses them
    float* rawLoad;                   // numIndx loads as reported
    int* resBitMaps;                  // bit i: has resource i
    int* dedResBitMaps;               // bit i: resource i is dedicated
    resourceInstance** instances;     // resource instances that include the host
    int* callEdokBits;                // bit n: reports the n-th shared resource
    hostNode* next;                   // next node of the same list
    time_t floatExpire;               // a floating client's expiry; -1 for other hosts
    time_t lastUpdateTime;            // time of its last load update
    clusterNode* cluster;             // cluster whose host list holds it, linked when added
    xtree* topology;                  // processor topology
    time_t windowEdge;                // when the run windows are looked at next; 0: no windows
    struct statInfo statInfo;         // static information; pct0 starts at 2
    int resClass;                     // bit i: has resource i (0 to 31)
    int dedResClass;                  // bit i: resource i (0 to 31) is dedicated
    int numLoads;                     // entries of busyThreshold, load and rawLoad (numIndx at creation)
    int lastSeqNo;                    // sequence number of the last load update
    int rexPriority;                  // REXPRI column
    int confSentMask;                 // bit n: configuration sent to remote cluster n
    int loadSentMask;                 // bit n: load sent to remote cluster n
    int numInstances;                 // entries of instances
    int callEdok;                     // 1: its external load program reports shared resources
    int callEdokWords;                // words of callEdokBits in use
    int flags;                        // HFLAG_*
    int inClusterFile;                // 1: defined in the cluster file's Host section
    int announceCount;                // forced master announcements still to send
    unsigned serverSeenAt;            // dok::localServersVersion when last found the local server of its name
    short modelNo;                    // host-model slot; 0 when none is configured
    short typeNo;                     // host-type slot; 0 when none is configured
    short hostNo;                     // number within its list; -1 for a floating client
    unsigned short numAddrs;          // entries of addrs
    short capacity;                   // tasks it can take for the current placement request
    short freeCapacity;               // the same less its current load
    short placedTasks;                // tasks recently placed on it; -1 at first
    short numRes;                     // resources of a remote cluster's host
    short inactivityCount;            // exchange periods without an update; -1 for a client
    char infoValid;                   // 1 once the static information arrived (or was sampled)
    unsigned char peerVersion;        // protocol version of the host's daemon
    char placeMark;                   // preferred: 1 when a name of the request being ordered names it
    char floatClient;                 // 1 while a floating client
};

// A new node: unavailable (status word 0 = HOST_STAT_UNAVAIL), numLoads
// allInfo.numIndx, every load and raw load 2^31, busy thresholds 0 for the eleven built-in indices and,
// from index 11 on, 2^31 for an index whose resource row increases and -2^31
// otherwise; placedTasks -1, floatExpire -1, statInfo.pct0 2, everything
// else 0 or null. Null after logging "initHostNode(): malloc() failed, %m."
// (or calloc).
hostNode* initHostNode(void);

// The local host's topology tree, built and replaced by the load sampler when
// the hardware changes, and shared with this host's node.
extern xtree* topHost;

// Frees the node and everything it owns. It first leaves its resource
// instances and shared-resource nodes (dok::leaveResourceInstances): an
// instance or node left without hosts goes with it. With chain 1 it goes on
// with the node's next until the list ends. A null node does nothing. The
// node must no longer be in any table.
void freeHostNodes(hostNode* node, int chain);

// The key of a host number in a server or client table: "_ID_=%d" with the
// number taken as a signed 16-bit value. One static buffer, valid until the
// next call.
char* getHostNoKey(int hostNo);

// The key of an address in an address table: "_ADDR_=%u" of the IPv4 address
// field read in memory order; an IPv4-mapped IPv6 address gives the key of
// its IPv4 address; any other IPv6 address "_ADDR_=%u %u %u %u" of its four
// 32-bit words. Null or another family gives "". One static buffer, valid
// until the next call.
char* getHostAddrKey(const struct sockaddr_storage* addr);

namespace dok {

// Puts `fresh` (a heap array, or null) in place of one of the node's arrays
// (&node->status, &node->load, ...), freeing the array it held unless that
// lies in the node's own block.
void replaceHostArray(hostNode* node, int** array, int* fresh);
void replaceHostArray(hostNode* node, float** array, float* fresh);

// Words of the resource bit arrays of a node made now: the larger of
// allInfo.nRes and shortInfo.nRes, / 32 + 1.
int hostResWords(void);

// Grows the resource bit arrays (resBitMaps, dedResBitMaps) of every server
// and client of every cluster, and every cluster's own resBitMaps, from
// `words` words, the words each holds now, to hostResWords(); the new words
// are clear. False when memory ran out
// (the nodes done so far keep their larger arrays).
bool growResBitArrays(int words);

// Frees this host's topology tree, as in a new process. Runs after the host
// table is freed: the local host's node shares the tree.
void resetHostNode(void);
}  // namespace dok
