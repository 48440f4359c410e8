// The load query's answer (see load_query.h): the collected candidates
// narrowed by their state, ordered, and encoded from their host nodes in one
// pass into one buffer sized from the reply's content.
#include "daemon/master/load_query.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/log.h"
#include "comm/wire/codec.h"
#include "comm/wire/load_vector.h"
#include "comm/wire/query_msg.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/reply.h"
#include "daemon/master/rvmod.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/candidate_order.h"
#include "daemon/master/candidates.h"
#include "daemon/master/decision.h"
#include "daemon/master/shared_resources.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_table.h"

namespace {

// Clients of this protocol version or older do not know the bit of the
// process-execution manager being down.
constexpr int kLastVersionWithoutKivBit = 15;
// The reply's flags.
constexpr int kFlagSharedResource = 0x1;
constexpr int kFlagNoReprovision = 0x2;

// Bytes of a fixed text field of cap characters on the wire, at most.
constexpr size_t fieldBytes(size_t cap) {
    return 4 + ((cap + 3) & ~size_t{3});
}

// Words of status per host: word 0, then one busy bit per reported index.
int statusWords(int nIndex) {
    return nIndex / 32 + 2;
}

// The most bytes the header and a reply of nHost hosts and nIndex indices
// encode to.
size_t replyBytes(int nHost, int nIndex) {
    const size_t perHost = 4 + fieldBytes(KX_HOSTNAMELEN) + 4 * (size_t)statusWords(nIndex) + 4 * (size_t)nIndex;
    return dok::kHeaderRoom + 8 + (size_t)nIndex * fieldBytes(KX_NAMELEN) + (size_t)nHost * perHost + 8;
}

// The encoded answer of the handler, kept between requests: a query
// allocates only when it outgrew it.
dok::LoadAnswer handlerAnswer;

// The name a host is reported under.
void reportedName(const hostNode* host, int options, char* out, size_t room) {
    const char* name = host->name != nullptr ? host->name : "";
    const clusterNode* c = host->cluster;
    if ((options & DEC_QUALIFIED_NAMES) && c != nullptr && c != myClusterPtr && c->name != nullptr &&
        isGridBroker()) {
        // A qualified name is cut to 63 characters.
        snprintf(out, room < KX_HOSTNAMELEN ? room : KX_HOSTNAMELEN, "%s@%s", name, c->name);
        return;
    }
    // The common case, once per host of a whole-cluster reply: a plain copy.
    const size_t len = strnlen(name, room - 1);
    memcpy(out, name, len);
    out[len] = '\0';
}

// Fills entry e for host with the reported indices of val.
void fillEntry(loadEntry& e, hostNode* host, const resVal& val, int options, int version) {
    const int nIndex = val.numIndices;
    int word0 = host->status != nullptr ? host->status[0] : HOST_STAT_UNAVAIL;
    if (version <= kLastVersionWithoutKivBit)
        word0 &= ~HOST_STAT_NO_KIV;
    e.status[0] = word0;
    for (int w = 1; w < statusWords(nIndex); w++)
        e.status[w] = 0;
    const bool unavailable = (word0 & HOST_STAT_UNAVAIL) != 0;
    const float absent = (word0 & HOST_STAT_VY_USABLE) ? 0.0f : INFINIT_LOAD;
    for (int j = 0; j < nIndex; j++) {
        const int idx = val.indices[j];
        if (unavailable) {
            e.li[j] = absent;
            continue;
        }
        e.li[j] = indexValue(host, idx, options);
        if (idx >= 0 && idx < host->numLoads && host->status != nullptr &&
            (host->status[1 + idx / 32] & (1 << (idx % 32))))
            e.status[1 + j / 32] |= 1 << (j % 32);
    }
}

// Whether the table has a shared resource at all: without one no host
// defines one, and the hosts' instances need no comparison with the table.
bool anySharedResource() {
    for (int r = 0; r < allInfo.nRes && allInfo.resItems != nullptr; r++)
        if (allInfo.resItems[r].flags & RSRC_SHARED)
            return true;
    return false;
}

// The reply being encoded straight from the chosen candidates: the head of
// the reply (counts, index names; flags and count of changes once the hosts
// are done) and room for one host's entry at a time.
struct ReplyStream {
    dok::DecisionQuery* query = nullptr;
    loadReply head = {};
    std::vector<char*> names;
    std::vector<int> status;
    std::vector<float> values;
};

// Encodes the first head.nHost candidates as xdr_loadReply encodes a reply
// of their records, writing each host's entry as soon as it is filled so that
// no record of the whole reply is kept.
bool_t xdrStreamedReply(XDR* xdrs, ReplyStream* s, NUVHeader* hdr) {
    loadReply& reply = s->head;
    int nIndex = reply.nIndex;
    if (xdrs->x_op != XDR_ENCODE || !xdr_int(xdrs, &reply.nHost) || !xdr_int(xdrs, &nIndex))
        return FALSE;
    for (int j = 0; j < nIndex; j++)
        if (!dok::xdr_fixedString(xdrs, reply.indexNames[j], KX_NAMELEN))
            return FALSE;
    const resVal& val = s->query->val;
    const int options = s->query->req.options;
    const int version = s->query->header()->version;
    loadEntry e;
    e.status = s->status.data();
    e.li = s->values.data();
    // Once one host is found to define a shared resource, or when none can,
    // the others need no look.
    bool lookFor = anySharedResource();
    for (int i = 0; i < reply.nHost; i++) {
        dok::prefetchCandidate(i, reply.nHost);
        hostNode* host = candidates[i];
        reportedName(host, options, e.hostName, sizeof e.hostName);
        fillEntry(e, host, val, options, version);
        if (lookFor && definedSharedResource(host, &allInfo)) {
            reply.flags |= kFlagSharedResource;
            lookFor = false;
        }
        if (!xdr_arrayElement(xdrs, &e, hdr, (xdrproc_t)xdr_loadEntry, &nIndex))
            return FALSE;
    }
    if (rvmod_is_init() && !rvmod_can_reprovision())
        reply.flags |= kFlagNoReprovision;
    return xdr_int(xdrs, &reply.flags) && xdr_u_int(xdrs, &reply.updHostInfoCnt);
}

// Lays out the head of the reply over the first nEntry candidates and the
// room of one entry.
void startReply(ReplyStream& s, dok::DecisionQuery& query, int nEntry) {
    const resVal& val = query.val;
    const int nIndex = val.numIndices > 0 && val.indices != nullptr ? val.numIndices : 0;
    s.query = &query;
    s.status.resize((size_t)statusWords(nIndex));
    s.values.resize((size_t)(nIndex > 0 ? nIndex : 1));
    s.names.resize((size_t)nIndex + 1);
    for (int j = 0; j < nIndex; j++) {
        const int idx = val.indices[j];
        s.names[(size_t)j] = idx >= 0 && idx < allInfo.nRes ? allInfo.resItems[idx].name : const_cast<char*>("");
    }
    s.names[(size_t)nIndex] = nullptr;
    s.head = loadReply{};
    s.head.nHost = nEntry;
    s.head.nIndex = nIndex;
    s.head.indexNames = s.names.data();
    s.head.updHostInfoCnt = query.hostInfoCnt;
}

// Narrows the candidates by their state and orders them: the number of
// hosts to report, or -1 with the refusal's code in *code.
int chooseHosts(dok::DecisionQuery& query, int count, int* code) {
    const decisionReq& req = query.req;
    const int options = req.options;
    const int relaxed = options & DEC_DAEMONS_IGNORED;
    int n = count;
    if (options & DEC_GOOD_ONLY) {
        n = removeBadHosts(n, 0, relaxed);
        if (n == 0 || ((options & DEC_EXACT_COUNT) && n < req.numHosts)) {
            *code = DOKE_NOT_ENOUGH_HOSTS;
            return -1;
        }
    } else {
        n = removeBadHosts(n, req.numHosts, relaxed);
    }
    DOK_DEBUG_LOG(LC_SCHED, LOG_DEBUG2, "ldReq: ncandidates=%d ldReq.numHosts=%d clName=%d", n, req.numHosts,
                  (int)query.namedCluster);
    const int want = req.numHosts < n ? req.numHosts : n;
    // A count below 1 asks for no host: nothing to order.
    if (want < 1)
        return 0;
    if (!(options & DEC_NO_ORDER))
        orderCandidates(&query.val, want, req.numNames, req.hostNames, n, 0, relaxed, options);
    return want;
}

}  // namespace

