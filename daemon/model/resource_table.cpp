// The resource table: the built-in resources, building and growing the table,
// and name and type look-ups.
#include "daemon/model/resource_table.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "base/str_util.h"
#include "daemon/core/fatal_exit.h"

kxInfo allInfo;
shortKxInfo shortInfo;
int sizeOfResTable = 0;

namespace {

using dok::BuiltInRes;
using dok::ORDER_DECREASING;
using dok::ORDER_INCREASING;
using dok::ORDER_NONE;
using dok::VT_BOOLEAN;
using dok::VT_NUMERIC;
using dok::VT_STRING;

const int kFirstRoom = 300;

// Flags of the built-in rows: load indices (with RELEASE for the run queues)
// and static host attributes.
const int kRunQueue = RSRC_BUILTIN | RSRC_DYNAMIC | RSRC_GLOBAL | RSRC_RELEASE;
const int kIndex = RSRC_BUILTIN | RSRC_DYNAMIC | RSRC_GLOBAL;
const int kStatic = RSRC_BUILTIN | RSRC_GLOBAL | RSRC_NOT_CONSUMABLE;

// Rows 0 to 10 are the load indices, in the order of the load-index table.
const BuiltInRes builtInRes[] = {
    {"r15s", "15-second CPU run queue length", VT_NUMERIC, ORDER_INCREASING, kRunQueue, 15},
    {"r1m", "1-minute CPU run queue length (alias: cpu)", VT_NUMERIC, ORDER_INCREASING, kRunQueue, 15},
    {"r15m", "15-minute CPU run queue length", VT_NUMERIC, ORDER_INCREASING, kRunQueue, 15},
    {"ut", "1-minute CPU utilization (0.0 to 1.0)", VT_NUMERIC, ORDER_INCREASING, kIndex, 15},
    {"pg", "Paging rate (pages/second)", VT_NUMERIC, ORDER_INCREASING, kIndex, 15},
    {"io", "Disk IO rate (Kbytes/second)", VT_NUMERIC, ORDER_INCREASING, kIndex, 15},
    {"ls", "Number of login sessions (alias: login)", VT_NUMERIC, ORDER_INCREASING, kIndex, 30},
    {"it", "Idle time (minutes) (alias: idle)", VT_NUMERIC, ORDER_DECREASING, kIndex, 30},
    {"tmp", "Disk space in /tmp (Mbytes)", VT_NUMERIC, ORDER_DECREASING, kIndex, 120},
    {"swp", "Available swap space (Mbytes) (alias: swap)", VT_NUMERIC, ORDER_DECREASING, kIndex, 15},
    {"mem", "Available memory (Mbytes)", VT_NUMERIC, ORDER_DECREASING, kIndex, 15},
    {"ncpus", "Number of CPUs", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"ndisks", "Number of local disks", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"maxmem", "Maximum memory (Mbytes)", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"maxswp", "Maximum swap space (Mbytes)", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"maxtmp", "Maximum /tmp space (Mbytes)", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"cpuf", "CPU factor", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"type", "Host type", VT_STRING, ORDER_NONE, kStatic, 0},
    {"model", "Host model", VT_STRING, ORDER_NONE, kStatic, 0},
    {"status", "Host status", VT_STRING, ORDER_NONE, kStatic, 0},
    {"rexpri", "Remote execution priority", VT_NUMERIC, ORDER_NONE, kStatic, 0},
    {"server", "QAL server host", VT_BOOLEAN, ORDER_NONE, kStatic, 0},
    {"hname", "Host name", VT_STRING, ORDER_NONE, kStatic, 0},
};

}  // namespace

void initResTable(void) {
    const int nBuiltIn = (int)(sizeof builtInRes / sizeof builtInRes[0]);
    free(allInfo.resItems);
    allInfo.resItems = static_cast<resItem*>(calloc(kFirstRoom, sizeof(resItem)));
    if (allInfo.resItems == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "initResTable()", "malloc");
        dok_Exit("initResTable()");
    }
    sizeOfResTable = kFirstRoom;
    allInfo.numIndx = 0;
    allInfo.numUsrIndx = 0;
    for (int i = 0; i < nBuiltIn; i++) {
        dok::fillResItem(&allInfo.resItems[i], builtInRes[i]);
        if ((builtInRes[i].flags & RSRC_DYNAMIC) && builtInRes[i].valueType == VT_NUMERIC)
            allInfo.numIndx++;
    }
    allInfo.nRes = nBuiltIn;
}

int resNameDefined(const char* name) {
    if (name == nullptr)
        return -1;
    for (int i = 0; i < allInfo.nRes; i++) {
        if (strcmp(allInfo.resItems[i].name, name) == 0)
            return i;
    }
    return -1;
}

int doubleResTable(const char*, int) {
    if (sizeOfResTable < 1)
        return -1;
    size_t rows = (size_t)sizeOfResTable * 2;
    size_t bytes = rows * sizeof(resItem);
    auto* grown = static_cast<resItem*>(myrealloc(allInfo.resItems, bytes));
    if (grown == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed.", "doubleResTable()", "realloc", (int)bytes);
        return -1;
    }
    memset(grown + sizeOfResTable, 0, (rows - (size_t)sizeOfResTable) * sizeof(resItem));
    allInfo.resItems = grown;
    sizeOfResTable = (int)rows;
    return 0;
}

void initResItem(resItem* row) {
    if (row == nullptr)
        return;
    row->name[0] = '\0';
    row->description[0] = '\0';
    row->valueType = -1;
    row->orderType = ORDER_NONE;
    row->flags = RSRC_GLOBAL;
    row->interval = 0;
}

int resTypeByName(const char* text) {
    static const char* const names[] = {"Boolean", "Numeric", "String"};
    if (text == nullptr)
        return -1;
    for (int i = 0; i < 3; i++) {
        if (strcasecmp(text, names[i]) == 0)
            return i;
    }
    return -1;
}

namespace dok {

void fillResItem(resItem* row, const BuiltInRes& def) {
    mystrncpy(row->name, def.name, sizeof row->name);
    mystrncpy(row->description, def.description, sizeof row->description);
    row->valueType = def.valueType;
    row->orderType = def.orderType;
    row->flags = def.flags;
    row->interval = def.interval;
}

const char* valueTypeWord(int valueType) {
    switch (valueType) {
    case VT_BOOLEAN:
        return "BOOLEAN";
    case VT_NUMERIC:
        return "NUMERIC";
    case VT_STRING:
        return "STRING";
    default:
        return "";
    }
}

bool positiveInterval(const char* text, int* value) {
    if (text == nullptr)
        return false;
    const char* end = text + strlen(text);
    int v = 0;
    auto [ptr, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || ptr != end || v <= 0)
        return false;
    *value = v;
    return true;
}

void freeShortResNames(void) {
    if (shortInfo.resName != nullptr) {
        for (int i = 0; i < shortInfo.nRes; i++)
            free(shortInfo.resName[i]);
    }
    free(shortInfo.resName);
    free(shortInfo.stringResBitMaps);
    free(shortInfo.numericResBitMaps);
    shortInfo.resName = nullptr;
    shortInfo.stringResBitMaps = nullptr;
    shortInfo.numericResBitMaps = nullptr;
    shortInfo.nRes = 0;
}

void freeResTable(void) {
    free(allInfo.resItems);
    freeShortResNames();
    memset(&allInfo, 0, sizeof allInfo);
    memset(&shortInfo, 0, sizeof shortInfo);
    sizeOfResTable = 0;
}

}  // namespace dok
