// The master's announcements (see announce.h).
#include "daemon/master/announce.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/seams.h"
#include "base/toolkit.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/round_sends.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/master/min_sdok_conf.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_instance.h"

unsigned int masterAnnSeqNo = 0;

namespace {

const char kCycleFn[] = "announceMaster";
const char kToHostFn[] = "announceMasterToHost";

// Flags of the slave-configuration block as addSDokConfInXdr takes them.
constexpr int kConfAllowed = SDOK_CONF_FOLLOWS;

// A host whose static information arrived less than this many exchange
// intervals ago is left out of its slice.
constexpr int kRecentIntervals = 3;

// One encode buffer of maxBufferSize bytes, made on first use and kept.
struct Buffer {
    dok::UniqueMalloc<char> data;
    int size = 0;

    bool ready() {
        if (data != nullptr && size == maxBufferSize)
            return true;
        data.reset(static_cast<char*>(malloc((size_t)maxBufferSize)));
        size = data != nullptr ? maxBufferSize : 0;
        return data != nullptr;
    }
};

// The three messages every call encodes once: plain, SEND_CONF and locked.
enum ReadyKind { kPlain, kSendConf, kLocked, kReadyKinds };

struct AnnounceState {
    dok::AnnounceCycle cycle;
    Buffer ready[kReadyKinds];
    int readyLen[kReadyKinds] = {};
    Buffer perHost;  // messages built for one host of the cycle
    Buffer toHost;   // announceMasterToHost's
};

AnnounceState state;

// ---- Encoding -------------------------------------------------------------------

// What an announcement carries after its header.
struct AnnouncementBody {
    masterReg* reg;
    hostNode* host;      // the receiver, for the slave-configuration block
    int annFlags;        // the block's flags as addSDokConfInXdr takes them
    const char* failed;  // the step that failed
};

bool_t xdrAnnouncement(XDR* xdrs, AnnouncementBody* body, NUVHeader* hdr) {
    if (!xdr_masterReg(xdrs, body->reg, hdr)) {
        body->failed = "xdr_masterReg";
        return FALSE;
    }
    if ((body->reg->flags & ANN_SLAVE_CONF) && addSDokConfInXdr(body->host, body->annFlags, xdrs, hdr) < 0) {
        body->failed = "addSDokConfInXdr";
        return FALSE;
    }
    if (!xdr_masterRegExt(xdrs, body->reg, hdr)) {
        body->failed = "xdr_masterRegExt";
        return FALSE;
    }
    return TRUE;
}

// Encodes header and body into the buffer: the message's length, or -1 with
// body.failed naming the step. The header carries DOK_MASTER_ANN and
// reference 0, or for an answer on a connection the reply code and the
// question's reference.
int encodeAnnouncement(Buffer& buf, AnnouncementBody& body, int opCode = DOK_MASTER_ANN, int refCode = 0) {
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = (int16_t)opCode;
    hdr.refCode = (uint16_t)refCode;
    body.failed = "xdr_NUVHeader";
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data.get(), (u_int)buf.size, XDR_ENCODE);
    bool ok = xdr_encodeMsg_NUV(&xdrs, &body, &hdr, (xdrproc_t)xdrAnnouncement, 0, nullptr);
    int len = ok ? (int)xdr_getpos(&xdrs) : -1;
    xdr_destroy(&xdrs);
    return len;
}

// The body's common fields: the cluster, the master, this host's sequence
// number and checksum, the master's TCP port, no mask, the stamp.
masterReg commonBody(const clusterNode* cluster, const hostNode* master) {
    masterReg reg;
    memset(&reg, 0, sizeof reg);
    snprintf(reg.clusterName, sizeof reg.clusterName, "%s", cluster->name != nullptr ? cluster->name : "");
    snprintf(reg.masterName, sizeof reg.masterName, "%s", master->name != nullptr ? master->name : "");
    reg.seqNo = masterAnnSeqNo;
    reg.checkSum = cluster->checkSum;
    reg.portno = master->statInfo.portno;
    reg.lastConfUpdate = getLastConfUpdate();
    return reg;
}

