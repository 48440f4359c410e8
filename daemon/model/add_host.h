// addHost: building a host node from a parsed host definition and entering
// it into a cluster's host table. The Host section, the host-cache replay,
// dynamic hosts and live reconfiguration all add hosts through it.
#pragma once

#include "daemon/model/host_entry.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"

struct addrinfo;

// Bit of addHost's options: an existing node of the name is the answer, with
// no message (the host-cache replay).
#define ADDHOST_ACCEPT_EXISTING 0x1

// The node of the entry's host in the cluster, new or existing, or null when
// the host is refused.
//
// The name is resolved through the name service; the official name is the
// entry's canonical name there. A name that does not resolve is taken as a
// DHCP client (DHCP mode, client entry) or by the entry's address
// (HFLAG_ADDR_ONLY on the node), unless NUV_DISABLE_UNRESOLVABLE_HOST
// (disableNotDNSHost) refuses it. A server of the same name already there is
// the answer (with a duplicate-entry warning unless options hold
// ADDHOST_ACCEPT_EXISTING); a floating client of the same name is removed and
// converted; another client is the answer only with ADDHOST_ACCEPT_EXISTING.
// *inClusterFile (when given) becomes 1 when an existing node defined in the
// cluster file is the answer.
//
// A new node takes the entry's resources (unknown ones are dropped and
// dok_CheckError set), model and type (unknown ones refuse the host),
// addresses, disks, REXPRI and thresholds, the run windows of a server (a bad
// window word stops the parsing and leaves windows "-"), the next host number
// of its list and the provisioning flags, and is appended to the server list
// (server kinds 1 and 2, and virtual nodes) or the client list. numHostNodes
// counts it.
//
// fileName and *lineNum only name the place in messages. In live mode
// (liveMode 1) messages carry no place and refusals go to the requester's
// message buffer liveMsg (LiC_msglog).
hostNode* addHost(clusterNode* cluster, const hostEntry* entry, const char* window, const char* fileName,
                  const int* lineNum, int* inClusterFile, int options, int liveMode, char* liveMsg);

namespace dok {
// Enters a bare name, or a name with the address (null: none), into the name
// service's cache and answers that entry (freed with ns_freeaddrinfo); null
// when the cache refused it.
struct addrinfo* enterInNameCache(const char* name, const struct sockaddr_storage* addr);
}  // namespace dok
