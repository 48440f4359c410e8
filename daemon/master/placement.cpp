// The placement answer (see placement.h): slots, assignment, the reply and
// the notice that follows it.
#include "daemon/master/placement.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/ncpus.h"
#include "daemon/master/candidate_order.h"
#include "daemon/master/candidates.h"
#include "daemon/master/decision.h"
#include "daemon/master/load_adjust.h"
#include "daemon/model/host_node.h"
#include "daemon/model/load_index.h"

namespace {

// A reservation below this does not limit.
constexpr float kNegligible = 0.01f;

// Clamps instead of wrapping, as the hosts' task counts are shorts: 40000 becomes 32767.
short toShort(long v) {
    if (v > 32767)
        return 32767;
    if (v < -32768)
        return -32768;
    return (short)v;
}

// The reply's bytes for n entries, at most.
size_t replyBytes(size_t n) {
    // Each entry takes a length word, the longest name padded to four bytes, and two more words.
    // Were KX_HOSTNAMELEN 64, that would be 76 bytes an entry.
    return dok::kHeaderRoom + 4 + n * (4 + ((KX_HOSTNAMELEN + 3) & ~size_t{3}) + 4 + 4);
}

}  // namespace

// Computes two limits for a host: capacity leaves the running load out of the CPU share,
// freeCapacity takes it into account. Both start from the CPU count, and each resource reserved in
// the request can only lower them.
void estimateSlots(hostNode* host, resVal* val) {
    if (host == nullptr || val == nullptr)
        return;
    int n = compute_ncpus(host);
    // A host whose CPU count is not known yet still takes one task.
    if (n < 1)
        n = 1;
    const int mask = val->rusageIndexMask;
    long slots = n;
    const float step = li != nullptr && li_len > dok::R15S ? li[dok::R15S].jobLoad[0] : 0.0f;
    // The load one job adds sets the starting count: 8 CPUs and a step of 0.5 give 16 slots.
    if ((mask & 0x7) && step > 0.0f)
        slots = (long)((float)n / step);
    long freeSlots = slots;
    static const int kIndices[] = {0, 1, 2, 8, 9, 10};
    for (int j : kIndices) {
        if (!(mask & (1 << j)) || val->values == nullptr)
            continue;
        const float v = val->values[j];
        // A reservation of the whole host leaves room for one task, whatever the other resources
        // say.
        if ((double)v >= dok::kWholeHost) {
            host->capacity = host->freeCapacity = 1;
            return;
        }
        // This also keeps zero and negative values away from the divisions below.
        if (v < kNegligible)
            continue;
        if (j <= dok::R15M) {
            const float raw = host->rawLoad != nullptr && j < host->numLoads ? host->rawLoad[j] : 0.0f;
            // The load is checked for range before rounding. The remainder keeps busy below n, so
            // a CPU is left to share out: 8 CPUs, load 3 and a reservation of 2 give (8 - 3) / 2 =
            // 2 free slots and 8 / 2 = 4 in all.
            const long busy = std::isfinite(raw) && std::fabs(raw) < 1e9f ? std::lround(raw) % n : 0;
            long f = (long)((float)(n - busy) / v);
            // CPU reservations never bring a host below one slot, unlike the amounts further down,
            // which can give 0.
            if (f < 1)
                f = 1;
            long s = (long)((float)n / v);
            if (s < 1)
                s = 1;
            freeSlots = std::min(freeSlots, f);
            slots = std::min(slots, s);
        } else if (j >= dok::TMP && j <= dok::MEM) {
            const float have = host->load != nullptr && j < host->numLoads ? host->load[j] : 0.0f;
            // Whole tasks that fit into the amount present: 1000 with 300 reserved gives 3. A host
            // without a value for the index gives 0. The range is cut before the conversion to an
            // integer.
            const double k = std::trunc(std::trunc((double)have) / (double)v);
            const long kk = k > 32767.0 ? 32767 : k < -32768.0 ? -32768 : (long)k;
            slots = std::min(slots, kk);
            freeSlots = std::min(freeSlots, kk);
        }
    }
    host->capacity = toShort(slots);
    host->freeCapacity = toShort(freeSlots);
}

void estimateAllSlots(int count, resVal* val) {
    for (int i = 0; i < count; i++)
        if (candidates[i] != nullptr)
            estimateSlots(candidates[i], val);
}

