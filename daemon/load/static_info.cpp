// Sending this host's static information to the master, and applying what a
// host sends on the master (see static_info.h).
#include "daemon/load/static_info.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "base/containers/bitset.h"
#include "base/log.h"
#include "base/params.h"
#include "base/topology.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/channel/channel_sock.h"
#include "comm/client/call_dok.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/load_vector.h"
#include "comm/wire/topo_codec.h"
#include "comm/wire/xdr_util.h"
#include "conf/builtin_res.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/model/authorise.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/copy_res_values.h"
#include "daemon/load/static_edok.h"
#include "daemon/load/topology_tree.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/post_read.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_types.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"

namespace {

// The peer version from which the topology part travels.
constexpr int kTopologyVersion = 26;
// The peer version from which a report may set the type and model.
constexpr int kAutoDetectVersion = 8;
// Seconds the TCP sender lingers on close.
constexpr int kLingerSeconds = 30;
// Wire bytes of a resPair element at the least: its length word and two
// empty strings.
constexpr u_int kMinPairBytes = 12;

// The body of DOK_CONF_INFO after the header. The pairs and the tree belong
// to whoever filled the record: the sender points at its own data, the
// receiver owns what it decoded (ConfInfoIn).
struct ConfInfoBody {
    statInfo info;
    int numPairs = 0;
    resPair* pairs = nullptr;
    xtree* tree = nullptr;
};

// Codes the body; each failure names the step that failed under fname.
bool codeBody(XDR* xdrs, ConfInfoBody* body, NUVHeader* hdr, const char* fname) {
    if (!xdr_statInfo(xdrs, &body->info, hdr)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_statInfo");
        return false;
    }
    if (hdr->subCode & CONF_INFO_RES_PAIRS) {
        if (!xdr_int(xdrs, &body->numPairs)) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_int");
            return false;
        }
        if (xdrs->x_op == XDR_DECODE) {
            // Bounded by what the datagram can hold before anything is taken.
            if (!dok::xdr_countFits(xdrs, body->numPairs, kMinPairBytes, XDR_MAX_COUNT)) {
                kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_int");
                body->numPairs = 0;
                return false;
            }
            if (body->numPairs > 0) {
                body->pairs = static_cast<resPair*>(calloc((size_t)body->numPairs, sizeof(resPair)));
                if (body->pairs == nullptr) {
                    body->numPairs = 0;
                    kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
                    return false;
                }
            }
        }
        for (int i = 0; i < body->numPairs; i++) {
            if (!xdr_arrayElement(xdrs, &body->pairs[i], hdr, (xdrproc_t)xdr_resPair)) {
                kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_arrayElement");
                return false;
            }
        }
    }
    if (hdr->version < kTopologyVersion)
        return true;
    int hasTree = body->tree != nullptr ? 1 : 0;
    if (!xdr_int(xdrs, &hasTree)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_int");
        return false;
    }
    if (hasTree == 0)
        return true;
    if (xdrs->x_op == XDR_DECODE) {
        body->tree = static_cast<xtree*>(malloc(sizeof(xtree)));
        if (body->tree == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
            return false;
        }
        xtree_init(body->tree);
    }
    if (!xtree_xdr(xdrs, body->tree)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xtree_xdr");
        return false;
    }
    return true;
}

bool_t xdrSendBody(XDR* xdrs, ConfInfoBody* body, NUVHeader* hdr) {
    return codeBody(xdrs, body, hdr, "sndConfInfo") ? TRUE : FALSE;
}

// A decoded body: its pairs and tree are freed with it.
struct ConfInfoIn : ConfInfoBody {
    ConfInfoIn() { memset(&info, 0, sizeof info); }
    ~ConfInfoIn() {
        freeResPairs(pairs, numPairs);
        xtree_destroy(tree);
    }
    ConfInfoIn(const ConfInfoIn&) = delete;
    ConfInfoIn& operator=(const ConfInfoIn&) = delete;
};