// ---- Sending --------------------------------------------------------------------

// One announcement datagram, counted under its code: sent, or waiting in
// the master's send queue, in the lane given, while the socket is full. 0,
// or -1 with errno when it was dropped (counted for the round's line).
int sendAnnouncement(const char* buf, int len, struct sockaddr_storage* to, dok::RoundLane lane,
                     bool takeOver = false) {
    dok::countUdpOut(DOK_MASTER_ANN);
    // A take-over's announcement (fetch the new master's configuration) is
    // never replaced by a routine one while it waits.
    return dok::sendInRound(buf, len, to, lane, takeOver ? 1 : 0);
}

std::string addressText(const struct sockaddr_storage* addr) {
    char text[128] = "";
    return sockaddr_ntop_address(addr, text, sizeof text, 0) != nullptr ? text : "";
}

// The host's address at the port (network order); for the cycle in
// virtual-host mode the port its name carries, when it carries one. False
// when the host has no address (logged).
bool destinationOf(hostNode* host, uint16_t port, struct sockaddr_storage* to, const char* fname, bool cycle) {
    memset(to, 0, sizeof *to);
    if (getHostNodeIPAddr(host, to) == 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "getHostNodeIPAddr");
        return false;
    }
    sockaddr_setport(to, port);
    if (cycle && virtualCluster) {
        int own = Getportbyhost_(host->name, 0);
        if (own > 0) {
            DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: VIRTUAL <%s> port <%d>", fname, host->name, own);
            sockaddr_setport(to, htons((uint16_t)own));
        }
    }
    return true;
}

// ---- Host states ----------------------------------------------------------------

bool statusHas(const hostNode* host, int bit) {
    return host->status != nullptr && (host->status[0] & bit) != 0;
}

bool isCandidate(const hostNode* host) {
    return host->hostNo < numMasterCandidates;
}

// A host whose load came within the last few exchange intervals and that
// the master holds available: what goes to it waits ahead of what goes to
// silent hosts, which may hold the socket for seconds each.
bool heardLately(const hostNode* host) {
    return host->inactivityCount < kRecentIntervals && !statusHas(host, HOST_STAT_UNAVAIL);
}

dok::RoundLane laneOf(const hostNode* host) {
    return heardLately(host) ? dok::RoundLane::kAhead : dok::RoundLane::kBehind;
}

// A provisioning server host whose machine is a hypervisor and not a
// physical machine.
bool hypervisorOnly(const hostNode* host) {
    return (host->flags & HFLAG_VY_SERVER) && (host->flags & HFLAG_VY_HYPERVISOR) &&
           !(host->flags & HFLAG_VY_PHYSICAL);
}

// Forgets the marks an announcement has carried.
void clearCallEdok(hostNode* host) {
    if (host->callEdokBits != nullptr && host->callEdokWords > 0)
        memset(host->callEdokBits, 0, (size_t)host->callEdokWords * sizeof(int));
    host->callEdok = 0;
    host->callEdokWords = 0;
}

// Sets bit k of the host's mask, growing the words in use to k/32 + 2; the
// words taken into use start clear. False when memory ran out (logged).
bool markBit(hostNode* host, int k) {
    const int words = k / 32 + 2;
    int inUse = host->callEdokBits != nullptr && host->callEdokWords > 0 ? host->callEdokWords : 0;
    if (inUse < words) {
        auto* bits = static_cast<int*>(realloc(host->callEdokBits, (size_t)words * sizeof(int)));
        if (bits == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", "markCallEdokHosts", "realloc");
            return false;
        }
        memset(bits + inUse, 0, (size_t)(words - inUse) * sizeof(int));
        host->callEdokBits = bits;
        host->callEdokWords = words;
    }
    host->callEdokBits[k / 32] |= (int)(1u << (k % 32));
    host->callEdok = 1;
    DOK_DEBUG_LOG(LC_EDOK, LOG_DEBUG, "setting %s->callEdok ...", host->name);
    return true;
}

