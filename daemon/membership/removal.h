// Hosts leaving the cluster: the master drops a dynamic host that stayed
// silent past its time-out (from the load exchange), an administrator
// removes one (DOK_DYN_REMOVE_HOST), and the master tells the other master
// candidates of a removal (DOK_REMOVE_HOST). All three go through
// dynamicRemoveHost; the requests answer 9 for the master, the receiving
// host and a master candidate, which never leave. docs/removing-hosts.md
// tells an operator the whole story. Main thread only.
#pragma once

#include "daemon/membership/cluster_file_edit.h"

struct hostNode;

// Takes a host out of the local cluster. Refused with 9, nothing changed:
// this host, the master, a master candidate. A provisioned job virtual
// machine (flag 0x40) while the provisioning module runs is refused: 44, its
// inactivity count back to 0. On the master the cluster file the daemon
// reads (dok::clusterFileInUse) loses the host's Host line and its
// ResourceMap instances, through one working-copy change: with updClusterFile
// always (a host without a Host line fails here and nothing changes); else
// the requests below do it for a host that has a line (a host of the file,
// or one live reconfiguration added), so that the next start does not bring
// it back. With keepDynamicHost the node stays, marked expired (status
// bit 0x2000000) and counted in numExpiredDynamicHost. Otherwise its client
// channels are closed, it leaves the server tables and list and every
// resource instance, the name cache forgets what the resolver answered for
// it (the hosts file's entry stays: the name still resolves), and the server
// count goes down. On the master
// the other candidates are told (announceHostRemove) and the host's cache
// lines go. 1 removed or marked; 9 or 44 refused; 11 failed. *leftModel (when
// given) becomes 1 when the node left the model, whatever the result: the
// caller then owns the node and releases it once.
int dynamicRemoveHost(hostNode* node, int* leftModel = nullptr);

// Sends DOK_REMOVE_HOST for the host to every master candidate but this
// host; failures are logged under debug and not repeated.
void announceHostRemove(const char* hostName);

// Takes the host out of every per-host resource instance: an instance left
// without hosts loses its resource-map entry and is freed, a resource left
// without instances goes. 1.
int removeHostFromHostResources(hostNode* node);

// Takes the host out of every node of the shared-resource list; a node left
// without hosts is unlinked and freed and sharedInstanceCount drops by one.
// The master's temporary list of instance names is freed, to be built anew.
// 1.
int removeHostFromSharedResources(hostNode* node);

namespace dok {
// While one lives, the master's removals collect the hosts whose cache lines
// go, and its end drops them all in one rewrite of the cache: an exchange
// that expires many hosts rewrites the file once, not once per host. One
// inside another adds nothing.
class HostCacheRemovals {
public:
    HostCacheRemovals();
    ~HostCacheRemovals();
    HostCacheRemovals(const HostCacheRemovals&) = delete;
    HostCacheRemovals& operator=(const HostCacheRemovals&) = delete;

private:
    bool outer_;
};

// On taking the master role during operation, after the live copy and the
// host cache were read: the servers that neither the cluster file in use nor
// the host cache holds leave the model (logged each), as they would at a
// start; the files are not touched and nobody is told. A removal whose
// notice this host missed so takes effect here. This host, the master
// candidates and the provisioning library's machines stay. Nothing leaves
// when the cluster file cannot be read, nor when the host cache is there but
// was not read (hostCacheRead false).
void keepOnlyHostsOfTheFiles(bool hostCacheRead);

// Drops pending host-cache removals and the cluster-file setting, as in a new
// process.
void resetRemoval(void);
}  // namespace dok
