// Shared resources of one host: replacing the host's instance of a resource,
// registering a numeric resource name, and comparing a host entry's
// resources with its node.
#include "daemon/model/shared_by_host.h"

#include <cstdlib>
#include <cstring>

#include "base/containers/bitset.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/model/host_entry.h"
#include "daemon/model/rsrcmap_list.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"

namespace {

// The host's first instance of the resource, or null.
resourceInstance* instanceOfHost(const hostNode* node, const char* name) {
    // Tolerates a node without instances and empty slots in its array; the node and the name must
    // not be null.
    for (int i = 0; node->instances != nullptr && i < node->numInstances; i++) {
        resourceInstance* instance = node->instances[i];
        if (instance != nullptr && instance->resName != nullptr && strcmp(instance->resName, name) == 0)
            return instance;
    }
    return nullptr;
}

// The resource's shared-resource node that holds the host, or null.
sharedResourceInstance* sharedNodeOfHost(hostNode* node, const char* name) {
    // Several nodes may carry the same resource name, so the name alone is not enough and the host
    // must be among the node's hosts.
    for (sharedResourceInstance* p = sharedResourceHead; p != nullptr; p = p->next) {
        if (p->resName != nullptr && strcmp(p->resName, name) == 0 &&
            findHostInArray(p->hosts, p->numHosts, node) != nullptr)
            return p;
    }
    return nullptr;
}

}  // namespace

// Returns 0 whether or not something was removed, so the result tells the caller nothing. A host
// without an instance of the resource is left untouched, shared nodes included.
int removeHostNodeFromSharedResourceByName(hostNode* node, const char* name) {
    if (node == nullptr || name == nullptr || inHostResourcs(name) == nullptr)
        return 0;
    resourceInstance* instance = instanceOfHost(node, name);
    if (instance == nullptr)
        return 0;
    // Any node of the resource might come first in the list; only the one
    // that holds this host is the host's.
    sharedResourceInstance* shared = sharedNodeOfHost(node, name);
    hostResource* record = dok::recordOfInstance(instance);
    if (record != nullptr) {
        dok::detachHostFromInstance(record, instance, node);
    }
    if (shared != nullptr)
        dok::detachHostFromSharedNode(shared, node);
    return 0;
}

// Returns 0 even when adding fails; the failure shows in the log, and the host's former instance
// is gone by then.
int addHostNodeToSharedResourceByName(hostNode* node, const char* name, const char* value) {
    // Log lines carry this text, which differs from the function's name; search the log for it.
    static const char fname[] = "addHostToSharedResourceByName";
    if (node == nullptr || name == nullptr)
        return 0;
    // Removing first makes the new value replace the host's instance rather than join it.
    removeHostNodeFromSharedResourceByName(node, name);
    // Looked up after the removal, so the choice below rests on the state the removal left behind.
    hostResource* record = inHostResourcs(name);
    if (record != nullptr) {
        if (addHostInstance(record, 1, &node, value, RSRCMAP_HOSTS, nullptr, 0) < 0)
            kx_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, "addHostInstance", name);
    } else if (addResource(name, 1, &node, value, RSRCMAP_HOSTS, nullptr, 0) == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, "addResource", name);
    }
    return 0;
}

int get_numSharedResInsts(void) {
    return sharedInstanceCount;
}

void addNumericResIntoShortInfo(const char* name) {
    static const char fname[] = "addNumericResIntoShortInfo";
    dok::appendNumericResName(name, fname, fname);
}

// Extends the short names and the hosts' bit arrays together, because a name's position is its bit
// number in both. Running out of memory in either step ends in dok_Exit, so callers get no error
// back.
void dok::appendNumericResName(const char* name, const char* fname, const char* exitLabel) {
    if (name == nullptr)
        return;
    // Read before the name is added, since growResBitArrays is handed the width from before the
    // append.
    const int hostWords = dok::hostResWords();
    if (!dok::appendShortNumericName(name)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        dok_Exit(exitLabel);
    }
    // The hosts' bit arrays hold one bit per name too.
    if (!dok::growResBitArrays(hostWords)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        dok_Exit(exitLabel);
    }
}

// Turns the entry's names into two bit arrays and compares them with the node's, so the order of
// names and repeated names make no difference. Returns 1 at the first differing bit; null
// arguments and exhausted memory give 0, the same as no difference.
int hasDifferentResourceInfo(const hostEntry* entry, const hostNode* node) {
    static const char fname[] = "hasDifferentResourceInfo";
    if (entry == nullptr || node == nullptr)
        return 0;
    // 40 names need 40 / 32 + 1 = 2 words.
    const size_t words = (size_t)shortInfo.nRes / 32 + 1;
    dok::UniqueMalloc<int> present(static_cast<int*>(calloc(words, sizeof(int))));
    dok::UniqueMalloc<int> dedicated(static_cast<int*>(calloc(words, sizeof(int))));
    if (present == nullptr || dedicated == nullptr)
        return 0;
    for (int k = 0; entry->resList != nullptr && k < entry->nRes; k++) {
        const char* name = entry->resList[k];
        // A null name ends the list even when nRes is larger.
        if (name == nullptr)
            break;
        // A leading "!" is not part of the name: "!abc" sets the bit of abc in both arrays, while
        // "abc" sets it in present alone.
        bool isDedicated = name[0] == '!';
        if (isDedicated)
            name++;
        int i = validResource(name);
        if (i < 0) {
            kx_syslog(LOG_WARNING, "%s: Invalid resource name %s for host %s, ignoring.", fname, name,
                      entry->hostName);
            // An unknown name sets no bit, so it never counts as a difference.
            continue;
        }
        dok::setWordBit(present.get(), i);
        if (isDedicated)
            dok::setWordBit(dedicated.get(), i);
    }
    // The node's arrays hold hostResWords() words; bits beyond are clear.
    const int nodeBits = dok::hostResWords() * 32;
    // A missing array or a bit past its end reads as clear, so a node without arrays matches an
    // entry that lists no valid resource.
    auto nodeBit = [nodeBits](const int* bits, int i) {
        return bits != nullptr && i < nodeBits && dok::wordBitIsSet(bits, i);
    };
    for (int i = 0; i < shortInfo.nRes; i++) {
        // Both arrays are compared, so a resource that merely gains or loses its "!" is a
        // difference too.
        if (nodeBit(node->resBitMaps, i) != dok::wordBitIsSet(present.get(), i) ||
            nodeBit(node->dedResBitMaps, i) != dok::wordBitIsSet(dedicated.get(), i))
            return 1;
    }
    return 0;
}
