// Installing a received minimal configuration (see min_sdok_unpack.h).
#include "daemon/master/min_sdok_unpack.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/containers/link.h"
#include "base/log.h"
#include "base/time/time_window.h"
#include "base/toolkit.h"
#include "comm/wire/announce_msg.h"
#include "conf/records.h"
#include "conf/section.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_section.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/shared_inst_list.h"
#include "daemon/model/shared_sections.h"

namespace {

// Takes a decoded configuration record and makes it this host's own. The shape is checked first,
// then the parts go in one after another, each helper reporting a refusal that stops the rest. The
// resource table has to be filled before the instances, which look their resources up by name.
// Thresholds, window texts and shared names are copied, because the caller frees the record
// afterwards.
const char kUnpack[] = "unpackMinSDokConfData";

// Owns the chain last installed; null before the first one and after a reset.
sdokNameLink* received = nullptr;

void freeNames(sdokNameLink* l) {
    while (l != nullptr) {
        // The successor is read before the link that holds it is freed.
        sdokNameLink* next = l->next;
        free(l->name);
        free(l);
        l = next;
    }
}

// The decisions on the record's shape, checked before anything is installed.
bool shapeIsSound(const minSDokConfData* d) {
    // The counts must nest: 14 rows, 12 indices and 1 user index pass, 15 indices with 14 rows do
    // not. A negative numIndx fails as well, since numUsrIndx must be at least 0 and no larger.
    if (d->nRes < NBUILTINDEX || d->numIndx > d->nRes || d->numUsrIndx > d->numIndx || d->numUsrIndx < 0)
        return false;
    if (d->nRes > NBUILTINDEX && d->resItems == nullptr)
        return false;
    if (d->numIndx > 0 && d->thresholds == nullptr)
        return false;
    // An empty instance list may come with a null pointer, a non-empty one may not.
    return d->numResInstances >= 0 && (d->numResInstances == 0 || d->resInstances != nullptr);
}

bool installAdmins(const minSDokConfData* d) {
    if (d->nClusAdmins <= 0 || d->clusAdminIds == nullptr || d->clusAdminNames == nullptr)
        return false;
    // The record brings no group ids, so each administrator gets -1.
    std::vector<int> gids((size_t)d->nClusAdmins, -1);
    adminList list{d->nClusAdmins, d->clusAdminIds, gids.data(), d->clusAdminNames};
    return setAdmins(&list, 3) == 0;
}

bool installResourceRows(const minSDokConfData* d) {
    // The loop relies on doubleResTable raising sizeOfResTable until all rows fit.
    while (sizeOfResTable < d->nRes) {
        if (doubleResTable(kUnpack, 0) < 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", kUnpack, "realloc");
            return false;
        }
    }
    for (int i = NBUILTINDEX; i < d->nRes; i++) {
        // The record leaves out the built-in rows: with 11 of them, table row 11 comes from
        // element 0.
        const sdokResItem& in = d->resItems[i - NBUILTINDEX];
        // The row is looked up after the table has grown, as growing may move it.
        resItem& row = allInfo.resItems[i];
        initResItem(&row);
        snprintf(row.name, sizeof row.name, "%s", in.name);
        row.valueType = in.valueType;
        row.orderType = in.orderType;
        row.flags = in.flags;
        row.interval = in.interval;
    }
    // The counts are taken over only once the rows they cover are filled.
    dok::takeResourceCounts(d->nRes, d->numIndx, d->numUsrIndx);
    return true;
}

void installWindows(const minSDokConfData* d, hostNode* me) {
    const char* args = d->clusterText != nullptr && d->clusterText[0] != '\0' ? d->clusterText : nullptr;
    dok::takeLocalClusterConf(d->clusterCheckSum, args);
    const char* text = d->windowText != nullptr && d->windowText[0] != '\0' ? d->windowText : nullptr;
    free(me->windows);
    me->windows = text != nullptr ? strdup(text) : nullptr;
    me->windowEdge = d->windowTime;
    for (int day = 0; day < 8; day++) {
        // Only the begin and end of a window are passed on; the nodes stay with the record.
        for (windowInterval_t* w = d->windowLists[day]; w != nullptr; w = w->next)
            insertW(&me->week[day], w->begin, w->end);
    }
}

bool installThresholds(const minSDokConfData* d, hostNode* me) {
    // Zero indices pass the shape check but are refused here, so the copy below is never of size
    // zero.
    if (d->numIndx <= 0)
        return false;
    auto* t = static_cast<float*>(malloc((size_t)d->numIndx * sizeof(float)));
    if (t == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kUnpack, "malloc");
        return false;
    }
    memcpy(t, d->thresholds, (size_t)d->numIndx * sizeof(float));
    // The heap copy is handed to the host in place of its former thresholds.
    dok::replaceHostArray(me, &me->busyThreshold, t);
    me->rexPriority = d->hostWord1;
    return true;
}

