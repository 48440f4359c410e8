// The resource-map list as resource maps fill it.
#include "daemon/model/rsrcmap_list.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/str_util.h"
#include "daemon/model/host_node.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/model/resource_instance.h"

// Remembers, per resource name, how a resource map hands the resource out, so that a host joining
// later can be given its share. setrsrcmapEnt fills the array, addToPredefinedRsrcmap walks it for
// a new host, and isInPredefinedRsrcmap answers whether a map already covers a host. The entries
// own their texts but merely borrow the instance and shared node, so removeRsrcmapEntOfInstance,
// forgetRsrcmapInstance or forgetRsrcmapNode must run before one of those is freed. Appending and
// removing move entries, so pointers into the array do not last.
rsrcmapEnt* rsrcmapKeyList = nullptr;
int numrsrcmapEnt = 0;

namespace {

// Heap copies of the first count names; false when memory ran out (nothing
// left). No names give null.
bool copyNames(char** names, int count, char*** out) {
    *out = nullptr;
    // Counts as success, so an empty exclusion list is not mistaken for exhausted memory.
    if (names == nullptr || count < 1)
        return true;
    auto* copy = static_cast<char**>(calloc((size_t)count, sizeof(char*)));
    if (copy == nullptr)
        return false;
    for (int i = 0; i < count; i++) {
        copy[i] = putstr_(names[i] != nullptr ? names[i] : "");
        if (copy[i] == nullptr) {
            // Entry i is the one that failed, so exactly i copies exist.
            freeSA_(copy, i);
            return false;
        }
    }
    *out = copy;
    return true;
}

void freeEntry(rsrcmapEnt& e) {
    freeRsrcmapKeys(&e);
    // Also clears the borrowed instance and node, which freeRsrcmapKeys leaves alone.
    e = rsrcmapEnt{};
}

// Replaces the entry's exclusions by copies; false when memory ran out.
bool setExcluded(rsrcmapEnt& e, char** excluded, int numExcluded) {
    char** copy = nullptr;
    if (!copyNames(excluded, numExcluded, &copy))
        return false;
    // The old names go after the copy has succeeded, so a failure keeps them, and the caller may
    // even pass the entry's own list.
    freeSA_(e.excludedHosts, e.numExcluded);
    e.excludedHosts = copy;
    // A null list with a positive count gives no copy, and the count must then be 0 to match.
    e.numExcluded = copy != nullptr ? numExcluded : 0;
    return true;
}

// Returns 0 so that setrsrcmapEnt can pass it straight on as its failure result. Pointers to
// entries are dead afterwards.
int discardAll() {
    kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "setrsrcmapEnt", "malloc");
    dok::freeRsrcmapList();
    return 0;
}

}  // namespace

// Looks the name up before appending, which keeps one entry per resource name. An existing entry
// keeps its first value.
int setrsrcmapEnt(hostResource* record, const char* value, int kind, resourceInstance* instance,
                  sharedResourceInstance* node, const char* resName, char** excluded, int numExcluded) {
    const char* name = record != nullptr ? record->name : resName;
    if (name == nullptr)
        return 0;
    rsrcmapEnt* e = dok::findRsrcmapEnt(name);
    if (e != nullptr) {
        e->instance = instance;
        e->sharedNode = node;
        // Explicit hosts do not narrow an existing map: an entry for all hosts stays RSRCMAP_ALL
        // with its exclusions and just takes the newer instance and node.
        if (kind != RSRCMAP_HOSTS) {
            e->kind = kind;
            if (!setExcluded(*e, excluded, numExcluded))
                return discardAll();
        }
        return 1;
    }
    auto* grown = static_cast<rsrcmapEnt*>(myrealloc(rsrcmapKeyList, ((size_t)numrsrcmapEnt + 1) * sizeof(rsrcmapEnt)));
    if (grown == nullptr)
        return discardAll();
    rsrcmapKeyList = grown;
    // Built apart from the list and counted in at the end, so a half-made entry is never part of
    // what discardAll frees; freeEntry releases it separately.
    rsrcmapEnt fresh{};
    fresh.resName = putstr_(name);
    fresh.value = putstr_(value != nullptr && *value != '\0' ? value : "-");
    fresh.kind = kind;
    fresh.instance = instance;
    fresh.sharedNode = node;
    if (fresh.resName == nullptr || fresh.value == nullptr || !setExcluded(fresh, excluded, numExcluded)) {
        freeEntry(fresh);
        return discardAll();
    }
    rsrcmapKeyList[numrsrcmapEnt++] = fresh;
    return 1;
}

