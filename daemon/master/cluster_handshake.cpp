// The description exchange between the masters of two clusters and the
// requests for data that follow it (see cluster_handshake.h).
#include "daemon/master/cluster_handshake.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/containers/bitset.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/channel/channel_sock.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/cinfo_msg.h"
#include "comm/wire/codec.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/channel_maps.h"
#include "daemon/master/info_tables.h"
#include "daemon/master/shared_resources.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_types.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/shared_file.h"

namespace {

// Longest authentication method a description carries.
constexpr size_t kAuthMethodLen = 40;
// Room for the short table in a description's buffer, beyond its names.
constexpr int kShortTableRoom = 13384;
constexpr int kDescriptionBase = 256;

bool inMaps(int channel) {
    return channel >= 0 && channel < DOK_CHANNEL_MAP_SIZE;
}

// Room of a string in the description's buffer.
int stringRoom(const char* s) {
    return (int)(strlen(dok::orEmpty(s)) / 4 * 4) + 8;
}

// Servers of the local cluster that can take work: expired dynamic hosts
// kept in the table and job virtual machines are not counted.
int localServers() {
    int n = myClusterPtr->numServers;
    if (keepDynamicHost == 1)
        n -= numExpiredDynamicHost;
    return n - numVYvmjobContainers;
}

// A copy of count bits of a model bit array into words of their own
// (count / 32 + 1); the model's array has room for have bits.
std::vector<int> bitWords(const int* words, int count, int have) {
    std::vector<int> out((size_t)(count > 0 ? count : 0) / 32 + 1, 0);
    if (words != nullptr) {
        const size_t n = std::min(out.size(), (size_t)(have > 0 ? have : 0) / 32 + 1);
        memcpy(out.data(), words, n * sizeof(int));
    }
    return out;
}

// The description's peer: its address, resolved; or the channel shut
// after the log line.
struct Peer {
    struct sockaddr_storage addr;
    dok::UniqueAddrinfo list;
    std::string text;   // address with port, or "<unknown>"
    std::string name;   // resolved name
};

bool findPeer(int channel, const char* fname, Peer* peer) {
    memset(&peer->addr, 0, sizeof peer->addr);
    socklen_t len = sizeof peer->addr;
    int sock = chanSock_(channel);
    if (sock < 0 || getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer->addr), &len) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "getpeername", channel);
        shutdownChannel(channel);
        return false;
    }
    peer->text = dok::peerText(&peer->addr);
    // A peer nobody knows is looked up in the background; its handshake is
    // refused until the answer is in, and taken when it comes again.
    if (dok::nameSender(&peer->addr, &peer->list) != dok::SenderName::Named || peer->list == nullptr) {
        kx_syslog(LOG_ERR, "%s: peer %s has no name known yet.", fname, peer->text.c_str());
        shutdownChannel(channel);
        return false;
    }
    peer->name = dok::orEmpty(peer->list->ai_canonname);
    return true;
}

// Whether the configured master address's own name lists the peer's
// address: the name whoever holds the configured address gives it, confirmed
// by that name's own addresses (dok::nameSender), as this process resolves
// it, off the main loop when not known yet (Pending meanwhile). A master with
// several addresses may connect from another one of its own; the peer's own
// name, and whatever addresses its answer gives, come from a zone the peer
// may own and prove nothing.
dok::SenderName configuredNameLists(const struct sockaddr_storage* configured, const struct sockaddr_storage* peer) {
    dok::UniqueAddrinfo own;
    const dok::SenderName named = dok::nameSender(configured, &own);
    if (named != dok::SenderName::Named)
        return named;
    return dok::addressAmong(peer, own.get()) ? dok::SenderName::Named : dok::SenderName::Unnamed;
}

// Where the peer stands among a cluster's configured master addresses.
struct MasterMatch {
    int index = -1;        // the first one, in configuration order, it matches; -1 for none
    bool pending = false;  // a name still being looked up could change the verdict
};

