// Discovery of the remote clusters' masters (see remote_masters.h).
#include "daemon/master/remote_masters.h"

#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/codec.h"
#include "daemon/model/authorise.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/channel_maps.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

namespace {

// Buffers of the question and of the answer.
constexpr int kQuestionSize = 8192;
constexpr int kAnswerSize = 4096;
// The question goes out every third call.
constexpr int kRoundsPerQuestion = 3;

// The key is the cluster's name, not its record, so a count carries over to a new record of the
// same name. An entry is not removed when the master becomes known: if the master is lost later,
// counting goes on from where it stopped.
struct DiscoveryState {
    // Calls counted per remote cluster, by name, while its master is unknown.
    std::map<std::string, int> rounds;
};
DiscoveryState state;

std::string addressText(const struct sockaddr_storage* addr) {
    char buf[INET6_ADDRSTRLEN + 8];
    return sockaddr_ntop_address(addr, buf, sizeof buf, 0) != nullptr ? buf : "<unknown>";
}

// A cluster record of the local host's master or previous master in a
// clusterReg.
void fillReg(clusterReg* reg, const hostNode* host) {
    // With a null host the record still names the cluster, while the master's name is empty and
    // the address and port keep the zeros set here.
    memset(reg, 0, sizeof *reg);
    snprintf(reg->clusterName, sizeof reg->clusterName, "%s", dok::orEmpty(myClusterPtr->name));
    snprintf(reg->masterName, sizeof reg->masterName, "%s", host != nullptr ? dok::orEmpty(host->name) : "");
    if (host != nullptr) {
        reg->addr = dok::firstIPv4(host);
        // The receiver of an announcement opens its TCP channel to this port (see
        // clusterRegister), so it must be the port of the host named above.
        reg->port = host->statInfo.portno;
    }
}

// Encodes a header of that code with the record into buf: the length, or -1.
int encodeReg(char* buf, int size, int code, clusterReg* reg) {
    // The header written into the buffer is this local one. The headers that callers hand to
    // sendReply are separate and do not change the bytes encoded here.
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = (int16_t)code;
    hdr.refCode = 0;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, (u_int)size, XDR_ENCODE);
    const bool ok = xdr_encodeMsg_NUV(&xdrs, reg, &hdr, (xdrproc_t)xdr_clusterReg, 0, nullptr);
    // The position is the length of header and record together, and has to be read before the
    // stream is destroyed. It counts only if the encoding succeeded; a record that does not fit
    // into size bytes gives -1.
    const int len = (int)xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return ok ? len : -1;
}

// Each call advances the count, so a cluster may be asked about only once per round. A new name
// starts at 0 and goes 1, 2, 0: the third call is the first one due.
bool dueThisCall(const clusterNode* c) {
    int& n = state.rounds[dok::orEmpty(c->name)];
    n = (n + 1) % kRoundsPerQuestion;
    return n == 0;
}

bool isCandidateAddress(const clusterNode* c, const struct sockaddr_storage* from) {
    // Bounded by the array size as well as by the count, so that a count above MAX_MASTER_ADDRS
    // cannot lead past the array.
    for (int i = 0; i < c->numMasterAddrs && i < MAX_MASTER_ADDRS; i++) {
        if (sockaddr_cmpaddr2(&c->masterAddrs[i], from) == 0)
            return true;
    }
    return false;
}

// The master of the cluster becomes unknown again, without a name.
void forgetMaster(clusterNode* c) {
    // Clearing the flag is what makes findClusterMasters count and ask for this cluster again. The
    // name is set to null after the free because clusterRegister frees it again before storing the
    // next one.
    c->masterKnown = 0;
    free(c->rmtMasterName);
    c->rmtMasterName = nullptr;
}

}  // namespace

void dok::resetRemoteMasters(void) {
    state = DiscoveryState();
}

