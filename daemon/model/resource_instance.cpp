// Resource instances and their records: creating them, attaching them to
// their hosts and shared-resource nodes, finding and freeing them, and taking
// hosts out of them so that no pointer outlives what it points to.
#include "daemon/model/resource_instance.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/str_util.h"
#include "daemon/runtime/config_handover.h"
#include "daemon/model/shared_inst_list.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/model/rsrcmap_list.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_table.h"

// Keeps the links between resource records, their instances, the hosts holding them and the nodes
// of shared resources. addResource builds a record and lets addHostInstance create the instance,
// attach it to its hosts, make the shared node and enter all of it in the resource map, undoing
// the finished steps when a later one fails. Instances and hosts point at each other, so an
// instance must leave its hosts' arrays and the resource map before it is freed.
// leaveResourceInstances does the same from the host's side and must run while the host still
// exists. Nothing here takes a lock.
hostResource** hostResources = nullptr;
int numHostResources = 0;
// A singly linked list with the newest node first; the placeholder of static resources is never
// linked into it by the code below.
sharedResourceInstance* sharedResourceHead = nullptr;
// Goes up and down together with the linking and unlinking of nodes; freeSharedNode does not touch
// it, so whoever unlinks a node must lower it.
int sharedInstanceCount = 0;

namespace {

// The node every instance of a static resource shares; it holds no hosts.
sharedResourceInstance placeholderNode = {};

// Appends p to the heap array *array of *count entries; false when memory
// ran out (nothing changed).
template <typename T>
bool append(T*** array, int* count, T* p) {
    // Grows by exactly one slot. The old pointer is replaced only after success, so a failure
    // leaves both array and count usable.
    auto* grown = static_cast<T**>(myrealloc(*array, ((size_t)*count + 1) * sizeof(T*)));
    if (grown == nullptr)
        return false;
    *array = grown;
    grown[(*count)++] = p;
    return true;
}

// Takes the first entry equal to p out of the array: the entries after it
// move down by one and the freed last slot is cleared. False when absent.
template <typename T>
bool removeEntry(T** array, int* count, const T* p) {
    for (int i = 0; array != nullptr && i < *count; i++) {
        if (array[i] != p)
            continue;
        // With 4 entries and a match at index 1, two pointers move down, the count becomes 3 and
        // slot 3 is set to null.
        memmove(&array[i], &array[i + 1], (size_t)(*count - i - 1) * sizeof(T*));
        array[--(*count)] = nullptr;
        return true;
    }
    return false;
}

int nonNull(int count, hostNode** hosts) {
    int n = 0;
    for (int i = 0; hosts != nullptr && i < count; i++)
        n += hosts[i] != nullptr ? 1 : 0;
    return n;
}

// A heap array of the non-null hosts; false when memory ran out. No hosts
// give null.
bool copyHosts(int count, hostNode** hosts, hostNode*** out, int* outCount) {
    *out = nullptr;
    *outCount = 0;
    // Counting first gives the array its exact size, so the filling loop below needs no bounds
    // check of its own.
    int n = nonNull(count, hosts);
    if (n == 0)
        return true;
    auto* copy = static_cast<hostNode**>(malloc((size_t)n * sizeof(hostNode*)));
    if (copy == nullptr)
        return false;
    for (int i = 0; i < count; i++) {
        if (hosts[i] != nullptr)
            copy[(*outCount)++] = hosts[i];
    }
    *out = copy;
    return true;
}

// Frees the record and its pointer array but not the instances in it: these must be gone already,
// and their resName, which points at this name, must no longer be used.
void freeRecordShell(hostResource* record) {
    free(record->name);
    free(record->instances);
    free(record);
}

void freeSharedNode(sharedResourceInstance* node) {
    // The resource map may still refer to the node, so it has to forget it before the memory goes.
    // The node must also be out of the shared list by now, or never have been in it.
    dok::forgetRsrcmapNode(node);
    free(node->resName);
    free(node->hosts);
    free(node);
}

// Unlinks the node from the list; false when it is not in it.
bool unlinkSharedNode(sharedResourceInstance* node) {
    // Walking the links rather than the nodes lets the head be unlinked in the same way as any
    // later node.
    for (sharedResourceInstance** p = &sharedResourceHead; *p != nullptr; p = &(*p)->next) {
        if (*p == node) {
            *p = node->next;
            return true;
        }
    }
    return false;
}

// Takes the instance out of every host it holds and out of the resource-map
// list, so that it can be freed.
void detachEverywhere(resourceInstance* instance) {
    // The hosts are found through the instance's own list, so a host that holds the instance but
    // is missing from that list would keep a dangling pointer. A host that never got the instance
    // is simply passed over.
    for (int i = 0; i < instance->numHosts; i++) {
        hostNode* h = instance->hosts[i];
        if (h != nullptr)
            removeEntry(h->instances, &h->numInstances, instance);
    }
    dok::forgetRsrcmapInstance(instance);
}

// Undoes a new instance of the record that failed a later step.
void undoInstance(hostResource* record, resourceInstance* instance) {
    // The order matters: detachEverywhere reads the instance's host list, which freeInstance
    // releases.
    detachEverywhere(instance);
    removeEntry(record->instances, &record->numInstances, instance);
    freeInstance(instance);
}

void logSharedNodes() {
    // Both log classes must be on; otherwise the list is not walked and no text is built.
    if (!dok::debugOn(LC_EDOK) || !dok::debugOn(LC_TRACE))
        return;
    int n = 0;
    for (const sharedResourceInstance* p = sharedResourceHead; p != nullptr; p = p->next) {
        std::string hosts;
        for (int i = 0; i < p->numHosts; i++)
            hosts += std::string(p->hosts[i]->name != nullptr ? p->hosts[i]->name : "") + " ";
        kx_syslog(LOG_DEBUG, "%d %s: %s", n++, p->resName, hosts.c_str());
    }
}

}  // namespace

