// The UDP request dispatcher and the daemon's one route table (see
// udp_dispatch.h).
#include "daemon/core/udp_dispatch.h"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <strings.h>
#include <variant>

#include "base/log.h"
#include "base/time/clock.h"
#include "base/time/dt_window.h"
#include "base/time/timing_line.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/header.h"
#include "daemon/model/authorise.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/host_announce.h"
#include "daemon/master/remote_hosts.h"
#include "daemon/core/passwd_requests.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/core/request_routes.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/membership/live_reconfig.h"
#include "daemon/load/load_receipt.h"
#include "daemon/master/call_master.h"
#include "daemon/master/cluster_handshake.h"
#include "daemon/master/cluster_info.h"
#include "daemon/master/cluster_queries.h"
#include "daemon/master/conf_service.h"
#include "daemon/master/election.h"
#include "daemon/master/host_validation.h"
#include "daemon/master/info_tables.h"
#include "daemon/master/load_adjust.h"
#include "daemon/master/min_sdok_serve.h"
#include "daemon/master/remote_masters.h"
#include "daemon/master/shared_resources.h"
#include "daemon/load/static_info.h"
#include "daemon/model/cluster.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_table.h"

namespace {

using namespace dok;

// The daemon's one route table: every request code it knows, with its
// handler, how the UDP dispatcher treats it and how a TCP channel serves it
// (request_routes.h). A code missing here, or listed without a handler, is
// answered as unknown by the UDP dispatcher and logged as invalid on a TCP
// channel.
constexpr Route kRoutes[] = {
    {DOK_PLACEMENT, &placeReq, 0, TcpUse::Child},
    {DOK_LOAD_REQ, &loadReq, 0, TcpUse::Queued},
    {DOK_LOAD_ADJ, &loadadjReq, TCP_ONLY, TcpUse::Shut},
    {DOK_GET_CLUSNAME, &clusNameReq, 0},
    {DOK_GET_MASTINFO, &masterInfoReq, 0},
    {DOK_GET_HOSTINFO, &hostInfoReq, 0, TcpUse::Child},
    {DOK_GET_CPUF, &cpufReq, 0},
    {DOK_GET_INFO, &infoReq, 0, TcpUse::Child},
    {DOK_GET_CLUSINFO, &clusInfoReq, 0, TcpUse::Child},
    {DOK_PING, &pingReq, ANY_TIME, TcpUse::Close},
    {DOK_CHK_RESREQ, &chkResReq, 0},
    {DOK_GET_CLUSNAMES, &clusListReq, 0},
    {DOK_DEBUGREQ, &dokDebugReq, ANY_TIME | CONNECTION_ONLY | ROOT_ONLY, TcpUse::Shut},
    {DOK_GET_RESOUINFO, &resourceInfoReq, 0, TcpUse::Child},
    {DOK_VALID_HOST, &validateHostReq, TCP_ONLY, TcpUse::Shut},
    {DOK_SDOKCONF_REQ, &sendMinSDokConfTCP, TCP_ONLY, TcpUse::Shut},
    {DOK_GET_CONF, &dok::serveConfFile, 0, TcpUse::Shut},
    {DOK_UPDATE_CONF, &updateConfReq, CONNECTION_ONLY | ROOT_ONLY, TcpUse::Shut},
    {DOK_UPDATE_ADMINS, &updateAdminsReq, CONNECTION_ONLY | ROOT_ONLY, TcpUse::Shut},
    {DOK_ADD_HOST, &addHostReq, NO_LOOKUP},
    {DOK_REMOVE_HOST, &removeHostReq, NO_LOOKUP | CONNECTION_ONLY, TcpUse::Shut},
    {DOK_GET_ALLHOSTS, &getAllHostsReq, NO_LOOKUP | TCP_ONLY, TcpUse::Shut},
    {DOK_GET_CLUSNAME1, &clusNameReq, NO_LOOKUP},
    {DOK_GET_MASTINFO1, &masterInfoReq, NO_LOOKUP},
    {DOK_GET_PASSWD, &dokGetPasswd, 0},
    {DOK_CHECK_PASSWD, &dokCheckPasswd, 0},
    {DOK_REMOVE_PASSWD, &dokRemovePasswd, ANY_TIME | CONNECTION_ONLY | ADMINISTRATOR_ONLY, TcpUse::Shut},
    {DOK_RELOAD_PASSWD, &dokReloadPasswdFile, CONNECTION_ONLY, TcpUse::Shut},
    {DOK_SET_PASSWD, &dokSetPasswd, CONNECTION_ONLY | ROOT_ONLY, TcpUse::Shut},
    {DOK_CMD_SHOWCONF, &showconfReq, TCP_ONLY, TcpUse::Child},
    {DOK_GET_SHUTDOWNCODE, &getShutdownCodeReq, ANY_TIME},
    {DOK_LIVE_CONF, &LiC_liveReconfReq, TCP_ONLY, TcpUse::Shut},
    {DOK_EDOK_RESTART_NO_CHECK_PORT, &edokrestartReq, CONNECTION_ONLY | ADMINISTRATOR_ONLY, TcpUse::Shut},
    {DOK_REG_HOST, &regHostReq, CONNECTION_ONLY, TcpUse::Shut},
    {DOK_REBOOT, &reconfigReq, ANY_TIME | CONNECTION_ONLY | ADMINISTRATOR_ONLY, TcpUse::Shut},
    {DOK_LOCK_HOST, &lockReq, CONNECTION_ONLY | ADMINISTRATOR_ONLY, TcpUse::Shut},
    {DOK_SERV_AVAIL, &servAvailReq, 0},
    {DOK_SHUTDOWN, &shutdownReq, ANY_TIME | CONNECTION_ONLY | ADMINISTRATOR_ONLY, TcpUse::Shut},
    {DOK_DYN_REMOVE_HOST, &dynRmvHostReq, ANY_TIME | CONNECTION_ONLY | ADMINISTRATOR_ONLY, TcpUse::Shut},
    {DOK_ACTIVE_MODE, &activateReq, CONNECTION_ONLY | ADMINISTRATOR_ONLY, TcpUse::Shut},
    {DOK_INACTIVE_MODE, &deactivateReq, CONNECTION_ONLY | ADMINISTRATOR_ONLY, TcpUse::Shut},
    {DOK_EDOK_RESTART, &edokrestartReq, CONNECTION_ONLY | ADMINISTRATOR_ONLY, TcpUse::Shut},
    {DOK_ANNOUNCE_HOSTS, &dokAnnounceHosts, CONNECTION_ONLY, TcpUse::Shut},
    {DOK_LOAD_UPD, &rcvLoadFrom, DAEMON_ONLY},
    {DOK_JOB_XFER, &jobxferReq, DAEMON_ONLY},
    {DOK_MASTER_WHO, &tellMasterWho, NO_LOOKUP | MULTI_CLUSTER},
    {DOK_MASTER_ANN, &masterRegister, ANY_TIME | DAEMON_ONLY, TcpUse::Shut},
    {DOK_CONF_INFO, &rcvConfInfo, DAEMON_ONLY, TcpUse::Shut},
    {DOK_CLUSTER_ANN, &clusterRegister, NO_LOOKUP | MULTI_CLUSTER},
    {DOK_CLUST_INFO, &rcvClustInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_HINFO_REQ, &sendInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_HINFO_REPLY, &rcvInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_LINFO_REQ, &sendInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_LINFO_REPLY, &rcvInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_SRSC_INFO_REQ, &sendSharedRscInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_SRSC_INFO_REPLY, &rcvSharedRscInfo, TCP_ONLY, TcpUse::Keep},
};

// Position in kRoutes of each code from 0 to 206, -1 for none. A code listed
// twice stops the build.
constexpr auto kRouteIndex = [] {
    std::array<short, DOK_MAX_REQ_CODE + 1> index{};
    for (short& i : index)
        i = -1;
    for (size_t r = 0; r < std::size(kRoutes); r++) {
        int code = kRoutes[r].code;
        if (code < 1 || code > DOK_MAX_REQ_CODE || index[(size_t)code] != -1)
            throw "a request code out of range or routed twice";
        index[(size_t)code] = (short)r;
    }
    return index;
}();

// The messages daemons send each other (dok::isDaemonMessage), the one kind
// of datagram that goes to a daemon port, are exactly the codes only daemons
// send by datagram.
constexpr bool daemonMessagesRouted() {
    for (const Route& r : kRoutes) {
        const bool daemonsOnly =
            (r.flags & (DAEMON_ONLY | MULTI_CLUSTER)) != 0 && (r.flags & (TCP_ONLY | CONNECTION_ONLY)) == 0;
        if (daemonsOnly != dok::isDaemonMessage(r.code))
            return false;
    }
    return true;
}
static_assert(daemonMessagesRouted(), "a code only daemons send by datagram is no daemon message, or the reverse");

}  // namespace


