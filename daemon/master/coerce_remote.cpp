// Translation of a remote cluster's numbering into the local one for its
// shadow hosts (see coerce_remote.h).
#include "daemon/master/coerce_remote.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/toolkit.h"
#include "comm/wire/load_vector.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/load_receipt.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_types.h"
#include "daemon/model/resource_table.h"

namespace {

// Bit 37 is bit 5 of word 1. The cast makes the shift unsigned, so a word with its top bit set
// brings in no sign bits. The bit number must not be negative.
bool bitSet(const int* words, int bit) {
    return ((unsigned)words[bit / 32] >> (bit % 32) & 1u) != 0;
}

// Shifts an unsigned 1, as bit 31 would not fit a signed int.
void setBit(int* words, int bit) {
    words[bit / 32] |= (int)(1u << (bit % 32));
}

// Indices the remote cluster sent values, thresholds and busy bits for.
int remoteIndices(const clusterNode* cluster) {
    // A negative count reads as 0, so the loops and vector sizes derived from it stay valid.
    return std::max(cluster->numIndx, 0);
}

// The name of a remote index, or null when the remote has none for it.
const char* remoteIndexName(const clusterNode* cluster, int i) {
    // The cluster's loadIndexNames must not be null when i is in range; the callers handle a
    // cluster without that table before they get here.
    return i < remoteIndices(cluster) ? cluster->loadIndexNames[i] : nullptr;
}

// The local number of the name in the remote's table of `count` names; -1
// (logged by the caller) when the number or the name is unknown.
int localOf(char* const* names, int count, int number, int (*lookUp)(const char*), const char** name) {
    *name = number >= 0 && number < count && names[number] != nullptr ? names[number] : nullptr;
    // The name is handed back even when the lookup fails, so the caller can log it. It is null
    // when the number is outside the table or its slot is empty, and the caller then has just the
    // number to show.
    return *name != nullptr ? lookUp(*name) : -1;
}

// Needs the cluster's rmtShortInfo. The remote number is turned into a name by the remote table
// and that name into a local number: if remote type 3 has a name that is local type 7, the result
// is 7.
int localType(const clusterNode* cluster, const hostNode* host, int number) {
    const char* name = nullptr;
    int local = localOf(cluster->rmtShortInfo->hostTypes, cluster->rmtShortInfo->nTypes, number, validHostType, &name);
    if (local < 0) {
        std::string text = name != nullptr ? name : std::to_string(number);
        DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: host type <%s> of host <%s>@<%s> is unknown to the local cluster",
                      "coerceHostInfo", text.c_str(), dok::orEmpty(host->name), dok::orEmpty(cluster->name));
    }
    return local;
}

// Works as localType does, through the remote table of models; -1 is returned for a model unknown
// here.
int localModel(const clusterNode* cluster, const hostNode* host, int number) {
    const char* name = nullptr;
    int local =
        localOf(cluster->rmtShortInfo->hostModels, cluster->rmtShortInfo->nModels, number, validHostModel, &name);
    if (local < 0) {
        std::string text = name != nullptr ? name : std::to_string(number);
        DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: host model <%s> of host <%s>@<%s> unknown to the local cluster",
                      "coerceHostInfo", text.c_str(), dok::orEmpty(host->name), dok::orEmpty(cluster->name));
    }
    return local;
}

// Adds the local Boolean resources named by the received words to `local`;
// the count of bits set.
int mapResources(const clusterNode* cluster, const hostNode* host, const int* received, int words, int* local,
                 const char* kind) {
    const shortKxInfo* table = cluster->rmtShortInfo;
    // Capacity of the host's bit map in bits. A local resource numbered beyond it is skipped
    // below, since setting its bit would write past the array.
    const int localBits = dok::hostResWords() * 32;
    int count = 0;
    // Bounded by the remote table and by the words received: with 40 resources but one word, bits
    // 0 to 31 are looked at. A null map comes with 0 words, so it is not read.
    for (int i = 0; i < table->nRes && i / 32 < words; i++) {
        if (!bitSet(received, i))
            continue;
        const char* name = table->resName != nullptr ? table->resName[i] : nullptr;
        int pos = name != nullptr ? validResource(name) : -1;
        if (pos < 0) {
            DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: %s <%s> from host <%s>@<%s> unknown to the local cluster, ignored",
                          "coerceRHostResources", kind, dok::orEmpty(name), dok::orEmpty(host->name), dok::orEmpty(cluster->name));
            // An unknown resource costs just its own bit; the rest of the map is still translated.
            continue;
        }
        // Only Boolean resources are held as bits of a host.
        if (shortInfo.stringResBitMaps != nullptr && bitSet(shortInfo.stringResBitMaps, pos))
            continue;
        if (pos >= localBits)
            continue;
        setBit(local, pos);
        count++;
    }
    return count;
}