// ---- The cycle ------------------------------------------------------------------

// Calls per cycle: (hostInactivityLimit - 1) x exchIntvl / sampleIntvl in
// single precision, truncated; at least 1, since the slice is the host count
// divided by it.
int cyclePeriods() {
    float periods = (float)(hostInactivityLimit - 1) * exchIntvl / sampleIntvl;
    return periods >= 1.0f ? (int)periods : 1;
}

// How one call walks the server list.
struct Walk {
    hostNode* start = nullptr;  // next host of the slice; null past the list's end
    int quota = 0;              // announcements the slice may count
    int numAnnounce = 0;
    bool toggle = false;        // unavailable silent hosts count every second time
    int annFlags = 0;           // slave-configuration block flags
};

// The slice of this call: every host for a take-over, else host count /
// periods (at least 1; the last call of the cycle takes the rest) starting
// hostCnt places after the head.
Walk chooseSlice(const clusterNode* cluster, bool all, int periods) {
    dok::AnnounceCycle& cy = state.cycle;
    Walk w;
    w.annFlags = kConfAllowed | (fendrelMode ? SDOK_CONF_MULTI_CLUSTER : 0);
    w.start = cluster->servers;
    if (all) {
        w.quota = cluster->numServers;
        w.annFlags |= SDOK_CONF_FETCH;
        return w;
    }
    w.quota = cluster->numServers / periods;
    if (w.quota < 1)
        w.quota = 1;
    if (cy.cnt == periods - 1)
        w.quota = cluster->numServers;
    kx_syslog(LOG_DEBUG, "%s: send to %d hosts this period, cnt=%d", kCycleFn, w.quota, cy.cnt);
    for (int i = 0; i < cy.hostCnt; i++) {
        if (w.start == nullptr) {
            cy.cnt = 0;
            w.start = cluster->servers;
            break;
        }
        w.start = w.start->next;
    }
    return w;
}

// Whether the host of the slice is announced to: a host that updated its
// load lately is left out and not counted; a silent host is announced to and
// counted, an unavailable one only every second time, since such hosts may
// stay silent for long and would otherwise eat the slice.
bool takeFromSlice(hostNode* host, Walk& w) {
    kx_syslog(LOG_DEBUG, "%s: numAnnounce=%d, announceInIntvl=%d", kCycleFn, w.numAnnounce, w.quota);
    state.cycle.hostCnt++;
    w.start = host->next;
    const bool unavailable = statusHas(host, HOST_STAT_UNAVAIL);
    if (host->inactivityCount < kRecentIntervals) {
        if (!unavailable) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: host %s just updated load, skip sending master announcement.",
                          kCycleFn, host->name);
            return false;
        }
        w.numAnnounce++;
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: host %s need to send master announcement.", kCycleFn, host->name);
        return true;
    }
    if (!unavailable) {
        w.numAnnounce++;
    } else {
        if (w.toggle)
            w.numAnnounce++;
        w.toggle = !w.toggle;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: host %s is not actively updating load, sending master announcement.",
                  kCycleFn, host->name);
    return true;
}

// The per-host message kinds named in encoding failures.
enum { kKindPlain = 1, kKindSendConf = 2, kKindMask = 4, kKindLocked = 5 };

