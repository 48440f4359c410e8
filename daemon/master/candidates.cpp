// The candidate list of a decision query and its collection (see
// candidates.h).
#include "daemon/master/candidates.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <strings.h>

#include "base/log.h"
#include "base/str_util.h"
#include "comm/wire/load_vector.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/master/decision.h"
#include "daemon/master/host_data.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/load_index.h"
#include "daemon/model/host_node.h"
#include "resreq/strict/evaluator.h"
#include "resreq/syntax_msg.h"
#include "resreq/tcl_eval.h"

hostNode** candidates = nullptr;
hostNode* fromHostPtr = nullptr;

namespace {

constexpr int kFirstRoom = 256;
// Longest short name compared.
constexpr size_t kShortNameMax = 1024;

// The room of candidates.
int room = 0;

void freeList() {
    free(candidates);
    candidates = nullptr;
    room = 0;
}

// True when the requirement reserves more memory, swap or temporary space
// than the host has at all.
bool reservesMoreThanHostHas(const resVal* val, const hostNode* host) {
    if (val == nullptr || val->values == nullptr || val->numRes <= dok::MEM)
        return false;
    const struct {
        int index;
        int maximum;
    } limits[] = {
        {dok::MEM, host->statInfo.maxMem},
        {dok::SWP, host->statInfo.maxSwap},
        {dok::TMP, host->statInfo.maxTmp},
    };
    for (const auto& l : limits) {
        float amount = val->values[l.index];
        // Reserved amounts of 2^31 and more in magnitude are "none".
        if (std::fabs(amount) < INFINIT_LOAD && amount > (float)l.maximum)
            return true;
    }
    return false;
}

// The names 1.. of the request that the host answers to: through the lookup
// only those that share its short name, without it every one.
bool matchesRequestName(hostNode* host, const decisionReq* req, const dok::ShortNameLookup* lookup) {
    if (lookup != nullptr) {
        const std::vector<int>* same = lookup->find(host->name);
        if (same == nullptr)
            return false;
        for (int i : *same)
            if (hostMatchesName(host, req->hostNames[i]))
                return true;
        return false;
    }
    for (int i = 1; i < req->numNames; i++)
        if (hostMatchesName(host, req->hostNames[i]))
            return true;
    return false;
}

bool statusHas(const hostNode* host, int bits) {
    return host->status != nullptr && (host->status[0] & bits) != 0;
}

// One of the request's names 1.. is the name of a cluster.
bool namesACluster(const decisionReq* req) {
    for (int i = 1; i < req->numNames; i++)
        if (req->hostNames[i] != nullptr && h_getEnt_(&clusterNameTbl, req->hostNames[i]) != nullptr)
            return true;
    return false;
}

}  // namespace

// ---- The list -----------------------------------------------------------------------

int initCandList(void) {
    freeList();
    candidates = static_cast<hostNode**>(calloc(kFirstRoom, sizeof(hostNode*)));
    if (candidates == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "initCandList", "calloc");
        return -1;
    }
    room = kFirstRoom;
    return 0;
}

int addCandList(hostNode* host, int index) {
    if (index < 0)
        return -1;
    if (index >= room) {
        int grown = room > 0 ? room : kFirstRoom;
        while (grown <= index && grown <= INT32_MAX / 2)
            grown *= 2;
        void* bigger = grown > index ? realloc(candidates, (size_t)grown * sizeof(hostNode*)) : nullptr;
        if (bigger == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "addCandList", "realloc");
            freeList();
            return -1;
        }
        candidates = static_cast<hostNode**>(bigger);
        memset(candidates + room, 0, (size_t)(grown - room) * sizeof(hostNode*));
        room = grown;
    }
    candidates[index] = host;
    return 0;
}

void dok::prefetchCandidate(int i, int count) {
    constexpr int kNode = 16, kValues = 8;
    if (i + kNode < count && candidates[i + kNode] != nullptr) {
        const hostNode* h = candidates[i + kNode];
        __builtin_prefetch(&h->name);
        __builtin_prefetch(&h->load);
        __builtin_prefetch(&h->placeMark);
    }
    if (i + kValues < count && candidates[i + kValues] != nullptr) {
        const hostNode* h = candidates[i + kValues];
        __builtin_prefetch(h->name);
        __builtin_prefetch(h->status);
        __builtin_prefetch(h->load);
        __builtin_prefetch(h->rawLoad);
    }
}