void findClusterMasters(void) {
    static const char fname[] = "findClusterMasters";
    if (myClusterPtr == nullptr)
        return;
    // The clusters due are collected first, so that the question, which is the same for all of
    // them, is encoded once and not at all in rounds where none is due.
    std::vector<clusterNode*> due;
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        if (c == myClusterPtr || !(c->status & CLUST_ACTIVE) || c->masterKnown)
            continue;
        if (dueThisCall(c))
            due.push_back(c);
    }
    if (due.empty())
        return;
    std::vector<char> buf(kQuestionSize);
    clusterReg reg;
    fillReg(&reg, myHostPtr);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_MASTER_WHO;
    const int len = encodeReg(buf.data(), (int)buf.size(), DOK_MASTER_WHO, &reg);
    if (len < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_NUVHeader/xdr_string");
        return;
    }
    for (clusterNode* c : due) {
        if (c->numMasterAddrs <= 0)
            continue;
        // The candidate list may be shorter than when the number was stored: with 3 stored and
        // only 2 addresses left, the turn starts again at 0 instead of reading past the list.
        if (c->masterProbeNo < 0 || c->masterProbeNo >= c->numMasterAddrs || c->masterProbeNo >= MAX_MASTER_ADDRS)
            c->masterProbeNo = 0;
        // A copy, because the port is set on it and the configured address must stay as it is for
        // isCandidateAddress.
        struct sockaddr_storage to = c->masterAddrs[c->masterProbeNo];
        sockaddr_setport(&to, dok_port);
        const std::string where = addressText(&to);
        DOK_DEBUG_LOG(LC_COMM | LC_TRACE, LOG_DEBUG, "%s: Sending request to DOK on host %s in cluster %s", fname,
                      where.c_str(), c->name);
        if (dok::sendReply(buf.data(), len, &hdr, &to, -1) < 0) {
            kx_syslog(LOG_ERR, "%s: Failed to send request to DOK on host %s in cluster %s: %m", fname, where.c_str(),
                      c->name);
            continue;
        }
        // Reached only after a successful send, so an address whose send failed is tried again in
        // the next round due. With three candidates the turn is 0, 1, 2, 0.
        c->masterProbeNo = (c->masterProbeNo + 1) % c->numMasterAddrs;
    }
}

// The question's body is not decoded: the answer depends only on the sender's address and on what
// this host knows of its own cluster.
void tellMasterWho(XDR*, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "tellMasterWho";
    if (from == nullptr || myClusterPtr == nullptr || !dokPortOk(from))
        return;
    struct sockaddr_storage to = *from;
    const char* mapping = dokParams[DP_QAL_JX_ALLOW_ADDRESS_MAPPING].value;
    const int port = sockaddr_getport(from);
    // Both ports are compared in network byte order, as the ntohs calls below show. Without the
    // parameter set to "y" the answer goes back to the port the question came from.
    if (mapping != nullptr && strcasecmp(mapping, "y") == 0 && port != (int)dok_port) {
        DOK_DEBUG_LOG(LC_MULTI | LC_COMM, LOG_DEBUG, "%s: Change the source port <%d> to DOK port <%d>", fname,
                      (int)ntohs((uint16_t)port), (int)ntohs(dok_port));
        sockaddr_setport(&to, dok_port);
    }
    const hostNode* host = myClusterPtr->masterPtr != nullptr ? myClusterPtr->masterPtr : myClusterPtr->prevMasterPtr;
    if (host == nullptr)
        return;
    clusterReg reg;
    fillReg(&reg, host);
    std::vector<char> buf(kAnswerSize);
    const int len = encodeReg(buf.data(), (int)buf.size(), DOK_CLUSTER_ANN, &reg);
    if (len < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_NUVHeader/xdr_clusterReg");
        return;
    }
    const std::string where = dok::peerText(&to);
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "tellMasterWho: Transmiting master identification to %s", where.c_str());
    if (dok::sendReply(buf.data(), len, hdr, &to, -1) < 0)
        kx_syslog(LOG_ERR, "%s: Failed to transmit master identification to %s: %s", fname, where.c_str(), kx_sysmsg());
}