// The configured master address the peer matches, the first in
// configuration order: the peer's address (which the connection's handshake
// proved) is that address, or is listed by that address's own name. A
// configured address whose name is still being looked up holds the verdict
// only when its answer could change it: when it is a wildcard address and
// the first match is not, or the other way round, or nothing else matches.
MasterMatch matchingMasterAddr(const clusterNode* cluster, const struct sockaddr_storage* peer) {
    MasterMatch m;
    bool pendingWildcard = false;
    bool pendingOther = false;
    for (int i = 0; i < cluster->numMasterAddrs && i < MAX_MASTER_ADDRS; i++) {
        const struct sockaddr_storage* configured = &cluster->masterAddrs[i];
        const bool wildcard = sockaddr_isaddrspecial(configured, SOCKADDR_ANY) != 0;
        const dok::SenderName listed =
            sockaddr_cmpaddr(configured, peer) == 0 ? dok::SenderName::Named : configuredNameLists(configured, peer);
        if (listed == dok::SenderName::Pending)
            (wildcard ? pendingWildcard : pendingOther) = true;
        if (listed != dok::SenderName::Named)
            continue;
        m.index = i;
        m.pending = wildcard ? pendingOther : pendingWildcard;
        return m;
    }
    m.pending = pendingOther;
    return m;
}

std::string firstAddressText(const struct addrinfo* list) {
    if (list == nullptr || list->ai_addr == nullptr || list->ai_addrlen > sizeof(struct sockaddr_storage))
        return "<unknown>";
    struct sockaddr_storage one;
    memset(&one, 0, sizeof one);
    memcpy(&one, list->ai_addr, list->ai_addrlen);
    char buf[INET6_ADDRSTRLEN + 8];
    return sockaddr_ntop_address(&one, buf, sizeof buf, 0) != nullptr ? buf : "<unknown>";
}

// Writes a ping on the older channel of a cluster: true when the channel
// answered to the write, false when it was shut as dead.
bool oldChannelAlive(const clusterNode* cluster, int old, const char* fname) {
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int sock = chanSock_(old);
    if (sock < 0 || getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &len) < 0) {
        kx_syslog(LOG_ERR, "%s: Unknown peer for channel<%d>: %m", fname, old);
        shutdownChannel(old);
        return false;
    }
    // The peer refuses a ping on a channel no description has come through
    // yet and drops it, and with the new channel closed here both would be
    // lost. A channel the loop has not yet seen connected has not carried
    // this side's description: it is alive without a ping, and the
    // description goes out at the loop's next turn.
    if (!(cluster->status & CLUST_CONNECT))
        return true;
    NUVHeader ping;
    initNUVHeader_(&ping);
    ping.opCode = DOK_PING;
    ping.refCode = 0;
    // What is queued (the description among it) goes out before the ping.
    if (chanFlush_(old) < 0 || writeEncodeHdr_NUV_(old, &ping, chanWrite_) < 0) {
        kx_syslog(LOG_ERR, "%s:ping for channel <%d> failed", fname, old);
        shutdownChannel(old);
        return false;
    }
    return true;
}

// A second channel for a cluster that has one: true when this channel goes
// on (the old one was shut), false when this one was closed.
bool settleSecondChannel(clusterNode* cluster, int channel, const char* fname) {
    const int old = cluster->chanfd;
    if (myClusterPtr->clusterNo > cluster->clusterNo) {
        kx_syslog(LOG_ERR, "%s: Shutting down connection to cluster <%s>", fname, cluster->name);
        shutdownChannel(old);
        return true;
    }
    // A dead old channel leaves this one as the cluster's channel at once,
    // rather than a connection kept open without a cluster until the next
    // discovery round.
    if (!oldChannelAlive(cluster, old, fname))
        return true;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s:channel <%d> seems ok", fname, old);
    if (inMaps(channel))
        dok::unbindClusterChannel(channel);
    chanClose_(channel);
    return false;
}

