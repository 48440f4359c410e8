// The resource table: building it from the built-in resources, growing it,
// and name look-ups.
#include "daemon/model/resource_table.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/str_util.h"
#include "daemon/runtime/fatal_exit.h"

kxInfo allInfo;
shortKxInfo shortInfo;
int sizeOfResTable = 0;

namespace {

const int kFirstRoom = 300;

}  // namespace

void initResTable(void) {
    using dok::builtInRes;
    const int nBuiltIn = dok::kBuiltInResCount;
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
        if ((builtInRes[i].flags & RSRC_DYNAMIC) && builtInRes[i].valueType == dok::VT_NUMERIC)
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
    row->orderType = dok::ORDER_NONE;
    row->flags = RSRC_GLOBAL;
    row->interval = 0;
}

namespace dok {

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

bool buildShortResNames(void) {
    freeShortResNames();
    const int n = allInfo.nRes;
    size_t words = (size_t)n / 32 + 1;
    shortInfo.resName = static_cast<char**>(calloc((size_t)n + 1, sizeof(char*)));
    shortInfo.stringResBitMaps = static_cast<int*>(calloc(words, sizeof(int)));
    shortInfo.numericResBitMaps = static_cast<int*>(calloc(words, sizeof(int)));
    if (shortInfo.resName == nullptr || shortInfo.stringResBitMaps == nullptr || shortInfo.numericResBitMaps == nullptr)
        return false;
    for (int i = 0; i < n; i++) {
        const resItem& r = allInfo.resItems[i];
        if ((r.flags & RSRC_BUILTIN) || (r.valueType != VT_BOOLEAN && r.valueType != VT_STRING))
            continue;
        int pos = shortInfo.nRes;
        if ((shortInfo.resName[pos] = putstr_(r.name)) == nullptr)
            return false;
        shortInfo.nRes++;
        if (r.valueType == VT_STRING)
            shortInfo.stringResBitMaps[pos / 32] |= 1 << (pos % 32);
    }
    return true;
}

void freeResTable(void) {
    free(allInfo.resItems);
    freeShortResNames();
    memset(&allInfo, 0, sizeof allInfo);
    memset(&shortInfo, 0, sizeof shortInfo);
    sizeOfResTable = 0;
}

void countNewResourceRow(void) {
    allInfo.nRes++;
}

void setResourceFlags(int row, int bits) {
    allInfo.resItems[row].flags |= bits;
}

void clearResourceFlags(int row, int bits) {
    allInfo.resItems[row].flags &= ~bits;
}

void takeResourceCounts(int nRes, int numIndx, int numUsrIndx) {
    allInfo.nRes = nRes;
    allInfo.numIndx = numIndx;
    allInfo.numUsrIndx = numUsrIndx;
}

void countUserLoadIndex(void) {
    allInfo.numUsrIndx++;
    allInfo.numIndx++;
}

void uncountUserLoadIndex(void) {
    allInfo.numIndx--;
    allInfo.numUsrIndx--;
}

void countHostOfModel(int modelNo) {
    if (modelNo >= 0 && modelNo < KX_MAXMODELS)
        allInfo.modelCounts[modelNo]++;
}

void forgetHostTypesAndModels(void) {
    allInfo.nTypes = 0;
    allInfo.nModels = 0;
    shortInfo.nTypes = 0;
    shortInfo.nModels = 0;
}

}  // namespace dok