namespace {

const char kFname[] = "dispatchUdpRequest";

// Whether the refusal line of the sender for the reason is written now.
bool refusalLineNow(const struct sockaddr_storage& from, const char* reason) {
    return dok::refusalLogged(from, reason, kFname);
}

// Everything the dispatcher knows of one datagram; a new one for each, so
// nothing of a sender carries over to the next datagram.
struct Datagram {
    XDR xdrs;
    NUVHeader hdr;
    struct sockaddr_storage from;
    // The sender's address text, made when a line first needs it: most
    // datagrams are served without one.
    const char* addr() const {
        if (addrText.empty())
            addrText = dok::peerText(&from);
        return addrText.c_str();
    }
    mutable std::string addrText;
    int code = 0;              // the request code
    hostNode* node = nullptr;  // the sender's node
    bool notFound = false;     // the look-up found no usable node
    bool unknownHost = false;  // the master could not name the sender
    bool reject = false;
    bool pending = false;      // the sender is being looked up, or the master asked: served once answered
    int verdict = -1;          // the master's answer on the sender (masterVerdictOn), -1: not asked
};

// The decode stream over exactly the bytes received, destroyed at the end.
class DecodeStream {
public:
    DecodeStream(XDR* xdrs, char* buf, int len) : xdrs_(xdrs) {
        xdrmem_create(xdrs_, buf, (u_int)len, XDR_DECODE);
    }
    ~DecodeStream() { xdr_destroy(xdrs_); }
    DecodeStream(const DecodeStream&) = delete;
    DecodeStream& operator=(const DecodeStream&) = delete;

private:
    XDR* xdrs_;
};

// QAL_SPECIAL_DNS_ENV "Y": a node without a name or status words is not a
// usable record of the sender.
bool incompleteNodesUnknown() {
    const char* v = dokParams[DP_QAL_SPECIAL_DNS_ENV].value;
    return v != nullptr && strcasecmp(v, "Y") == 0;
}

// QAL_REJECT_NONQALHOST set (to any value): senders outside the cluster are
// told so.
bool rejectNonClusterHosts() {
    return dokParams[DP_QAL_REJECT_NONQALHOST].value != nullptr;
}

const char* nodeName(const hostNode* node) {
    return node != nullptr && node->name != nullptr ? node->name : "unknown";
}

// Logs a header that does not decode, with what its first words say.
void logUndecodable(const Datagram& d, const char* buf, int len) {
    if (!refusalLineNow(d.from, "undecodable header"))
        return;
    int code = (uint16_t)d.hdr.opCode;
    int version = d.hdr.version;
    uint32_t word;
    if (len >= 4) {
        memcpy(&word, buf, sizeof word);
        code = (int)(ntohl(word) >> 16);
    }
    if (len >= 8) {
        memcpy(&word, buf + 4, sizeof word);
        version = (int)(ntohl(word) >> 24);
    }
    kx_syslog(LOG_ERR, "%s: %s() failed. Received request <%d> from %s. XDR version is %d.", kFname,
              "xdr_NUVHeader", code, d.addr(), version);
}

void reportRejected(const Datagram& d) {
    const bool invalid = !dok::countUdpRejected(d.code);
    if (!refusalLineNow(d.from, "sender outside the cluster"))
        return;
    if (invalid)
        dok::logInvalidRequest(d.code, &d.from);
    if (!isDesktopCluster()) {
        kx_syslog(LOG_WARNING, "%s: Received request <%d> from non-%s host %s", kFname, d.code, capitalPrefix,
                  d.addr());
    } else {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG,
                      "%s: Received request <%d> from  host <%s>; this host is not part of the %s cluster.", kFname,
                      d.code, d.addr(), capitalPrefix);
    }
}