// Sets the local bit of every name of the received bit array (or, with no
// array, of the 32-bit mask) that valid() knows locally, into *mask and the
// local bit array.
template <class Valid>
void mapNames(const int* bits, int count, int mask32, char* const* names, int nNames, int localCount, int* mask,
              int* localBits, Valid valid) {
    const bool fromMask = count == 0;
    const int n = fromMask ? 32 : count;
    for (int i = 0; i < n && i < nNames; i++) {
        const bool set = fromMask ? (mask32 & (int)(1u << i)) != 0 : (bits != nullptr && dok::wordBitIsSet(bits, i));
        if (!set || names[i] == nullptr)
            continue;
        int local = valid(names[i]);
        if (local < 0 || local >= localCount)
            continue;
        if (local < 32)
            *mask |= (int)(1u << local);
        if (localBits != nullptr)
            dok::setWordBit(localBits, local);
    }
}

void freeNames(char** names, int count) {
    for (int i = 0; names != nullptr && i < count; i++)
        free(names[i]);
    free(names);
}

// The description's status, master, manager, authentication, counts and
// short tables onto the cluster's record, its channel the given one.
void takeRecordFields(clusterNode* cluster, const cInfo& info, const NUVHeader* hdr, int channel, const Peer& peer,
                      bool remoteImports) {
    const int old = cluster->status;
    int status = (old & 0xFFFF) | CLUST_ACTIVE | CLUST_CONNECT | CLUST_INFO_AVAIL;
    status |= old & (CLUST_EQUIV | CLUST_IMPORT_WORK);
    if (remoteImports)
        status |= CLUST_EXPORT_WORK;
    status |= info.status & CLUST_GRID_BROKER;
    cluster->status = status;
    cluster->masterKnown = 1;
    cluster->managerId = info.adminUid;
    free(cluster->rmtMasterName);
    cluster->rmtMasterName = putstr_(peer.name.c_str());
    free(cluster->managerName);
    cluster->managerName = putstr_(info.clusterLabel);
    acceptAuthMethod(cluster, info.clusterLabel3);
    cluster->resClass = info.clusterWord2;
    const bool old4 = hdr->version <= 4;
    cluster->typeClass = old4 ? info.typeClass : 0;
    cluster->modelClass = old4 ? info.modelClass : 0;
    cluster->numServers = info.numServers;
    cluster->numClients = info.numClients;
    cluster->numUsrIndx = info.clusterWord4;
    cluster->usrIndxClass = info.clusterWord5;
    cluster->chanfd = channel;
    if (cluster->rmtShortInfo != nullptr)
        shortKxInfoDestroy(cluster->rmtShortInfo);
    cluster->rmtShortInfo = shortKxInfoDup(&info.shortKxInfo);
}

// The remote cluster's host types, models and Boolean resources mapped onto
// the local ones (types and models of a peer of version 4 or older came as
// local class words already), each mismatch logged.
void mapTables(clusterNode* cluster, const cInfo& info, const NUVHeader* hdr, const char* fname) {
    const shortKxInfo& table = info.shortKxInfo;
    if (hdr->version > 4) {
        mapNames(info.typeBitMap, info.nTypes, info.typeClass, table.hostTypes, table.nTypes, allInfo.nTypes,
                 &cluster->typeClass, cluster->typeBitMaps, validHostType);
        mapNames(info.modelBitMap, info.nModels, info.modelClass, table.hostModels, table.nModels, allInfo.nModels,
                 &cluster->modelClass, cluster->modelBitMaps, validHostModel);
    }
    if (cluster->typeClass == 0)
        kx_syslog(LOG_WARNING, "%s: local cluster does not know any host type defined by remote cluster <%s>", fname,
                  cluster->name);
    if (cluster->modelClass == 0)
        kx_syslog(LOG_WARNING, "%s: local cluster does not know any host model defined by remote cluster <%s>", fname,
                  cluster->name);

    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG1, "%s: clusInfo->nRes=%d", fname, info.nRes);
    if (info.nRes != shortInfo.nRes)
        kx_syslog(LOG_WARNING, "Number of resources is different in remote cluster [%s]. local=[%d], remote=[%d]",
                  cluster->name, shortInfo.nRes, info.nRes);
    if (info.nRes > 0) {
        int ignored = 0;
        mapNames(info.resBitMap, info.nRes, 0, table.resName, table.resName != nullptr ? table.nRes : 0,
                 shortInfo.nRes, &ignored, cluster->resBitMaps, [](const char* name) {
                     int row = resNameDefined(name);
                     if (row < 0 || allInfo.resItems[row].valueType != dok::VT_BOOLEAN)
                         return -1;
                     return validResource(name);
                 });
        cluster->rmtNumRes = info.nRes;
    }
}

