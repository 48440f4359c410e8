// Finding hosts and clusters: hosts by name (the local cluster's hash tables,
// then the lists), by host number and by socket address (the sender of a
// datagram or connection); clusters by name, number or member host. Also the
// deep copy of a short information record for remote clusters and the
// address used to reach a host.
//
// Names compare two ways: the hash tables match the official name exactly;
// the list walks use equalHost_ (any case, a short name equals its qualified
// form). Main thread only; the name service may block.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"

// The host of that name: the local servers, then the local clients, then the
// servers and then the clients of every other cluster in list order; null
// when none.
hostNode* findHost(const char* name);

// A server of the cluster: for the local cluster the serverTable entry of
// the exact name first; otherwise, or when that finds nothing, the first
// server the list walk finds. Null when none.
hostNode* findHostbyHash(clusterNode* cluster, const char* name);
// The same with clientTable and the client list.
hostNode* findClientbyHash(clusterNode* cluster, const char* name);

// The first node from first on whose name equals name (equalHost_), or null.
hostNode* findHostbyList(hostNode* first, const char* name);
// The first node from first with that hostNo, or null.
hostNode* findHostbyNo(hostNode* first, int hostNo);

// The node of the sender of a message at address. A loopback address is the
// local host (myHostPtr). Otherwise findHNbyAddr; then, when the name service
// knows the address's host, the node of that host's first address when that
// host's own name, as this process resolves it itself, lists the address
// too (asked off the main loop when the process does not know it yet: null
// meanwhile), which learns the sender's address so that its next message is
// found by key. Null
// for an unknown sender, logged with caller first: "Host <h> is unknown by
// configuration; all hosts used by <prefix> must have unique official names."
// at LOG_WARNING (a name outside the configuration: a host removed that still
// sends, one not added yet, or one known under another name; on a master
// candidate that admits no floating clients outside multi-cluster mode) or
// "Host <address:port> is unknown by <local host>" at LOG_ERR (an address the
// name service does not know); the first once per name per minute, the
// second as every refusal line (dok::refusalLogged: once per address a
// minute, and a few a minute over all addresses).
hostNode* findHostbyAddr(const struct sockaddr_storage* address, const char* caller);

// The node of an address in the local cluster: its key in addrTable, else
// the address's host name in serverTable, then clientTable: the sender's
// name as dok::nameSender gives it, which the sender's own zone cannot make
// a host's (an alias's target names the sender only when the target's own
// name lists the address). Null for a null or unknown address, and (logged
// once) before the local cluster is known: a datagram that comes that early
// is from an unknown sender.
hostNode* findHNbyAddr(const struct sockaddr_storage* address);

// 1 when the address belongs to the host, else 0. In DHCP mode the address's
// host name is compared with the node's (any case); otherwise its addresses.
int equivHostAddr(hostNode* node, const struct sockaddr_storage* address);

// The first cluster from first whose name is exactly name, or null.
clusterNode* findCluster(clusterNode* first, const char* name);
// The first cluster from first with that clusterNo, or null.
clusterNode* findClusterbyNo(clusterNode* first, int clusterNo);
// The cluster that name denotes or that holds a host of that name: the local
// cluster first (its name, its servers and clients by hash), then the other
// clusters of targetClusterList in order (name, then server and client
// lists). Null when none.
clusterNode* findClusterOfHost(const char* name);

// 1 when one of the node's resource instances belongs to a shared resource
// (RSRC_SHARED) of the table, else 0.
int definedSharedResource(hostNode* node, kxInfo* table);

// A deep copy of the resource, type and model names and the models' CPU
// factors: one zeroed record plus one block (the resource-name pointers, then
// one 40-byte slot per resource, type and model name; a longer name is cut to
// 39 characters). Null for a record without resources, types and models, for
// counts outside the tables' sizes, or when memory ran out. Free it with
// shortKxInfoDestroy.
shortKxInfo* shortKxInfoDup(const shortKxInfo* info);
void shortKxInfoDestroy(shortKxInfo* copy);

// Fills buffer (one sockaddr_storage) with the address used to reach the host:
// in DHCP mode, the name's first address looked up now; for a host whose name
// did not resolve when it was added (HFLAG_ADDR_ONLY), the name's first
// address once a background look-up has one, its first stored address until
// then; otherwise its first stored address. 1; 0 for a null buffer or when no
// address is found.
int getHostNodeIPAddr(hostNode* node, struct sockaddr_storage* buffer);

namespace dok {
// The host of the local cluster whose name is the name whole: its official
// spelling (any case, the configured suffix cut where it starts a label),
// never a host whose name is only the first label of it. For names a sender
// or a request gives: hostb.evil.example is not hostb. Null when none.
hostNode* hostNamedWhole(const char* name);

// The host of the local cluster that the address belongs to, by this host's
// own knowledge: the address a host's key (configured, found or reported);
// else one of the addresses the name service knows for the host the hint
// names whole (a name the asker found for the address, whose own name, as
// this host resolves it, must list the address; a name server is asked off
// the main loop only); else the host of the address's own confirmed name
// (findHostbyAddr, its look-up off the main loop). An empty hint (the asker
// found no name for the address) leaves the key alone: nothing is looked
// up. Null for none, for a loopback or unspecified address, and while one of
// those look-ups is under way (*pending true then: ask again shortly).
hostNode* hostOfAddress(const struct sockaddr_storage* address, const char* hint, const char* caller, bool* pending);

// The first IPv4 address stored in the node, or 0.0.0.0 when it has none.
struct in_addr firstIPv4(const hostNode* node);

// Forgets that the missing local cluster was reported, as in a new process.
void resetHostLookup(void);
}  // namespace dok
