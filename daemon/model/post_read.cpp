// The ordering of the resource table after the shared file and the short
// information record built from it.
#include "daemon/model/post_read.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/str_util.h"
#include "daemon/core/fatal_exit.h"
#include "daemon/model/resource_table.h"

namespace {

using namespace dok;

[[noreturn]] void outOfMemory() {
    kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "reCheckRes", "malloc");
    dok_Exit("reCheckRes");
}

bool isLoadIndex(const resItem& r) {
    return r.valueType == VT_NUMERIC && (r.flags & RSRC_DYNAMIC) && (r.flags & RSRC_GLOBAL);
}

}  // namespace

void reCheckRes(void) {
    int n = allInfo.nRes;
    allInfo.numIndx = 0;
    auto* ordered = static_cast<resItem*>(calloc((size_t)(sizeOfResTable > n ? sizeOfResTable : n) + 1,
                                                 sizeof(resItem)));
    if (ordered == nullptr)
        outOfMemory();
    int next = 0;
    auto pass = [&](auto belongs) {
        for (int i = 0; i < n; i++) {
            if (belongs(allInfo.resItems[i]))
                ordered[next++] = allInfo.resItems[i];
        }
    };
    pass([](const resItem& r) { return isLoadIndex(r); });
    pass([](const resItem& r) { return r.valueType == VT_NUMERIC && !isLoadIndex(r); });
    pass([](const resItem& r) { return r.valueType == VT_BOOLEAN; });
    pass([](const resItem& r) { return r.valueType == VT_STRING; });
    free(allInfo.resItems);
    allInfo.resItems = ordered;
    // Rows of no known type have no place in the ordered table.
    allInfo.nRes = next;

    freeShortResNames();
    size_t words = (size_t)next / 32 + 1;
    shortInfo.resName = static_cast<char**>(calloc((size_t)next + 1, sizeof(char*)));
    shortInfo.stringResBitMaps = static_cast<int*>(calloc(words, sizeof(int)));
    shortInfo.numericResBitMaps = static_cast<int*>(calloc(words, sizeof(int)));
    if (shortInfo.resName == nullptr || shortInfo.stringResBitMaps == nullptr ||
        shortInfo.numericResBitMaps == nullptr)
        outOfMemory();

    for (int i = 0; i < next; i++) {
        const resItem& r = ordered[i];
        if (isLoadIndex(r))
            allInfo.numIndx++;
        if ((r.flags & RSRC_BUILTIN) || (r.valueType != VT_BOOLEAN && r.valueType != VT_STRING))
            continue;
        int pos = shortInfo.nRes;
        shortInfo.resName[pos] = putstr_(r.name);
        if (shortInfo.resName[pos] == nullptr)
            outOfMemory();
        shortInfo.nRes++;
        if (r.valueType == VT_STRING)
            shortInfo.stringResBitMaps[pos / 32] |= 1 << (pos % 32);
    }

    shortInfo.nModels = allInfo.nModels;
    for (int i = 0; i < allInfo.nModels && i < KX_MAXMODELS; i++) {
        shortInfo.hostModels[i] = allInfo.hostModels[i];
        shortInfo.cpuFactor[i] = allInfo.cpuFactor[i];
    }
}
