// The removal of a dynamic host that stayed away too long, as the exchange
// asks for it, and the host leaving the shared-resource instances. The
// cluster-file, host-cache and candidate notices of dynamic membership come
// with that part, in place.
#pragma once

struct hostNode;

// Takes an expired dynamic host out of the local cluster. With
// keepDynamicHost the host only gets 0x2000000 (HOST_STAT_EXPIRED) and is
// counted in numExpiredDynamicHost. A provisioned job virtual machine is
// refused: 44, its inactivity count back to 0. Otherwise it leaves the
// server tables and list (the caller frees the node) and the server count
// goes down; it leaves every shared-resource instance
// (removeHostFromSharedResources). 1 when removed or marked; -1 for a null
// node or no cluster.
int dynamicRemoveHost(hostNode* node);

// Takes the host out of every node of the shared-resource list; a node left
// without hosts is unlinked and freed and sharedInstanceCount drops by one.
// The master's temporary list of instance names is freed, to be built anew.
// 1.
int removeHostFromSharedResources(hostNode* node);

namespace dok {
// A failure answer given instead of removing (0: none), and back to none.
// For tests, which see the hosts passed to dynamicRemoveHost through the
// stand-ins' hook (group "removal").
void setDynamicRemoveAnswer(int answer);
void resetRemovalStandIns(void);
}  // namespace dok