int bitsIn(const int* words, int count) {
    int n = 0;
    for (int i = 0; i < count; i++)
        n += __builtin_popcount((unsigned)words[i]);
    return n;
}

}  // namespace

// A cluster without rmtShortInfo is taken to share the local numbering, so its numbers are stored
// unchanged. Otherwise an unknown type or model is stored as -1, which later users of typeNo and
// modelNo have to expect.
void coerceHostInfo(clusterNode* cluster, hostNode* host, shortHInfo* record) {
    if (cluster == nullptr || host == nullptr || record == nullptr)
        return;
    if (cluster->rmtShortInfo == nullptr) {
        host->typeNo = (short)record->hostType;
        host->modelNo = (short)record->hostModel;
        return;
    }
    host->typeNo = (short)localType(cluster, host, record->hostType);
    host->modelNo = (short)localModel(cluster, host, record->hostModel);
}

void coerceRHostResources(clusterNode* cluster, hostNode* host, shortHInfo* record) {
    if (cluster == nullptr || host == nullptr || record == nullptr || host->resBitMaps == nullptr ||
        host->dedResBitMaps == nullptr)
        return;
    const int words = dok::hostResWords();
    // Also the length used for resBitMap2, which has no count of its own here. A missing first map
    // makes it 0, so the second is then not read either.
    const int received = record->resBitMap != nullptr ? std::max(record->numResWords, 0) : 0;
    host->resClass = record->hostAttr;
    if (cluster->rmtShortInfo == nullptr) {
        // The same numbering: the words as they came; words not received are clear.
        for (int w = 0; w < words; w++) {
            // With 3 local words and 2 received, the third becomes 0; received words beyond the
            // local size are dropped.
            host->resBitMaps[w] = w < received ? record->resBitMap[w] : 0;
            host->dedResBitMaps[w] = w < received && record->resBitMap2 != nullptr ? record->resBitMap2[w] : 0;
        }
        host->numRes = (short)bitsIn(host->resBitMaps, words);
        return;
    }
    // The host's numRes counts resources that found a local Boolean counterpart, so it can be
    // lower than the number of bits the remote set. The dedicated map below does not add to it.
    host->numRes = (short)mapResources(cluster, host, record->resBitMap, received, host->resBitMaps, "resource");
    if (record->resBitMap2 != nullptr)
        mapResources(cluster, host, record->resBitMap2, received, host->dedResBitMaps, "DResource");
}

void coerceRHostBusyThreshold(clusterNode* cluster, hostNode* host, shortHInfo* record) {
    if (cluster == nullptr || host == nullptr || record == nullptr || host->busyThreshold == nullptr ||
        record->thresholds == nullptr)
        return;
    const int sent = remoteIndices(cluster);
    if (cluster->loadIndexNames == nullptr) {
        // With shared numbering the values go over by position, and local indices past the
        // remote's count get INFINIT_LOAD in place of a threshold that was not sent.
        for (int i = 0; i < host->numLoads; i++)
            host->busyThreshold[i] = i < sent ? record->thresholds[i] : INFINIT_LOAD;
        return;
    }
    // Here position means nothing, so each value goes to the slot of the local index with the same
    // name. Local indices the remote does not name keep the threshold they had.
    for (int i = 0; i < sent; i++) {
        const char* name = remoteIndexName(cluster, i);
        int local = name != nullptr ? validLoadIndex(name) : -1;
        // A known name is not enough: the host's array holds numLoads entries, and an index beyond
        // them would be written outside it.
        if (local < 0 || local >= host->numLoads) {
            DOK_DEBUG_LOG(LC_MULTI, LOG_ERR, "%s: load index <%s> of cluster <%s> is unknown to the local cluster, ignored",
                          "coerceRHostBusyThreshold", dok::orEmpty(name), dok::orEmpty(cluster->name));
            continue;
        }
        host->busyThreshold[local] = record->thresholds[i];
    }
}