// The line of a sender that has no name, refused as unknown.
void refuseUnnamed(Datagram& d) {
    if (refusalLineNow(d.from, "unknown host"))
        kx_syslog(LOG_WARNING, "%s: Received request <%d> from unknown host <%s>", kFname, d.code, d.addr());
    d.unknownHost = true;
    d.reject = true;
}

// Finds the sender's node; a sender that is not found is admitted as a
// floating client or judged by the master, and rejected otherwise. An
// unknown sender is named from what the daemon knows, or looked up off the
// main loop; a host that is not the master asks the master about a named one
// off the main loop too (pending meanwhile: judged once the answer is in).
// A sender found is noted known unless it was queued as known already.
void lookUpSender(Datagram& d, bool queuedAsKnown) {
    d.node = findHostbyAddr(&d.from, kFname);
    if (d.node != nullptr && incompleteNodesUnknown() && (d.node->name == nullptr || d.node->status == nullptr))
        d.notFound = true;
    if (d.node != nullptr && !d.notFound) {
        // Its next datagrams are served ahead of the strangers'.
        if (!queuedAsKnown)
            dok::noteKnownSender(&d.from);
        return;
    }
    d.notFound = true;
    dok::UniqueAddrinfo list;
    const dok::SenderName named = dok::nameSender(&d.from, &list);
    if (named == dok::SenderName::Pending) {
        d.pending = true;
        return;
    }
    if (named != dok::SenderName::Named) {
        refuseUnnamed(d);
    } else if (masterMe) {
        d.node = checkNewFloatClient(list.get());
        d.reject = d.node == nullptr;
    } else {
        d.verdict = dok::masterVerdictOn(&d.from, 1);
        if (d.verdict == DOKE_NAME_PENDING) {
            d.pending = true;
            return;
        }
        d.reject = d.verdict != DOKE_OK;
    }
    if (d.reject)
        reportRejected(d);
}

