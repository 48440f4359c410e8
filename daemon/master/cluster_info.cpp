// The cluster list and cluster-information answers (see cluster_info.h).
#include "daemon/master/cluster_info.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_mask.h"
#include "comm/wire/codec.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/info_tables.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_table.h"

namespace {

// Reply buffers: the list's, and the cluster information's as a datagram.
constexpr int kListReplySize = 8192;
// Compared with the encoded length in clusInfoReq when there is no channel; a reply on a channel
// may be longer.
constexpr int kClusterInfoDgramSize = 16384;

// Status of a described cluster: available (with its work-exchange bits) or not.
constexpr int kClusterAvailable = 1;
// Added to kClusterAvailable, so a cluster that both imports and exports work reports 1 + 4 + 8 =
// 13. kClusterUnavailable goes out alone, without these bits.
constexpr int kClusterImports = 4;
constexpr int kClusterExports = 8;
constexpr int kClusterUnavailable = 2;

// The selection, rebuilt by every request.
clusterNode* selection[kMaxInfoClusters];

void logTooManyClusters(const char* fname) {
    kx_syslog(LOG_WARNING, "%s: more than %d clusters; those beyond are left out", fname, kMaxInfoClusters);
}

// Exact, case-sensitive match. A null name on either side matches nothing, and an empty list gives
// false, so the caller must test numClusters first if no names is to mean no filter.
bool named(const clusterInfoReq* req, const char* name) {
    for (int i = 0; i < req->numClusters; i++) {
        if (req->clusterNames[i] != nullptr && name != nullptr && strcmp(req->clusterNames[i], name) == 0)
            return true;
    }
    return false;
}

// Text longer than room - 1 characters is cut and still terminated; a null text leaves the field
// an empty string.
void copyText(char* field, size_t room, const char* text) {
    snprintf(field, room, "%s", text != nullptr ? text : "");
}

// Servers of the local cluster that can take work: the expired dynamic hosts
// kept in the table and the job virtual machines are not among them.
int localServerCount(const clusterNode* c) {
    // With 10 servers, 2 expired dynamic hosts and 1 job container the result is 7 when
    // keepDynamicHost is 1, and 9 otherwise, as the expired hosts are then not subtracted.
    int n = c->numServers;
    if (keepDynamicHost == 1)
        n -= numExpiredDynamicHost;
    return n - numVYvmjobContainers;
}

// One cluster's description for a requester of that version; zeros stands in
// for a bit map the record does not have.
void describe(shortCInfo* info, const clusterNode* c, int version, int* zeros) {
    // An unavailable cluster returns early with little more than its names filled in. The zeros
    // set here are what the encoder then finds as its counts and pointers.
    memset(info, 0, sizeof *info);
    copyText(info->clusterName, sizeof info->clusterName, c->name);
    copyText(info->clusterLabel2, sizeof info->clusterLabel2, c->authMethod);
    // On the master the status bit is enough; on another host the record must also have a master
    // host. Without either, the requester gets the cluster name, authMethod and the unavailable
    // status.
    bool available = (c->status & CLUST_INFO_AVAIL) && (masterMe || c->masterPtr != nullptr);
    if (!available) {
        info->status = kClusterUnavailable;
        return;
    }
    info->status = kClusterAvailable;
    if (c->status & CLUST_IMPORT_WORK)
        info->status += kClusterImports;
    if (c->status & CLUST_EXPORT_WORK)
        info->status += kClusterExports;
    // The local cluster's master is read from its host record and may be missing, which gives an
    // empty name. For a remote cluster the name is kept as text in the cluster record.
    const char* master = c == myClusterPtr ? (c->masterPtr != nullptr ? c->masterPtr->name : nullptr)
                                           : c->rmtMasterName;
    copyText(info->masterName, sizeof info->masterName, master);
    copyText(info->clusterLabel, sizeof info->clusterLabel, c->managerName);
    info->adminUid = c->managerId;
    info->clusterWord2 = c->resClass;
    info->typeClass = c->typeClass;
    info->modelClass = c->modelClass;
    info->clusterWord3 = c->numIndx;
    info->clusterWord4 = c->numUsrIndx;
    info->clusterWord5 = c->usrIndxClass;
    // The deductions of localServerCount come from counters of this daemon's own hosts, so a
    // remote cluster's count goes out as recorded.
    info->numServers = c == myClusterPtr ? localServerCount(c) : c->numServers;
    info->numClients = c->numClients;
    info->nAdmins = c->nAdmins;
    // These pointers, like the bit maps below, are borrowed from the cluster record. The
    // description owns none of them, so it must be encoded before the record changes and must not
    // be released with the XDR free routine.
    info->adminIds = c->adminIds;
    info->admins = c->admins;
    // The requester's version decides how much it gets: up to 3 no resources, 4 to 7 resources but
    // no types or models, from 8 on all three. The counts are those of the local tables, for a
    // remote cluster too.
    info->nRes = version <= 3 ? 0 : allInfo.nRes;
    // The count above can be positive while the record has no map; the shared zero words then read
    // as no bit set and keep the encoder off a null pointer. The same holds for types and models.
    info->resBitMap = c->resBitMaps != nullptr ? c->resBitMaps : zeros;
    info->nTypes = version <= 7 ? 0 : allInfo.nTypes;
    info->typeBitMap = c->typeBitMaps != nullptr ? c->typeBitMaps : zeros;
    info->nModels = version <= 7 ? 0 : allInfo.nModels;
    info->modelBitMap = c->modelBitMaps != nullptr ? c->modelBitMaps : zeros;
    copyText(info->clusterLabel3, sizeof info->clusterLabel3, c->localAuthMethod);
}

}  // namespace