int coerceHStatusByLoadIndx(XDR* xdrs, clusterNode* cluster, hostNode* host) {
    static const char fname[] = "coerceHStatusByLoadIndx";
    if (cluster == nullptr || host == nullptr || host->status == nullptr)
        return -1;
    // Word 0 is the status itself and the busy bits start in word 1. With 11 indices 11 / 32 + 2
    // gives 2 words, with 40 it gives 3. The sender must have used the same count, or the stream
    // is read out of step.
    const int sentWords = remoteIndices(cluster) / 32 + 2;
    const int localWords = host->numLoads / 32 + 2;
    std::vector<int> sent((size_t)sentWords, 0);
    // The words go to a local vector first, so a stream that ends early returns -1 with the host's
    // status unchanged.
    for (int w = 0; w < sentWords; w++) {
        if (!xdr_int(xdrs, &sent[(size_t)w])) {
            kx_syslog(LOG_ERR, "%s: xdr_int() failed for getting <%s> host status for cluster <%s>", fname,
                      dok::orEmpty(host->name), dok::orEmpty(cluster->name));
            return -1;
        }
    }
    // After the copy, bits past the remote's count are cleared: with 11 remote and 13 local
    // indices, bits 11 and 12 of the busy words go to 0, whatever the last received word held
    // there.
    if (cluster->loadIndexNames == nullptr) {
        // The same indices: the words as they came, words not received clear.
        for (int w = 0; w < localWords; w++)
            host->status[w] = w < sentWords ? sent[(size_t)w] : 0;
        // Busy bits of indices the remote does not have were not sent.
        for (int j = remoteIndices(cluster); j < host->numLoads; j++)
            host->status[1 + j / 32] &= (int)~(1u << (j % 32));
        return 0;
    }
    // The first word is not numbered by load index, so it needs no translation. The busy words are
    // cleared next, because the loop below just sets bits.
    host->status[0] = sent[0];
    for (int w = 1; w < localWords; w++)
        host->status[w] = 0;
    for (int j = 0; j < remoteIndices(cluster); j++) {
        // Passing the address of word 1 makes bit 0 the first load index. That word exists even
        // when the remote has no indices, as at least two words are read.
        if (!bitSet(&sent[1], j))
            continue;
        const char* name = remoteIndexName(cluster, j);
        int local = name != nullptr ? validLoadIndex(name) : -1;
        if (local < 0 || local >= host->numLoads) {
            DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: load index <%s> of cluster <%s> is not defined locally, ignore its status",
                          fname, dok::orEmpty(name), dok::orEmpty(cluster->name));
            continue;
        }
        // The bit moves to the local position: if remote index 12 has the name of local index 14,
        // bit 14 is set.
        setBit(&host->status[1], local);
        DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: load index <%s> of cluster <%s> is busy", fname, name,
                      dok::orEmpty(cluster->name));
    }
    // Indices unknown here are no failure; -1 is kept for a missing argument or a stream that
    // could not be read.
    return 0;
}

