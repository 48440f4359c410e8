// Collecting the parameter tables into a key/value list, and indexing,
// filtering, sorting and printing such a list.
#include "conf/param_display.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/time/clock.h"

const char* const filter_params[] = {
    "QAL_CONF_RETRY_INT", "QAL_CONF_RETRY_MAX", "QAL_DEBUG_DOK", "QAL_DYNAMIC_HOST_TIMEOUT",
    "QAL_DYNAMIC_HOST_UPDATE_CLUSTER_FILE", "QAL_DYNAMIC_HOST_WAIT_TIME", "QAL_EDOK_BLOCKTIME",
    "QAL_EDOK_BLOCKTIME_LP", "QAL_EDOK_DEBUG_LP", "QAL_EDOK_DIR", "QAL_EDOK_RESTARTS_LP",
    "QAL_DOK_CONNTIMEOUT", "QAL_DOK_IGNORE_CHECKSUM", "QAL_DOK_RECVTIMEOUT", "QAL_LOCAL_RESOURCES",
    "QAL_ZEB_CPUTIMECHECK", "QAL_ZEB_CRAY_SHMEM", "QAL_ZEB_INFODIR", "QAL_ZEB_NICEOFF", "QAL_ZEB_NPROC",
    "QAL_ZEB_SGI_NOSHMEM", "QAL_ZEB_SLEEPTIME", "QAL_ZEB_SLEEPTIME_UPDATE", "QAL_ZEB_TRACE", "QAL_TIME_DOK",
    "QAL_TIME_ZEB", "QAL_CLUSTER_ID", "QAL_ENABLE_DUALCORE", "QAL_GET_CONF", "QAL_GETCONF_MAX",
    "QAL_HOST_ADDR_RANGE", "QAL_HOST_CACHE_DISABLE", "QAL_DOK_DEBUG", "QAL_DOK_PORT", "QAL_MASTER_LIST",
    "QAL_JX_ALLOW_ADDRESS_MAPPING", "QAL_RSH", "QAL_RSH_ONLY", "QAL_STRIP_DOMAIN", nullptr,
};

namespace {

int rowsOf(const confParam* table) {
    int n = 0;
    while (table[n].name != nullptr)
        n++;
    return n;
}

void enterRows(PKVPs* list, confParam* table) {
    for (confParam* row = table; row->name != nullptr; row++) {
        if (row->value == nullptr)
            continue;
        param_entry& e = list->params[list->count++];
        e.key = const_cast<char*>(row->name);
        e.value = row->value;
    }
}

// Orders entries by key.
int compareParamEntries(const void* a, const void* b) {
    return strcmp((*static_cast<param_entry* const*>(a))->key, (*static_cast<param_entry* const*>(b))->key);
}

void printEntry(const param_entry* e) {
    printf("\t%s = %s\n", e->key, e->value != nullptr ? e->value : "");
}

}  // namespace

int collect_conf_params(PKVPs* list, confParam* table) {
    static const char fname[] = "collect_conf_params";
    // The sudoers table is never sent: it holds secrets.
    if (list == nullptr || table == nullptr || table == sudoParams_) {
        kx_syslog(LOG_ERR, "%s failed.", "collect_conf_params()");
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    int rows = rowsOf(table) + rowsOf(genParams_);
    auto* entries = static_cast<param_entry*>(calloc((size_t)std::max(rows, 1), sizeof(param_entry)));
    if (entries == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    *list = PKVPs{0, nullptr, entries};
    enterRows(list, table);
    enterRows(list, genParams_);
    time_t now = kx_time();
    char text[64];
    list->name = putstr_(ctime_r(&now, text) != nullptr ? text : "");
    return 0;
}

int simplify_confparams_to_hTab(PKVPs* list, hTab* tab) {
    if (list == nullptr || tab == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    h_initTab_(tab, 277);
    if (tab->slotPtr == nullptr)
        return -1;
    for (int i = 0; list->params != nullptr && i < list->count; i++) {
        param_entry* e = &list->params[i];
        if (e->key == nullptr || e->value == nullptr)
            continue;
        int isNew = 0;
        hEnt* ent = h_addEnt_(tab, e->key, &isNew);
        if (ent == nullptr)
            return -1;
        if (isNew)
            ent->hData = e;
    }
    return 0;
}

int filter_confparams_from_hTab(const char* const* names, hTab* tab, int platformMode) {
    if (tab == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    if (platformMode) {
        hEnt* ent = h_getEnt_(tab, "QAL_ENABLE_NUV");
        auto* e = ent != nullptr ? static_cast<param_entry*>(ent->hData) : nullptr;
        if (e != nullptr && e->value != nullptr && strcasecmp(e->value, "N") == 0)
            return 0;
    }
    if (names == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    for (const char* const* n = names; *n != nullptr; n++) {
        if (hEnt* ent = h_getEnt_(tab, *n))
            h_rmEnt_(tab, ent);
    }
    return 0;
}

int display_confparams_in_hTab(hTab* tab, const char* const* names) {
    if (tab == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    if (names == nullptr) {
        hTabIter iter;
        for (hEnt* ent = h_firstEnt_(tab, &iter); ent != nullptr; ent = h_nextEnt_(&iter))
            printEntry(static_cast<param_entry*>(ent->hData));
        return 0;
    }
    for (const char* const* n = names; *n != nullptr; n++) {
        if (hEnt* ent = h_getEnt_(tab, *n))
            printEntry(static_cast<param_entry*>(ent->hData));
    }
    return 0;
}

param_entry** sort_confparams_from_hTab(hTab* tab, int* count) {
    if (tab == nullptr || count == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    const int step = 100;
    auto* entries = static_cast<param_entry**>(malloc(sizeof(param_entry*) * step));
    if (entries == nullptr) {
        kxerrno = KXE_ALLOC_FAILED;
        return nullptr;
    }
    int n = 0;
    hTabIter iter;
    for (hEnt* ent = h_firstEnt_(tab, &iter); ent != nullptr; ent = h_nextEnt_(&iter)) {
        entries[n++] = static_cast<param_entry*>(ent->hData);
        if (n % step == 0) {
            auto* grown = static_cast<param_entry**>(realloc(entries, sizeof(param_entry*) * (size_t)(n + step)));
            if (grown == nullptr) {
                free(entries);
                kxerrno = KXE_ALLOC_FAILED;
                return nullptr;
            }
            entries = grown;
        }
    }
    qsort(entries, (size_t)n, sizeof(param_entry*), compareParamEntries);
    *count = n;
    return entries;
}

void display_params_array(param_entry** entries, int n) {
    for (int i = 0; entries != nullptr && i < n; i++)
        printEntry(entries[i]);
}

void free_PKVPs(PKVPs* list) {
    if (list == nullptr)
        return;
    for (int i = 0; list->params != nullptr && i < list->count; i++) {
        free(list->params[i].key);
        free(list->params[i].value);
        free(list->params[i].value2);
    }
    free(list->params);
    free(list->name);
    list->params = nullptr;
    list->name = nullptr;
    list->count = 0;
}