// Builds a message for this host alone in the per-host buffer and sends it;
// the mask goes with it when it carries one. False when it could not be
// encoded (logged): the call ends.
bool sendBuilt(hostNode* host, const masterReg& common, int flags, int annFlags, int kind,
               struct sockaddr_storage* to) {
    masterReg reg = common;
    reg.flags = flags;
    dok::UniqueMalloc<int> mask;
    if (flags & ANN_EDOK_MASK) {
        if (copyCallEdokMask(&reg, host) < 0)
            return false;
        mask.reset(reg.maskWords);
    }
    AnnouncementBody body = {&reg, host, annFlags, nullptr};
    int len = encodeAnnouncement(state.perHost, body);
    if (len < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kCycleFn, (std::to_string(kind) + " " + body.failed).c_str());
        return false;
    }
    // A datagram dropped is counted for the round's one line.
    sendAnnouncement(state.perHost.data.get(), len, to, laneOf(host), (annFlags & SDOK_CONF_FETCH) != 0);
    if (flags & ANN_EDOK_MASK)
        clearCallEdok(host);
    return true;
}

void sendReady(ReadyKind kind, const hostNode* host, struct sockaddr_storage* to) {
    sendAnnouncement(state.ready[kind].data.get(), state.readyLen[kind], to, laneOf(host));
}

// The line that says which variant goes to the host: "normal", or SEND_CONF
// with the host's stored address too.
void logVariant(const hostNode* host, const std::string& where, bool sendConf) {
    if (!dok::debugOn(LC_COMM))
        return;
    if (!sendConf) {
        kx_syslog(LOG_DEBUG, "%s: Send announce (normal) to %s %s, inactivityCount=%d", kCycleFn, host->name,
                  where.c_str(), host->inactivityCount);
        return;
    }
    std::string stored = host->numAddrs > 0 ? addressText(&host->addrs[0]) : "";
    kx_syslog(LOG_DEBUG, "%s: Send announce (SEND_CONF) to %s %s %s, inactivityCount=%d", kCycleFn, host->name,
              where.c_str(), stored.c_str(), host->inactivityCount);
}

// The flags of the host's announcement as its kind and state call for: a
// host without its static information is asked for it, a host with marks
// gets its mask, a host the master holds locked is told so; one outside the
// master list gets its slave-configuration block. A provisioning host is
// asked for its information until its own daemon has reported it.
int flagsFor(const hostNode* host) {
    const int lockFlag = statusHas(host, HOST_STAT_LOCKED_MASTER) ? ANN_LOCKED_MASTER : 0;
    if (!isCandidate(host)) {
        if (!host->infoValid)
            return ANN_SLAVE_CONF | SEND_CONF;
        return ANN_SLAVE_CONF | (host->callEdok ? ANN_EDOK_MASK : 0) | lockFlag;
    }
    const bool known = host->infoValid && !((host->flags & HFLAG_VY_SERVER) && !(host->flags & HFLAG_INFO_APPLIED));
    if (!known)
        return SEND_CONF;
    return (host->callEdok ? ANN_EDOK_MASK : 0) | lockFlag;
}

// Sends the host the variant its kind and state call for. False when a
// message built for it could not be encoded: the call ends.
bool announceTo(hostNode* host, const masterReg& common, const Walk& w) {
    struct sockaddr_storage to;
    if (!destinationOf(host, dok_conf_port, &to, kCycleFn, true))
        return true;
    const std::string where = addressText(&to);
    const int flags = flagsFor(host);
    const int kind = (flags & SEND_CONF)          ? kKindSendConf
                     : (flags & ANN_EDOK_MASK)     ? kKindMask
                     : (flags & ANN_LOCKED_MASTER) ? kKindLocked
                                                   : kKindPlain;
    logVariant(host, where, (flags & SEND_CONF) != 0);
    // Every message to a host outside the master list is its own: it carries
    // the host's number.
    if (!isCandidate(host) || kind == kKindMask)
        return sendBuilt(host, common, flags, w.annFlags, kind, &to);
    if (kind == kKindSendConf)
        sendReady(kSendConf, host, &to);
    else
        sendReady(kind == kKindLocked ? kLocked : kPlain, host, &to);
    return true;
}