// The values of this host's instances that its static programs reported.
std::vector<resPair> staticResPairs(const hostNode* host) {
    std::vector<resPair> pairs;
    for (int i = 0; i < host->numInstances; i++) {
        const resourceInstance* inst = host->instances[i];
        if (inst == nullptr || inst->resName == nullptr)
            continue;
        int row = resNameDefined(inst->resName);
        if (row < 0)
            continue;
        const resItem& item = allInfo.resItems[row];
        if (!isStaticEdokRes(&item) || !(item.flags & RSRC_STATIC_REPORTED))
            continue;
        pairs.push_back({inst->resName, inst->value != nullptr ? inst->value : const_cast<char*>("")});
    }
    return pairs;
}

// Room enough for the whole message: the header, the fixed fields and the
// two names at their longest, each pair at its own length, and the tree.
size_t messageRoom(const std::vector<resPair>& pairs, const xtree* tree) {
    size_t room = 512 + (size_t)xtree_xdrsize(tree);
    for (const resPair& p : pairs)
        room += 4 + (size_t)getXdrStrlen(p.name) + (size_t)getXdrStrlen(p.value);
    return room;
}

int connectSeconds() {
    const char* v = genParams_[GP_QAL_API_CONNTIMEOUT].value;
    int seconds = v != nullptr ? atoi(v) : 0;
    return seconds >= 1 ? seconds : DOK_CONN_TIMEOUT;
}

// The message over TCP to the address and port of to.
void sendByTcp(const char* fname, struct sockaddr_storage* to, const char* buf, int len) {
    std::string where = dok::peerText(to);
    char named[NI_MAXHOST];
    if (!dok::senderOfficialName(to, named, sizeof named)) {
        kx_syslog(LOG_ERR, "%s: %s has no name known yet.", fname, where.c_str());
        return;
    }
    // From a privileged port: the master takes a host's static information
    // over a connection only from root there, its daemon, as a datagram only
    // from the daemon port.
    int ch = chanClientSocketExt_(to->ss_family, SOCK_STREAM, 0, CHAN_OPT_PRIVILEGED | CHAN_OPT_FORCE_PPORT);
    if (ch < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "chanClientSocketExt_");
        return;
    }
    struct linger linger = {1, kLingerSeconds};
    if (setsockopt(chanSock_(ch), SOL_SOCKET, SO_LINGER, &linger, sizeof linger) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "setsockopt");
        chanClose_(ch);
        return;
    }
    if (chanConnectExt_(ch, to, connectSeconds() * 1000, 0) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "chanConnectExt_");
        chanClose_(ch);
        return;
    }
    if (chanWrite_(ch, buf, len) != len)
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "chanWrite_");
    chanClose_(ch);
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: sent %d bytes over TCP to %s", fname, len, where.c_str());
}

bool bothMachineKinds(const hostNode* host) {
    return (host->flags & (HFLAG_VY_HYPERVISOR | HFLAG_VY_PHYSICAL)) == (HFLAG_VY_HYPERVISOR | HFLAG_VY_PHYSICAL);
}

// The type or model number a report gives a host: the configured one unless
// the host detects it (detectFlag), 0 for a host that is both a hypervisor
// and a physical machine, else the number of the reported name (below 0 when
// it is unknown).
int reportedNo(const hostNode* host, int detectFlag, int configured, bool both, int (*numberOf)(const char*),
               const char* name) {
    if (!(host->flags & detectFlag))
        return configured;
    return both ? 0 : numberOf(name);
}


