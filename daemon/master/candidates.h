// The candidate hosts of a decision query: the list each request fills anew,
// the requesting host's node, the collection from the eligible clusters
// through the request's filters and the requirement's selection, the matching
// of hosts against the request's names, and the removal of hosts whose state
// disqualifies them.
//
// Main thread (or the forked child of one TCP client), one request at a time:
// the globals need no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "comm/wire/query_msg.h"
#include "resreq/res_val.h"

struct clusterNode;
struct hostNode;

// Status word 0 bits that make a host a bad candidate: unavailable, locked by
// the administrator, by a run window or by the master, busy, remote-execution
// daemon down, expired dynamic host.
inline constexpr int badStatusMask = 0x29f0000;
// Every bit of status word 0 but the daemons being down (remote-execution,
// batch, process-execution manager), provisioning host usable, 0x40000000 and
// 0x80000000: with DEC_DAEMONS_IGNORED a host is bad only with a bit of both.
inline constexpr int relaxedStatusMask = 0x3a8fffff;

// The hosts the current request collected, at positions 0 .. n-1 (n passed
// between the steps); room for 256 at the start of each request, doubled
// whenever a position at or beyond it is stored.
extern hostNode** candidates;
// The requesting host of the current request; null when unknown or not among
// the candidates.
extern hostNode* fromHostPtr;

// Bits of grabHosts' flags.
enum {
    GRAB_WHOLE_CLUSTER = 0x1,  // the cluster is marked whole: names do not restrict it
    GRAB_CLUSTER_NAMED = 0x2,  // one of the request's names 1.. is a cluster's name
};

// Frees the list and makes room for 256 zeroed entries: 0, or -1 after
// logging "initCandList: calloc() failed, %m." (no room then).
int initCandList(void);
// Stores host at index, doubling the room first when index is at or beyond
// it: 0, or -1 after logging "addCandList: realloc() failed, %m." (the list
// then freed).
int addCandList(hostNode* host, int index);

// Collects the candidates of the request from every eligible cluster, in
// cluster-list order, servers (and with withClients 1 clients too) in list
// order. Their number; 0 when the requester (hostNames[0]) is unknown; -1
// when memory ran out. *requesterFound becomes 1 when the requester was
// collected (the caller clears it first). Looks fromHostPtr up when it is
// null.
int getEligibleSites(resVal* val, decisionReq* req, int withClients, char* requesterFound);

// Scans one host list of the cluster from hostList, storing the hosts that
// pass at positions count.. of candidates; flags are GRAB_* bits. The new
// count, or -1 when memory ran out.
int grabHosts(clusterNode* cluster, hostNode* hostList, resVal* val, decisionReq* req, int count,
              char* requesterFound, int flags);

// 1 when the host answers to the name: a name "host@cluster" needs the
// host's recorded cluster to be that cluster; the host part must equal the
// host's name (equalHost_). 0 otherwise, and for a null host or name.
int hostMatchesName(hostNode* host, const char* name);

// Drops disqualified candidates (status word 0 with a bit of badStatusMask,
// and with relaxed also one of relaxedStatusMask) from the front of the list
// until keep or fewer would remain, keeping the order of the rest; a dropped
// requester clears fromHostPtr. The new count; count itself when keep is count
// or more.
int removeBadHosts(int count, int keep, int relaxed);

namespace dok {

// The request's names (1.., or from first on) by short name (the text up
// to the first '.', '@' or its end, at most 1024 characters; any case), so
// that a host is compared only with the names that share its short name. The
// names must outlive it.
class ShortNameLookup {
public:
    // Builds the lookup over names[first .. count-1]; ok() is false when
    // memory ran out (the caller then compares every name).
    ShortNameLookup(char** names, int count, int first = 1);
    bool ok() const { return ok_; }
    // The positions in names of the names that share the host name's short
    // name; null when none does.
    const std::vector<int>* find(const char* hostName) const;

private:
    struct Hash {
        size_t operator()(std::string_view s) const;
    };
    struct Equal {
        bool operator()(std::string_view a, std::string_view b) const;
    };
    std::unordered_map<std::string_view, std::vector<int>, Hash, Equal> byShort_;
    bool ok_ = false;
};

// The short name of a name: its text up to the first '.', '@' or its end,
// at most 1024 characters.
std::string_view shortNameOf(const char* name);

// Fetches ahead, for a pass at position i of the first count candidates,
// what such passes read of a host: the node of the host 16 places on, and
// the name, status words and load values of the host 8 places on. A pass
// over 10,000 hosts otherwise spends most of its time waiting on each host's
// memory in turn.
void prefetchCandidate(int i, int count);

// The room of candidates, and the list as in a new process. For tests.
int candidateRoom(void);
void resetCandidates(void);

}  // namespace dok
