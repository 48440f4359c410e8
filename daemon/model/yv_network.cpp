// The parallel environment's network resources: their names, their rows in
// the resource table and their instances on the server hosts.
#include "daemon/model/yv_network.h"

#include <cstring>

#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "daemon/runtime/config_handover.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/model/rsrcmap_list.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_table.h"

// Two built-in resources pass through two steps, both skipped unless the enabling parameter parses
// as a positive integer. The first step makes room in allInfo and then writes both rows, so a
// failed growth leaves no half-added pair. The second resolves the default host list for each name
// and attaches one instance per host, logging failures instead of returning them.
const char* orsk_enabled = "orsk";
const char* YVNetworkResName = "yv_network";

namespace {

const int kDefaultInterval = 15;

// A positive integer setting, or 0.
int positiveParam(int row) {
    // Unset, unparsable, zero and negative values all give 0, so callers need a single test for
    // "not set".
    const char* text = dokParams[row].value;
    int value = 0;
    if (text == nullptr || !dok::parseNumber(text, value) || value <= 0)
        return 0;
    return value;
}

// Fills the slot at index nRes without checking the table's size; the caller must have made room
// first.
void addRow(const char* name, const char* description, int interval) {
    resItem& r = allInfo.resItems[allInfo.nRes];
    initResItem(&r);
    mystrncpy(r.name, name, sizeof r.name);
    mystrncpy(r.description, description, sizeof r.description);
    r.valueType = dok::VT_STRING;
    r.orderType = dok::ORDER_NONE;
    r.interval = interval;
    r.flags |= RSRC_DYNAMIC | RSRC_SHARED | RSRC_NOT_CONSUMABLE;
    dok::countNewResourceRow();
}

void addInstances(const char* name) {
    static const char fname[] = "inithostRes4YVNetwork";
    int n = 0;
    int kind = 0;
    hostNode** hosts = parseHostList4Resource(nullptr, "default", name, "NULL", 0, "[default", &n, &kind, 0, nullptr);
    if (hosts == nullptr) {
        // hiddenLog silences only the message; the check error is still noted.
        if (!hiddenLog)
            kx_syslog(LOG_WARNING, "%s: parseHostList4Resource(%s) failed; ignoring the instance <%s%s>", fname,
                      "default", "[default", "]");
        dok::noteCheckError();
        return;
    }
    hostResource* record = inHostResourcs(name);
    for (int i = 0; i < n; i++) {
        // The first host creates the record and later hosts join it. If creation fails, record
        // stays null, so the next host tries to create it again. Each call passes a single host,
        // which keeps the instances separate rather than shared among hosts.
        if (record == nullptr) {
            record = addResource(name, 1, &hosts[i], "", RSRCMAP_DEFAULT, nullptr, 0);
            if (record == nullptr) {
                kx_syslog(LOG_ERR, "%s: addResource() failed; ignoring the instance <%s%s>", fname, "[default", "]");
                dok::noteCheckError();
            }
        } else if (addHostInstance(record, 1, &hosts[i], "", RSRCMAP_DEFAULT, nullptr, 0) < 0) {
            kx_syslog(LOG_ERR, "%s: addHostInstance() failed; ignoring the instance <%s%s>", fname, "[default", "]");
            dok::noteCheckError();
        }
    }
}

}  // namespace

namespace dok {

bool yvNetworkEnabled(void) {
    return positiveParam(DP_QAL_YV_NETWORK_NUM) > 0;
}

}  // namespace dok

int initallInfo4YVNetwork(void) {
    static const char fname[] = "initallInfo4YVNetwork()";
    if (!dok::yvNetworkEnabled())
        return 0;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: enter ...", fname);
    // Both rows must fit: the table doubles first when it is short of room.
    while (allInfo.nRes + 2 > sizeOfResTable) {
        if (doubleResTable(fname, 0) < 0)
            return -1;
    }
    int interval = positiveParam(DP_QAL_YV_NETWORK_UPDATE_INTERVAL);
    if (interval <= 0)
        interval = kDefaultInterval;
    addRow(orsk_enabled, "DRUV YV Orsk", interval);
    addRow(YVNetworkResName, "YV Network Information", interval);
    return 0;
}

void inithostRes4YVNetwork(void) {
    if (!dok::yvNetworkEnabled())
        return;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: enter ...", "inithostRes4YVNetwork()");
    addInstances(orsk_enabled);
    addInstances(YVNetworkResName);
}