// The sender's node among this cluster's servers: by its address, or in a
// virtual-host daemon by the name its address and port stand for. Null
// (logged) when the sender is none of them.
hostNode* senderNode(const char* fname, struct sockaddr_storage* from) {
    std::string where = dok::peerText(from);
    hostNode* node = nullptr;
    if (virtualCluster) {
        dok::UniqueAddrinfo named(ns_gethostbyport_(from, nullptr, dok_conf_port));
        if (named == nullptr || named->ai_canonname == nullptr) {
            char addr[64] = "";
            sockaddr_ntop_address(from, addr, sizeof addr, 0);
            int port = sockaddr_getport(from);
            kx_syslog(LOG_ERR, "%s: Unknown host %s Port %d.", fname, addr, port >= 0 ? ntohs((uint16_t)port) : -1);
            return nullptr;
        }
        node = myClusterPtr != nullptr ? findHostbyHash(myClusterPtr, named->ai_canonname) : nullptr;
        if (node == nullptr) {
            kx_syslog(LOG_ERR, "%s: Got load from client-only host %s.  Kill DOK on %s", fname, where.c_str(),
                      where.c_str());
            return nullptr;
        }
        DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s VIRTUAL ns_gethostbyport_() <%s>, hPrt->hostName <%s>", fname,
                      named->ai_canonname, node->name);
        return node;
    }
    node = findHostbyAddr(from, fname);
    if (node == nullptr)
        return nullptr;
    if (myClusterPtr == nullptr || findHostbyHash(myClusterPtr, node->name) != node) {
        kx_syslog(LOG_ERR, "%s: Got info from client-only host %s/%s", fname, where.c_str(),
                  node->name != nullptr ? node->name : "");
        return nullptr;
    }
    return node;
}

}  // namespace

void sndConfInfo(struct sockaddr_storage* to, int flags) {
    static const char fname[] = "sndConfInfo";
    hostNode* self = myHostPtr;
    if (self == nullptr || to == nullptr)
        return;
    doStaticEdok();
    std::vector<resPair> pairs = staticResPairs(self);

    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_CONF_INFO;
    hdr.refCode = 0;
    hdr.reqFlags = (uint32_t)flags;
    hdr.subCode = pairs.empty() ? 0 : CONF_INFO_RES_PAIRS;
    ConfInfoBody body;
    body.info = self->statInfo;
    body.numPairs = (int)pairs.size();
    body.pairs = pairs.data();
    body.tree = self->topology;

    // The exact size comes from encoding into room enough for any such
    // message; the way the message travels is chosen by that size.
    std::vector<char> buf;
    try {
        buf.resize(messageRoom(pairs, self->topology));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return;
    }
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: Sending info", fname);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: host <%s> ncpu <%d> maxmem <%d> maxswp <%u> maxtmp <%u> ndisk <%d>", fname,
                  self->name, body.info.maxCpus, body.info.maxMem, (unsigned)body.info.maxSwap,
                  (unsigned)body.info.maxTmp, body.info.nDisks);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    bool encoded = xdr_encodeMsg_NUV(&xdrs, &body, &hdr, (xdrproc_t)xdrSendBody, 0, nullptr);
    int len = (int)xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!encoded) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_NUVHeader");
        return;
    }
    std::string where = dok::peerText(to);
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: chanSendDgramExt_ info to %s", fname, where.c_str());
    if (len > CONF_INFO_MAX_DGRAM) {
        sendByTcp(fname, to, buf.data(), len);
        return;
    }
    if (dok::sendReply(buf.data(), len, &hdr, to, -1) < 0)
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "chanSendDgramExt_", where.c_str());
}

int rcvConfInfo(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "rcvConfInfo";
    if (!dokPortOk(from))
        return 0;
    if (!masterMe) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "rcvConfInfo: I am not the master!");
        return 0;
    }
    ConfInfoIn body;
    if (!codeBody(xdrs, &body, hdr, fname))
        return 0;
    hostNode* node = senderNode(fname, from);
    if (node == nullptr)
        return 0;
    int flags = (int)hdr->reqFlags;
    if ((node->flags & HFLAG_VY_SERVER) && node->infoValid)
        flags = 2;
    int changed = updHostConf(node, &body.info, flags, hdr->version);
    if (changed < 0)
        return 0;
    if (node != myHostPtr && body.numPairs > 0)
        updateStaticResPairs(node, body.numPairs, body.pairs);
    node->flags |= HFLAG_INFO_APPLIED;
    if (hdr->version >= kTopologyVersion) {
        if (flags == 2 && xtree_compare(body.tree, node->topology) != 0)
            changed = 1;
        // The node takes the received tree (none when none was sent); this
        // host's own node keeps the sampler's tree, which it only shares.
        if (node->topology == nullptr || node->topology != topHost) {
            xtree_destroy(node->topology);
            node->topology = body.tree;
            body.tree = nullptr;
        }
    }
    return changed;
}

