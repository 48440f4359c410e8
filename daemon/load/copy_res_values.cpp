// Applying received shared-resource values and static program values to a
// host's resource instances (see copy_res_values.h).
#include "daemon/load/copy_res_values.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/containers/link.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/time/clock.h"
#include "comm/wire/load_vector.h"
#include "conf/builtin_res.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_section.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_table.h"

namespace {

const char kCopy[] = "copyResValues";
const char kUpdate[] = "updateStaticResPairs";

// The instance of the record that holds the host, found among the host's own
// instances (a host is in one instance of a resource at most).
resourceInstance* hostInstance(const hostResource* record, hostNode* host) {
    for (int i = 0; i < host->numInstances && host->instances != nullptr; i++) {
        resourceInstance* inst = host->instances[i];
        if (inst != nullptr && inst->resName == record->name)
            return inst;
    }
    return nullptr;
}

int positionOf(const resourceInstance* inst, const hostNode* host) {
    for (int k = 0; k < inst->numHosts && inst->hosts != nullptr; k++) {
        if (inst->hosts[k] == host)
            return k;
    }
    return -1;
}

bool isNone(const char* value) {
    return value != nullptr && strcmp(value, "-") == 0;
}

// The reporting host's node found again by name in the local cluster, looked
// up once for all the pairs of one vector.
class NamedReporter {
public:
    explicit NamedReporter(hostNode* host) : host_(host) {}
    hostNode* node() {
        if (!looked_) {
            found_ = myClusterPtr != nullptr ? findHostbyHash(myClusterPtr, host_->name) : nullptr;
            looked_ = true;
        }
        return found_;
    }

private:
    hostNode* host_;
    hostNode* found_ = nullptr;
    bool looked_ = false;
};

// Whether the host's report replaces the instance's value, and by which
// updater.
bool takesReport(resourceInstance* inst, hostNode* host, NamedReporter& named, const char* value,
                 hostNode** updater) {
    if (isNone(value) && isNone(inst->value))
        return false;
    *updater = host;
    if (inst->updHost == nullptr)
        return true;
    int h = positionOf(inst, host);
    int u = positionOf(inst, inst->updHost);
    if (h < 0 || u < 0)
        return false;
    *updater = named.node();
    if (*updater == nullptr)
        return false;
    if (u < h)
        return !isNone(value) && isNone(inst->value);
    // The first listed host's value stands until it reports another one; a
    // report of no value ("-") leaves it.
    if (u > h)
        return !isNone(value);
    return !isNone(value) && (inst->value == nullptr || strcmp(value, inst->value) != 0);
}

// Stores the value into the instance; false when memory ran out.
bool storeValue(resourceInstance* inst, const char* value) {
    // A value no longer than the old one is written over it: nothing to
    // allocate.
    if (inst->value != nullptr && strlen(value) <= strlen(inst->value)) {
        memmove(inst->value, value, strlen(value) + 1);
        return true;
    }
    char* copy = putstr_(value);
    if (copy == nullptr)
        return false;
    free(inst->value);
    inst->value = copy;
    return true;
}


// A value that a map location "<value>@[<host>]" can carry as it stands.
bool fitsLocation(const char* value) {
    for (const char* c = value; *c != '\0'; c++)
        if (*c == '@' || *c == '[' || *c == ']' || *c == ' ' || (*c >= '\t' && *c <= '\r'))
            return false;
    return true;
}

void markReported(const char* name) {
    int row = resNameDefined(name);
    if (row >= 0)
        dok::setResourceFlags(row, RSRC_STATIC_REPORTED);
}

// The queued map records, freed with the list.
struct QueuedMaps {
    link_t* list = initLink();
    ~QueuedMaps() { freeLink(list, dok::freeMapRecord); }
};

// Step 1: a pair for a resource the host has no instance of becomes a queued
// map of the host. False when memory ran out.
bool queueMap(QueuedMaps& maps, const hostNode* host, const resPair& pair) {
    if (!fitsLocation(pair.value)) {
        kx_syslog(LOG_ERR, "%s: Invalid characters in value <%s> of resource <%s> reported by host <%s>; ignoring",
                  kUpdate, pair.value, pair.name, host->name);
        return true;
    }
    if (queueUpResMapEntry(maps.list, host->name, pair.name, pair.value) == 0)
        return true;
    kx_syslog(LOG_ERR, "%s: Failed to add new resource <%s:%s> to host <%s>.", kUpdate, pair.name, pair.value,
              host->name);
    return false;
}

// Step 2: the queued maps, added as the cluster file's are. False when memory
// ran out.
bool addQueuedMaps(QueuedMaps& maps, const hostNode* host) {
    char context[1024];
    snprintf(context, sizeof context, "Processing resources from host <%s>", host->name);
    while (void* element = popLink(maps.list)) {
        auto* record = static_cast<keyList*>(element);
        int line = 0;
        int rc = checkAndAddResourceMap(record, context, &line, 0);
        if (rc == 0)
            markReported(record[0].val);
        dok::freeMapRecord(record);
        if (rc < 0)
            return false;
    }
    return true;
}

}  // namespace

