// Floating clients: hosts outside the cluster file that the master admits as
// client hosts of the local cluster when they first contact it, up to a
// configured number and from configured address ranges. Each lives until the
// local midnight after its last contact; the master's periodic work then
// removes it. A floating client that joins as a dynamic server is converted
// by addHost.
//
// The counts live in memory only. Main thread only.
#pragma once

#include "daemon/model/host_node.h"

struct addrinfo;

// The floating-client pool: the configured maximum (0: none admitted) and
// the number admitted now.
struct floatClientPool_t {
    int maxClients;
    int assigned;
};
extern floatClientPool_t floatClientPool;
// FLOAT_CLIENTS_ADDR_RANGE: blank-separated address ranges floating clients
// may come from; null: any address; "": a range that could not be stored,
// which admits none.
extern char* floatClientAddrRange;

// FLOAT_CLIENTS: the maximum becomes count when positive, else 0.
void setFloatClientMax(int count);
int getFloatClientMax(void);
// FLOAT_CLIENTS_ADDR_RANGE: stores a copy of the text (null clears it).
void setFloatClientAddrRange(const char* range);

// Admits the unknown host of a name-service entry when the pool has room and
// its first address lies in the ranges (an IPv4-mapped address is tested as
// IPv4): the new client node (floatClient 1, floatExpire 0), or null.
hostNode* checkNewFloatClient(const struct addrinfo* entry);

// Sets the node's expiry to the next local midnight. The master calls it at
// each admission and each contact.
void updateFloatClientExpire(hostNode* node);

// Removes the floating clients whose expiry has passed and gives their slots
// back; only while floating clients are enabled.
void maintFloatClients(void);

// Creates the client node of a name-service entry (hostNo -1, type and model
// to be detected, windows "-", every address of the chain) and inserts it
// into the local cluster. Null (logged) for a null entry, a name of the local
// cluster ("addFloatClientHost(): <h> already defined in this cluster"), or
// when memory ran out.
hostNode* addFloatClientHost(const struct addrinfo* entry);

// Takes a client node out of the local cluster's client list and tables and
// frees it; numHostNodes goes down by one. 0; -1 (logged) for a null node or
// one not in the client list, which is then left alone.
int removeFloatClientHost(hostNode* node);

namespace dok {

// Whether floating clients are admitted and a range is configured that holds
// the address (an IPv4-mapped address tested as IPv4). With no range set
// every address may be a floating client: none counts as of the range.
bool inFloatClientRange(const struct sockaddr_storage* from);

// Gives one floating slot back: 0, or -1 when none is assigned (nothing
// changes).
int returnFloatClientSlot(void);

// Removes every floating client (floatExpire above 0) and gives their slots
// back: the master does so when it gives up the role.
void dropFloatClients(void);

// Empties the pool and the range, as in a new process. The nodes belong to
// the cluster.
void resetFloatClients(void);

}  // namespace dok
