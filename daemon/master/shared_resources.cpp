// Grid-broker mode and the shared-resource tables of remote clusters (see
// shared_resources.h).
#include "daemon/master/shared_resources.h"

#include <cstdlib>
#include <cstring>

#include "base/seams.h"
#include "base/log.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/wire/codec.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/master/channel_maps.h"
#include "daemon/master/cluster_handshake.h"
#include "daemon/master/resource_info.h"
#include "daemon/model/cluster.h"
#include "daemon/model/resource_table.h"

namespace {

// Room beyond the encoded size of a collected table, and the buffer of an
// empty one.
constexpr int kSharedRscSlack = 32768;
constexpr int kEmptySharedRscBuf = 32792;

// An empty setting counts as unset, so both grid-broker tests below treat the two alike.
const char* gridBrokerName() {
    const char* v = dokParams[DP_QAL_TELQ].value;
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// True when the instance's hosts may be named "all".
bool coversCluster(const resInfoEntry& item, const resInstanceEntry& inst, int servers) {
    // Only an instance shared by exactly as many hosts as there are servers qualifies. With 3
    // servers, 3 hosts may become "all", while 2 hosts keep their list.
    if (inst.numHosts != servers)
        return false;
    if (servers != 1)
        return true;
    // One server: a single host stands for the cluster only for a resource
    // shared by definition.
    int row = item.resourceName != nullptr ? resNameDefined(item.resourceName) : -1;
    // A name without a definition gives a negative row, and the host's own name is then kept.
    return row >= 0 && (allInfo.resItems[row].flags & RSRC_SHARED);
}

}  // namespace

// True only on the cluster whose name equals the configured broker; an unset broker or a cluster
// without a name gives 0.
int isGridBroker(void) {
    const char* broker = gridBrokerName();
    return broker != nullptr && myClusterPtr != nullptr && myClusterPtr->name != nullptr &&
           strcmp(broker, myClusterPtr->name) == 0;
}

// Asks only whether a broker is configured, so it also holds on clusters that are not the broker
// themselves.
int isGridBrokerMode(void) {
    return gridBrokerName() != nullptr;
}

void preprocessResourceInfoReply(resourceInfoReply* reply) {
    static const char fname[] = "preprocessResourceInfoReply";
    if (reply == nullptr || reply->resInfo == nullptr || myClusterPtr == nullptr)
        return;
    // Shortens the reply in place: the host list of an instance that covers the whole cluster is
    // replaced by the single word "all", which keeps the message small on large clusters.
    const int servers = myClusterPtr->numServers;
    for (int r = 0; r < reply->numResources; r++) {
        resInfoEntry& item = reply->resInfo[r];
        for (int i = 0; item.instances != nullptr && i < item.numInstances; i++) {
            resInstanceEntry& inst = item.instances[i];
            if (!coversCluster(item, inst, servers))
                continue;
            // Both allocations come before the old list is freed. If one fails, this instance
            // keeps its full list, those already shortened stay valid, and the reply can still be
            // sent.
            auto** all = static_cast<char**>(malloc(sizeof(char*)));
            char* word = all != nullptr ? strdup("all") : nullptr;
            if (word == nullptr) {
                free(all);
                kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
                return;
            }
            // The host names and their array belong to the reply, so they are freed here. The
            // replacement is allocated the same way, which lets freeResourceInfoReply release
            // either form.
            for (int h = 0; inst.hostNames != nullptr && h < inst.numHosts; h++)
                free(inst.hostNames[h]);
            free(inst.hostNames);
            all[0] = word;
            inst.hostNames = all;
            inst.numHosts = 1;
        }
    }
}

void sendSharedRscInfo(XDR*, NUVHeader*, int channel) {
    static const char fname[] = "sendSharedRscInfo";
    // The range is checked before the table is read, and a channel that belongs to no cluster is
    // closed.
    clusterNode* cluster = channel >= 0 && channel < DOK_CHANNEL_MAP_SIZE ? clusterMap[channel] : nullptr;
    if (cluster == nullptr) {
        kx_syslog(LOG_ERR, "%s: Protocol error on channel <%d>", fname, channel);
        shutdownChannel(channel);
        return;
    }
    char empty[] = "";
    char* names[] = {empty};
    struct resourceInfoReq req = {1, names, nullptr, 0};
    resourceInfoReply reply = {};
    int size = 0;
    int result = checkResources(&req, &reply, &size);
    // Shortening runs only on a complete result, since after a failure the records are discarded
    // below.
    if (result == DOKE_OK)
        preprocessResourceInfoReply(&reply);
    // Having no shared resources is a normal outcome and is not logged as an error.
    if (result != DOKE_OK && result != DOKE_NO_SHARED_RES)
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "checkResources");
    // The collected size is a bound for the records, and the slack is added on top: a size of 1000
    // gives a buffer of 33768 bytes.
    int bufSize = size + kSharedRscSlack;
    // Records gathered before a failure are dropped, so a partial table is not sent. The message
    // itself still goes out with the fixed buffer size.
    if (result != DOKE_OK) {
        freeResourceInfoReply(&reply);
        bufSize = kEmptySharedRscBuf;
    }
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG, "%s: type=SHARED_RSC_INFO, To=%s, nresources=%d, len=%d", fname,
                  dok::nameOf(cluster), reply.numResources, bufSize);
    NUVHeader out;
    initNUVHeader_(&out);
    out.opCode = DOK_SRSC_INFO_REPLY;
    out.refCode = 0;
    chanBuf* buf = dok::encodeChannelMessage(fname, &out, &reply, (xdrproc_t)xdr_resourceInfoReply, bufSize,
                                             "malloc", "xdr_encodeMsg_NUV");
    // A null buffer means encoding failed, and then nothing is queued.
    if (buf != nullptr)
        dok::enqueueChannelMessage(fname, channel, buf);
    // The records are already encoded into the channel buffer, so they can be freed whether or not
    // it was queued.
    freeResourceInfoReply(&reply);
}