// The description's load index names and administrators, moved onto the
// cluster's record (the description keeps none of them).
void takeNamesAndAdmins(clusterNode* cluster, cInfo& info, const char* fname) {
    freeNames(cluster->loadIndexNames, cluster->numIndx);
    cluster->loadIndexNames = info.indexNames;
    info.indexNames = nullptr;
    cluster->numIndx = info.numIndexNames;
    info.numIndexNames = 0;
    if (cluster->numIndx != allInfo.numIndx)
        kx_syslog(LOG_WARNING, "num of index is different with remote cluster [%s]. local=[%d], remote=[%d]",
                  cluster->name, allInfo.numIndx, cluster->numIndx);
    if (cluster->rmtShortInfo == nullptr)
        DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG,
                      "%s: got no short NUV resource information from cluster <%s>. Assume it is using the same "
                      "nuv.shared file",
                      fname, cluster->name);

    freeNames(cluster->admins, cluster->nAdmins);
    free(cluster->adminIds);
    cluster->nAdmins = info.nAdmins > 0 ? info.nAdmins : 0;
    cluster->adminIds = cluster->nAdmins > 0 ? info.adminIds : nullptr;
    cluster->admins = cluster->nAdmins > 0 ? info.admins : nullptr;
    if (cluster->nAdmins > 0) {
        info.adminIds = nullptr;
        info.admins = nullptr;
        info.nAdmins = 0;
    }
}

// Asks the cluster for its hosts' information and load, and a grid broker
// for its shared resources.
void askForData(clusterNode* cluster) {
    NUVHeader ask;
    initNUVHeader_(&ask);
    ask.opCode = DOK_GET_HOSTINFO;
    reqInfo(cluster, &ask);
    ask.opCode = DOK_LOAD_REQ;
    reqInfo(cluster, &ask);
    if (isGridBroker() && ((cluster->status & CLUST_GRID_BROKER) || cluster->rmtVersion >= dok::kSharedRscVersion)) {
        ask.opCode = DOK_GET_RESOUINFO;
        reqInfo(cluster, &ask);
    }
}

// Stores a description of a listed cluster on its record and asks for data.
// False when the channel was shut.
bool storeDescription(clusterNode* cluster, cInfo& info, const NUVHeader* hdr, int channel, const Peer& peer,
                      bool remoteImports, const char* fname) {
    takeRecordFields(cluster, info, hdr, channel, peer, remoteImports);
    if (!dok::sizeClusterBitArrays(cluster)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        shutdownChannel(channel);
        return false;
    }
    mapTables(cluster, info, hdr, fname);
    takeNamesAndAdmins(cluster, info, fname);
    askForData(cluster);
    return true;
}

}  // namespace

chanBuf* dok::encodeChannelMessage(const char* fname, NUVHeader* hdr, void* body, xdrproc_t codec, int size,
                                   const char* allocName, const char* encodeName) {
    chanBuf* buf = nullptr;
    if (chanAllocBuf_(&buf, size) < 0 || buf == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, allocName);
        return nullptr;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf->data, (u_int)size, XDR_ENCODE);
    const bool ok = xdr_encodeMsg_NUV(&xdrs, body, hdr, body != nullptr ? codec : nullptr, 0, nullptr);
    buf->len = (int)xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!ok) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, encodeName);
        chanFreeBuf_(buf);
        return nullptr;
    }
    return buf;
}

