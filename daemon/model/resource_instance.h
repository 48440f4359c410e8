// Resource instances: one value of a resource over a set of hosts, as resource
// maps create them. The records that own them (hostResource, one per resource
// with instances), the shared-resource nodes of dynamic resources, and the
// building blocks that create, attach, look up and free them.
//
// Ownership: hostResources owns its records, a record owns its instances, an
// instance owns its host array and value texts, and the list at
// sharedResourceHead owns its nodes. Host nodes (hostNode.instances), the
// nodes' host arrays and the resource-map list hold plain pointers. An
// instance and a host list each other or neither: attaching writes both
// sides, and a host or instance that goes away leaves the other side first.
//
// Main thread only; there is no lock.
#pragma once

#include <ctime>

struct hostNode;

struct resourceInstance {
    char* resName;       // the owning record's name (shared, not a copy)
    int numHosts;        // entries of hosts
    hostNode** hosts;    // the instance's host set (not owned)
    char* orgValue;      // configured value text; "-" when the map gave none
    char* value;         // current value text, replaced when a host reports one
    time_t updateTime;   // when value was last updated; 0 until then
    hostNode* updHost;   // host that last updated value; null until then
};

// The instances of one resource, in the order added.
struct hostResource {
    char* name;                     // heap copy of the resource name
    int numInstances;
    resourceInstance** instances;   // owned
};

// The host set of one instance of a dynamic resource, for the hosts' external
// load programs (one bit per node in hostNode.callEdokBits).
struct sharedResourceInstance {
    char* resName;                  // heap copy
    int numHosts;
    hostNode** hosts;               // not owned
    sharedResourceInstance* next;
};

// Every record, in the order created.
extern hostResource** hostResources;
extern int numHostResources;
// Shared-resource nodes, newest first, and the number of nodes made (lowered
// when a node loses its last host).
extern sharedResourceInstance* sharedResourceHead;
extern int sharedInstanceCount;

// ---- Building blocks ----------------------------------------------------------
// A new record of the name with one instance over the hosts, appended to
// hostResources; null without a name or hosts, or when a step failed (logged;
// nothing of it is left). kind and the excluded names go to the resource-map
// list with the instance.
hostResource* addResource(const char* name, int numHosts, hostNode** hosts, const char* value, int kind,
                          char** excluded, int numExcluded);
// Adds one instance to the record: creates it, attaches it to its hosts,
// gives it its shared-resource node and records the resource-map entry (kind
// 0 recorded as -1 without exclusions). 0; -1 for no hosts or when a step
// failed ("addHostInstance(): <step>() failed."), the instance then undone.
int addHostInstance(hostResource* record, int numHosts, hostNode** hosts, const char* value, int kind,
                    char** excluded, int numExcluded);
// A new instance of the record over the non-null hosts with two copies of the
// value ("-" for a null or empty one), appended to the record; null (logged)
// when memory ran out. Not attached to the hosts.
resourceInstance* addInstance(hostResource* record, int numHosts, hostNode** hosts, const char* value);
// A new instance with every field empty; null (logged) when memory ran out.
resourceInstance* initInstance(void);
// Appends the instance to each non-null host's instances unless it is there.
// 0 (also when the resource is not in the table: logged, nothing attached);
// -1 when memory ran out.
int addHostNodeIns(resourceInstance* instance, int numHosts, hostNode** hosts);
// Appends the non-null hosts that are not in the instance's host set yet. 0;
// -1 when memory ran out.
int addHostList(resourceInstance* instance, int numHosts, hostNode** hosts);
// The shared-resource node of a new instance: for a dynamic resource a new
// node over the non-null hosts at the head of the list (sharedInstanceCount
// grows), for any other one the same placeholder node, which is in no list.
// Null for an undefined name or when memory ran out (logged).
sharedResourceInstance* addSharedResourceInstance(int numHosts, hostNode** hosts, const char* resName);

// Frees a record with its name and its instances, each first detached from
// its hosts and the resource-map list. The caller has taken the record out of
// hostResources.
void freeResource(hostResource* record);
// Frees the instance's host array, both value texts and the instance; the
// resource name belongs to its record. The caller has detached it. Null is
// ignored.
void freeInstance(resourceInstance* instance);
// The element of the array equal to the instance, or null (also for a null or
// empty array).
resourceInstance* findInstance(resourceInstance* instance, int count, resourceInstance** array);
// The element of the array equal to the host, or null (also for a null or
// empty array).
hostNode* findHostInArray(hostNode** array, int count, hostNode* host);
// Frees the first count texts and the array; nothing for a null array or a
// count below 1.
void freeSA_(char** array, int count);

// ---- Look-ups -----------------------------------------------------------------------
// The record of that resource name, or null.
hostResource* inHostResourcs(const char* name);
// The first instance of the record whose host set holds the node, or null
// (also for a null record or one without instances).
resourceInstance* isInHostList(hostResource* record, hostNode* node);

namespace dok {

// Takes the host out of one instance of the record: out of the instance's
// hosts and the instance out of the host's instances. An instance left
// without hosts leaves the record and is freed, a record left without
// instances leaves hostResources and is freed.
void detachHostFromInstance(hostResource* record, resourceInstance* instance, hostNode* host);

// Takes the host out of the shared-resource node; a node left without hosts
// is unlinked and freed, and sharedInstanceCount drops by one.
void detachHostFromSharedNode(sharedResourceInstance* node, hostNode* host);

// What a host node does before it is freed: it leaves every instance and
// every shared-resource node that holds it, as above.
void leaveResourceInstances(hostNode* host);

// The record that owns the instance, or null.
hostResource* recordOfInstance(const resourceInstance* instance);

// Frees every record, instance and shared-resource node (hosts leave them
// first), the resource-map list and the host array of resource maps, and
// sets the counts to 0, as in a new process. For tests.
void freeResourceInstances(void);

}  // namespace dok
