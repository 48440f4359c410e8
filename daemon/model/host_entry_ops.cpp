// Host entries from name/value pairs, and the addition of a joining host and
// its resource maps to the running model.
#include "daemon/model/host_entry_ops.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/seams.h"
#include "base/lexer.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/header.h"
#include "conf/builtin_res.h"
#include "conf/cluster_section_keys.h"
#include "daemon/model/add_host.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_section.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/rsrcmap_list.h"
#include "daemon/model/shared_by_host.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/reply.h"
#include "liveconf/liveconf.h"

namespace {

// One-time reading of an environment switch, kept for the process: decided says that
// cacheMayReplace already holds the answer, so later joins skip getenv until resetHostEntryOps
// clears both.
struct EntryOpsState {
    bool decided = false;
    bool cacheMayReplace = true;
};
EntryOpsState opsState;

const char kCreateFname[] = "createHostEntry";

// The first non-empty value of the pairs named name (any case), or null.
const char* getPairValue(const char* name, int numVar, char** names, char** values) {
    // An empty value counts as absent and the search goes on: with MODEL="" followed by
    // MODEL="big" the result is "big". The pointer is into the caller's array, so createHostEntry
    // copies it before storing it in a key row.
    for (int i = 0; i < numVar; i++) {
        if (names[i] != nullptr && values[i] != nullptr && values[i][0] != '\0' && strcasecmp(names[i], name) == 0)
            return values[i];
    }
    return nullptr;
}

// The RESOURCE pairs joined, the unknown ones logged and left out; false when
// there is no RESOURCE pair at all.
bool resourcePairs(const char* hostName, int numVar, char** names, char** values, std::string& joined) {
    bool any = false;
    for (int i = 0; i < numVar; i++) {
        if (names[i] == nullptr || strcasecmp(names[i], "RESOURCE") != 0)
            continue;
        // Set before the name is checked, so a host whose RESOURCE pairs are all unknown still
        // yields true with an empty joined text, and createHostEntry then sets an empty RESOURCES
        // column.
        any = true;
        const char* v = values[i];
        if (v != nullptr && validResource(v) != -1) {
            // The blank ends each name, so that takeResourceList can split the joined text into
            // words again.
            joined += std::string(v) + " ";
            continue;
        }
        kx_syslog(LOG_WARNING, "%s: Invalid resource name %s for host %s, ignoring.", kCreateFname,
                  v != nullptr ? dok::loggableText(v, 256).c_str() : "<>", hostName);
    }
    return any;
}

// A text of the pairs longer than its slot: the entry is refused.
bool tooLong(const char* value, size_t slot, const char* logText, const char* liveText, char* liveMsg) {
    // The slot size counts the closing null: a 40-byte slot takes 39 characters and refuses 40,
    // which is why the message reports slot - 1.
    if (value == nullptr || strlen(value) < slot)
        return false;
    // A live request gets the reason in its own message buffer; without one the refusal goes to
    // the system log.
    if (liveMsg != nullptr)
        LiC_msglog(LOG_ERR, kCreateFname, liveMsg, liveText, (int)slot - 1);
    else
        kx_syslog(LOG_ERR, logText, kCreateFname);
    dok::noteCheckError();
    return true;
}

// The words of RESOURCES as the entry's list; false when there are more than
// it holds.
bool takeResourceList(hostEntry* entry, const char* text, size_t slots) {
    // The splitter needs a writable cursor, so it works on a private copy and the column's text
    // stays as it was.
    std::string words = text != nullptr ? text : "";
    char* cursor = words.data();
    size_t n = 0;
    while (char* w = getNextWord_(&cursor)) {
        // The last slot is kept for the null that ends the list: with 4 slots three names fit and
        // a fourth refuses the entry. Names stored before a refusal stay in resList for the caller
        // to release with freeHostEntry.
        if (n + 1 >= slots)
            return false;
        entry->resList[n] = putstr_(w);
        if (entry->resList[n] == nullptr)
            return false;
        entry->nRes = (int)++n;
    }
    entry->resList[n] = nullptr;
    return true;
}

// Whether a cache line may replace a known host. Exactly "Y" in the variable forbids it; unset,
// "y" or "YES" leave it allowed.
bool mayReplaceFromCache() {
    if (!opsState.decided) {
        const char* v = getenv("NUV_INTERNAL_NOT_UPDATE_BY_HOSTCACHE");
        opsState.cacheMayReplace = v == nullptr || strcmp(v, "Y") != 0;
        opsState.decided = true;
    }
    return opsState.cacheMayReplace;
}

// An existing host asks again: it is back.
hostNode* refresh(hostNode* node, const struct sockaddr_storage* addr) {
    // The flag and the count of expired hosts change together. Testing the flag first keeps a host
    // that asks twice from being uncounted twice.
    if (node->status != nullptr && (node->status[0] & HOST_STAT_EXPIRED)) {
        dok::uncountExpiredHost();
        node->status[0] &= ~HOST_STAT_EXPIRED;
    }
    node->inactivityCount = 0;
    // Only a node taken by address alone follows the address it joins from. A family of 0 means no
    // address was given, and an address equal to the node's first one needs no work.
    if ((node->flags & HFLAG_ADDR_ONLY) && addr != nullptr && addr->ss_family != 0 &&
        (node->numAddrs == 0 || sockaddr_cmpaddr(addr, &node->addrs[0]) != 0)) {
        // The holder releases the list on leaving this block. When none can be had, the node is
        // still returned as refreshed, with its old address.
        dok::UniqueAddrinfo cached(dok::enterInNameCache(node->name, addr));
        if (cached == nullptr) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: setHostEntry_() failed, no memory", "dynamicAddHost");
            return node;
        }
        // Through the node's address keys too: the old address must stop
        // naming the node, and the new one find it.
        if (saveHostIPAddr(node, cached.get()) < 0)
            kx_syslog(LOG_WARNING, "%s: %s() failed.", "dynamicAddHost", "saveHostIPAddr");
    }
    return node;
}