bool dok::buildLoadAnswer(DecisionQuery& query, int count, LoadAnswer& answer) {
    static const char fname[] = "loadReq";
    answer.code = DOKE_OK;
    answer.len = 0;
    const int nEntry = chooseHosts(query, count, &answer.code);
    if (nEntry < 0)
        return false;
    ReplyStream stream;
    try {
        startReply(stream, query, nEntry);
        const size_t size = replyBytes(nEntry, stream.head.nIndex);
        if (size > (size_t)INT32_MAX)
            throw std::bad_alloc();
        if (answer.buf.size() < size)
            answer.buf.resize(size);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        answer.code = DOKE_NO_MEM;
        return false;
    }
    const int len = encodeReply(answer.buf.data(), (int)answer.buf.size(), query.header(), DOKE_OK, &stream,
                                (xdrproc_t)xdrStreamedReply);
    if (len < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_NUV");
        answer.code = DOKE_OK;
        return false;
    }
    answer.len = len;
    return true;
}

void dok::answerLoadQuery(DecisionQuery& query, int count) {
    static const char fname[] = "loadReq";
    LoadAnswer& answer = handlerAnswer;
    if (!buildLoadAnswer(query, count, answer)) {
        // DOKE_OK here: the encoding failed and was logged; nothing is sent.
        if (answer.code != DOKE_OK)
            query.refuse(answer.code);
        return;
    }
    // An answer too long for a datagram tells the requester to ask over TCP.
    if (sendReply(answer.buf.data(), answer.len, query.header(), query.from(), query.channel()) < 0 &&
        replyLineNow(query.from(), fname))
        kx_syslog(LOG_ERR, "%s: Failed in sending kxload reply to %s (len=%d): %m", fname,
                  peerText(query.from()).c_str(), answer.len);
}
