// The ordering of a decision query's candidates (see candidate_order.h).
//
// A pass computes every candidate's compared value once, then sorts
// (status word, value) entries with a stable merge sort: the comparator reads
// no host node, so a pass over 10,000 hosts costs one walk of the nodes plus
// the sort itself.
#include "daemon/master/candidate_order.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/time/dt_window.h"
#include "comm/wire/load_vector.h"
#include "daemon/load/ncpus.h"
#include "daemon/master/candidates.h"
#include "daemon/master/decision.h"
#include "daemon/master/host_data.h"
#include "daemon/model/host_node.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"

namespace {

// Rows of the run queues and of the logged-in users.
constexpr int kR15m = 2;
constexpr int kLs = 6;
// Status word 1's busy bit of the idle-time index.
constexpr int kIdleBusyBit = 0x80;
// Locked by the administrator, by a run window or by the master.
constexpr int kLockedBits = HOST_STAT_LOCKED | HOST_STAT_WIND | HOST_STAT_LOCKED_MASTER;
// The value of a static resource a host has no instance of.
constexpr float kNoStaticValue = -2147483648.0f;

// What a row after the load indices reads of a host.
enum class StaticRow { Ncpus, Ndisks, Maxmem, Maxswp, Maxtmp, Cpuf, Rexpri, Nprocs, Ncores, Nthreads, Instance };

// The context compareCandidates reads.
dok::CompareState compareState;

bool isLoadIndex(int idx) {
    return idx >= 0 && idx < allInfo.numIndx;
}

// 1 when a smaller value of the row is better.
bool smallerIsBetter(int idx) {
    return idx >= 0 && idx < allInfo.nRes && allInfo.resItems[idx].orderType == 0;
}

bool increasingIndex(int idx) {
    return li != nullptr && idx >= 0 && idx < li_len && li[idx].increasing;
}

// The kind of a static row, by its name: the rows of the host's static
// record stand right after the load indices in the configured table.
StaticRow staticRowOf(int idx) {
    static const struct {
        const char* name;
        StaticRow row;
    } kRows[] = {
        {"ncpus", StaticRow::Ncpus},   {"ndisks", StaticRow::Ndisks}, {"maxmem", StaticRow::Maxmem},
        {"maxswp", StaticRow::Maxswp}, {"maxtmp", StaticRow::Maxtmp}, {"cpuf", StaticRow::Cpuf},
        {"rexpri", StaticRow::Rexpri}, {"nprocs", StaticRow::Nprocs}, {"ncores", StaticRow::Ncores},
        {"nthreads", StaticRow::Nthreads},
    };
    if (idx < 0 || idx >= allInfo.nRes)
        return StaticRow::Instance;
    for (const auto& r : kRows)
        if (strcmp(allInfo.resItems[idx].name, r.name) == 0)
            return r.row;
    return StaticRow::Instance;
}

float instanceValue(const hostNode* host, const char* resName) {
    for (int i = 0; i < host->numInstances && host->instances != nullptr; i++) {
        const resourceInstance* ins = host->instances[i];
        if (ins != nullptr && ins->resName != nullptr && strcmp(ins->resName, resName) == 0)
            return ins->value != nullptr ? (float)atof(ins->value) : 0.0f;
    }
    return kNoStaticValue;
}

float staticValue(hostNode* host, int idx, StaticRow row) {
    const statInfo& info = host->statInfo;
    switch (row) {
    case StaticRow::Ncpus: return (float)compute_ncpus(host);
    case StaticRow::Ndisks: return (float)info.nDisks;
    case StaticRow::Maxmem: return (float)info.maxMem;
    case StaticRow::Maxswp: return (float)info.maxSwap;
    case StaticRow::Maxtmp: return (float)info.maxTmp;
    case StaticRow::Cpuf: return dok::hostCpuFactor(host);
    case StaticRow::Rexpri: return (float)host->rexPriority;
    case StaticRow::Nprocs: return (float)info.maxCpus;
    case StaticRow::Ncores: return (float)info.pct2;
    case StaticRow::Nthreads: return (float)info.pct3;
    case StaticRow::Instance: break;
    }
    if (idx < 0 || idx >= allInfo.nRes)
        return kNoStaticValue;
    return instanceValue(host, allInfo.resItems[idx].name);
}

// The host's load value on index idx; 2^31, the missing mark, for an index
// its arrays do not hold.
float loadValue(const hostNode* host, int idx) {
    return idx < host->numLoads ? host->load[idx] : INFINIT_LOAD;
}

float rawLoadValue(const hostNode* host, int idx) {
    return idx < host->numLoads ? host->rawLoad[idx] : INFINIT_LOAD;
}

// indexValue with the static row already known.
float valueOf(hostNode* host, int idx, int options, StaticRow row) {
    if (idx >= 0 && idx <= kR15m) {
        if (options & DEC_NORMALISED_RQ)
            return loadValue(host, idx);
        if (options & DEC_EFFECTIVE_RQ) {
            float v = loadValue(host, idx) * dok::hostCpuFactor(host) - 1.0f;
            return v < 0.0f ? 0.0f : v;
        }
        return rawLoadValue(host, idx);
    }
    if (isLoadIndex(idx))
        return loadValue(host, idx);
    return staticValue(host, idx, row);
}

float penaltyOf(const hostNode* host, int idx, float unit) {
    if (host->placeMark)
        return 0.0f;
    float pen = loadValue(host, idx) * unit;
    return increasingIndex(idx) ? pen : -pen;
}

// ---- The comparison rules, on what the hosts' nodes hold ------------------------------

bool goodStatus(int s, int relaxed) {
    return !(s & badStatusMask) || (relaxed && !(s & relaxedStatusMask));
}

// 1 when, by one of the rules, the host of word `first` comes before that of
// `second`; rule 5 (two unavailable hosts) is the caller's.
bool statusRuleFirst(int first, int second, int relaxed) {
    if (goodStatus(first, relaxed) && !goodStatus(second, relaxed))
        return true;
    if (!relaxed && !(first & relaxedStatusMask) && (second & (HOST_STAT_BUSY | kLockedBits)))
        return true;
    if (!(first & HOST_STAT_UNAVAIL) && (second & HOST_STAT_UNAVAIL))
        return true;
    return (first & HOST_STAT_BUSY) && (second & kLockedBits);
}

int statusOrder(int a, int b, int relaxed) {
    if (statusRuleFirst(b, a, relaxed))
        return 1;
    if (statusRuleFirst(a, b, relaxed))
        return -1;
    if ((a & HOST_STAT_UNAVAIL) && (b & HOST_STAT_UNAVAIL))
        return -1;
    return 0;
}

int valueOrder(float va, float vb, bool ascending) {
    if (ascending)
        return va > vb ? 1 : -1;
    return vb > va ? 1 : -1;
}

int statusWord(const hostNode* host) {
    return host->status != nullptr ? host->status[0] : 0;
}

void clearRequesterIdleBusy(hostNode* host) {
    if (host != nullptr && host == fromHostPtr && host->status != nullptr)
        host->status[1] &= ~kIdleBusyBit;
}

bool statusCompared(int options) {
    return !((options & DEC_DESKTOP) && isDesktopCluster());
}

// ---- The sort --------------------------------------------------------------------------

// One candidate as a pass compares it.
struct Entry {
    hostNode* host;
    float value;
    int status;
};

struct SortArea {
    std::vector<Entry> entries;
    std::vector<Entry> scratch;
};
// Kept between requests: a pass allocates only when the list outgrew it.
SortArea area;

struct EntryOrder {
    bool withStatus;
    int relaxed;
    bool ascending;
    // 1 when b, the later entry, goes before a.
    bool later(const Entry& a, const Entry& b) const {
        if (withStatus) {
            int s = statusOrder(a.status, b.status, relaxed);
            if (s != 0)
                return s > 0;
        }
        return valueOrder(a.value, b.value, ascending) > 0;
    }
};

// EntryOrder without the status step, for a list whose status words all
// compare as equal: the same answers, read from the values alone.
template <bool Ascending>
struct ValueOrder {
    bool later(const Entry& a, const Entry& b) const {
        return Ascending ? a.value > b.value : b.value > a.value;
    }
};

// Stable: an entry passes an earlier one only when the comparator puts the
// earlier one second.
template <class Order>
void insertionSort(Entry* e, int n, const Order& order) {
    for (int i = 1; i < n; i++) {
        Entry x = e[i];
        int j = i;
        while (j > 0 && order.later(e[j - 1], x)) {
            e[j] = e[j - 1];
            j--;
        }
        e[j] = x;
    }
}

template <class Order>
void mergeRuns(const Entry* in, Entry* out, int lo, int mid, int hi, const Order& order) {
    int i = lo, j = mid, k = lo;
    while (i < mid && j < hi)
        out[k++] = order.later(in[i], in[j]) ? in[j++] : in[i++];
    while (i < mid)
        out[k++] = in[i++];
    while (j < hi)
        out[k++] = in[j++];
}

// Bottom-up merge sort over runs sorted by insertion; the result in e.
template <class Order>
void stableSort(Entry* e, Entry* scratch, int n, const Order& order) {
    constexpr int kRun = 16;
    for (int lo = 0; lo < n; lo += kRun)
        insertionSort(e + lo, n - lo < kRun ? n - lo : kRun, order);
    Entry* from = e;
    Entry* to = scratch;
    for (int width = kRun; width < n; width *= 2) {
        for (int lo = 0; lo < n; lo += 2 * width) {
            int mid = lo + width < n ? lo + width : n;
            int hi = lo + 2 * width < n ? lo + 2 * width : n;
            mergeRuns(from, to, lo, mid, hi, order);
        }
        std::swap(from, to);
    }
    if (from != e)
        memcpy(e, from, (size_t)n * sizeof(Entry));
}

// True when no two of the n entries can be told apart by their status: every
// word is the same and the status step finds it level with itself.
bool statusLevel(const Entry* e, int n, int relaxed) {
    if (n < 1)
        return true;
    const int s = e[0].status;
    for (int i = 1; i < n; i++)
        if (e[i].status != s)
            return false;
    return statusOrder(s, s, relaxed) == 0;
}

// Sorts the entries by order, or by the values alone when the status step
// would decide no comparison.
void sortEntries(Entry* e, Entry* scratch, int n, const EntryOrder& order) {
    if (order.withStatus && !statusLevel(e, n, order.relaxed)) {
        stableSort(e, scratch, n, order);
        return;
    }
    if (order.ascending)
        stableSort(e, scratch, n, ValueOrder<true>{});
    else
        stableSort(e, scratch, n, ValueOrder<false>{});
}

// Without room for the entries: the same order, straight on the nodes.
void sortInPlace(int count) {
    for (int i = 1; i < count; i++) {
        hostNode* x = candidates[i];
        int j = i;
        while (j > 0 && compareCandidates(candidates[j - 1], x) > 0) {
            candidates[j] = candidates[j - 1];
            j--;
        }
        candidates[j] = x;
    }
}

// Sorts the first count candidates by the stored context.
void sortPass(int count) {
    const dok::CompareState& st = compareState;
    const bool withStatus = statusCompared(st.options);
    const StaticRow row = isLoadIndex(st.idx) ? StaticRow::Instance : staticRowOf(st.idx);
    const bool penalised = !(st.pass & ORDER_PASS_FIXED) && isLoadIndex(st.idx);
    try {
        area.entries.resize((size_t)count);
        area.scratch.resize((size_t)count);
    } catch (const std::bad_alloc&) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "sortAndCut", "malloc");
        sortInPlace(count);
        return;
    }
    Entry* e = area.entries.data();
    for (int i = 0; i < count; i++) {
        dok::prefetchCandidate(i, count);
        hostNode* h = candidates[i];
        float v = valueOf(h, st.idx, st.options, row);
        if (penalised)
            v += penaltyOf(h, st.idx, st.unit);
        e[i] = {h, v, statusWord(h)};
        if (withStatus && count > 1)
            clearRequesterIdleBusy(h);
    }
    sortEntries(e, area.scratch.data(), count, EntryOrder{withStatus, st.relaxed, st.ascending != 0});
    for (int i = 0; i < count; i++)
        candidates[i] = e[i].host;
}