// The reply a rejected sender gets, 0 for none. Another daemon (a sender on
// the daemon port) never gets one: it would take the reply code for a
// request and could answer it with an error of its own, for ever.
int rejectionReply(const Datagram& d) {
    const bool fromDok = dok::fromDaemonPort(&d.from);
    if (d.node != nullptr) {
        // An incomplete record that the admission then refused.
        if (!fromDok)
            return DOKE_NOT_ADMITTED;
        DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG,
                      "%s: Received request <%d> from peer dok from host <%s> %s, ignoring... ", kFname, d.code,
                      nodeName(d.node), d.addr());
        return 0;
    }
    if (fromDok) {
        if (!rejectNonClusterHosts() && getFloatClientMax() > 0)
            DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG,
                          "%s: Received request <%d> from peer dok from host %s, ignoring... ", kFname, d.code,
                          d.addr());
        return 0;
    }
    // Nobody could judge the sender: it is told to try again later.
    const bool unjudged = d.verdict == DOKE_MASTER_UNKNOWN || d.verdict == DOKE_CONF_NOT_READY;
    if (rejectNonClusterHosts())
        return !masterMe && unjudged ? d.verdict : DOKE_NON_CLUSTER_HOST;
    if (d.unknownHost)
        return DOKE_UNKNOWN_HOST;
    // The question who the master is comes first in every command, also on
    // a machine without a daemon of its own: left unanswered, the command
    // waits out its time-outs and takes the master for down. A sender judged
    // outside the cluster hears so at once.
    const bool whoIsMaster = d.code == DOK_GET_MASTINFO;
    if (!masterMe) {
        if (whoIsMaster && d.verdict == DOKE_UNKNOWN_HOST)
            return DOKE_NON_CLUSTER_HOST;
        return d.verdict > 1 ? d.verdict : DOKE_MASTER_UNKNOWN;
    }
    if (getFloatClientMax() > 0)
        return DOKE_NOT_ADMITTED;
    return whoIsMaster ? DOKE_NON_CLUSTER_HOST : 0;
}