// Encodes the three ready-made messages. False when one failed (logged).
bool encodeReadyMade(const masterReg& common) {
    const int flags[kReadyKinds] = {0, SEND_CONF, ANN_LOCKED_MASTER};
    for (int kind = 0; kind < kReadyKinds; kind++) {
        masterReg reg = common;
        reg.flags = flags[kind];
        AnnouncementBody body = {&reg, nullptr, 0, nullptr};
        state.readyLen[kind] = encodeAnnouncement(state.ready[kind], body);
        if (state.readyLen[kind] < 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", kCycleFn, "xdr_NUVHeader/xdr_masterReg/xdr_masterRegExt");
            return false;
        }
    }
    return true;
}

bool buffersReady() {
    for (Buffer& b : state.ready) {
        if (!b.ready())
            return false;
    }
    return state.perHost.ready();
}

// Walks the server list: the slice, the hosts owed a forced announcement and
// the master candidates.
void walkServers(clusterNode* cluster, const masterReg& common, Walk& w) {
    dok::AnnounceCycle& cy = state.cycle;
    for (hostNode* host = cluster->servers; host != nullptr; host = host->next) {
        bool sendAnn = false;
        if (w.start == host && w.numAnnounce < w.quota) {
            sendAnn = takeFromSlice(host, w);
        } else if (w.start == nullptr) {
            // The slice starts past the list's end: the cycle starts over at
            // the next call, and this one sends nothing more.
            w.start = cluster->servers;
            cy.cnt = 0;
            cy.hostCnt = 0;
            break;
        }
        if (host->announceCount > 0) {
            host->announceCount--;
            sendAnn = true;
        }
        if (isCandidate(host))
            sendAnn = true;
        if (hypervisorOnly(host))
            continue;
        if (!sendAnn) {
            kx_syslog(LOG_DEBUG, "%s: host %s skipped, sendAnn=false", kCycleFn, host->name);
            continue;
        }
        if (host == myHostPtr || statusHas(host, HOST_STAT_EXPIRED))
            continue;
        kx_syslog(LOG_DEBUG, "%s: announcing mastership to host %s", kCycleFn, host->name);
        if (!announceTo(host, common, w))
            return;
    }
    kx_syslog(LOG_DEBUG, "%s: announced to %d hosts", kCycleFn, w.numAnnounce);
}

// The master the announcements of this host name: this host on the master,
// else the master it knows (a relay).
const hostNode* namedMaster(const clusterNode* cluster) {
    if (!masterMe && cluster->masterKnown && cluster->masterPtr != nullptr)
        return cluster->masterPtr;
    return myHostPtr;
}

}  // namespace

void markCallEdokHosts(clusterNode* cluster) {
    (void)cluster;  // the shared-resource instances are the process's
    const bool skipNetwork = dokParams[DP_QAL_YV_NETWORK_NUM].value != nullptr;
    int k = 0;
    for (sharedResourceInstance* s = sharedResourceHead; s != nullptr; s = s->next, k++) {
        if (skipNetwork && s->resName != nullptr &&
            (strcmp(s->resName, "orsk") == 0 || strcmp(s->resName, "yv_network") == 0))
            continue;
        for (int i = 0; i < s->numHosts; i++) {
            hostNode* host = s->hosts[i];
            if (host != nullptr && host->infoValid) {
                markBit(host, k);
                break;
            }
        }
    }
}

int copyCallEdokMask(masterReg* reg, hostNode* host) {
    reg->numMaskWords = 0;
    reg->maskWords = nullptr;
    if (host->callEdokBits == nullptr || host->callEdokWords <= 0)
        return 0;
    auto* words = static_cast<int*>(malloc((size_t)host->callEdokWords * sizeof(int)));
    if (words == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "copyCallEdokMask", "malloc");
        return -1;
    }
    memcpy(words, host->callEdokBits, (size_t)host->callEdokWords * sizeof(int));
    reg->numMaskWords = host->callEdokWords;
    reg->maskWords = words;
    return 0;
}