int removeRsrcmapEntOfInstance(const resourceInstance* instance) {
    int found = -1;
    // A null instance matches nothing, otherwise it would hit the entries that have no instance.
    for (int i = 0; instance != nullptr && i < numrsrcmapEnt;) {
        rsrcmapEnt& e = rsrcmapKeyList[i];
        if (e.instance != instance) {
            i++;
            continue;
        }
        found = 0;
        if (e.kind == RSRCMAP_ALL || e.kind == RSRCMAP_DEFAULT) {
            e.instance = nullptr;
            i++;
            continue;
        }
        freeRsrcmapKeys(&e);
        // Closes the gap and leaves i where it is, because the next entry now sits there. Removing
        // index 1 of 3 moves entry 2 to index 1 and the count to 2. The texts change slots with
        // their entry and are not copied.
        for (int j = i + 1; j < numrsrcmapEnt; j++)
            rsrcmapKeyList[j - 1] = rsrcmapKeyList[j];
        numrsrcmapEnt--;
    }
    return found;
}

namespace dok {

// The result points into the array and holds until the next append or removal.
rsrcmapEnt* findRsrcmapEnt(const char* resName) {
    for (int i = 0; resName != nullptr && i < numrsrcmapEnt; i++) {
        if (strcmp(rsrcmapKeyList[i].resName, resName) == 0)
            return &rsrcmapKeyList[i];
    }
    return nullptr;
}

// Unlike removeRsrcmapEntOfInstance, this keeps entries of explicit hosts in the list too.
void forgetRsrcmapInstance(const resourceInstance* instance) {
    for (int i = 0; instance != nullptr && i < numrsrcmapEnt; i++) {
        if (rsrcmapKeyList[i].instance == instance)
            rsrcmapKeyList[i].instance = nullptr;
    }
}

void forgetRsrcmapNode(const sharedResourceInstance* node) {
    for (int i = 0; node != nullptr && i < numrsrcmapEnt; i++) {
        if (rsrcmapKeyList[i].sharedNode == node)
            rsrcmapKeyList[i].sharedNode = nullptr;
    }
}

// Leaves an empty list that setrsrcmapEnt can fill again.
void freeRsrcmapList(void) {
    for (int i = 0; i < numrsrcmapEnt; i++)
        freeEntry(rsrcmapKeyList[i]);
    free(rsrcmapKeyList);
    rsrcmapKeyList = nullptr;
    numrsrcmapEnt = 0;
}

}  // namespace dok

namespace {

// Names are matched with equalHost_ rather than strcmp. A null host name is excluded by nothing.
bool excludes(const rsrcmapEnt& e, const char* hostName) {
    for (int i = 0; hostName != nullptr && i < e.numExcluded; i++) {
        if (e.excludedHosts[i] != nullptr && equalHost_(e.excludedHosts[i], hostName))
            return true;
    }
    return false;
}

// Appends the host to a shared-resource node's hosts unless it is there.
bool addHostListToSharedResInstance(sharedResourceInstance* node, hostNode* host) {
    // Compares node pointers, not names, so joining the same node again changes nothing and still
    // succeeds.
    for (int i = 0; i < node->numHosts; i++) {
        if (node->hosts[i] == host)
            return true;
    }
    auto* grown = static_cast<hostNode**>(myrealloc(node->hosts, ((size_t)node->numHosts + 1) * sizeof(hostNode*)));
    if (grown == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "addHostListToSharedResInstance", "malloc");
        return false;
    }
    node->hosts = grown;
    node->hosts[node->numHosts++] = host;
    return true;
}