resourceInstance* initInstance(void) {
    auto* instance = static_cast<resourceInstance*>(calloc(1, sizeof(resourceInstance)));
    if (instance == nullptr)
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "initInstance()", "malloc");
    return instance;
}

resourceInstance* addInstance(hostResource* record, int numHosts, hostNode** hosts, const char* value) {
    static const char fname[] = "addInstance()";
    if (record == nullptr)
        return nullptr;
    resourceInstance* instance = initInstance();
    if (instance == nullptr)
        return nullptr;
    // Borrowed, not copied: the record owns the name, and recordOfInstance relies on this shared
    // pointer to find the owner.
    instance->resName = record->name;
    // A null or empty value is stored as "-". The original and the current value get separate
    // copies, since freeInstance frees each.
    const char* text = value != nullptr && *value != '\0' ? value : "-";
    if (!copyHosts(numHosts, hosts, &instance->hosts, &instance->numHosts) ||
        (instance->orgValue = putstr_(text)) == nullptr || (instance->value = putstr_(text)) == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        // The instance came zeroed from calloc, so whatever was not yet allocated is null and can
        // go through free.
        freeInstance(instance);
        return nullptr;
    }
    // Joining the record comes last, so the failures above need not take the instance out of it
    // again.
    if (!append(&record->instances, &record->numInstances, instance)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "myrealloc");
        freeInstance(instance);
        return nullptr;
    }
    return instance;
}

// Makes the link from each host to the instance; addHostList makes the opposite one. A host
// already holding the instance is skipped, so repeating a call adds nothing. After a failure the
// hosts handled so far keep their link and the caller has to undo it, as addHostInstance does.
int addHostNodeIns(resourceInstance* instance, int numHosts, hostNode** hosts) {
    static const char fname[] = "addHostNodeIns";
    if (instance == nullptr)
        return -1;
    if (resNameDefined(instance->resName) < 0) {
        kx_syslog(LOG_ERR, "%s: Resource name <%s> is not defined in resource section in %s.shared", fname,
                  instance->resName != nullptr ? instance->resName : "", "nuv");
        // An undefined name attaches nothing yet counts as success here; addHostInstance still
        // fails for it, because addSharedResourceInstance returns null for such a name.
        return 0;
    }
    for (int i = 0; hosts != nullptr && i < numHosts; i++) {
        hostNode* h = hosts[i];
        if (h == nullptr || findInstance(instance, h->numInstances, h->instances) != nullptr)
            continue;
        if (!append(&h->instances, &h->numInstances, instance)) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            return -1;
        }
    }
    return 0;
}

// Extends only the instance's own list of hosts. The hosts learn of the instance through
// addHostNodeIns, and detachEverywhere needs both sides to agree.
int addHostList(resourceInstance* instance, int numHosts, hostNode** hosts) {
    if (instance == nullptr)
        return -1;
    for (int i = 0; hosts != nullptr && i < numHosts; i++) {
        hostNode* h = hosts[i];
        if (h == nullptr || findHostInArray(instance->hosts, instance->numHosts, h) != nullptr)
            continue;
        if (!append(&instance->hosts, &instance->numHosts, h)) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "addHostList()", "malloc");
            return -1;
        }
    }
    return 0;
}