int addSDokConfInXdr(hostNode* host, int annFlags, XDR* xdrs, NUVHeader* hdr) {
    static const char fname[] = "addSDokConfInXdr";
    if (host == nullptr)
        return -1;
    if (isCandidate(host))
        return 0;
    masterAnnSDOKConf block;
    block.flags = annFlags & (SDOK_CONF_FETCH | SDOK_CONF_MULTI_CLUSTER);
    block.hostIndex = host->hostNo;
    if (!host->infoValid && (annFlags & kConfAllowed) && masterMe) {
        minSDokConfData data;
        memset(&data, 0, sizeof data);
        if (packMinSDokConfData(&data, host) < 0) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "Error when pack kMinSDokConfData");
        } else if ((long)estimateMinSDokConfSize(&data) + (long)xdr_getpos(xdrs) < maxBufferSize) {
            const u_int mark = xdr_getpos(xdrs);
            block.flags |= SDOK_CONF_FOLLOWS;
            if (xdr_masterAnnSDOKConf(xdrs, &block, hdr) && xdr_minSDokConfData(xdrs, &data, hdr) &&
                xdr_getpos(xdrs) < (u_int)maxBufferSize) {
                DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: minSDokConfData is packed in DOK_MASTER_ANN, bufSize = %d",
                              fname, (int)xdr_getpos(xdrs));
                return 0;
            }
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: %s() failed.", fname, "xdr_masterAnnSDOKConf/xdr_minSDokConfData");
            block.flags &= ~SDOK_CONF_FOLLOWS;
            xdr_setpos(xdrs, mark);
        }
    }
    if (!xdr_masterAnnSDOKConf(xdrs, &block, hdr)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_masterAnnSDOKConf");
        return -1;
    }
    return 0;
}

void announceMaster(clusterNode* cluster, int broadcast, int all) {
    (void)broadcast;
    if (cluster == nullptr || myHostPtr == nullptr)
        return;
    if (!buffersReady()) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kCycleFn, "malloc");
        return;
    }
    markCallEdokHosts(cluster);
    const int periods = cyclePeriods();
    dok::AnnounceCycle& cy = state.cycle;
    if (!all) {
        cy.cnt++;
        if (cy.cnt > periods - 1) {
            cy.cnt = 0;
            cy.hostCnt = 0;
            masterAnnSeqNo++;
        }
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: periods(%d), cnt(%d), masterAnnSeqNo(%d)hostCnt(%d)", kCycleFn, periods,
                  cy.cnt, (int)masterAnnSeqNo, cy.hostCnt);
    const masterReg common = commonBody(cluster, myHostPtr);
    if (!encodeReadyMade(common))
        return;
    dok::sayRoundRoom(kCycleFn, cluster->numServers);
    Walk w = chooseSlice(cluster, all != 0, periods);
    walkServers(cluster, common, w);
    dok::endRound(kCycleFn);
}