// Whether the address is one the daemon holds for a host (its own among
// them), found by its key alone: no name is looked up for it.
bool knownAddress(const struct sockaddr_storage& from) {
    return sockaddr_isaddrspecial(&from, SOCKADDR_LOOPBACK) ||
           (myClusterPtr != nullptr && dok::nodeByAddrKey(&myClusterPtr->addrTable, &from) != nullptr);
}

// Whether the sender's replies keep within the strangers' share of the send
// buffer (dok::RepliesToRequester): not for a sender the daemon knows, a
// host of the cluster, a floating client, one the master vouched for.
// lookedUp: the dispatcher judged the sender (lookUpSender).
bool strangerSender(const Datagram& d, bool lookedUp) {
    return lookedUp ? d.reject || d.pending : !knownAddress(d.from);
}

void callHandler(Datagram& d, const dok::Route& route) {
    if ((route.flags & dok::MULTI_CLUSTER) && !fendrelMode)
        return;  // served without effect outside multi-cluster mode
    // The master-information answer is timed from timing level 2 on.
    std::optional<dok::TimingLine> timing;
    if (d.code == DOK_GET_MASTINFO || d.code == DOK_GET_MASTINFO1)
        timing.emplace("masterInfoReq", 1);
    if (dok::callRouteHandler(route, {&d.xdrs, d.node, &d.from, &d.hdr, -1}) > 0)
        dok::noteHostInfoChange(kFname);
}

// True when the UDP dispatcher serves the route with a handler.
bool servedOverUdp(const dok::Route* route) {
    return route != nullptr && !std::holds_alternative<dok::NoHandler>(route->handler) &&
           !(route->flags & (dok::TCP_ONLY | dok::CONNECTION_ONLY));
}

// A code without a UDP handler: a newer peer's request is ignored silently;
// any other sender hears that the code is unknown. A sender cycling through
// codes gets no more lines than one repeating a code.
void answerUnknownCode(Datagram& d) {
    if (d.hdr.version > NUV_XDR_VERSION)
        return;
    errorBack(&d.from, &d.hdr, DOKE_BAD_REQCODE, -1);
    if (refusalLineNow(d.from, "unknown request code"))
        kx_syslog(LOG_ERR, "%s: Unknown request code %d vers %d from %s", kFname, d.code, (int)d.hdr.version,
                  d.addr());
}

}  // namespace

void dok::refuseChangeByDatagram(struct sockaddr_storage* from, NUVHeader* hdr, const char* fname) {
    const int code = (uint16_t)hdr->opCode;
    if (dok::refusalLogged(*from, "a change asked by datagram", fname))
        kx_syslog(LOG_WARNING,
                  "%s: Request <%d> from %s refused: it changes the daemon and is served only over a connection, "
                  "which proves the sender's address",
                  fname, code, dok::peerText(from).c_str());
    errorBack(from, hdr, DOKE_DENIED, -1);
}