void coerceRHostLoadIndices(clusterNode* cluster, hostNode* host, float* values) {
    if (cluster == nullptr || host == nullptr || values == nullptr || host->load == nullptr ||
        host->rawLoad == nullptr)
        return;
    const int sent = remoteIndices(cluster);
    // Keeps the user count within what was sent: 20 user indices out of 13 sent become 13, so the
    // built-in count derived from it below cannot turn negative.
    const int sentUsers = std::clamp(cluster->numUsrIndx, 0, sent);
    // The smaller of the local table and the host's arrays, so the writes bounded by it stay
    // inside load and rawLoad.
    const int localCount = std::min(allInfo.numIndx, host->numLoads);
    if (cluster->loadIndexNames == nullptr) {
        int users = copyIndices(values, sent, sentUsers, host);
        // User indices the remote did not send read as missing.
        const int localBuiltIn = allInfo.numIndx - allInfo.numUsrIndx;
        // The return value of copyIndices is taken as the number of user indices filled. With 11
        // built-in and 4 user indices here and 2 filled, slots 13 and 14 are marked missing.
        for (int i = localBuiltIn + users; i < localCount; i++)
            host->load[i] = host->rawLoad[i] = INFINIT_LOAD;
        return;
    }
    // Uses the host's resource bits and, below, its modelNo, both in local numbering. For a remote
    // with its own tables, coerceHostInfo and coerceRHostResources must therefore have run first,
    // or the loads are normalized for the wrong machine.
    const int ncpus = dok::normalizationCpus(&host->statInfo, host->resBitMaps, host->topology);
    const float factor = dok::modelCpuFactor(host->modelNo);
    const int remoteBuiltIn = sent - sentUsers;
    const int localBuiltIn = std::max(allInfo.numIndx - allInfo.numUsrIndx, 0);
    // Built-in indices come first in the vector and are matched by position, not by name, as far
    // as both sides and the host's arrays have them.
    const int common = std::min({remoteBuiltIn, localBuiltIn, localCount});
    for (int j = 0; j < common; j++) {
        host->rawLoad[j] = values[j];
        // The first three indices are normalized by CPU count and model factor; the others are the
        // same in load and rawLoad.
        host->load[j] = j <= 2 ? normalizeRq(ncpus, values[j], factor) : values[j];
    }
    // Must come before the user indices are placed: every slot past the common built-in ones
    // starts as missing, and the loop below overwrites those the remote has a value for.
    for (int j = common; j < localCount; j++)
        host->load[j] = host->rawLoad[j] = INFINIT_LOAD;
    // User indices follow the built-in ones in the vector, so with 11 built-in and 2 user indices
    // these are positions 11 and 12. Their local slots are found by name, and the values are
    // stored without normalization.
    for (int i = remoteBuiltIn; i < sent; i++) {
        const char* name = remoteIndexName(cluster, i);
        int local = name != nullptr ? validLoadIndex(name) : -1;
        if (local < 0 || local >= localCount) {
            DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG,
                          "%s: user load index <%s> defined by cluster <%s> is unknown to the local cluster, ignored",
                          "coerceRHostLoadIndices", dok::orEmpty(name), dok::orEmpty(cluster->name));
            continue;
        }
        host->load[local] = host->rawLoad[local] = values[i];
    }
}

void coerceRClusTypeModelClass(clusterNode* cluster, int typeMask, int modelMask) {
    static const char fname[] = "coerceRClusTypeModelClass";
    // Without a remote table there is nothing to translate by, so typeClass and modelClass keep
    // their values.
    if (cluster == nullptr || cluster->rmtShortInfo == nullptr)
        return;
    const shortKxInfo* table = cluster->rmtShortInfo;
    int types = 0;
    int models = 0;
    for (int i = 0; i < 32; i++) {
        const char* name = nullptr;
        // Bit i stands for entry i of the remote table. A typeMask of 5 has bits 0 and 2; if their
        // names are local types 3 and 1, types becomes 8 + 2 = 10.
        if (typeMask >> i & 1) {
            int local = localOf(table->hostTypes, table->nTypes, i, validHostType, &name);
            // A mask has 32 bits, so a type with a local number of 32 or more cannot be shown in
            // it and is left out; shifting by that much would be undefined.
            if (local >= 0 && local < 32)
                types |= (int)(1u << local);
        }
        if (modelMask >> i & 1) {
            int local = localOf(table->hostModels, table->nModels, i, validHostModel, &name);
            if (local >= 0 && local < 32)
                models |= (int)(1u << local);
        }
    }
    // The stored masks are in local numbering while the arguments are in the remote's, so these
    // fields must not be passed in again as masks. They are replaced even when nothing could be
    // translated.
    cluster->typeClass = types;
    cluster->modelClass = models;
    if (types == 0)
        kx_syslog(LOG_WARNING, "%s: local cluster does not know any host type defined by remote cluster <%s>", fname,
                  dok::orEmpty(cluster->name));
    if (models == 0)
        kx_syslog(LOG_WARNING, "%s: local cluster does not know any host model defined by remote cluster <%s>",
                  fname, dok::orEmpty(cluster->name));
}