// A map over every host not listed elsewhere: the host joins its newest
// instance and shared-resource node. False when a list could not grow.
bool joinSharedMap(const rsrcmapEnt& e, hostNode* node) {
    // An excluded host is a success, so the walk goes on to the next map.
    if (excludes(e, node->name))
        return true;
    bool ok = true;
    // An instance without a host list is passed over. The second call runs only if the first
    // returned 0, and a failure here also skips the shared node.
    if (e.instance != nullptr && e.instance->hosts != nullptr)
        ok = addHostList(e.instance, 1, &node) == 0 && addHostNodeIns(e.instance, 1, &node) == 0;
    if (ok && e.sharedNode != nullptr && e.sharedNode->hosts != nullptr)
        ok = addHostListToSharedResInstance(e.sharedNode, node);
    return ok;
}

// A map that gives every host an instance of its own. A resource nobody has
// yet is created only from a plain number.
void joinDefaultMap(const rsrcmapEnt& e, hostNode* node) {
    static const char fname[] = "addToPredefinedRsrcmap";
    hostResource* record = inHostResourcs(e.resName);
    // Nobody has the resource yet, so the map's value alone decides whether it can be created.
    if (record == nullptr) {
        if (!isdigitstr_(e.value))
            return;
        if (addResource(e.resName, 1, &node, e.value, RSRCMAP_DEFAULT, nullptr, 0) == nullptr) {
            kx_syslog(LOG_ERR, "%s: addHostInstance() failed; ignoring the instance <%s>", fname, e.value);
            return;
        }
    } else if (addHostInstance(record, 1, &node, e.value, RSRCMAP_DEFAULT, nullptr, 0) < 0) {
        kx_syslog(LOG_ERR, "%s: addHostInstance() failed; ignoring the instance <%s>", fname, e.value);
        return;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: resource %s for host %s is added", fname, e.resName, node->name);
}

}  // namespace

// Entries of explicit hosts are passed over, since a new host is not in them. A failed shared map
// ends the walk, while joinDefaultMap logs its own failures and lets it continue.
int addToPredefinedRsrcmap(hostNode* node) {
    static const char fname[] = "addToPredefinedRsrcmap";
    if (node == nullptr)
        return -1;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s:  numrsrcmapEnt is %d", fname, numrsrcmapEnt);
    // A new default map appends to the list while the walk runs.
    for (int i = 0; i < numrsrcmapEnt; i++) {
        // A copy, because an append may move the array and leave a reference dangling. The texts
        // it points to still belong to the list.
        const rsrcmapEnt e = rsrcmapKeyList[i];
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: adding host to res=%s keyword=%d", fname, e.resName, e.kind);
        if (e.kind == RSRCMAP_ALL) {
            if (!joinSharedMap(e, node)) {
                kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "addHostList");
                return -1;
            }
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: resource %s for host %s is added", fname, e.resName, node->name);
        } else if (e.kind == RSRCMAP_DEFAULT) {
            joinDefaultMap(e, node);
        }
    }
    return 0;
}

// The first entry over all hosts or of a default map decides. If it is RSRCMAP_ALL and excludes
// hostA, the answer is 0 for hostA and 1 for hostB.
int isInPredefinedRsrcmap(const char* resName, const char* hostName) {
    if (resName == nullptr)
        return 1;
    for (int i = 0; i < numrsrcmapEnt; i++) {
        const rsrcmapEnt& e = rsrcmapKeyList[i];
        if (strcmp(e.resName, resName) != 0 || (e.kind != RSRCMAP_ALL && e.kind != RSRCMAP_DEFAULT))
            continue;
        // Exclusions are not looked at for a default map, and without a host name they cannot be
        // tested, so both count as given.
        if (e.kind == RSRCMAP_DEFAULT || e.numExcluded == 0 || hostName == nullptr)
            return 1;
        return excludes(e, hostName) ? 0 : 1;
    }
    return 0;
}

void freeRsrcmapKeys(rsrcmapEnt* entry) {
    if (entry == nullptr)
        return;
    free(entry->resName);
    free(entry->value);
    freeSA_(entry->excludedHosts, entry->numExcluded);
    // Nulled so that a second call cannot free the same texts again. The kind, instance and node
    // stay as they are.
    entry->resName = nullptr;
    entry->value = nullptr;
    entry->excludedHosts = nullptr;
    entry->numExcluded = 0;
}