sharedResourceInstance* addSharedResourceInstance(int numHosts, hostNode** hosts, const char* resName) {
    static const char fname[] = "addSharedResourceInstance";
    int row = resNameDefined(resName);
    if (row < 0) {
        kx_syslog(LOG_ERR, "%s: Resource name <%s> not defined", fname, resName != nullptr ? resName : "");
        return nullptr;
    }
    // A static resource gets the common placeholder, which has static storage: it must never be
    // freed, which is why the callers compare against it first.
    if (!(allInfo.resItems[row].flags & RSRC_DYNAMIC))
        return &placeholderNode;
    auto* node = static_cast<sharedResourceInstance*>(calloc(1, sizeof(sharedResourceInstance)));
    if (node == nullptr || (node->resName = putstr_(resName)) == nullptr ||
        !copyHosts(numHosts, hosts, &node->hosts, &node->numHosts)) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed.", fname, "malloc", (int)sizeof(sharedResourceInstance));
        if (node != nullptr)
            freeSharedNode(node);
        return nullptr;
    }
    // Linked and counted only when complete, so the failure path above can free the node without
    // unlinking it.
    node->next = sharedResourceHead;
    sharedResourceHead = node;
    sharedInstanceCount++;
    freeTmpSharedResInst();
    logSharedNodes();
    return node;
}

// Each failing step undoes those before it, so on -1 the record has no trace of the new instance
// and stays the caller's to free.
int addHostInstance(hostResource* record, int numHosts, hostNode** hosts, const char* value, int kind,
                    char** excluded, int numExcluded) {
    static const char fname[] = "addHostInstance()";
    if (record == nullptr || hosts == nullptr || numHosts < 1)
        return -1;
    resourceInstance* instance = addInstance(record, numHosts, hosts, value);
    if (instance == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "addInstance");
        return -1;
    }
    if (addHostNodeIns(instance, numHosts, hosts) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "addHostNodeIns");
        undoInstance(record, instance);
        return -1;
    }
    sharedResourceInstance* node = addSharedResourceInstance(numHosts, hosts, record->name);
    if (node == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "addSharedResourceInstance");
        undoInstance(record, instance);
        return -1;
    }
    // Kind 0 means the hosts were given one by one: the map entry is then marked RSRCMAP_HOSTS and
    // any exclusion list is left out. Other kinds are passed on unchanged with their exclusions.
    bool explicitHosts = kind == 0;
    if (!setrsrcmapEnt(record, value, explicitHosts ? RSRCMAP_HOSTS : kind, instance, node, record->name,
                       explicitHosts ? nullptr : excluded, explicitHosts ? 0 : numExcluded)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "setrsrcmapEnt");
        // The node goes before the instance, and the placeholder is left alone since other static
        // resources share it.
        if (node != &placeholderNode && unlinkSharedNode(node)) {
            freeSharedNode(node);
            sharedInstanceCount--;
        }
        undoInstance(record, instance);
        return -1;
    }
    return 0;
}

hostResource* addResource(const char* name, int numHosts, hostNode** hosts, const char* value, int kind,
                          char** excluded, int numExcluded) {
    static const char fname[] = "addResource()";
    if (name == nullptr || hosts == nullptr)
        return nullptr;
    // Room for the record first: once its instance is attached to hosts, the
    // record must be linked, or the hosts would point into a record nobody
    // owns.
    auto* grown = static_cast<hostResource**>(
        myrealloc(hostResources, ((size_t)numHostResources + 1) * sizeof(hostResource*)));
    if (grown == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return nullptr;
    }
    // Stored at once because the old block may have moved. The count stays as it is, so after a
    // later failure the extra slot is merely spare room.
    hostResources = grown;
    auto* record = static_cast<hostResource*>(calloc(1, sizeof(hostResource)));
    if (record == nullptr || (record->name = putstr_(name)) == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        free(record);
        return nullptr;
    }
    if (addHostInstance(record, numHosts, hosts, value, kind, excluded, numExcluded) < 0) {
        // addHostInstance has already undone its instance, so only the name, the array and the
        // record itself are left to free.
        freeRecordShell(record);
        return nullptr;
    }
    hostResources[numHostResources++] = record;
    return record;
}

// Does not take the record out of hostResources; the caller must have done so. Every host still
// listed by an instance must be alive, because its instance array is written to.
void freeResource(hostResource* record) {
    if (record == nullptr)
        return;
    for (int i = 0; i < record->numInstances; i++) {
        if (record->instances[i] == nullptr)
            continue;
        detachEverywhere(record->instances[i]);
        freeInstance(record->instances[i]);
    }
    freeRecordShell(record);
}

// Releases memory only. Hosts, record and resource map must have let go of the instance before;
// resName is not freed, as it belongs to the record.
void freeInstance(resourceInstance* instance) {
    if (instance == nullptr)
        return;
    free(instance->hosts);
    free(instance->orgValue);
    free(instance->value);
    free(instance);
}

// A membership test by pointer: two instances with equal contents count as different.
resourceInstance* findInstance(resourceInstance* instance, int count, resourceInstance** array) {
    for (int i = 0; array != nullptr && i < count; i++) {
        if (array[i] == instance)
            return array[i];
    }
    return nullptr;
}