// A cached host whose resources changed leaves the model to be added anew.
void dropForReplacement(clusterNode* cluster, hostNode* node) {
    if (removeHost(cluster, node) != 1)
        kx_syslog(LOG_WARNING, "%s: %s() failed.", "dynamicAddHost", "removeHost");
    // Must run before the node is freed, as its status is read here; a host leaving while expired
    // would otherwise stay in the expired count for good.
    if (node->status != nullptr && (node->status[0] & HOST_STAT_EXPIRED))
        dok::uncountExpiredHost();
    // Undoes the increment addOrRefresh made when the host was added; the test keeps the count
    // from going below zero.
    if (cluster->numServers > 0)
        cluster->numServers--;
    dok::uncountHostNode();
    // Unlinked first, so that freeHostNodes is handed this node alone and not the nodes that
    // followed it.
    node->next = nullptr;
    // The node leaves its resource instances and shared-resource nodes as
    // it goes.
    freeHostNodes(node, 0);
}

// Common path of dynamicAddHost and cacheHostJoin: a known host is refreshed, or dropped and added
// anew when the cache brings other resources; an unknown one is added from the given entry or from
// one built of the pairs. Returns the node, or null. replyCode becomes DOKE_BAD_DATA when the
// cluster or name is missing or no entry can be built; when addHost refuses, it keeps the caller's
// value.
hostNode* addOrRefresh(const char* hostName, hostEntry* entry, struct sockaddr_storage* addr, int numVar,
                       char** names, char** values, int* replyCode, int fromHostCache, bool resizeBitmaps) {
    static const char fname[] = "dynamicAddHost";
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr || hostName == nullptr || hostName[0] == '\0') {
        if (replyCode != nullptr)
            *replyCode = DOKE_BAD_DATA;
        return nullptr;
    }
    bool mayReplace = mayReplaceFromCache();
    hostNode* node = findHostbyHash(cluster, hostName);
    if (node != nullptr) {
        // The cache speaks for dynamic hosts only: a host of the cluster file,
        // this host and the master stay whatever the cache says.
        bool replace = fromHostCache && mayReplace && entry != nullptr && !node->inClusterFile &&
                       node != myHostPtr && node != cluster->masterPtr && hasDifferentResourceInfo(entry, node);
        // A known host joining by pairs alone has a null entry, so it ends here and its pairs are
        // not read.
        if (!replace)
            return refresh(node, addr);
        // The old node is freed here: pointers to it that callers kept from before are dead, and
        // node is set again by addHost below.
        dropForReplacement(cluster, node);
    }
    hostEntry built{};
    // Remembers who owns the entry: one built here is freed at the end, one passed in stays the
    // caller's.
    bool own = entry == nullptr;
    if (own) {
        if (createHostEntry(&built, hostName, numVar, names, values, nullptr) == 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "createHostEntry");
            if (replyCode != nullptr)
                *replyCode = DOKE_BAD_DATA;
            return nullptr;
        }
        entry = &built;
        // createHostEntry leaves the address alone, so it is filled in here; without one the
        // zeroed family says that none was given. An entry passed in keeps its own address,
        // whatever addr holds.
        if (addr != nullptr)
            entry->addr = *addr;
    }
    int line = 0;
    node = addHost(cluster, entry, nullptr, "", &line, nullptr, 0, 0, nullptr);
    if (node == nullptr) {
        // A refused host still changes the checksum, by its name's first byte, wrapping at 16
        // bits: 65500 plus 'h' (104) gives 68. The signed char makes a byte above 127 subtract, so
        // 0xE9 takes away 23.
        cluster->checkSum = (unsigned short)(cluster->checkSum + (signed char)hostName[0]);
        dok::noteCheckError();
    } else {
        cluster->numServers++;
        // cacheHostJoin passes false, so the node comes back without its resource bit arrays set
        // up here.
        if (resizeBitmaps)
            dok::setupResBitArrayOf(node);
    }
    if (own)
        dok::freeHostEntry(&built);
    return node;
}

}  // namespace