int dok::candidateRoom(void) {
    return room;
}

void dok::resetCandidates(void) {
    freeList();
    fromHostPtr = nullptr;
}

// ---- Names ----------------------------------------------------------------------------

std::string_view dok::shortNameOf(const char* name) {
    size_t n = 0;
    while (n < kShortNameMax && name[n] != '\0' && name[n] != '.' && name[n] != '@')
        n++;
    return std::string_view(name, n);
}

size_t dok::ShortNameLookup::Hash::operator()(std::string_view s) const {
    // FNV-1a over the lower-case bytes: names compare without regard to case.
    size_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= (size_t)tolower(c);
        h *= 1099511628211ull;
    }
    return h;
}

bool dok::ShortNameLookup::Equal::operator()(std::string_view a, std::string_view b) const {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

dok::ShortNameLookup::ShortNameLookup(char** names, int count, int first) {
    try {
        for (int i = first; i < count; i++)
            if (names[i] != nullptr)
                byShort_[shortNameOf(names[i])].push_back(i);
        ok_ = true;
    } catch (const std::bad_alloc&) {
        byShort_.clear();
        ok_ = false;
    }
}

const std::vector<int>* dok::ShortNameLookup::find(const char* hostName) const {
    if (hostName == nullptr)
        return nullptr;
    auto it = byShort_.find(shortNameOf(hostName));
    return it != byShort_.end() ? &it->second : nullptr;
}

int hostMatchesName(hostNode* host, const char* name) {
    if (host == nullptr || name == nullptr || host->name == nullptr)
        return 0;
    const char* at = strchr(name, '@');
    if (at == nullptr)
        return equalHost_(host->name, name);
    if (host->cluster == nullptr || host->cluster->name == nullptr || strcmp(host->cluster->name, at + 1) != 0)
        return 0;
    char hostPart[KX_HOSTNAMELEN + 1];
    size_t len = (size_t)(at - name);
    if (len > KX_HOSTNAMELEN)
        return 0;
    memcpy(hostPart, name, len);
    hostPart[len] = '\0';
    return equalHost_(host->name, hostPart);
}

// ---- The collection ------------------------------------------------------------------

int getEligibleSites(resVal* val, decisionReq* req, int withClients, char* requesterFound) {
    static const char fname[] = "getEligibleSites";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG3, "%s:Entering this routine...", fname);
    if (initCandList() < 0)
        return -1;
    if (fromHostPtr == nullptr) {
        if (req->numNames < 1 || req->hostNames == nullptr || req->hostNames[0] == nullptr)
            return 0;
        fromHostPtr = findHost(req->hostNames[0]);
        if (fromHostPtr == nullptr)
            return 0;
    }
    const int named = namesACluster(req) ? GRAB_CLUSTER_NAMED : 0;
    int count = 0;
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        if (!(c->status & CLUST_ELIGIBLE))
            continue;
        const int flags = named | ((c->status & CLUST_ALL_ELIGIBLE) ? GRAB_WHOLE_CLUSTER : 0);
        DOK_DEBUG_LOG(LC_SCHED, LOG_DEBUG2, "getEligibleSites: Looking at hosts on %s", c->name);
        count = grabHosts(c, c->servers, val, req, count, requesterFound, flags);
        if (count >= 0 && withClients)
            count = grabHosts(c, c->clients, val, req, count, requesterFound, flags);
        if (count < 0)
            return -1;
    }
    DOK_DEBUG_LOG(LC_SCHED, LOG_DEBUG2, "getEligibleSites: Returning <%d> candidates", count);
    return count;
}