void rcvSharedRscInfo(XDR* xdrs, NUVHeader* hdr, int channel) {
    static const char fname[] = "rcvSharedRscInfo";
    clusterNode* cluster = channel >= 0 && channel < DOK_CHANNEL_MAP_SIZE ? clusterMap[channel] : nullptr;
    if (cluster == nullptr) {
        kx_syslog(LOG_ERR, "%s: Protocol error", fname);
        shutdownChannel(channel);
        return;
    }
    resourceInfoReply reply = {};
    if (!xdr_resourceInfoReply(xdrs, &reply, hdr)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_resourceInfoReply");
        // Decoding may stop halfway, so whatever was already allocated is released before the
        // channel is closed. The cluster's previous table is not touched.
        xdr_qalfree((xdrproc_t)xdr_resourceInfoReply, &reply, hdr);
        shutdownChannel(channel);
        return;
    }
    DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: type=SHARED_RSC_INFO, From=%s, nresouces=%d, len=%d", fname,
                  dok::nameOf(cluster), reply.numResources, hdr != nullptr ? (int)hdr->length : 0);
    // The old table is freed only now, after the new one decoded completely, so a bad message
    // cannot cost the cluster its last good table.
    freeSharedRscTable(cluster->numSharedRsc, cluster->sharedRscTable);
    // The cluster takes over the decoded records, so the reply must not be freed here. They live
    // until the next table replaces them.
    cluster->sharedRscTable = reply.resInfo;
    cluster->numSharedRsc = reply.numResources;
    cluster->sharedRscTime = kx_time();
    // Clears the mark for a pending request now that its answer has arrived.
    cluster->status &= ~CLUST_SHARED_REQ;
    // The hook is optional. It runs last, so it sees the new table, count and time.
    if (dokCoreHooks.updClients != nullptr)
        dokCoreHooks.updClients(cluster->clusterNo, UPD_SHARED_RSC);
}

void shutdownFendrel(void) {
    DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "shutdownFendrel: Entering ... chanIndex %d", chanIndex);
    // Both limits are needed: chanIndex bounds the channels in use, and the map size keeps the
    // index inside clusterMap. Channels that belong to no cluster stay open.
    for (int c = 0; c < chanIndex && c < DOK_CHANNEL_MAP_SIZE; c++) {
        if (clusterMap[c] != nullptr)
            shutdownChannel(c);
    }
}