bool dok::enqueueChannelMessage(const char* fname, int channel, chanBuf* buf) {
    if (chanEnqueue_(channel, buf) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed.", fname, "chanEnqueue_", cherrno);
        chanFreeBuf_(buf);
        return false;
    }
    return true;
}

void dok::forgetRemoteDescription(clusterNode* cluster) {
    if (cluster == nullptr)
        return;
    freeNames(cluster->admins, cluster->nAdmins);
    free(cluster->adminIds);
    cluster->admins = nullptr;
    cluster->adminIds = nullptr;
    cluster->nAdmins = 0;
    if (cluster->rmtShortInfo != nullptr)
        shortKxInfoDestroy(cluster->rmtShortInfo);
    cluster->rmtShortInfo = nullptr;
    freeSharedRscTable(cluster->numSharedRsc, cluster->sharedRscTable);
    cluster->sharedRscTable = nullptr;
    cluster->numSharedRsc = 0;
}

void sendClustInfo(int channel) {
    static const char fname[] = "sendClustInfo";
    clusterNode* remote = inMaps(channel) ? clusterMap[channel] : nullptr;
    if (remote == nullptr || myClusterPtr == nullptr) {
        kx_syslog(LOG_ERR, "%s: Protocol error on channel <%d>", fname, channel);
        return;
    }
    kxInfo* kx = getKxInfo(remote->rmtVersion);
    shortKxInfo* table = getCShortInfo(remote->rmtVersion);
    cInfo info;
    memset(&info, 0, sizeof info);
    snprintf(info.clusterName, sizeof info.clusterName, "%s", dok::orEmpty(myClusterPtr->name));
    snprintf(info.masterName, sizeof info.masterName, "%s", myHostPtr != nullptr ? dok::orEmpty(myHostPtr->name) : "");
    if (myClusterPtr->nAdmins > 0 && myClusterPtr->admins != nullptr) {
        snprintf(info.clusterLabel, sizeof info.clusterLabel, "%s", dok::orEmpty(myClusterPtr->admins[0]));
        info.adminUid = myClusterPtr->adminIds != nullptr ? myClusterPtr->adminIds[0] : 0;
    }
    // A receiver reads two bits of this word; the rest is the local number.
    info.status = myClusterPtr->clusterNo;
    info.status |= remote->status & CLUST_IMPORT_WORK;
    if (isGridBrokerMode())
        info.status |= CLUST_GRID_BROKER;
    info.numServers = localServers();
    info.numClients = myClusterPtr->numClients;
    info.clusterWord2 = myClusterPtr->resClass;
    info.typeClass = myClusterPtr->typeClass;
    info.modelClass = myClusterPtr->modelClass;
    info.numIndexNames = kx->numIndx;
    info.clusterWord4 = kx->numUsrIndx;
    info.clusterWord5 = 0;
    info.nAdmins = myClusterPtr->nAdmins;
    info.adminIds = myClusterPtr->adminIds;
    info.admins = myClusterPtr->admins;
    info.nRes = kx->nRes;
    std::vector<int> resWords = bitWords(myClusterPtr->resBitMaps, kx->nRes, shortInfo.nRes);
    info.resBitMap = resWords.data();
    info.shortKxInfo = *table;
    std::vector<char*> indexNames((size_t)std::max(kx->numIndx, 1), nullptr);
    char empty[] = "";
    for (int i = 0; i < kx->numIndx; i++) {
        char* name = nullptr;
        if (myClusterPtr->loadIndexNames != nullptr && i < myClusterPtr->numIndx)
            name = myClusterPtr->loadIndexNames[i];
        else if (li != nullptr && i < li_len)
            name = li[i].name;
        indexNames[(size_t)i] = name != nullptr ? name : empty;
    }
    info.indexNames = indexNames.data();
    info.nTypes = kx->nTypes;
    std::vector<int> typeWords = bitWords(myClusterPtr->typeBitMaps, kx->nTypes, allInfo.nTypes);
    info.typeBitMap = typeWords.data();
    info.nModels = kx->nModels;
    std::vector<int> modelWords = bitWords(myClusterPtr->modelBitMaps, kx->nModels, allInfo.nModels);
    info.modelBitMap = modelWords.data();
    info.clusterLabel2[0] = '\0';
    snprintf(info.clusterLabel3, std::min(sizeof info.clusterLabel3, kAuthMethodLen + 1), "%s",
             dok::orEmpty(remote->authMethod));

    int size = kDescriptionBase + kShortTableRoom;
    for (int i = 0; i < kx->numIndx; i++)
        size += stringRoom(indexNames[(size_t)i]);
    for (int i = 0; table->resName != nullptr && i < table->nRes; i++)
        size += stringRoom(table->resName[i]);
    for (int i = 0; i < table->nTypes && i < KX_MAXTYPES; i++)
        size += stringRoom(table->hostTypes[i]);
    for (int i = 0; i < table->nModels && i < KX_MAXMODELS; i++)
        size += stringRoom(table->hostModels[i]);
    for (int i = 0; info.admins != nullptr && i < info.nAdmins; i++)
        size += stringRoom(info.admins[i]);
    size += stringRoom(info.clusterLabel2) + stringRoom(info.clusterLabel3);
    size += 2 * (kx->nRes / 32) + 2 + 4 * (kx->nRes / 32 + info.nAdmins) + 4;
    size += 4 * (kx->nTypes / 32 + kx->nModels / 32 + 2);

    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_CLUST_INFO;
    hdr.refCode = 0;
    hdr.reserved = qalSharedCkSum;
    chanBuf* buf = dok::encodeChannelMessage(fname, &hdr, &info, (xdrproc_t)xdr_cInfo, size, "chanAllocBuf_",
                                             "xdr_encodeMsg_NUV");
    if (buf == nullptr)
        return;
    DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: Sending on channel <%d> with length <%d>", fname, channel, buf->len);
    dok::enqueueChannelMessage(fname, channel, buf);
}