const dok::Route* dok::routeOf(int code) {
    if (code < 1 || code > DOK_MAX_REQ_CODE)
        return nullptr;
    short r = kRouteIndex[(size_t)code];
    return r < 0 ? nullptr : &kRoutes[r];
}


namespace {

// Serves the datagram; arrived: it comes from the socket now (counted), not
// from the hold of its sender's look-up (counted when it arrived);
// queuedAsKnown: its sender is noted known already.
int dispatch(char* buf, int len, struct sockaddr_storage* from, bool arrived, bool queuedAsKnown) {
    if (buf == nullptr || len < 0 || from == nullptr)
        return kDatagramDropped;
    Datagram d;
    d.from = *from;
    DecodeStream stream(&d.xdrs, buf, len);
    initNUVHeader_(&d.hdr);
    if (!xdr_NUVHeader(&d.xdrs, &d.hdr)) {
        logUndecodable(d, buf, len);
        return kDatagramDropped;
    }
    d.code = (uint16_t)d.hdr.opCode;
    if (arrived && !countUdpIn(d.code) && refusalLineNow(d.from, "request code not valid"))
        logInvalidRequest(d.code, &d.from);

    const dok::Route* route = dok::routeOf(d.code);
    if (route != nullptr && (route->flags & dok::CONNECTION_ONLY)) {
        dok::RepliesToRequester room(&d.from, strangerSender(d, false));
        dok::refuseChangeByDatagram(&d.from, &d.hdr, kFname);
        return kDatagramDropped;
    }
    const bool lookedUp = route == nullptr || !(route->flags & dok::NO_LOOKUP);
    if (lookedUp)
        lookUpSender(d, queuedAsKnown);
    dok::RepliesToRequester room(&d.from, strangerSender(d, lookedUp));
    if (d.pending) {
        if (dok::holdSenderDatagram(&d.from, buf, len))
            return kDatagramHeld;
        // No room to look the sender up now: it is told to try again, not
        // refused as unknown.
        errorBack(&d.from, &d.hdr, DOKE_NAME_PENDING, -1);
        return kDatagramDropped;
    }
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG, "%s: Received request <%d> from host <%s> %s", kFname, d.code,
                  nodeName(d.node), d.addr());
    if (d.reject) {
        if (int reply = rejectionReply(d))
            errorBack(&d.from, &d.hdr, reply, -1);
        return kDatagramDropped;
    }
    if (route != nullptr && (route->flags & dok::DAEMON_ONLY) && !dok::fromPeerDaemon(&d.from, d.node)) {
        DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG,
                      "%s: Request <%d> from %s is sent only by a daemon from its port; ignored", kFname, d.code,
                      d.addr());
        return kDatagramDropped;
    }
    if (masterMe && d.node != nullptr && d.node->floatClient)
        updateFloatClientExpire(d.node);
    if (!dokConfReady && (route == nullptr || !(route->flags & dok::ANY_TIME))) {
        if (d.node != nullptr)
            errorBack(&d.from, &d.hdr, DOKE_CONF_NOT_READY, -1);
        return kDatagramDropped;
    }

    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: received request %d", kFname, d.code);
    // Codes outside 1 to 206 have no row in the timing table.
    const bool timed = d.code >= 1 && d.code <= DOK_MAX_REQ_CODE;
    if (timed)
        _logperfStartTime(d.code);
    if (servedOverUdp(route))
        callHandler(d, *route);
    else
        answerUnknownCode(d);
    if (timed)
        _logperfEndTime(d.code);
    return kDatagramServed;
}

}  // namespace

int dok::dispatchUdpRequest(char* buf, int len, struct sockaddr_storage* from, bool queuedAsKnown) {
    return dispatch(buf, len, from, true, queuedAsKnown);
}

int dok::serveHeldUdpRequest(char* buf, int len, struct sockaddr_storage* from) {
    return dispatch(buf, len, from, false, false);
}

void dok::resetUdpDispatch(void) {}