void clusterRegister(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "clusterRegister";
    if (from == nullptr || !dokPortOk(from))
        return;
    clusterReg reg;
    memset(&reg, 0, sizeof reg);
    // Decoding has to come before the check of the sender, because the record says which cluster's
    // candidates the sender is compared with.
    if (!xdr_clusterReg(xdrs, &reg, hdr)) {
        if (dok::refusalLogged(from, "undecodable request", fname))
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_clusterReg");
        return;
    }
    // A cluster whose master is already known is left alone, so a late or repeated answer does not
    // open a second channel.
    clusterNode* c = findCluster(targetClusterList, reg.clusterName);
    if (c == nullptr || c == myClusterPtr || !(c->status & CLUST_ACTIVE) || c->masterKnown)
        return;
    // Only the hosts the question went to may name the master: any other
    // sender could otherwise make this master connect where it chooses.
    if (!isCandidateAddress(c, from)) {
        // Any host may send it: the line is limited per sender like every
        // refusal, rather than remembered per sender and cluster for good.
        const std::string where = addressText(from);
        if (dok::refusalLogged(from, "not a master candidate of the cluster", fname))
            kx_syslog(LOG_WARNING,
                      "%s: Announcement of cluster <%s> from <%s>, which is not one of its configured master "
                      "candidates, dropped",
                      fname, c->name, where.c_str());
        return;
    }
    // The name is the other cluster's word: a name server is asked about it
    // off the main loop only. Meanwhile the announcement is let go; the
    // question goes again (findClusterMasters) and its answer finds the
    // name looked up.
    dok::UniqueAddrinfo list;
    if (dok::nameAddresses(reg.masterName, &list, false, from) == dok::SenderName::Pending) {
        DOK_DEBUG_LOG(LC_MULTI | LC_COMM, LOG_DEBUG, "%s: master <%s> of cluster <%s> waits for its name's look-up",
                      fname, dok::loggableText(reg.masterName, 64).c_str(), c->name);
        return;
    }
    free(c->rmtMasterName);
    c->rmtMasterName = putstr_(reg.masterName);
    if (c->rmtMasterName == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "malloc", reg.masterName);
        c->masterKnown = 0;
        return;
    }
    // A look-up that ended without a usable address shows here. The length check protects the copy
    // into addr below.
    if (list == nullptr || list->ai_addr == nullptr || list->ai_addrlen > sizeof(struct sockaddr_storage)) {
        kx_syslog(LOG_ERR, "%s: the name <%s> that cluster <%s> gives its master does not resolve.", fname,
                  dok::loggableText(reg.masterName, 64).c_str(), c->name);
        forgetMaster(c);
        return;
    }
    // Set before the channel is open, so each failure from here on must go through forgetMaster,
    // or the cluster would never be asked about again.
    c->masterKnown = 1;
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    memcpy(&addr, list->ai_addr, list->ai_addrlen);
    const bool privileged = jxUsePrivilegedPorts == 1;
    if (privileged)
        DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: DOK will use privileged ports", fname);
    else
        DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: DOK will not use privileged ports", fname);
    // The address is the first one the name resolved to, not the one in the record; only the port
    // is taken from the announcement.
    const int ch = chanOpenExt_(&addr, reg.port, privileged ? CHAN_OPEN_PPORT : 0);
    if (ch < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed.", fname, "chanOpenExt_", cherrno);
        forgetMaster(c);
        return;
    }
    // The channel number has to fit the channel map. One that does not is closed here, before the
    // cluster record refers to it.
    if (ch >= DOK_CHANNEL_MAP_SIZE) {
        chanClose_(ch);
        kx_syslog(LOG_ERR, "%s: Can't maintain this big clusterMap[%d], Connection from %s dropped", fname, ch,
                  addressText(from).c_str());
        forgetMaster(c);
        return;
    }
    // The record and the channel map are set together, so that the cluster leads to its channel
    // and the channel to its cluster.
    c->chanfd = ch;
    dok::bindClusterChannel(ch, c);
    c->rmtVersion = hdr->version;
    DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "Opened channel %d to cluster %s master <%s>", ch, c->name, c->rmtMasterName);
}