void rcvClustInfo(XDR* xdrs, NUVHeader* hdr, int channel) {
    static const char fname[] = "rcvClustInfo";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: received from channel <%d>", fname, channel);
    if (!inMaps(channel) || myClusterPtr == nullptr) {
        shutdownChannel(channel);
        return;
    }
    Peer peer;
    if (!findPeer(channel, fname, &peer))
        return;
    if (hdr->version <= 4 && hdr->reserved != 0 && (unsigned short)hdr->reserved != qalSharedCkSum) {
        kx_syslog(LOG_ERR,
                  "%s: Check sum of nuv.shared file for my cluster is <%d>, <%d> for other cluster (whose master is "
                  "%s, %s), which runs the DOK (version %d) and may have different nuv.shared file, reject cluster "
                  "info reply",
                  fname, (int)qalSharedCkSum, (int)(unsigned short)hdr->reserved, peer.name.c_str(),
                  peer.text.c_str(), (int)hdr->version);
        shutdownChannel(channel);
        return;
    }
    cInfo info;
    memset(&info, 0, sizeof info);
    // Whatever was decoded and not taken over is released on every path.
    dok::OnScopeExit release([&] { xdr_qalfree((xdrproc_t)xdr_cInfo, &info, hdr); });
    if (!xdr_cInfo(xdrs, &info, hdr)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_clustInfo");
        shutdownChannel(channel);
        return;
    }
    const bool remoteImports = (info.status & CLUST_IMPORT_WORK) != 0;
    info.status &= ~CLUST_IMPORT_WORK;
    clusterNode* cluster = findCluster(targetClusterList, info.clusterName);
    if (cluster == nullptr || cluster == myClusterPtr) {
        kx_syslog(LOG_ERR, "%s: Unknown cluster name <%s>", fname, info.clusterName);
        shutdownChannel(channel);
        return;
    }
    const MasterMatch match = matchingMasterAddr(cluster, &peer.addr);
    if (match.pending) {
        kx_syslog(LOG_INFO,
                  "%s: The names of the configured masters of cluster <%s> are being looked up; peer %s refused "
                  "until they are in.",
                  fname, cluster->name, peer.text.c_str());
        shutdownChannel(channel);
        return;
    }
    if (match.index < 0 || sockaddr_isaddrspecial(&cluster->masterAddrs[match.index], SOCKADDR_ANY)) {
        kx_syslog(LOG_ERR, "%s: Host <%s,%s> in cluster <%s> not configured as possible master. Peer was <%s>",
                  fname, peer.name.c_str(), firstAddressText(peer.list.get()).c_str(), cluster->name,
                  peer.text.c_str());
        shutdownChannel(channel);
        return;
    }
    DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: Received info from cluster <%s> master <%s>", fname, cluster->name,
                  info.masterName);
    if (cluster->chanfd != -1 && cluster->chanfd != channel && !settleSecondChannel(cluster, channel, fname))
        return;
    if (clusterMap[channel] == nullptr) {
        dok::bindClusterChannel(channel, cluster);
        cluster->rmtVersion = (unsigned char)hdr->version;
        sendClustInfo(channel);
    }
    if (!(cluster->status & CLUST_ACTIVE))
        return;
    storeDescription(cluster, info, hdr, channel, peer, remoteImports, fname);
}

