// The value store of the external load program (see edok_values.h).
#include "daemon/load/edok_values.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "base/str_util.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/ext_load.h"
#include "daemon/model/cluster.h"
#include "daemon/model/ext_resource.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/shared_sections.h"
#include "daemon/model/yv_network.h"
#include "resreq/name_tables.h"
#include "comm/wire/load_vector.h"

namespace {

// Exchange turns the GPU gate waits at most when NUV_GPU_MAX_TRY is not set
// to a count.
constexpr int kGpuTriesDefault = 5;

// Bookkeeping that goes with the global edokIndexNames array and the cached lookup in updateLLU.
// nameSlots must stay the size the array was allocated with, because resetEdokValues frees that
// many names.
struct StoreState {
    // Slots of edokIndexNames.
    int nameSlots = 0;
    // Load-index position of "llu"; -2 until looked up, -1 when not enabled.
    int lluIndex = -2;
};

StoreState& store() {
    static StoreState s;
    return s;
}

float* localLoad() {
    return myHostPtr != nullptr ? myHostPtr->load : nullptr;
}

// Makes edokIndexNames at the first numeric value; its size is the index
// count of that moment.
void ensureNameSlots() {
    if (edokIndexNames != nullptr)
        return;
    // The extra slot is the one noteUnknownName falls back on when the others are full. calloc
    // leaves the slots null, which means "not logged yet".
    int slots = allInfo.numIndx + 1;
    edokIndexNames = static_cast<char**>(calloc(static_cast<size_t>(slots), sizeof(char*)));
    if (edokIndexNames == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "saveIndx", "malloc");
        dok_Exit("saveIndx");
    }
    // Remembered because allInfo.numIndx may change later while the array keeps its size.
    store().nameSlots = slots;
}

// Logs an unknown name unless one of the slots for unknown names already
// holds it; the last slot takes every name the others have no room for.
void noteUnknownName(const char* name) {
    int last = store().nameSlots - 1;
    int slot = last;
    // Rows below kBuiltInIndices belong to overrideBuiltIn. The rest fill from the front, so the
    // first empty slot proves the name is not stored further on.
    for (int i = dok::kBuiltInIndices; i < last; i++) {
        if (edokIndexNames[i] == nullptr) {
            slot = i;
            break;
        }
        if (strcmp(edokIndexNames[i], name) == 0)
            return;
    }
    // With no user-defined index the last slot lies among or just below the built-in rows, and the
    // name is neither logged nor stored.
    if (slot < dok::kBuiltInIndices)
        return;
    kx_syslog(LOG_ERR, "%s: Unknown index name %s from EDOK.", "saveIndx", name);
    // The last slot is not compared in the loop above, so names that land there replace each other
    // and are logged each time.
    dok::setText(&edokIndexNames[slot], name);
}

void overrideBuiltIn(int row, float value) {
    // The stored name doubles as the "already warned" mark, giving one warning per row until
    // resetEdokValues.
    if (edokIndexNames[row] == nullptr) {
        kx_syslog(LOG_WARNING, "%s: EDOK over-riding value of load index <%s>.", "saveIndx",
                  allInfo.resItems[row].name);
        dok::setText(&edokIndexNames[row], allInfo.resItems[row].name);
    }
    edokIndexOverride[row] = value;
}

// This host's first instance of the resource, with its position; null when
// none.
resourceInstance* localInstance(const char* name, int* position) {
    hostNode* h = myHostPtr;
    if (h == nullptr || h->numInstances <= 0 || h->instances == nullptr)
        return nullptr;
    for (int i = 0; i < h->numInstances; i++) {
        resourceInstance* inst = h->instances[i];
        if (inst != nullptr && inst->resName != nullptr && strcmp(inst->resName, name) == 0) {
            *position = i;
            return inst;
        }
    }
    return nullptr;
}

// On the master: true when the instance's value, last set by another host
// listed before the master, is to be kept (unless it is "-"), or when its
// updater is listed and the master is not.
bool masterKeepsOthersValue(const resourceInstance* inst) {
    // Without an updater or a host list there is no order to judge by, so the new value is
    // accepted.
    if (!masterMe || inst->updHost == nullptr || inst->hosts == nullptr)
        return false;
    int updater = -1, master = -1;
    for (int k = 0; k < inst->numHosts && (updater < 0 || master < 0); k++) {
        // Hosts are matched by pointer, not by name; the loop ends once both positions are known.
        if (updater < 0 && inst->hosts[k] == inst->updHost)
            updater = k;
        if (master < 0 && inst->hosts[k] == myHostPtr)
            master = k;
    }
    if (updater < 0)
        return false;
    if (master < 0)
        return true;
    // The earlier position wins: updater at 0 and master at 2 keeps the value. When the master
    // itself was the updater the positions are equal and the new value is taken.
    return updater < master && (inst->value == nullptr || strcmp(inst->value, "-") != 0);
}