int updHostConf(hostNode* host, statInfo* info, int flags, int version) {
    static const char fname[] = "updHostConf";
    if (host == nullptr || info == nullptr)
        return -1;
    if (numMasterCandidates > 0 && host->hostNo >= 0 && host->hostNo < numMasterCandidates && host->infoValid &&
        flags != 2)
        return -1;
    if (info->maxCpus < 1 || info->maxMem < 0) {
        kx_syslog(LOG_ERR, "%s: Invalid info received: maxCpus=%d, maxMem=%d", fname, info->maxCpus, info->maxMem);
        return -1;
    }
    statInfo& mine = host->statInfo;
    int changed = host == myHostPtr ? 1 : 0;
    if (info->maxCpus != mine.maxCpus || info->maxMem != mine.maxMem || info->maxSwap != mine.maxSwap ||
        info->maxTmp != mine.maxTmp || info->nDisks != mine.nDisks || strcmp(info->hostType, mine.hostType) != 0 ||
        strcmp(info->hostArch, mine.hostArch) != 0) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: sdok reports static host info with delta", fname);
        changed = 1;
    }
    // The figures the report carries; the host keeps its number, and its
    // type and architecture are decided below.
    statInfo figures = *info;
    figures.hostNo = mine.hostNo;
    memcpy(figures.hostType, mine.hostType, sizeof figures.hostType);
    memcpy(figures.hostArch, mine.hostArch, sizeof figures.hostArch);
    mine = figures;

    const bool both = bothMachineKinds(host);
    int typeNo = reportedNo(host, HFLAG_DETECT_TYPE, host->typeNo, both, typeNameToNo, info->hostType);
    if (typeNo < 0) {
        kx_syslog(LOG_ERR, "%s: Unknown host type <%s>, using <DEFAULT>", fname, info->hostType);
        typeNo = 1;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: host <%s> ncpu <%d> maxmem <%u> maxswp <%u> maxtmp <%u> ndisk <%d>",
                  fname, host->name, mine.maxCpus, (unsigned)mine.maxMem, (unsigned)mine.maxSwap,
                  (unsigned)mine.maxTmp, mine.nDisks);
    int modelNo = reportedNo(host, HFLAG_DETECT_MODEL, host->modelNo, both, doarchNameToNo, info->hostArch);
    if (modelNo < 0)
        return -1;
    if (!host->infoValid)
        dok::countHostOfModel(modelNo);

    if (version >= kAutoDetectVersion) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: host %s auto detect hostType is %d, auto detect hostModel is %d",
                      fname, host->name, host->flags & HFLAG_DETECT_TYPE, host->flags & HFLAG_DETECT_MODEL);
        clusterNode* cluster = myClusterPtr;
        if ((host->flags & HFLAG_DETECT_TYPE) && !both) {
            host->typeNo = (short)typeNo;
            snprintf(mine.hostType, sizeof mine.hostType, "%s", info->hostType);
            if (cluster != nullptr)
                dok::markSlot(typeNo, allInfo.nTypes, &cluster->typeClass, cluster->typeBitMaps);
        }
        if (host->flags & HFLAG_DETECT_MODEL) {
            host->modelNo = (short)modelNo;
            snprintf(mine.hostArch, sizeof mine.hostArch, "%s", info->hostArch);
            if (cluster != nullptr)
                dok::markSlot(modelNo, allInfo.nModels, &cluster->modelClass, cluster->modelBitMaps);
        }
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: setting hTypeNo=%d hostType=%s hModelNo=%d hostArch=%s", fname,
                      host->typeNo, mine.hostType, host->modelNo, mine.hostArch);
    }
    host->peerVersion = (unsigned char)version;
    host->infoValid = 1;
    // Every remote cluster is to hear of the host again.
    host->confSentMask = 0;
    host->announceCount = 0;
    return changed;
}