// Sorts the first count candidates, status first, then by the score each
// had at its position, largest first; stable.
void scorePass(int count, const float* scores, int relaxed, int options) {
    try {
        area.entries.resize((size_t)count);
        area.scratch.resize((size_t)count);
    } catch (const std::bad_alloc&) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "sortByScore", "malloc");
        return;
    }
    const bool withStatus = statusCompared(options);
    Entry* e = area.entries.data();
    for (int i = 0; i < count; i++) {
        e[i] = {candidates[i], scores[i], statusWord(candidates[i])};
        if (withStatus && count > 1)
            clearRequesterIdleBusy(candidates[i]);
    }
    sortEntries(e, area.scratch.data(), count, EntryOrder{withStatus, relaxed, false});
    for (int i = 0; i < count; i++)
        candidates[i] = e[i].host;
}

// The requester's judgement against the last chosen host on one key: true
// when it is worse by more than the margin.
bool requesterLoses(hostNode* req, hostNode* last, int idx, int nPref, int count) {
    const bool preferred = last->placeMark != 0;
    float penalty = 0.0f;
    if (!preferred) {
        penalty = (float)((double)nPref * (double)indexValue(last, idx, 0) / (25.0 * count));
        if (!smallerIsBetter(idx))
            penalty = -penalty;
    }
    const float m = indexValue(req, idx, 0);
    const float o = indexValue(last, idx, 0) + penalty;
    float threshold = 0.0f;
    if (isLoadIndex(idx) && li != nullptr && idx < li_len) {
        const float margin = li[idx].replaceMargin[preferred ? 1 : 0];
        if (idx <= kR15m) {
            const float cr = dok::hostCpuFactor(req), cl = dok::hostCpuFactor(last);
            threshold = cr / cl * margin / cl;
        } else {
            threshold = margin;
        }
    }
    return smallerIsBetter(idx) ? m - o > threshold : o - m > threshold;
}

}  // namespace