// The network windows read the last reported values of their two resources.
void keepNetworkCopy(const char* resName, const char* value) {
    if (YVNetworkResName != nullptr && strcmp(resName, YVNetworkResName) == 0)
        dok::setText(&ext_g_yv_net_info, value);
    else if (orsk_enabled != nullptr && strcmp(resName, orsk_enabled) == 0)
        dok::setText(&ext_g_orsk, value);
}

}  // namespace

// INFINIT_LOAD marks a row without an override, the state clearEdokValues brings back.
float edokIndexOverride[11] = {INFINIT_LOAD, INFINIT_LOAD, INFINIT_LOAD, INFINIT_LOAD, INFINIT_LOAD, INFINIT_LOAD,
                               INFINIT_LOAD, INFINIT_LOAD, INFINIT_LOAD, INFINIT_LOAD, INFINIT_LOAD};
// Raised by saveIndx; in this file only resetEdokValues lowers it.
int edokScodeChanged = 0;
char** edokIndexNames = nullptr;
// Turns used by gpuGateHoldsLoad. clearEdokValues leaves the count alone, so clearing the values
// grants no new turns.
int edokGpuTries = 0;
char* ext_g_yv_net_info = nullptr;
char* ext_g_orsk = nullptr;

int saveIndx(const char* name, float value) {
    if (name == nullptr)
        return 0;
    // Must come first: both noteUnknownName and overrideBuiltIn index the array made here.
    ensureNameSlots();
    int row = getResEntry(name);
    if (row < 0 || row >= allInfo.nRes) {
        noteUnknownName(name);
        return 0;
    }
    const resItem& r = allInfo.resItems[row];
    // The second test keeps row inside the index range before it is used on the load vector and
    // the name slots.
    if (r.valueType != dok::VT_NUMERIC || row >= allInfo.numIndx)
        return 0;
    float* load = localLoad();
    // Compared before the store below would hide the difference. Written as a negated equality so
    // that a NaN counts as a change; so does a missing load vector.
    if (strcmp(name, "scode") == 0 && (load == nullptr || !(value == load[row])))
        edokScodeChanged = 1;
    // User-defined indices go straight into the load vector, while built-in ones are kept aside in
    // edokIndexOverride.
    if (row >= dok::kBuiltInIndices) {
        if (load != nullptr)
            load[row] = value;
        return 0;
    }
    overrideBuiltIn(row, value);
    return 0;
}

int saveSBValue(const char* name, const char* value) {
    if (name == nullptr || value == nullptr)
        return -1;
    // The -1 returns tell readExtObjectResources that the value was not for a shared resource and
    // should go to saveIndx. Later cases that merely store nothing return 0 to prevent that second
    // attempt.
    int row = getResEntry(name);
    if (row < 0 || row >= allInfo.nRes)
        return -1;
    const resItem& r = allInfo.resItems[row];
    if ((r.flags & RSRC_DYNAMIC) == 0)
        return -1;
    if (r.valueType == dok::VT_NUMERIC && !isanumber_(value))
        return -1;
    int position = -1;
    resourceInstance* inst = localInstance(name, &position);
    if (inst == nullptr)
        return -1;
    if (masterKeepsOthersValue(inst))
        return 0;
    // Copied before the old text is freed, so a failed allocation leaves the value, time and
    // updater as they were, and a value pointing into the old text is still readable.
    char* copy = strdup(value);
    if (copy == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "saveSBValue", "malloc");
        return 0;
    }
    free(inst->value);
    inst->value = copy;
    inst->updateTime = kx_time();
    // Records ownership: clearEdokValues withdraws only values whose updater is this host, and
    // masterKeepsOthersValue judges by the same field.
    inst->updHost = myHostPtr;
    keepNetworkCopy(inst->resName, value);
    DOK_DEBUG_LOG(LC_LOADINDX, LOG_DEBUG3, "saveSBValue: i = %d, resName=%s, value=%s, newValue=%s, updHost=%s",
                  position, inst->resName, inst->value, copy, myHostPtr->name != nullptr ? myHostPtr->name : "");
    return 0;
}

void clearEdokValues(void) {
    std::fill(edokIndexOverride, edokIndexOverride + dok::kBuiltInIndices, INFINIT_LOAD);
    hostNode* h = myHostPtr;
    if (h == nullptr)
        return;
    if (h->load != nullptr) {
        // Capped at numIndx so that a larger user count cannot write past the index range: 11
        // built-in rows, 5 user indices and numIndx 14 stop at 14.
        int end = std::min(dok::kBuiltInIndices + allInfo.numUsrIndx, allInfo.numIndx);
        for (int i = dok::kBuiltInIndices; i < end; i++)
            h->load[i] = INFINIT_LOAD;
    }
    for (int i = 0; i < h->numInstances && h->instances != nullptr; i++) {
        resourceInstance* inst = h->instances[i];
        // Values that were never set, or were set by another host, are not this host's to
        // withdraw.
        if (inst == nullptr || inst->updateTime == 0 || inst->updHost != h)
            continue;
        // Written over the old text when it has room, so nothing is allocated.
        if (inst->value != nullptr && inst->value[0] != '\0')
            strcpy(inst->value, "-");
        else
            dok::setText(&inst->value, "-");
        // Dropping the updater and the time makes a repeated clear skip this instance until
        // saveSBValue fills it again.
        inst->updHost = nullptr;
        inst->updateTime = 0;
    }
}