// Fills the key table of the cluster file's Host section from the pairs, then reads the entry's
// fields from its columns. 1 when built, and the caller releases it with freeHostEntry; 0 when
// refused, with nothing left to free. The address and flags are not touched, so the caller should
// pass a zeroed entry.
int createHostEntry(hostEntry* entry, const char* hostName, int numVar, char** names, char** values,
                    char* liveMsg) {
    if (entry == nullptr || hostName == nullptr || hostName[0] == '\0') {
        LiC_msglog(LOG_DEBUG, kCreateFname, liveMsg, "Dok encounter with an error during handling the request");
        return 0;
    }
    // Unusable pairs count as no pairs: the entry is then built from the host name and defaults.
    if (numVar < 0 || (numVar > 0 && (names == nullptr || values == nullptr)))
        numVar = 0;
    const int numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : 0;
    const size_t slots = allInfo.nRes > 0 ? (size_t)allInfo.nRes : 1;
    entry->nRes = 0;
    // One element more than the load indices, so the size is never zero; calloc may answer a zero
    // size with null, which would pass for lack of memory below.
    entry->busyThreshold = static_cast<float*>(calloc((size_t)numIndx + 1, sizeof(float)));
    entry->resList = static_cast<char**>(calloc(slots, sizeof(char*)));
    if (entry->busyThreshold == nullptr || entry->resList == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kCreateFname, "malloc");
        LiC_msglog(LOG_DEBUG3, kCreateFname, liveMsg, "Out of memory");
        dok::freeHostEntry(entry);
        return 0;
    }

    std::vector<keyList> keys = dok::hostSectionKeys();
    // Frees the copied column texts on every return below. Declared after keys, it runs while the
    // table still exists.
    dok::OnScopeExit guard([&keys] { freeKeyList(keys.data()); });
    for (keyList* k = keys.data(); k->key != nullptr; k++) {
        const char* v = k->key[0] != '\0' ? getPairValue(k->key, numVar, names, values) : nullptr;
        k->val = v != nullptr ? putstr_(v) : nullptr;
        k->position = k->val != nullptr ? 1 : -1;
    }
    // The table starts with one row per load index, and the fixed columns follow: with 11 indices,
    // column 2 is keys[13].
    auto column = [&keys, numIndx](int c) -> keyList& { return keys[(size_t)(numIndx + c)]; };
    auto setColumn = [&column](int c, const char* text) {
        keyList& k = column(c);
        // The old text goes before the new one is copied, so text must not point into the same
        // column.
        free(k.val);
        k.val = putstr_(text);
        k.position = k.val != nullptr ? 1 : -1;
    };
    std::string joined;
    // RESOURCE pairs, when there are any, take the place of a RESOURCES value found by its key.
    if (resourcePairs(hostName, numVar, names, values, joined))
        setColumn(HC_RESOURCES, joined.c_str());
    if (column(HC_TYPE).val == nullptr)
        setColumn(HC_TYPE, "!");
    if (column(HC_MODEL).val == nullptr)
        setColumn(HC_MODEL, "!");

    // These point into the key table: a later setColumn on the same column would leave them
    // dangling.
    const char* type = column(HC_TYPE).val;
    const char* model = column(HC_MODEL).val;
    const char* named = column(HC_HOSTNAME).val;
    if (tooLong(type, sizeof entry->hostType, "%s: Host type too long, ignoring line",
                "Host type longer than the maximum allowed length %d", liveMsg) ||
        tooLong(model, sizeof entry->hostModel, "%s: Host model too long, ignoring line",
                "Host model longer than the maximum allowed length %d", liveMsg) ||
        tooLong(named, sizeof entry->hostName, "%s:  Host name too long, ignoring line",
                "Host name longer than the maximum allowed length %d", liveMsg) ||
        tooLong(hostName, sizeof entry->hostName, "%s:  Host name too long, ignoring line",
                "Host name longer than the maximum allowed length %d", liveMsg)) {
        dok::freeHostEntry(entry);
        return 0;
    }
    // Any text starting with "!" means none and is stored empty, "!abc" as well as "!". The length
    // checks above ensure that nothing is cut here.
    snprintf(entry->hostType, sizeof entry->hostType, "%s", type != nullptr && type[0] != '!' ? type : "");
    snprintf(entry->hostModel, sizeof entry->hostModel, "%s", model != nullptr && model[0] != '!' ? model : "");
    snprintf(entry->hostName, sizeof entry->hostName, "%s", hostName);
    entry->nd = column(HC_ND).val != nullptr ? atoi(column(HC_ND).val) : 0;
    dok::takeHostThresholds(entry, keys.data(), kCreateFname);
    if (!takeResourceList(entry, column(HC_RESOURCES).val, slots)) {
        kx_syslog(LOG_ERR, "%s: too many resources for host %s, ignoring line", kCreateFname, hostName);
        LiC_msglog(LOG_ERR, kCreateFname, liveMsg, "Too many resources for host <%s>", hostName);
        dok::noteCheckError();
        dok::freeHostEntry(entry);
        return 0;
    }
    entry->rexPriority = column(HC_REXPRI).val != nullptr ? atoi(column(HC_REXPRI).val) : 0;
    // A static server unless a column says otherwise; SERVER is read last and wins over R. Text
    // that is no number gives 0, HENTRY_CLIENT.
    entry->server = HENTRY_STATIC_SERVER;
    if (column(HC_R).val != nullptr)
        entry->server = atoi(column(HC_R).val);
    if (column(HC_SERVER).val != nullptr)
        entry->server = atoi(column(HC_SERVER).val);
    // The entry carries no run window: a host added at run time has none.
    return 1;
}