namespace {

// announceMasterToHost's announcement, sent in the lane given, to the
// address given or else the host's.
void announceToHost(hostNode* host, int flags, dok::RoundLane lane, const struct sockaddr_storage* at = nullptr) {
    if (host == nullptr)
        return;
    if ((host->flags & HFLAG_VY_SERVER) && !(host->flags & HFLAG_VY_PHYSICAL)) {
        if (logclassFlag(LC2_VY))
            kx_syslog(LOG_DEBUG2, "%s: Ruvane host %s is not physical machine, no need to send update", kToHostFn,
                      host->name);
        return;
    }
    if (host->flags & HFLAG_VNODE)
        return;
    if (!state.toHost.ready()) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kToHostFn, "malloc");
        return;
    }
    masterReg reg;
    memset(&reg, 0, sizeof reg);
    int annFlags = 0;
    dok::UniqueMalloc<int> mask;
    bool carriesMask = false;
    clusterNode* cluster = myClusterPtr;
    if (flags & ANN_WHO_IS_MASTER) {
        // The question of a host that looks for its master.
        const char* me = myHostPtr != nullptr ? myHostPtr->name : kx_getmyhostname2();
        snprintf(reg.masterName, sizeof reg.masterName, "%s", me != nullptr ? me : "");
        reg.lastConfUpdate = getLastConfUpdate();
    } else {
        if (cluster == nullptr || myHostPtr == nullptr)
            return;
        reg = commonBody(cluster, namedMaster(cluster));
        annFlags = kConfAllowed | (fendrelMode ? SDOK_CONF_MULTI_CLUSTER : 0);
        markCallEdokHosts(cluster);
        if (host->callEdok) {
            flags |= ANN_EDOK_MASK;
            if (copyCallEdokMask(&reg, host) < 0)
                return;
            mask.reset(reg.maskWords);
            carriesMask = true;
        }
        if (!isCandidate(host))
            flags |= ANN_SLAVE_CONF;
    }
    reg.flags = flags;
    AnnouncementBody body = {&reg, host, annFlags, nullptr};
    int len = encodeAnnouncement(state.toHost, body);
    if (len < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kToHostFn,
                  strcmp(body.failed, "addSDokConfInXdr") == 0 ? "addSDokConfInXdr(xdrs)/xdr_masterRegExt(xdrs)"
                                                               : "xdr_NUVHeader/xdr_masterReg/xdr_masterRegExt");
        return;
    }
    struct sockaddr_storage to;
    if (at != nullptr) {
        to = *at;
        sockaddr_setport(&to, dok_port);
    } else if (!destinationOf(host, dok_port, &to, kToHostFn, false)) {
        return;
    }
    const std::string where = addressText(&to);
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "announceMasterToHost: Sending request to DOK on %s", where.c_str());
    // A datagram dropped is counted for the next round's one line: the
    // master asks many hosts in a row (whom it misses, for their load).
    sendAnnouncement(state.toHost.data.get(), len, &to, lane);
    if (carriesMask)
        clearCallEdok(host);
}

}  // namespace

void announceMasterToHost(hostNode* host, int flags) {
    // A question of this host's own is no round to a silent host.
    const bool ahead = host != nullptr && ((flags & ANN_WHO_IS_MASTER) || heardLately(host));
    announceToHost(host, flags, ahead ? dok::RoundLane::kAhead : dok::RoundLane::kBehind);
}

void announceMasterInAnswer(hostNode* host, int flags, const struct sockaddr_storage* at) {
    announceToHost(host, flags, dok::RoundLane::kAhead, at);
}

bool dok::answerAnnouncementOnChannel(hostNode* host, const NUVHeader* reqHdr, int chfd) {
    static const char fname[] = "answerAnnouncementOnChannel";
    clusterNode* cluster = myClusterPtr;
    if (host == nullptr || cluster == nullptr || myHostPtr == nullptr || !masterMe || !state.toHost.ready())
        return false;
    markCallEdokHosts(cluster);
    masterReg reg = commonBody(cluster, myHostPtr);
    reg.flags = flagsFor(host);
    dok::UniqueMalloc<int> mask;
    if (reg.flags & ANN_EDOK_MASK) {
        if (copyCallEdokMask(&reg, host) < 0)
            return false;
        mask.reset(reg.maskWords);
    }
    AnnouncementBody body = {&reg, host, kConfAllowed | (fendrelMode ? SDOK_CONF_MULTI_CLUSTER : 0), nullptr};
    const int len = encodeAnnouncement(state.toHost, body, DOKE_OK, reqHdr->refCode);
    if (len < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, body.failed);
        return false;
    }
    if (dok::sendReply(state.toHost.data.get(), len, reqHdr, nullptr, chfd) < 0) {
        kx_syslog(LOG_ERR, "%s: the answer to %s was not written: %m", fname, host->name);
        return false;
    }
    if (reg.flags & ANN_EDOK_MASK)
        clearCallEdok(host);
    return true;
}

dok::AnnounceCycle& dok::announceCycle(void) {
    return state.cycle;
}

void dok::resetAnnounce(void) {
    state = AnnounceState();
    masterAnnSeqNo = 0;
}