// Spreads numHosts tasks over the first count candidates and leaves the shares in placedTasks. It
// needs the capacities from estimateSlots. Tasks that find no slot are simply left over.
void selectBestInstances(int count, int numHosts, int exclusive, int relaxed) {
    // Shares from an earlier decision must go first, as placedEntries reports every candidate with
    // a positive count.
    for (int i = 0; i < count; i++)
        if (candidates[i] != nullptr)
            candidates[i]->placedTasks = 0;
    int left = numHosts;
    if (count < 1 || left < 1)
        return;
    if (exclusive) {
        for (int i = 0; i < count; i++) {
            hostNode* h = candidates[i];
            // The first host with more slots than tasks takes them all; one with exactly as many
            // goes through the sorting below.
            if (h != nullptr && h->capacity > numHosts) {
                h->placedTasks = toShort(numHosts);
                return;
            }
        }
        std::vector<float> scores((size_t)count);
        // The fraction runs from 1 down to 1 / count and separates equal capacities by their
        // position: with four candidates of capacity 3 the scores are 4, 3.75, 3.5 and 3.25.
        for (int i = 0; i < count; i++)
            scores[(size_t)i] = (candidates[i] != nullptr ? candidates[i]->capacity : 0) +
                                (float)(count - i) / (float)count;
        dok::sortByScore(count, scores.data(), relaxed, 0);
        for (int i = 0; i < count && left > 0; i++) {
            hostNode* h = candidates[i];
            if (h == nullptr)
                continue;
            const int take = std::min(left, std::max(0, (int)h->capacity));
            h->placedTasks = toShort(take);
            left -= take;
        }
        return;
    }
    for (int i = 0; i < count && left > 0; i++) {
        hostNode* h = candidates[i];
        if (h == nullptr)
            continue;
        int take = h->freeCapacity;
        // A host in the first half that can hold all that is left takes it beyond its free slots:
        // of four candidates, the first with capacity 8 and 2 free takes all 6 remaining tasks,
        // while the third would take 2. This always brings left to 0, so the second pass cannot
        // count those slots again.
        if (h->capacity >= left && i < count / 2)
            take = h->capacity;
        take = std::max(0, std::min(take, left));
        h->placedTasks = toShort(h->placedTasks + take);
        left -= take;
    }
    // The second pass uses the slots held back for running load: capacity 8 with 2 free and 5
    // tasks left adds 5, for 7 in all.
    for (int i = 0; i < count && left > 0; i++) {
        hostNode* h = candidates[i];
        if (h == nullptr || h->capacity == h->freeCapacity)
            continue;
        const int d = std::min(h->capacity - h->freeCapacity, left);
        if (d <= 0)
            continue;
        h->placedTasks = toShort(h->placedTasks + d);
        h->capacity = toShort(h->capacity - d);
        left -= d;
    }
}

// Lists the hosts with tasks in candidate order, passing over the others.
std::vector<placeEntry> dok::placedEntries(int count) {
    std::vector<placeEntry> out;
    for (int i = 0; i < count; i++) {
        hostNode* h = candidates[i];
        if (h == nullptr || h->placedTasks <= 0)
            continue;
        placeEntry e{};
        snprintf(e.hostName, sizeof e.hostName, "%s", h->name != nullptr ? h->name : "");
        e.taskCount = h->placedTasks;
        out.push_back(e);
    }
    return out;
}

// Runs the whole answer: drop unfit hosts, estimate slots, order, assign, encode, send, and
// finally adjust the loads for the chosen hosts. A refusal at any stage ends it before a task is
// recorded in the loads.
void dok::answerPlacement(DecisionQuery& query, int count) {
    static const char fname[] = "placeReq";
    const decisionReq& req = query.req;
    const int options = req.options;
    const int relaxed = options & DEC_DAEMONS_IGNORED;
    const bool exact = (options & DEC_EXACT_COUNT) != 0;

    int n = removeBadHosts(count, 0, relaxed);
    estimateAllSlots(n, &query.val);
    // The requesting host gets its slots too, even if it is not among the candidates.
    if (fromHostPtr != nullptr)
        estimateSlots(fromHostPtr, &query.val);
    if (n == 0 || (exact && countSlots(n) < req.numHosts)) {
        query.refuse(DOKE_NOT_ENOUGH_HOSTS);
        return;
    }
    n = orderCandidates(&query.val, std::min(req.numHosts, n), req.numNames, req.hostNames, n, 1, relaxed,
                        options);
    // Checked again because ordering can return fewer candidates than it was given.
    if (exact && countSlots(n) < req.numHosts) {
        query.refuse(DOKE_NOT_ENOUGH_HOSTS);
        return;
    }
    selectBestInstances(n, req.numHosts, options & DEC_EXCLUSIVE, relaxed);

    std::vector<placeEntry> entries;
    std::vector<char> buf;
    // The buffer size depends on the number of entries, so the entries come first; either
    // allocation may throw.
    try {
        entries = placedEntries(n);
        buf.resize(replyBytes(entries.size()));
    } catch (const std::bad_alloc&) {
        // Set by hand so that %m in the log names the cause.
        errno = ENOMEM;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        query.refuse(DOKE_NO_MEM);
        return;
    }
    placeReply reply{(int)entries.size(), entries.data()};
    const int len = encodeReply(buf.data(), (int)buf.size(), query.header(), DOKE_OK, &reply,
                                (xdrproc_t)xdr_placeReply);
    if (len < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_NUV");
        return;
    }
    const int sent = sendReply(buf.data(), len, query.header(), query.from(), query.channel());
    if (sent < 0) {
        if (replyLineNow(query.from(), fname))
            kx_syslog(LOG_ERR, "%s: %s failed to send the placement reply to %s (len=%d): %m", fname,
                      query.channel() < 0 ? "udpSendDgram/chanSendDgramExt_" : "chanWrite_",
                      peerText(query.from()).c_str(), len);
        return;
    }
    // An answer too long for a datagram was not given: the requester asks
    // again over TCP, and only the placement it receives counts.
    if (sent > 0)
        return;
    // The chosen hosts are the first ones with tasks: the notice names them
    // in the reply's order.
    jobXfer xfer{};
    xfer.numHosts = (int)entries.size();
    snprintf(xfer.resReq, sizeof xfer.resReq, "%s", req.resReq);
    // Only borrowed: entries must outlive the call to loadAdj.
    xfer.placeEntries = entries.data();
    std::vector<hostNode*> placed;
    // The same order and test as in placedEntries, so placed[k] is the host named in entries[k].
    for (int i = 0; i < n; i++)
        if (candidates[i] != nullptr && candidates[i]->placedTasks > 0)
            placed.push_back(candidates[i]);
    loadAdj(&xfer, placed.data(), (int)placed.size(), 1);
}