namespace {

// Hosts the strict evaluator judges in one call.
constexpr int kBatchHosts = 256;
// Host types whose verdict on a default selection is remembered in a scan.
constexpr int kTypesRemembered = 64;

// The records of the hosts waiting for one call of the strict evaluator.
// Each record's resource pairs are copied out of getResPairs' buffer, which
// the next host's record reuses.
struct JudgeBatch {
    hostNode* hosts[kBatchHosts];
    tclHostData data[kBatchHosts];
    int verdicts[kBatchHosts];
    int pairStart[kBatchHosts];
    std::vector<resPair> pairs;
    int n = 0;
};
JudgeBatch batch;

// The hosts of one host list that pass the request's filters, judged by the
// requirement's selection, and the ones it holds on stored as candidates in
// list order.
class HostScan {
public:
    HostScan(resVal* val, decisionReq* req, int count, char* requesterFound, bool stopAtNames)
        : val_(val), req_(req), count_(count), requesterFound_(requesterFound), stopAtNames_(stopAtNames) {
        // A floating client has no type of its own to restrict the default
        // selection to.
        restrictType_ =
            fromHostPtr != nullptr && fromHostPtr->floatClient ? 0 : (char)(req->options & DEC_REQUESTER_TYPE);
        requester_ = req->numNames > 0 && req->hostNames != nullptr ? req->hostNames[0] : nullptr;
        // Judging hosts other than one at a time would leave out or reorder
        // the per-host debug lines of the evaluators and of this scan.
        const bool quiet = !dok::debugOn(LC_LOADINDX | LC_TRACE);
        byType_ = quiet && (usingNewParser ? dok::strictSelectByTypeAlone(val->selectStr)
                                           : dok::tclSelectByTypeAlone(val->selectStr));
        // A scan that stops at the named hosts' count judges no host after
        // that, so it judges them one at a time.
        batched_ = quiet && usingNewParser && !stopAtNames;
        batch.n = 0;
        batch.pairs.clear();
    }

    int count() const { return count_; }

    // Judges the host (or queues it for judging); false when memory ran
    // out or the scan has what it needs.
    bool offer(hostNode* host) {
        const bool typed = byType_ && (ignDedicatedResource != 0 || host->dedResBitMaps == nullptr);
        int verdict = typed ? rememberedVerdict(dok::hostTypeName(host)) : -2;
        if (verdict == -2 && batched_ && !typed)
            return queue(host);
        // Candidates are stored in list order: the queued hosts go first.
        if (!flush())
            return false;
        if (verdict == -2) {
            verdict = judgeOne(host);
            if (typed)
                remember(dok::hostTypeName(host), verdict);
        }
        return take(host, verdict);
    }

    // Judges the queued hosts; false when memory ran out.
    bool flush() {
        if (batch.n == 0)
            return true;
        const int n = batch.n;
        batch.n = 0;
        for (int i = 0; i < n; i++)
            if (batch.data[i].resPairs != nullptr)
                batch.data[i].resPairs = batch.pairs.data() + batch.pairStart[i];
        evalResReqBatch_new(val_->selectStr, batch.data, n, restrictType_, batch.verdicts);
        batch.pairs.clear();
        for (int i = 0; i < n; i++)
            if (!take(batch.hosts[i], batch.verdicts[i]))
                return false;
        return true;
    }

private:
    bool queue(hostNode* host) {
        tclHostData& data = batch.data[batch.n];
        getTclHostData(&data, host, fromHostPtr, 0);
        if (data.resPairs != nullptr) {
            batch.pairStart[batch.n] = (int)batch.pairs.size();
            try {
                batch.pairs.insert(batch.pairs.end(), data.resPairs, data.resPairs + data.numResPairs);
            } catch (const std::bad_alloc&) {
                kx_syslog(LOG_ERR, "%s: %s() failed.", "grabHosts", "malloc");
                count_ = -1;
                return false;
            }
        }
        batch.hosts[batch.n++] = host;
        return batch.n < kBatchHosts || flush();
    }

    int judgeOne(hostNode* host) {
        static const char fname[] = "grabHosts";
        tclHostData data;
        getTclHostData(&data, host, fromHostPtr, 0);
        int verdict = usingNewParser ? evalResReq_new(val_->selectStr, &data, restrictType_)
                                     : evalResReq(val_->selectStr, &data, restrictType_);
        if (dok::debugOn(LC_LOADINDX))
            logEvaluationResult(verdict, fname, host->name, val_->selectStr);
        if (verdict != 1 && statusHas(host, HOST_STAT_UNAVAIL))
            DOK_DEBUG_LOG(LC_TRACE | LC_LOADINDX, LOG_DEBUG2, "%s: The host %s is unavailable", fname, host->name);
        return verdict;
    }

