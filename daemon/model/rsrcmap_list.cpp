// The resource-map list as resource maps fill it.
#include "daemon/model/rsrcmap_list.h"

#include <cstdlib>
#include <cstring>

#include "base/str_util.h"
#include "daemon/model/resource_instance.h"

rsrcmapEnt* rsrcmapKeyList = nullptr;
int numrsrcmapEnt = 0;

namespace {

// Heap copies of the first count names; false when memory ran out (nothing
// left). No names give null.
bool copyNames(char** names, int count, char*** out) {
    *out = nullptr;
    if (names == nullptr || count < 1)
        return true;
    auto* copy = static_cast<char**>(calloc((size_t)count, sizeof(char*)));
    if (copy == nullptr)
        return false;
    for (int i = 0; i < count; i++) {
        copy[i] = putstr_(names[i] != nullptr ? names[i] : "");
        if (copy[i] == nullptr) {
            freeSA_(copy, i);
            return false;
        }
    }
    *out = copy;
    return true;
}

void freeEntry(rsrcmapEnt& e) {
    free(e.resName);
    free(e.value);
    freeSA_(e.excludedHosts, e.numExcluded);
    e = rsrcmapEnt{};
}

// Replaces the entry's exclusions by copies; false when memory ran out.
bool setExcluded(rsrcmapEnt& e, char** excluded, int numExcluded) {
    char** copy = nullptr;
    if (!copyNames(excluded, numExcluded, &copy))
        return false;
    freeSA_(e.excludedHosts, e.numExcluded);
    e.excludedHosts = copy;
    e.numExcluded = copy != nullptr ? numExcluded : 0;
    return true;
}

int discardAll() {
    dok::freeRsrcmapList();
    return 0;
}

}  // namespace

int setrsrcmapEnt(hostResource* record, const char* value, int kind, resourceInstance* instance,
                  sharedResourceInstance* node, const char* resName, char** excluded, int numExcluded) {
    const char* name = record != nullptr ? record->name : resName;
    if (name == nullptr)
        return 0;
    rsrcmapEnt* e = dok::findRsrcmapEnt(name);
    if (e != nullptr) {
        e->instance = instance;
        e->sharedNode = node;
        if (kind != RSRCMAP_HOSTS) {
            e->kind = kind;
            if (!setExcluded(*e, excluded, numExcluded))
                return discardAll();
        }
        return 1;
    }
    auto* grown = static_cast<rsrcmapEnt*>(myrealloc(rsrcmapKeyList, ((size_t)numrsrcmapEnt + 1) * sizeof(rsrcmapEnt)));
    if (grown == nullptr)
        return discardAll();
    rsrcmapKeyList = grown;
    rsrcmapEnt fresh{};
    fresh.resName = putstr_(name);
    fresh.value = putstr_(value != nullptr && *value != '\0' ? value : "-");
    fresh.kind = kind;
    fresh.instance = instance;
    fresh.sharedNode = node;
    if (fresh.resName == nullptr || fresh.value == nullptr || !setExcluded(fresh, excluded, numExcluded)) {
        freeEntry(fresh);
        return discardAll();
    }
    rsrcmapKeyList[numrsrcmapEnt++] = fresh;
    return 1;
}

namespace dok {

rsrcmapEnt* findRsrcmapEnt(const char* resName) {
    for (int i = 0; resName != nullptr && i < numrsrcmapEnt; i++) {
        if (strcmp(rsrcmapKeyList[i].resName, resName) == 0)
            return &rsrcmapKeyList[i];
    }
    return nullptr;
}

void forgetRsrcmapInstance(const resourceInstance* instance) {
    for (int i = 0; instance != nullptr && i < numrsrcmapEnt; i++) {
        if (rsrcmapKeyList[i].instance == instance)
            rsrcmapKeyList[i].instance = nullptr;
    }
}

void forgetRsrcmapNode(const sharedResourceInstance* node) {
    for (int i = 0; node != nullptr && i < numrsrcmapEnt; i++) {
        if (rsrcmapKeyList[i].sharedNode == node)
            rsrcmapKeyList[i].sharedNode = nullptr;
    }
}

void freeRsrcmapList(void) {
    for (int i = 0; i < numrsrcmapEnt; i++)
        freeEntry(rsrcmapKeyList[i]);
    free(rsrcmapKeyList);
    rsrcmapKeyList = nullptr;
    numrsrcmapEnt = 0;
}

}  // namespace dok