void readExtObjectResources(void) {
    for (int i = 0; i < allInfo.nRes; i++) {
        const resItem& r = allInfo.resItems[i];
        if ((r.flags & RSRC_DYNAMIC) == 0 || (r.flags & RSRC_EXTERNAL) == 0)
            continue;
        // Unless the program runs by default, the host's bit at the resource's place in the shared
        // list decides whether its value is read.
        if (!defaultRunEdok) {
            int p = sharedResourceIndex(r.name);
            if (p < 0 || !dok::callEdokBitSet(myHostPtr, p))
                continue;
        }
        const char* value = getExtResourcesVal(r.name);
        if (value == nullptr)
            continue;
        // The shared resource is tried first; only a refusal sends the text on, as a number, to
        // the load indices.
        if (saveSBValue(r.name, value) == -1)
            saveIndx(r.name, static_cast<float>(atof(value)));
    }
}

int sharedResourceIndex(const char* name) {
    if (name == nullptr)
        return -1;
    int p = 0;
    // p advances for entries without a name too, so it stays the list position that callEdokBitSet
    // expects as its bit number.
    for (const sharedResourceInstance* s = sharedResourceHead; s != nullptr; s = s->next, p++) {
        if (s->resName != nullptr && strcmp(s->resName, name) == 0)
            return p;
    }
    return -1;
}

void updateLLU(hostNode* host) {
    StoreState& s = store();
    // Looked up once. A result of -1 is remembered as well, so enabling the index later goes
    // unnoticed until resetEdokValues.
    if (s.lluIndex == -2)
        s.lluIndex = isBuiltInExtRes("llu", nullptr) ? getLoadIndexByName("llu") : -1;
    if (s.lluIndex < 0 || host == nullptr || host->load == nullptr || host->rawLoad == nullptr)
        return;
    float now = static_cast<float>(kx_time());
    // Both vectors get the same time, so the raw and the adjusted load agree for this index.
    host->load[s.lluIndex] = now;
    host->rawLoad[s.lluIndex] = now;
}

bool dok::callEdokBitSet(const hostNode* host, int n) {
    if (host == nullptr || host->callEdokBits == nullptr || n < 0)
        return false;
    // Bit 37 is bit 5 of word 1. The word is checked against the host's array length before it is
    // read.
    int word = n / 32;
    if (word >= host->callEdokWords)
        return false;
    return (host->callEdokBits[word] & (1u << (n % 32))) != 0;
}

bool dok::gpuGateHoldsLoad(const float* load) {
    if (!dok::paramIsYes(dokParams[DP_NUV_GPU_ENABLED].value))
        return false;
    int limit = 0;
    const char* tries = dokParams[DP_NUV_GPU_MAX_TRY].value;
    // A limit that is missing, not a number or below 1 falls back to the default.
    if (tries == nullptr || dok::parseLeadingNumber(std::string_view(tries), limit) == 0 || limit < 1)
        limit = kGpuTriesDefault;
    if (edokGpuTries >= limit)
        return false;
    // Counted before the resource list is examined, so a call that ends up not holding the load
    // still uses a turn. This bounds the wait even if no value ever arrives.
    edokGpuTries++;
    // Owned here and freed on each return; strtok_r below cuts the list up in place.
    dok::UniqueMalloc<char> list(getEdokRes());
    if (list == nullptr)
        return false;
    bool named = false;
    for (char* save = nullptr, *w = strtok_r(list.get(), " ", &save); w != nullptr; w = strtok_r(nullptr, " ", &save))
        named = named || strcmp(w, "ngpus") == 0;
    if (!named)
        return false;
    int index = validLoadIndex("ngpus");
    // INFINIT_LOAD means no GPU count has arrived yet, the one case in which the load is held.
    return index >= 0 && index < allInfo.numIndx && load != nullptr && load[index] == INFINIT_LOAD;
}

void dok::resetEdokValues(void) {
    std::fill(edokIndexOverride, edokIndexOverride + dok::kBuiltInIndices, INFINIT_LOAD);
    edokScodeChanged = 0;
    if (edokIndexNames != nullptr) {
        // Needs the old nameSlots, so the store is replaced only at the end.
        for (int i = 0; i < store().nameSlots; i++)
            free(edokIndexNames[i]);
        free(edokIndexNames);
        // Null makes ensureNameSlots allocate again, with the index count of that time.
        edokIndexNames = nullptr;
    }
    edokGpuTries = 0;
    free(ext_g_yv_net_info);
    ext_g_yv_net_info = nullptr;
    free(ext_g_orsk);
    ext_g_orsk = nullptr;
    // Also sets lluIndex back to -2, so updateLLU repeats its lookup.
    store() = StoreState{};
}