void acceptAuthMethod(clusterNode* cluster, const char* method) {
    static const char fname[] = "acceptAuthMethod";
    if (cluster == nullptr)
        return;
    free(cluster->localAuthMethod);
    cluster->localAuthMethod = nullptr;
    if (cluster->authMethod != nullptr && cluster->authMethod[0] != '\0' && method != nullptr && method[0] != '\0' &&
        strcmp(cluster->authMethod, method) == 0)
        cluster->localAuthMethod = putstr_(method);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Authenication method <%s> in use", fname,
                  cluster->localAuthMethod != nullptr ? cluster->localAuthMethod : "DEFAULT");
}

void reqInfo(clusterNode* cluster, NUVHeader* hdr) {
    static const char fname[] = "reqInfo";
    if (cluster == nullptr || hdr == nullptr)
        return;
    int code = 0;
    int outstanding = 0;
    const char* kind = nullptr;
    switch ((uint16_t)hdr->opCode) {
    case DOK_GET_HOSTINFO:
        code = DOK_HINFO_REQ;
        outstanding = CLUST_HINFO_REQ;
        kind = "HINFO";
        break;
    case DOK_PLACEMENT:
    case DOK_LOAD_REQ:
        code = DOK_LINFO_REQ;
        outstanding = CLUST_LOAD_REQ;
        kind = "LINFO";
        break;
    case DOK_GET_RESOUINFO:
        code = DOK_SRSC_INFO_REQ;
        outstanding = CLUST_SHARED_REQ;
        kind = "SHARED_RSC_INFO";
        break;
    default:
        return;
    }
    if (cluster->status & outstanding)
        return;
    NUVHeader ask;
    initNUVHeader_(&ask);
    ask.opCode = (short)code;
    ask.refCode = 0;
    chanBuf* buf = dok::encodeChannelMessage(fname, &ask, nullptr, nullptr, getQalHeaderLen(), "malloc",
                                             "xdr_NUVHeader");
    if (buf == nullptr || !dok::enqueueChannelMessage(fname, cluster->chanfd, buf))
        return;
    cluster->status |= outstanding;
    DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: type=%s, To=%s on channel <%d>", fname, kind, cluster->name,
                  cluster->chanfd);
}