// ---- Values ------------------------------------------------------------------------------

float indexValue(hostNode* host, int idx, int options) {
    return valueOf(host, idx, options, isLoadIndex(idx) ? StaticRow::Instance : staticRowOf(idx));
}

float staticIndexValue(hostNode* host, int idx) {
    return staticValue(host, idx, staticRowOf(idx));
}

void preferencePenalty(hostNode* a, hostNode* b, int idx, float* penA, float* penB, float unit) {
    *penA = penaltyOf(a, idx, unit);
    *penB = penaltyOf(b, idx, unit);
}

int countSlots(int count) {
    int slots = 0;
    for (int i = 0; i < count && candidates != nullptr; i++)
        if (candidates[i] != nullptr)
            slots += candidates[i]->capacity;
    return slots;
}

// ---- Comparators ------------------------------------------------------------------------

void dok::setCompareState(const CompareState& state) {
    compareState = state;
}

int compareStatus(hostNode* a, hostNode* b, int relaxed) {
    clearRequesterIdleBusy(a);
    clearRequesterIdleBusy(b);
    return statusOrder(statusWord(a), statusWord(b), relaxed);
}

int compareValue(hostNode* a, hostNode* b, int idx, int ascending, int pass, int, float unit, int options) {
    float penA = 0.0f, penB = 0.0f;
    if (!(pass & ORDER_PASS_FIXED) && isLoadIndex(idx))
        preferencePenalty(a, b, idx, &penA, &penB, unit);
    return valueOrder(indexValue(a, idx, options) + penA, indexValue(b, idx, options) + penB, ascending != 0);
}