// Returns the file's one static array, so a caller has to finish with the result before selecting
// again. The entries are the model's own records, not copies.
clusterNode** selectInfoClusters(const clusterInfoReq* req, int* count) {
    static const char fname[] = "selectInfoClusters";
    int n = 0;
    if (!fendrelMode) {
        if (myClusterPtr != nullptr)
            selection[n++] = myClusterPtr;
    } else {
        for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
            // Skipped before the limit is tested, so inactive or unnamed clusters use up no room
            // in the selection.
            if (!(c->status & CLUST_ACTIVE))
                continue;
            if (req != nullptr && req->numClusters > 0 && !named(req, c->name))
                continue;
            // Tested before the store, so exactly 400 matches fit without a warning and the 401st
            // ends the walk. A local cluster further down the list is then left out, and the swap
            // below finds nothing to move.
            if (n == kMaxInfoClusters) {
                logTooManyClusters(fname);
                break;
            }
            selection[n++] = c;
        }
    }
    // Starts at 1 because a local cluster already in front needs no move. The swap disturbs the
    // order of one other entry: B, C, local becomes local, C, B.
    for (int i = 1; i < n; i++) {
        if (selection[i] == myClusterPtr) {
            std::swap(selection[0], selection[i]);
            break;
        }
    }
    *count = n;
    return selection;
}

void clusListReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "clusListReq";
    // Outside multi-cluster mode any host can answer, since its own cluster's name is all it
    // lists. The -1 says that the request came as a datagram.
    if (fendrelMode && !isMasterCandidate) {
        dok::redirectToMaster(from, hdr, -1);
        return;
    }
    // Holds pointers to the names in the cluster records, so nothing but the vector itself is
    // released on return.
    std::vector<char*> names;
    if (fendrelMode) {
        for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
            // Clusters are not tested for CLUST_ACTIVE here, so a name can be listed for which
            // selectInfoClusters gives no description.
            if ((int)names.size() == kMaxInfoClusters) {
                logTooManyClusters(fname);
                break;
            }
            names.push_back(c->name);
        }
    } else if (myClusterPtr != nullptr) {
        names.push_back(myClusterPtr->name);
    }
    clusterList list = {(int)names.size(), names.data()};
    dok::answerRequest(fname, hdr, DOKE_OK, &list, (xdrproc_t)xdr_clusterList, "xdr_clusterList", kListReplySize,
                       from, -1);
}

void clusInfoReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    static const char fname[] = "clusInfoReq";
    // Outside multi-cluster mode each master candidate answers from its own model; in
    // multi-cluster mode a candidate that is not the master redirects.
    if (!isMasterCandidate || (fendrelMode && !masterMe)) {
        dok::redirectToMaster(from, hdr, chfd);
        return;
    }
    clusterInfoReq req;
    // The decoder allocates where it finds null pointers, and xdr_qalfree walks the same fields
    // after a failed decode. Without the zeros both would act on stack garbage.
    memset(&req, 0, sizeof req);
    if (!xdr_clusterInfoReq(xdrs, &req, hdr)) {
        if (dok::refusalLogged(from, "undecodable request", fname))
            kx_syslog(LOG_WARNING, "%s: %s() failed.", fname, "xdr_clusterInfoReq");
        xdr_qalfree((xdrproc_t)xdr_clusterInfoReq, &req, hdr);
        errorBack(from, hdr, DOKE_BAD_DATA, chfd);
        return;
    }
    // This matters outside multi-cluster mode, where a plain candidate gets past the first test.
    // The request is decoded by now, so its names have to be freed before the redirect.
    if (req.options == 1 && !masterMe) {
        xdr_qalfree((xdrproc_t)xdr_clusterInfoReq, &req, hdr);
        dok::redirectToMaster(from, hdr, chfd);
        return;
    }
    int count = 0;
    clusterNode** clusters = selectInfoClusters(&req, &count);
    // Freed only after the selection, which compares against the request's names. The selected
    // entries point to cluster records, not into the request, so they stay valid.
    xdr_qalfree((xdrproc_t)xdr_clusterInfoReq, &req, hdr);

    int version = hdr->version;
    clusterInfoReply reply = {count, getCShortInfo(version), nullptr};
    // Like zeros below, this must live until encodeReply has run, because the reply and its
    // descriptions hold plain pointers into both vectors.
    std::vector<shortCInfo> matrix((size_t)count);
    // Room for the largest bit map a table can need, for records without one.
    int maxCount = std::max({allInfo.nRes, allInfo.nTypes, allInfo.nModels, 0});
    // One int holds 32 bits: 70 resources need 3 words, and 70 / 32 + 1 gives 3. With empty tables
    // there is still one word, so describe gets a real pointer.
    std::vector<int> zeros((size_t)maxCount / 32 + 1, 0);
    for (int i = 0; i < count; i++) {
        describe(&matrix[(size_t)i], clusters[i], version, zeros.data());
        DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG1, "clusterInfo:clusterInfoReply.clusterMatrix[%d].nRes=%d, name=%s",
                      i, matrix[(size_t)i].nRes, matrix[(size_t)i].masterName);
    }
    // An empty selection still sends a full reply body, with a count of 0, a null matrix and the
    // name tables, under the code DOKE_NO_CLUSTER.
    reply.clusterMatrix = count > 0 ? matrix.data() : nullptr;
    int replyCode = count > 0 ? DOKE_OK : DOKE_NO_CLUSTER;

    // Encoded into room sized from the content, so a datagram too large for
    // its buffer is known by its size and never sent cut short.
    std::vector<char> buf((size_t)(xdrsize_clusterInfoReply(&reply) + getQalHeaderLen()));
    int len = dok::encodeReply(buf.data(), (int)buf.size(), hdr, replyCode, &reply, (xdrproc_t)xdr_clusterInfoReply);
    if (len < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_NUV");
        return;
    }
    // A negative chfd marks a datagram. The client gets no answer in this case, not even an error
    // code; what remains is the log line, when replyLineNow allows it.
    if (chfd < 0 && len > kClusterInfoDgramSize) {
        if (dok::replyLineNow(from, fname))
            kx_syslog(LOG_ERR, "%s: the reply of %d bytes to %s is larger than a datagram of %d bytes; not sent",
                      fname, len, dok::peerText(from).c_str(), kClusterInfoDgramSize);
        return;
    }
    if (dok::sendReply(buf.data(), len, hdr, from, chfd) < 0 && dok::replyLineNow(from, fname)) {
        // Building the peer's text may change errno, which %m reads in the log call, so the value
        // is put back just before it.
        int saved = errno;
        std::string where = dok::peerText(from);
        errno = saved;
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, chfd >= 0 ? "chanWrite_" : "chanSendDgramExt_",
                  where.c_str());
    }
}
