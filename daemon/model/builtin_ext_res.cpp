// The built-in external resources: their two tables, enabling them from the
// parameter, and adding the enabled ones to the resource table.
#include "daemon/model/builtin_ext_res.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "base/str_util.h"
#include "daemon/core/debug_log.h"
#include "daemon/core/dok_params.h"
#include "daemon/model/load_index.h"

namespace {

using dok::ORDER_DECREASING;
using dok::ORDER_INCREASING;
using dok::VT_NUMERIC;

const int kUpdateTime = RSRC_DYNAMIC | RSRC_GLOBAL | RSRC_NOT_CONSUMABLE;
const int kCount = RSRC_BUILTIN | RSRC_GLOBAL | RSRC_NOT_CONSUMABLE;
const int kSettable = kCount | RSRC_MAPPABLE;

// Enabled at start: the three processor counts.
constexpr dok::BuiltInMapRow startMap[] = {
    {"tlu", "[default]", 0},  {"llu", "[default]", 0}, {"nprocs", nullptr, 1},
    {"ncores", nullptr, 1},   {"nthreads", nullptr, 1}, {"setnprocs", nullptr, 0},
    {"setncores", nullptr, 0}, {nullptr, nullptr, 0},
};

// The parameter's work buffer: two terminators fit behind the longest value.
const int kWorkBuffer = 1024;
const int kMaxWords = 50;

}  // namespace

const dok::BuiltInRes builtInExtRes[] = {
    {"tlu", "Time span since last update (Seconds)", VT_NUMERIC, ORDER_INCREASING, kUpdateTime, 15},
    {"llu", "Last date and time of DOK update (Seconds)", VT_NUMERIC, ORDER_INCREASING, kUpdateTime, 15},
    {"nprocs", "Number of physical processors", VT_NUMERIC, ORDER_DECREASING, kCount, 0},
    {"ncores", "Number of cores per physical processor", VT_NUMERIC, ORDER_DECREASING, kCount, 0},
    {"nthreads", "Number of threads per processor core", VT_NUMERIC, ORDER_DECREASING, kCount, 0},
    {"setnprocs", "Set the number of processors", VT_NUMERIC, ORDER_DECREASING, kSettable, 0},
    {"setncores", "Set the total number of cores", VT_NUMERIC, ORDER_DECREASING, kSettable, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};

dok::BuiltInMapRow builtInMap[sizeof startMap / sizeof startMap[0]] = {
    startMap[0], startMap[1], startMap[2], startMap[3],
    startMap[4], startMap[5], startMap[6], startMap[7],
};

void markPredefinedResources(void) {
    const char* value = dokParams[DP_NUV_PREDEFINED_RESOURCES].value;
    if (value == nullptr)
        return;
    // A longer value is cut to what the buffer holds.
    char work[kWorkBuffer];
    mystrncpy(work, value, kWorkBuffer - 1);
    char* words[kMaxWords];
    int count = 0;
    splitWords(work, &count, words, kMaxWords);
    bool named = false;
    for (int w = 0; w < count; w++) {
        for (dok::BuiltInMapRow* row = builtInMap; row->name != nullptr; row++) {
            if (strcasecmp(row->name, words[w]) == 0) {
                row->enabled = 1;
                named = true;
                break;
            }
        }
    }
    if (!named)
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "There is no valid predefined resource in NUV_PREDEFINED_RESOURCES");
}

int isBuiltInExtRes(const char* name, const dok::BuiltInRes** row) {
    if (name == nullptr)
        return 0;
    for (int i = 0; builtInMap[i].name != nullptr; i++) {
        if (builtInMap[i].enabled && strcmp(builtInMap[i].name, name) == 0) {
            if (row != nullptr)
                *row = &builtInExtRes[i];
            return 1;
        }
    }
    return 0;
}

int addBuiltInExtRes(void) {
    static const char fname[] = "addBuiltInExtRes";
    for (int i = 0; builtInExtRes[i].name != nullptr; i++) {
        const dok::BuiltInRes& def = builtInExtRes[i];
        if (!builtInMap[i].enabled || resNameDefined(def.name) >= 0)
            continue;
        if (allInfo.nRes >= sizeOfResTable && doubleResTable(fname, 0) < 0) {
            kx_syslog(LOG_ERR, "%s: failed to doubleResTable", fname);
            return 0;
        }
        dok::fillResItem(&allInfo.resItems[allInfo.nRes], def);
        if (def.interval > 0 && def.valueType == VT_NUMERIC) {
            size_t failed = 0;
            if (dok::addUserLoadIndex(def.name, def.orderType == ORDER_INCREASING, &failed) < 0) {
                kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", (int)failed);
                return 0;
            }
        }
        allInfo.nRes++;
    }
    return 1;
}

void splitWords(char* text, int* count, char** words, int max) {
    *count = 0;
    if (text == nullptr || max < 1)
        return;
    if (*text == '\0') {
        words[0] = text;
        *count = 1;
        return;
    }
    char* p = text;
    for (;;) {
        while (*p != '\0' && isspace((unsigned char)*p))
            p++;
        if (*p == '\0')
            return;
        words[(*count)++] = p;
        while (*p != '\0' && !isspace((unsigned char)*p))
            p++;
        if (*p == '\0')
            return;
        *p++ = '\0';
        if (*count >= max)
            return;
    }
}

namespace dok {

void resetBuiltInMap(void) {
    for (size_t i = 0; i < sizeof startMap / sizeof startMap[0]; i++)
        builtInMap[i] = startMap[i];
}

}  // namespace dok