hostNode* findHostInArray(hostNode** array, int count, hostNode* host) {
    for (int i = 0; array != nullptr && i < count; i++) {
        if (array[i] == host)
            return array[i];
    }
    return nullptr;
}

void freeSA_(char** array, int count) {
    if (array == nullptr || count < 1)
        return;
    for (int i = 0; i < count; i++)
        free(array[i]);
    free(array);
}

// The name must match exactly, including case; null finds nothing.
hostResource* inHostResourcs(const char* name) {
    for (int i = 0; name != nullptr && i < numHostResources; i++) {
        if (strcmp(hostResources[i]->name, name) == 0)
            return hostResources[i];
    }
    return nullptr;
}

// Gives the first instance of the record that lists the host, as seen from the instance's side of
// the link.
resourceInstance* isInHostList(hostResource* record, hostNode* node) {
    for (int i = 0; record != nullptr && i < record->numInstances; i++) {
        resourceInstance* instance = record->instances[i];
        if (instance != nullptr && findHostInArray(instance->hosts, instance->numHosts, node) != nullptr)
            return instance;
    }
    return nullptr;
}

namespace dok {

// May free the instance and the record as well. If a record has one instance on hosts A and B,
// taking out A leaves both in place, and taking out B then frees them, so the caller must not use
// either pointer afterwards.
void detachHostFromInstance(hostResource* record, resourceInstance* instance, hostNode* host) {
    if (instance == nullptr || host == nullptr)
        return;
    removeEntry(host->instances, &host->numInstances, instance);
    removeEntry(instance->hosts, &instance->numHosts, host);
    if (instance->numHosts > 0 || record == nullptr)
        return;
    // An instance without hosts gives no value anywhere: it goes, and a
    // record without instances with it.
    detachEverywhere(instance);
    removeEntry(record->instances, &record->numInstances, instance);
    freeInstance(instance);
    if (record->numInstances > 0)
        return;
    // The record leaves the global array before it is freed, since lookups there read the name of
    // every entry.
    removeEntry(hostResources, &numHostResources, record);
    freeRecordShell(record);
}

void detachHostFromSharedNode(sharedResourceInstance* node, hostNode* host) {
    if (node == nullptr || node == &placeholderNode)
        return;
    // A node that never held the host is left alone, even if it has no hosts; only losing its last
    // host here removes it.
    if (!removeEntry(node->hosts, &node->numHosts, host) || node->numHosts > 0)
        return;
    if (unlinkSharedNode(node)) {
        freeSharedNode(node);
        sharedInstanceCount--;
    }
}

void leaveResourceInstances(hostNode* host) {
    if (host == nullptr)
        return;
    // Every pass shortens the host's array by one, so the loop ends even though instances and
    // records may vanish on the way.
    while (host->numInstances > 0 && host->instances != nullptr) {
        resourceInstance* instance = host->instances[host->numInstances - 1];
        hostResource* record = recordOfInstance(instance);
        if (record != nullptr) {
            // The instance may be freed by this call, hence the jump to the next pass without
            // looking at it again.
            detachHostFromInstance(record, instance, host);
            continue;
        }
        // Not an instance of any record: only the pointers between the two go.
        host->instances[--host->numInstances] = nullptr;
        if (instance != nullptr)
            removeEntry(instance->hosts, &instance->numHosts, host);
    }
    for (sharedResourceInstance* node = sharedResourceHead; node != nullptr;) {
        // Read beforehand, because detaching the host can free the node.
        sharedResourceInstance* next = node->next;
        detachHostFromSharedNode(node, host);
        node = next;
    }
}

hostResource* recordOfInstance(const resourceInstance* instance) {
    if (instance == nullptr)
        return nullptr;
    for (int i = 0; i < numHostResources; i++) {
        hostResource* record = hostResources[i];
        // The instance shares its record's name: only that record can own it.
        if (record->name != instance->resName)
            continue;
        for (int j = 0; j < record->numInstances; j++) {
            if (record->instances[j] == instance)
                return record;
        }
    }
    return nullptr;
}

void freeResourceInstances(void) {
    while (numHostResources > 0) {
        // The count drops and the slot is cleared before the record is freed, so a search through
        // hostResources never meets a half-freed record.
        hostResource* record = hostResources[--numHostResources];
        hostResources[numHostResources] = nullptr;
        freeResource(record);
    }
    free(hostResources);
    hostResources = nullptr;
    while (sharedResourceHead != nullptr) {
        sharedResourceInstance* node = sharedResourceHead;
        // The head moves on first, as freeSharedNode expects a node that is no longer linked.
        sharedResourceHead = node->next;
        freeSharedNode(node);
    }
    sharedInstanceCount = 0;
    // Comes last because freeing the instances and nodes above still takes their entries out of
    // the resource map.
    freeRsrcmapList();
}

}  // namespace dok