void copyResValues(hostNode* host, const loadVector* vector) {
    if (host == nullptr || vector == nullptr)
        return;
    NamedReporter named(host);
    for (int i = 0; i < vector->numResPairs && vector->resPairs != nullptr; i++) {
        const char* name = vector->resPairs[i].name;
        const char* value = vector->resPairs[i].value;
        if (name == nullptr || value == nullptr)
            continue;
        hostResource* record = inHostResourcs(name);
        if (record == nullptr) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2,
                          "%s: Resource name <%s> reported by host <%s> is not in shared resource list", kCopy,
                          name, host->name);
            continue;
        }
        resourceInstance* inst = hostInstance(record, host);
        if (inst == nullptr) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: Host <%s> does not have the resource <%s> defined", kCopy,
                          host->name, name);
            continue;
        }
        hostNode* updater = nullptr;
        if (!takesReport(inst, host, named, value, &updater))
            continue;
        if (!storeValue(inst, value)) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kCopy, "malloc");
            return;
        }
        inst->updHost = updater;
        inst->updateTime = kx_time();
    }
}

int updateStaticResPairs(hostNode* host, int count, resPair* pairs) {
    if (host == nullptr || (count > 0 && pairs == nullptr))
        return -1;
    QueuedMaps maps;
    if (maps.list == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kUpdate, "malloc");
        return -1;
    }
    std::vector<resPair> onInstances;
    for (int i = 0; i < count; i++) {
        const resPair& pair = pairs[i];
        if (pair.name == nullptr || pair.value == nullptr)
            continue;
        hostResource* record = inHostResourcs(pair.name);
        if (record != nullptr && isInHostList(record, host) != nullptr) {
            onInstances.push_back(pair);
        } else if (!queueMap(maps, host, pair)) {
            return -1;
        }
    }
    if (!addQueuedMaps(maps, host)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kUpdate, "malloc");
        return -1;
    }
    std::vector<resPair> kept;
    for (const resPair& pair : onInstances) {
        int row = resNameDefined(pair.name);
        if (row >= 0 && allInfo.resItems[row].valueType == dok::VT_NUMERIC && !isdigitstr_(pair.value)) {
            kx_syslog(LOG_ERR, "%s: Invalid characters (%s) used as NUMERIC resource value; ignoring", kUpdate,
                      pair.value);
            continue;
        }
        markReported(pair.name);
        kept.push_back(pair);
    }
    if (!kept.empty()) {
        loadVector vector{};
        vector.numResPairs = static_cast<int>(kept.size());
        vector.resPairs = kept.data();
        copyResValues(host, &vector);
    }
    return 0;
}
