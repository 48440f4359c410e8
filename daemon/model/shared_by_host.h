// Shared resources changed one host at a time after start-up: the
// provisioning glue replaces a host's values of per-host resources and
// registers the names of the resources it provides; a host that joins again
// is compared with its node.
//
// Main thread only.
#pragma once

struct hostEntry;
struct hostNode;

// Detaches the host from its instance of the resource and from the
// resource's shared-resource node that holds it. An instance or node left
// without hosts is freed (the node lowers sharedInstanceCount), a record left
// without instances too. Nothing changes when the host has no instance of
// the resource. 0.
int removeHostNodeFromSharedResourceByName(hostNode* node, const char* name);

// Gives the host its own instance of the resource with the value, after
// detaching it from the one it had. Failures are logged. 0.
int addHostNodeToSharedResourceByName(hostNode* node, const char* name, const char* value);

// The current sharedInstanceCount.
int get_numSharedResInsts(void);

// Appends a copy of the name to shortInfo's resource names and marks it
// numeric; shortInfo's and the hosts' resource bit arrays grow with the names.
// No memory ends the daemon.
void addNumericResIntoShortInfo(const char* name);

namespace dok {
// The same, logging a failure under fname and ending the daemon with
// exitLabel.
void appendNumericResName(const char* name, const char* fname, const char* exitLabel);
}  // namespace dok

// 1 when the entry's resource list ("!" in front marks a dedicated one) gives
// other resource or dedicated bits than the node has, else 0 (also for a null
// argument or when memory runs out). Unknown names are warned about and
// passed over.
int hasDifferentResourceInfo(const hostEntry* entry, const hostNode* node);
