// The daemon's TCP channel tables and the closing of a channel (see
// channel_maps.h).
#include "daemon/master/channel_maps.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/seams.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_io.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_table.h"

// Ties each channel number to what it carries, a client's record or a remote cluster, and undoes
// that state when the channel closes. The central path is shutdownChannel: it closes the
// connection, frees the buffer held for the accepted connection, then either resets the cluster
// through loseCluster or frees the client record. Binding, unbinding and clearing change table
// entries only and leave the cluster's own state alone.
clientMapEntry* clientMap[DOK_CHANNEL_MAP_SIZE];
clusterNode* clusterMap[DOK_CHANNEL_MAP_SIZE];
dok::AcceptedChannel dok::acceptedChannels[DOK_CHANNEL_MAP_SIZE];


namespace {

// Everything that happens to a channel's remote cluster when its connection
// goes: the cluster is no longer connected, its hosts are unavailable, what
// was sent to it is to be sent again, and the clients waiting for it are
// answered from what is known.
void loseCluster(clusterNode* cluster) {
    // Clusters share bits modulo 32: number 35 uses bit 3, as number 3 does, so losing one also
    // clears the other's sent marks.
    const unsigned bit = 1u << ((unsigned)cluster->clusterNo % 32);
    cluster->masterKnown = 0;
    const int kept = cluster->status & (CLUST_EQUIV | CLUST_IMPORT_WORK | CLUST_EXPORT_WORK);
    // The outstanding-request marks go along with CLUST_CONNECT; reqInfo sends nothing while its
    // mark is set, so a leftover one would block asking again after a reconnect.
    cluster->status = ((cluster->status & CLUST_ACTIVE) ? (CLUST_ACTIVE | CLUST_FROM_SHARED) : CLUST_FROM_SHARED) | kept;
    cluster->chanfd = -1;
    const int statusWords = allInfo.numIndx / 32 + 1;
    for (hostNode* h = cluster->servers; h != nullptr; h = h->next) {
        if (h->status != nullptr) {
            h->status[0] |= HOST_STAT_UNAVAIL;
            // Word 0 holds the flags and the per-index words follow it: with 40 indices, words 1
            // and 2 are cleared.
            for (int w = 1; w <= statusWords; w++)
                h->status[w] = 0;
        }
        h->infoValid = 0;
    }
    cluster->hostInfoTime = 0;
    cluster->loadInfoTime = 0;
    if (myClusterPtr != nullptr) {
        for (hostNode* list : {myClusterPtr->servers, myClusterPtr->clients}) {
            for (hostNode* h = list; h != nullptr; h = h->next) {
                h->confSentMask &= (int)~bit;
                h->loadSentMask &= (int)~bit;
            }
        }
    }
    // By now status and chanfd already show the cluster as unconnected.
    if (dokCoreHooks.updClients != nullptr)
        dokCoreHooks.updClients(cluster->clusterNo, UPD_CLUSTER_LOST);
    auto zero = [](int* words, int count) {
        if (words != nullptr)
            memset(words, 0, (size_t)(count / 32 + 1) * sizeof(int));
    };
    zero(cluster->resBitMaps, shortInfo.nRes);
    zero(cluster->typeBitMaps, allInfo.nTypes);
    zero(cluster->modelBitMaps, allInfo.nModels);
}

}  // namespace

void dok::bindClusterChannel(int channel, clusterNode* cluster) {
    clusterMap[channel] = cluster;
}

// Skipping loseCluster matters when settleSecondChannel drops a newer channel: the cluster stays
// connected through its older one.
void dok::unbindClusterChannel(int channel) {
    clusterMap[channel] = nullptr;
}

void dok::clearChannelMaps(void) {
    memset(clusterMap, 0, sizeof clusterMap);
    memset(clientMap, 0, sizeof clientMap);
}

void shutdownChannel(int channel) {
    chanClose_(channel);
    if (channel < 0 || channel >= DOK_CHANNEL_MAP_SIZE)
        return;
    dok::acceptedChannels[channel].open = false;
    chanFreeBuf_(dok::acceptedChannels[channel].held);
    dok::acceptedChannels[channel].held = nullptr;
    if (clusterNode* cluster = clusterMap[channel]) {
        loseCluster(cluster);
        clusterMap[channel] = nullptr;
    } else if (clientMapEntry* rec = clientMap[channel]) {
        chanFreeBuf_(rec->reqBuf);
        free(rec);
        clientMap[channel] = nullptr;
    }
}

void dok::shutdownChannelsOf(const hostNode* host, int answering) {
    // A null host must match nothing, since records whose fromHost was cleared below would
    // otherwise be closed.
    for (int channel = 0; host != nullptr && channel < DOK_CHANNEL_MAP_SIZE; channel++) {
        if (clientMap[channel] == nullptr || clientMap[channel]->fromHost != host)
            continue;
        if (channel == answering)
            clientMap[channel]->fromHost = nullptr;
        else
            shutdownChannel(channel);
    }
}

void dok::resetChannelMaps(void) {
    clearChannelMaps();
    for (AcceptedChannel& a : acceptedChannels)
        a = AcceptedChannel{};
}
