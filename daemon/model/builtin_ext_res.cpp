// The daemon's side of the built-in external resources: enabling them from
// its parameter and adding the enabled ones to its resource table.
#include "daemon/model/builtin_ext_res.h"

#include "base/log.h"
#include "base/time/timing_line.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_table.h"

namespace {

using dok::ORDER_INCREASING;
using dok::VT_NUMERIC;

// The parameter's work buffer holds two terminators behind the words.
const size_t kMaxChars = 1022;
const int kMaxWords = 50;

}  // namespace

void markPredefinedResources(void) {
    const char* value = dokParams[DP_NUV_PREDEFINED_RESOURCES].value;
    if (value == nullptr)
        return;
    if (!dok::enableBuiltInRows(value, kMaxChars, kMaxWords))
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "There is no valid predefined resource in NUV_PREDEFINED_RESOURCES");
}

int addBuiltInExtRes(void) {
    static const char fname[] = "addBuiltInExtRes";
    // builtInExtRes and builtInMap are walked with one index, so row i must describe the same
    // resource in both.
    for (int i = 0; builtInExtRes[i].name != nullptr; i++) {
        const dok::BuiltInRes& def = builtInExtRes[i];
        // A name the table already holds is passed over, so calling this again adds no second row
        // for it.
        if (!builtInMap[i].enabled || resNameDefined(def.name) >= 0)
            continue;
        // nRes is also the index of the next free row. With 64 rows in use and room for 64, index
        // 64 would lie past the end, so the table grows before the row is written.
        if (allInfo.nRes >= sizeOfResTable && doubleResTable(fname, 0) < 0) {
            kx_syslog(LOG_ERR, "%s: failed to doubleResTable", fname);
            return 0;
        }
        // The row is filled at nRes but counted only at the end of the pass. If the load index
        // fails in between, the return leaves nRes unchanged and the half-made row outside the
        // table, while rows from earlier passes stay.
        dok::fillResItem(&allInfo.resItems[allInfo.nRes], def);
        if (def.interval > 0 && def.valueType == VT_NUMERIC) {
            size_t failed = 0;
            if (dok::addUserLoadIndex(def.name, def.orderType == ORDER_INCREASING, &failed) < 0) {
                kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", (int)failed);
                return 0;
            }
        }
        dok::countNewResourceRow();
    }
    return 1;
}


void addBuiltInExtResourceMap(void) {
    static const char fname[] = "addBuiltInExtResourceMap";
    for (int i = 0; builtInMap[i].name != nullptr; i++) {
        const dok::BuiltInMapRow& map = builtInMap[i];
        // A row without a default location gets -1 without a look-up and is skipped like a name
        // the table does not hold.
        int row = map.location != nullptr ? resNameDefined(map.name) : -1;
        if (row < 0)
            continue;
        int defaultSeen = 0;
        int rc;
        {
            dok::TimingLine timing("addResourceMap", 1);
            rc = addResourceMap(map.name, map.location, "built-in", 0, &defaultSeen);
        }
        if (rc < 0) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: addResourceMap() failed for built-in resource <%s>", fname,
                          map.name);
            return;
        }
        if (!(allInfo.resItems[row].flags & RSRC_BUILTIN))
            dok::clearResourceFlags(row, RSRC_IN_MAP);
        dok::shareMappedResource(row, defaultSeen);
    }
}