int compareCandidates(hostNode* a, hostNode* b) {
    const dok::CompareState& st = compareState;
    if (statusCompared(st.options)) {
        int s = compareStatus(a, b, st.relaxed);
        if (s != 0)
            return s;
    }
    return compareValue(a, b, st.idx, st.ascending, st.pass, st.relaxed, st.unit, st.options);
}

// ---- The ordering -----------------------------------------------------------------------

int findNPref(int count, int numPrefs, char** preferredHosts) {
    static const char fname[] = "findNPref()";
    std::optional<dok::ShortNameLookup> lookup;
    if (numPrefs > 0 && preferredHosts != nullptr) {
        lookup.emplace(preferredHosts, numPrefs, 0);
        if (!lookup->ok()) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
            lookup.reset();
        }
    }
    int marked = 0;
    for (int i = 0; i < count; i++) {
        dok::prefetchCandidate(i, count);
        hostNode* host = candidates[i];
        if (host == nullptr)
            continue;
        // Cleared only where set: a store to every node would copy every
        // page of the host table in the query's forked child.
        if (host->placeMark != 0)
            host->placeMark = 0;
        if (numPrefs <= 0 || preferredHosts == nullptr)
            continue;
        bool named = false;
        if (lookup.has_value()) {
            if (const std::vector<int>* same = lookup->find(host->name))
                for (size_t k = 0; k < same->size() && !named; k++)
                    named = hostMatchesName(host, preferredHosts[(*same)[k]]) != 0;
        } else {
            for (int k = 0; k < numPrefs && !named; k++)
                named = hostMatchesName(host, preferredHosts[k]) != 0;
        }
        if (named) {
            host->placeMark = 1;
            marked++;
        }
    }
    return marked;
}

