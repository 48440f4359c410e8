// The host table of a cluster: its server and client lists and the three
// hash tables over them (clusterNode.serverTable, clientTable, addrTable),
// insertion and removal of nodes, a host's addresses, the reordering of the
// server list by the master list, and the counts of hosts.
//
// Keys: serverTable holds each server's name and getHostNoKey(hostNo),
// clientTable the same for clients, addrTable getHostAddrKey of every address
// of every server and client. Each entry's data is its node; the tables never
// own nodes. A key entered for a second node is taken over by it; removing a
// node's keys removes only the entries that still name that node.
//
// Main thread only; there is no lock.
#pragma once

#include <sys/socket.h>

#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"

struct addrinfo;

// Nodes made by addHost and addFloatClientHost, less the floating clients
// removed; resource maps size their host arrays by it. Counted through
// dok::countHostNode and dok::uncountHostNode.
extern int numHostNodes;
// Hosts with HFLAG_VY_JOBVM (dok::countJobVm, dok::uncountJobVm).
extern int numVYvmjobContainers;
// The local host's node; start-up sets it (the cluster file's reader, or
// dok::setLocalHost on a host outside the master list).
extern hostNode* myHostPtr;

// Append the node to the cluster's server (client) list, enter its name and
// host-number key in serverTable (clientTable) and its address keys in
// addrTable. 0; -1 when an argument is null, or when memory ran out (logged;
// the keys entered are removed again and the node is not linked).
int insertHostAtTail(clusterNode* cluster, hostNode* node);
int insertClientAtTail(clusterNode* cluster, hostNode* node);

// Takes a server out: its name, host-number and address keys leave
// serverTable and addrTable (where they still name it) and it is unlinked
// from the server list (head and tail kept right). Returns 1; the node is not
// freed and not counted down: the caller keeps or frees it.
int removeHost(clusterNode* cluster, hostNode* node);

// Appends one address (its family's length copied into a zeroed slot) and
// enters its key in the local cluster's addrTable. 0; -1 for a null node or
// address, another family, or exhausted memory ("addHostIPAddr: realloc()
// failed, %m.").
int addHostIPAddr(hostNode* node, const struct sockaddr_storage* addr);

// Replaces the node's addresses by those of a name-service chain (entries up
// to the first one without an address, each copied with its own length) and
// moves its keys in the local cluster's addrTable with them. A chain without
// addresses leaves the node its old ones. 0; -1 when memory ran out
// ("saveHostIPAddr: calloc() failed, %m."), the node then unchanged. The node
// stays the caller's.
int saveHostIPAddr(hostNode* node, const struct addrinfo* list);

// Reorders the local cluster's server list by the master list: the
// candidates found, in master-list order, numbered by their master-list
// position, then every other server in its earlier order numbered from
// numMasterCandidates on. Without a master list (numMasterCandidates 0 or
// less) numMasterCandidates becomes the number of servers and nothing moves.
// A candidate that is not a server is warned about and its master-list name
// freed. 0; -1 (logged "There is no valid host in <prefix>_MASTER_LIST") when
// no candidate is a server, the list then left as it was. The tables are not
// re-keyed.
int adjHostListOrder(void);

namespace dok {

// The node of the address's key in addrTable, or null: the answer of the
// table's entry, read from a binary copy of the table (addr_index.h) that the
// functions here keep in step with it and that is built again when the table
// changed behind their back.
hostNode* nodeByAddrKey(hTab* addrTable, const struct sockaddr_storage* address);

// Starts reading where nodeByAddrKey will look for the address, when the
// caller knows it is asked next (a queued datagram's sender).
void prefetchAddrKey(hTab* addrTable, const struct sockaddr_storage* address);

// A number that changes whenever a host's name or number keys, a host list
// or the local cluster change, so that an answer found by name (is this node
// the local server of its name?) can be kept until it does.
unsigned localServersVersion(void);

// Removes the entries of the node's address keys from addrTable where they
// name the node.
void removeAddrKeys(hTab* addrTable, const hostNode* node);

// Takes the address (as sockaddr_cmpaddr2 compares) out of the node's
// addresses and its key out of the local cluster's addrTable where it names
// the node, and forgets it as a known sender. False when the node does not
// have it. The other addresses keep their order.
bool dropHostIPAddr(hostNode* node, const struct sockaddr_storage* addr);

// Removes the entries of the node's name and host-number key from nameTable
// and of its address keys from addrTable, each only where it names the node,
// and forgets its addresses as known senders (dok::forgetKnownSender).
void removeHostKeys(hTab* nameTable, hTab* addrTable, hostNode* node);

// Unlinks the node from the list of *head and *tail: true, or false when it
// is not in the list. Its next is left as it was.
bool unlinkHost(hostNode** head, hostNode** tail, hostNode* node);

// Frees the nodes of the cluster's server and client lists and empties its
// three tables and its name index; the counts are left alone.
void freeClusterHosts(clusterNode* cluster);

// True when first is the head of the local cluster's server or client list
// and no node of that list can equal name (equalHost_): names that equal
// share their first label, and the cluster's name index counts the nodes by
// that label. False when a node may (the caller then walks the list), for
// any other list and for a cluster without its tables. The index follows insertHostAtTail, insertClientAtTail and
// removeHost; a list changed any other way is found out by its head or tail
// and counted again.
bool nameRuledOut(const hostNode* first, const char* name);

// A host node made, or one that leaves the table: numHostNodes.
void countHostNode(void);
void uncountHostNode(void);
// A host with HFLAG_VY_JOBVM joins or leaves the table: numVYvmjobContainers.
void countJobVm(void);
void uncountJobVm(void);
// The local host's node is host: myHostPtr.
void setLocalHost(hostNode* host);

// Where the name service finds this host's name when the host table does not
// know this host: its resolved name, or the virtual name first.
enum class LocalNameSource { Resolved, VirtualFirst };
// The name this host answers to: its node's, else the name service's from
// source; null when neither has one.
const char* localHostName(LocalNameSource source);

// The changes other modules make to the local host's node; each does nothing
// while the host table does not know this host.
// Sets the bits of set and clears those of clear in its status word.
void changeLocalStatus(int set, int clear);
// Its processor count as the samplers found it.
void setLocalMaxCpus(int procs);
// Its static information is its own, in this daemon's protocol.
void markLocalInfoOwn(void);
// Its number in the master's host table.
void setLocalHostNo(int hostNo);
// No silence of it counted.
void clearLocalInactivity(void);
// Hangs a topology tree on it.
void setLocalHostTopology(xtree* tree);

// Puts the host table's counts, the local host and the address index back as
// in a new process (the nodes themselves go with their clusters).
void resetHostTable(void);
}  // namespace dok