// Works in two stages: the instances are queued as map records, then each record is taken off the
// queue, added to the resource map and freed.
bool installInstances(const minSDokConfData* d, hostNode* me) {
    link_t* maps = initLink();
    if (maps == nullptr)
        return false;
    bool ok = true;
    for (int i = 0; i < d->numResInstances && ok; i++) {
        const resPair& p = d->resInstances[i];
        int row = resNameDefined(p.name);
        // An instance of an unknown resource is logged and skipped; it does not refuse the
        // configuration.
        if (row < 0) {
            kx_syslog(LOG_ERR,
                      "%s: Master DOK sent a resource instance <%s> but there is no type definition for the "
                      "resource. The resource instance %s@[%s] will be ignored.",
                      kUnpack, p.name != nullptr ? p.name : "", p.value != nullptr ? p.value : "",
                      me->name != nullptr ? me->name : "");
            continue;
        }
        // For a dynamic resource the master's value is dropped and the instance is queued without
        // one.
        const char* value = (allInfo.resItems[row].flags & RSRC_DYNAMIC) ? nullptr : p.value;
        ok = queueUpResMapEntry(maps, me->name, p.name, value) == 0;
    }
    // The queue is emptied even after a failure, so that every record is freed; only the adding
    // stops.
    while (void* element = popLink(maps)) {
        auto* record = static_cast<keyList*>(element);
        int line = 0;
        if (ok && checkAndAddResourceMap(record, kUnpack, &line, 0) < 0)
            ok = false;
        dok::freeMapRecord(record);
    }
    freeLink(maps, dok::freeMapRecord);
    return ok;
}

// The new chain is built completely before the old one is freed, so running out of memory leaves
// the names received earlier in place.
bool installSharedNames(const minSDokConfData* d) {
    sdokNameLink* head = nullptr;
    sdokNameLink** tail = &head;
    for (sdokNameLink* l = d->sharedResNames; l != nullptr; l = l->next) {
        auto* copy = static_cast<sdokNameLink*>(calloc(1, sizeof(sdokNameLink)));
        char* name = copy != nullptr ? strdup(l->name != nullptr ? l->name : "") : nullptr;
        // Covers both failed allocations: if only the name failed, the link is freed, otherwise
        // free gets null.
        if (name == nullptr) {
            free(copy);
            freeNames(head);
            kx_syslog(LOG_ERR, "%s: %s() failed.", kUnpack, "malloc");
            freeTmpSharedResInst();
            return false;
        }
        copy->name = name;
        *tail = copy;
        // Appending through the tail pointer keeps the record's order without a special case for
        // the first link.
        tail = &copy->next;
    }
    freeNames(received);
    received = head;
    return true;
}

}  // namespace

int unpackMinSDokConfData(minSDokConfData* data) {
    hostNode* me = myHostPtr;
    if (data == nullptr || me == nullptr || !shapeIsSound(data))
        return -1;
    dok::takeMasterEdokSettings(*data);
    dok::setDefaultRunEdok(data->defaultRunEdok != 0);
    if (!installAdmins(data))
        return -1;
    dok::takeMasterTimings(*data);
    if (!installResourceRows(data))
        return -1;
    installWindows(data, me);
    if (!installThresholds(data, me) || !installInstances(data, me) || !installSharedNames(data))
        return -1;
    freeTmpSharedResInst();
    return 0;
}

// The chain stays owned here; the pointer is good until the next successful installation or the
// reset.
sdokNameLink* receivedSharedNames(void) {
    return received;
}

void dok::resetMinConfReceived(void) {
    freeNames(received);
    // Without the null, the next installation would free the same chain again.
    received = nullptr;
}