int sortAndCut(int key, int count, int nPref, int want, char pass, int relaxed, float tol, int options) {
    if (count <= 0 || candidates == nullptr)
        return count < 0 ? 0 : count;
    const bool reverse = key < 0;
    const int idx = std::abs(key) - 1;
    int keep = 0;
    if (pass & ORDER_PASS_FINAL) {
        keep = count < want ? count : want;
    } else if (count > want) {
        const int divisor = idx <= kR15m || idx == kLs ? 5 : 8;
        keep = (count - want + divisor - 1) / divisor;
    }
    if (!(pass & ORDER_PASS_CUT))
        keep = count;
    // A count wanted below 0 must not reach before the list.
    if (keep > count)
        keep = count;

    dok::CompareState st;
    st.idx = idx;
    if (pass & ORDER_PASS_FIXED)
        st.ascending = !(pass & ORDER_PASS_DESCENDING);
    else
        st.ascending = smallerIsBetter(idx) != reverse;
    st.pass = pass;
    st.relaxed = relaxed;
    st.unit = want > 0 ? (float)((double)nPref * 0.05 / want) : 0.0f;
    st.options = options;
    dok::setCompareState(st);
    sortPass(count);
    if (pass & ORDER_PASS_FINAL)
        return count;

    const float first = indexValue(candidates[0], idx, options);
    for (int i = count - keep; i < count; i++)
        if (std::fabs(indexValue(candidates[i], idx, options) - first) >= tol)
            return i;
    return count;
}

int orderCandidates(resVal* val, int want, int numPrefs, char** preferredHosts, int count, int placeMode,
                    int relaxed, int options) {
    if (val == nullptr || candidates == nullptr || count <= 0)
        return count;
    const int nPref = findNPref(count, numPrefs, preferredHosts);
    const int numOrder = val->numOrder < 0 ? 0 : val->numOrder > 11 ? 11 : val->numOrder;
    char pass = ORDER_PASS_CUT;
    for (int k = numOrder - 1; k >= 0; k--) {
        if (k == 0)
            pass |= ORDER_PASS_FINAL;
        if (placeMode && (pass & ORDER_PASS_FINAL))
            pass = ORDER_PASS_FINAL;
        const int before = count;
        const int idx = std::abs(val->order[k]) - 1;
        const float tol = isLoadIndex(idx) && li != nullptr && idx < li_len ? li[idx].orderTolerance : 0.0f;
        count = sortAndCut(val->order[k], count, nPref, want, pass, relaxed, tol, options);
        bool skipToFirst = count == want;
        if (placeMode && countSlots(count) <= want) {
            count = before;
            skipToFirst = true;
        }
        if (skipToFirst && k > 1)
            k = 1;
    }

    hostNode* req = fromHostPtr;
    if (req != nullptr && count > 0) {
        for (int i = 0; i < count; i++)
            if (candidates[i] == req)
                return count;
        hostNode* last = candidates[count - 1];
        bool loses = false;
        for (int k = numOrder - 1; k >= 0 && !loses; k--)
            loses = requesterLoses(req, last, std::abs(val->order[k]) - 1, nPref, count);
        if (!loses)
            candidates[count - 1] = req;
    }
    return count;
}

void dok::sortByScore(int count, const float* scores, int relaxed, int options) {
    if (count > 1 && scores != nullptr)
        scorePass(count, scores, relaxed, options);
}
