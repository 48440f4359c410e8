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
#include "comm/wire/load_vector.h"
#include "conf/builtin_res.h"
#include "daemon/core/debug_log.h"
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
// What stands for "no value" in an instance and in a report.
const char kNoValue[] = "-";

// Position of the host in the instance's host set; -1 when absent.
int positionOf(const resourceInstance* inst, const hostNode* host) {
    for (int i = 0; i < inst->numHosts; i++)
        if (inst->hosts[i] == host)
            return i;
    return -1;
}

// Whether the host's report replaces the instance's value, and by whom: the
// first host of the instance's host set that reports a value owns it.
bool takesReport(const resourceInstance* inst, hostNode* host, const char* value, hostNode** updater) {
    bool reportNone = strcmp(value, kNoValue) == 0;
    bool instanceNone = inst->value == nullptr || strcmp(inst->value, kNoValue) == 0;
    if (reportNone && instanceNone)
        return false;
    if (inst->updHost == nullptr) {
        *updater = host;
        return true;
    }
    int h = positionOf(inst, host);
    int u = positionOf(inst, inst->updHost);
    if (h < 0 || u < 0)
        return false;
    *updater = findHostbyHash(myClusterPtr, host->name);
    if (*updater == nullptr)
        return false;
    if (u < h)
        return !reportNone && instanceNone;
    if (u > h)
        return !reportNone;
    return inst->value == nullptr || strcmp(value, inst->value) != 0;
}

// A value that a map location "<value>@[<host>]" can carry as it stands.
bool fitsLocation(const char* value) {
    for (const char* c = value; *c != '\0'; c++)
        if (*c == '@' || *c == '[' || *c == ']' || *c == ' ' || (*c >= '\t' && *c <= '\r'))
            return false;
    return true;
}

bool allDigits(const char* value) {
    if (*value == '\0')
        return false;
    for (const char* c = value; *c != '\0'; c++)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

void markReported(const char* name) {
    int row = resNameDefined(name);
    if (row >= 0)
        allInfo.resItems[row].flags |= RSRC_STATIC_REPORTED;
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
    if (host == nullptr || vector == nullptr || vector->resPairs == nullptr)
        return;
    for (int i = 0; i < vector->numResPairs; i++) {
        const resPair& pair = vector->resPairs[i];
        if (pair.name == nullptr || pair.value == nullptr)
            continue;
        hostResource* record = inHostResourcs(pair.name);
        if (record == nullptr) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: Resource name <%s> reported by host <%s> is not in shared resource list",
                          kCopy, pair.name, host->name);
            continue;
        }
        resourceInstance* inst = isInHostList(record, host);
        if (inst == nullptr) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: Host <%s> does not have the resource <%s> defined", kCopy,
                          host->name, pair.name);
            continue;
        }
        hostNode* updater = nullptr;
        if (!takesReport(inst, host, pair.value, &updater))
            continue;
        char* copy = putstr_(pair.value);
        if (copy == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kCopy, "malloc");
            return;
        }
        free(inst->value);
        inst->value = copy;
        inst->updHost = updater;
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
        if (row >= 0 && allInfo.resItems[row].valueType == dok::VT_NUMERIC && !allDigits(pair.value)) {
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