void dok::freeHostEntry(hostEntry* entry) {
    if (entry == nullptr)
        return;
    // Walks to the closing null rather than to nRes, so a half-filled list is freed too. The
    // pointers are cleared below, which makes a second call harmless; the entry itself stays the
    // caller's.
    for (int i = 0; entry->resList != nullptr && entry->resList[i] != nullptr; i++)
        free(entry->resList[i]);
    free(entry->resList);
    free(entry->busyThreshold);
    entry->resList = nullptr;
    entry->busyThreshold = nullptr;
    entry->nRes = 0;
}

hostNode* dynamicAddHost(const char* hostName, hostEntry* entry, struct sockaddr_storage* addr, int numVar,
                         char** names, char** values, int* replyCode, int fromHostCache) {
    return addOrRefresh(hostName, entry, addr, numVar, names, values, replyCode, fromHostCache, true);
}

hostNode* dok::cacheHostJoin(const char* hostName, hostEntry* entry, struct sockaddr_storage* addr, int* replyCode) {
    return addOrRefresh(hostName, entry, addr, 0, nullptr, nullptr, replyCode, 1, false);
}

void dok::resetHostEntryOps(void) {
    opsState = EntryOpsState{};
}


// Gives a joined host its instances of shared resources, from the predefined maps and then from
// its RESOURCEMAP pairs. 1 when a map could not be applied, -1 when the cluster file could not be
// written. Maps applied before a failure stay in the model. The node must not be null.
int dynamicAddResourceMap(const char* clusterName, hostNode* node, int numVar, char** names, char** values,
                          int writeClusterFile) {
    static const char fname[] = "dynamicAddResourceMap";
    int result = 0;
    if (addToPredefinedRsrcmap(node) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "addToPredefinedRsrcmap");
        dok::noteCheckError();
        result = 1;
    }
    for (int i = 0; result == 0 && i < numVar && names != nullptr && values != nullptr; i++) {
        const char* v = values[i];
        if (names[i] == nullptr || strcasecmp(names[i], "RESOURCEMAP") != 0 || v == nullptr || v[0] == '\0')
            continue;
        const char* star = strchr(v, '*');
        // Splits at the first star: on hostA "4*lic" gives resource "lic" at "4@[hostA]", and a
        // bare "lic" gives "[hostA]".
        std::string res = star != nullptr ? std::string(star + 1) : std::string(v);
        std::string location = star != nullptr ? std::string(v, (size_t)(star - v)) + "@[" + node->name + "]"
                                                : std::string("[") + node->name + "]";
        int row = resNameDefined(res.c_str());
        if (row < 0) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", fname, "", 0,
                      dok::loggableText(res.c_str(), 256).c_str());
            result = 1;
            break;
        }
        if (row < dok::kBuiltInIndices) {
            kx_syslog(LOG_ERR,
                      "%s: %s(%d): Built-in resource %s can't be redefined as shared resource here. Ignoring line",
                      fname, "", 0, res.c_str());
            break;
        }
        // The predefined maps already gave this host the resource, so the pair must not add it a
        // second time.
        if (isInPredefinedRsrcmap(res.c_str(), node->name) == 1)
            continue;
        int defaultMap = 0;
        if (addResourceMap(res.c_str(), location.c_str(), "", 0, &defaultMap) < 0) {
            kx_syslog(LOG_ERR, "%s: %s(%d): addResourceMap() failed for resource <%s>; ignoring line", fname, "", 0,
                      res.c_str());
            dok::noteCheckError();
            result = 1;
            break;
        }
        resItem& item = allInfo.resItems[row];
        if (!(item.flags & RSRC_BUILTIN))
            item.flags |= RSRC_IN_MAP;
        // A numeric dynamic resource mapped by default keeps its global flag; any other
        // combination turns the resource from global into shared.
        if (!(defaultMap && (item.flags & RSRC_DYNAMIC) && item.valueType == dok::VT_NUMERIC)) {
            item.flags &= ~RSRC_GLOBAL;
            item.flags |= RSRC_SHARED;
        }
        // On the master the cluster file follows the model: the instance is
        // written into the working copy of the change the caller began.
        if (writeClusterFile == 1 &&
            (dokMembershipHooks.rsrcmapToClusterFile == nullptr ||
             dokMembershipHooks.rsrcmapToClusterFile(clusterName, 1, res.c_str(), location.c_str(), node->name) != 1)) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "addRsrcmapToClstFile");
            result = -1;
            break;
        }
    }
    // Runs after a failure too, since earlier pairs may already have added instances that the
    // node's bit arrays must show.
    dok::setupResBitArrayOf(node);
    chkUIdxAndSetDfltRunEdok();
    return result;
}