    // Stores the host when the selection holds on it. False when memory
    // ran out, or when the scan stops at the named hosts' count.
    bool take(hostNode* host, int verdict) {
        if (verdict != 1 || done_)
            return true;
        // Once found, the requester needs no further comparison.
        if (requester_ != nullptr && !*requesterFound_ && equalHost_(host->name, requester_))
            *requesterFound_ = 1;
        if (addCandList(host, count_) < 0) {
            count_ = -1;
            return false;
        }
        count_++;
        if (stopAtNames_ && count_ >= req_->numNames) {
            done_ = true;
            return false;
        }
        return true;
    }

    int rememberedVerdict(const char* type) const {
        for (int i = 0; i < nTypes_; i++)
            if (types_[i] == type)
                return verdicts_[i];
        return -2;
    }

    void remember(const char* type, int verdict) {
        if (nTypes_ < kTypesRemembered) {
            types_[nTypes_] = type;
            verdicts_[nTypes_++] = verdict;
        }
    }

    resVal* val_;
    decisionReq* req_;
    int count_;
    char* requesterFound_;
    bool stopAtNames_;
    char restrictType_ = 0;
    const char* requester_ = nullptr;
    bool byType_ = false;
    bool batched_ = false;
    bool done_ = false;
    // The default selection's verdicts by type name (the name's address:
    // hosts of one type share it).
    const char* types_[kTypesRemembered] = {};
    int verdicts_[kTypesRemembered] = {};
    int nTypes_ = 0;
};

}  // namespace

int grabHosts(clusterNode* cluster, hostNode* hostList, resVal* val, decisionReq* req, int count,
              char* requesterFound, int flags) {
    static const char fname[] = "grabHosts";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG3, "%s:Entering this routine...", fname);
    const bool byName = req->decisionKind == 1 && !(flags & GRAB_WHOLE_CLUSTER);
    const bool stopAtNames = req->decisionKind == 1 && !(flags & GRAB_CLUSTER_NAMED);
    // Built once per scan, so that each host costs one look-up.
    std::optional<dok::ShortNameLookup> lookup;
    if (byName && req->numNames > 1) {
        lookup.emplace(req->hostNames, req->numNames);
        if (!lookup->ok()) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
            lookup.reset();
        }
    }
    HostScan scan(val, req, count, requesterFound, stopAtNames);
    bool going = true;
    for (hostNode* host = hostList; host != nullptr && going; host = host->next) {
        // Every list links its hosts when they are added; this write is for a
        // node that came another way, and stays conditional, since in a
        // query's forked child a store to every node would copy every page
        // of the host table.
        if (host->cluster != cluster)
            host->cluster = cluster;
        if ((req->options & DEC_NO_JOB_VMS) && (host->flags & HFLAG_VY_JOBVM))
            continue;
        if ((req->options & DEC_NO_VY_HOSTS) && (host->flags & HFLAG_VY_SERVER))
            continue;
        if (reservesMoreThanHostHas(val, host))
            continue;
        if (byName && !matchesRequestName(host, req, lookup ? &*lookup : nullptr))
            continue;
        if (!(req->options & DEC_EXPIRED_OK) && statusHas(host, HOST_STAT_EXPIRED))
            continue;
        going = scan.offer(host);
    }
    if (going)
        scan.flush();
    return scan.count();
}

int removeBadHosts(int count, int keep, int relaxed) {
    if (keep >= count || candidates == nullptr)
        return count;
    int remaining = count;
    for (int i = 0; i < count && remaining > keep; i++) {
        hostNode* host = candidates[i];
        if (host == nullptr || host->status == nullptr)
            continue;
        const int status = host->status[0];
        if (!(status & badStatusMask) || (relaxed && !(status & relaxedStatusMask)))
            continue;
        if (host == fromHostPtr)
            fromHostPtr = nullptr;
        candidates[i] = nullptr;
        remaining--;
    }
    int kept = 0;
    for (int i = 0; i < count; i++)
        if (candidates[i] != nullptr)
            candidates[kept++] = candidates[i];
    return kept;
}
