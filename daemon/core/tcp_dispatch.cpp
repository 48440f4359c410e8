// The daemon's TCP connections and the dispatch of their messages (see
// tcp_dispatch.h).
#include "daemon/core/tcp_dispatch.h"

#include <arpa/inet.h>
#include <algorithm>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "base/time/clock.h"
#include "base/time/dt_window.h"
#include "base/time/timing_line.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_io.h"
#include "comm/channel/channel_sock.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/header.h"
#include "daemon/core/client_queries.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/core/udp_dispatch.h"
#include "daemon/master/call_master.h"
#include "daemon/master/cluster_handshake.h"
#include "daemon/model/authorise.h"
#include "daemon/model/cluster.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/resource_table.h"

namespace {

// Whether the channel has nothing left to write.
bool sendQueueEmpty(int channel) {
    chanEntry* table = nullptr;
    if (chanData_(&table) < 0 || table == nullptr || channel < 0 || channel >= chanIndex)
        return true;
    const chanBuf* q = table[channel].sendQueue;
    return q == nullptr || q->forw == q;
}


// The codes that pass before the configuration is ready: those the route
// table serves at any time.
bool servedBeforeReady(int code) {
    const dok::Route* route = dok::routeOf(code);
    return route != nullptr && (route->flags & dok::ANY_TIME);
}

// A request that changes the daemon, served over a connection only.
bool connectionOnly(int code) {
    const dok::Route* route = dok::routeOf(code);
    return route != nullptr && (route->flags & dok::CONNECTION_ONLY);
}

// The codes a channel without a client record carries: the clusters' codes
// and the static information of all hosts, and the changes whose handlers
// judge the sender themselves (by the connection's address).
bool servedWithoutRecord(int code) {
    if (code == DOK_GET_ALLHOSTS || code == DOK_CLUST_INFO)
        return true;
    const dok::Route* route = dok::routeOf(code);
    return route != nullptr && (route->flags & dok::CONNECTION_ONLY) && (route->flags & dok::NO_LOOKUP);
}

// The channel kinds by request code: a client's channel takes the codes of
// clients and hosts (up to 49), the changes served over connections only,
// a host's static information and a host's question what the master
// announces to it; a channel without a client record takes
// the clusters' codes (above 199), the static information of all hosts, a
// host's static information and the changes whose handlers judge the sender.
bool fitsChannel(int code, bool clientChannel) {
    if (clientChannel)
        return code <= 49 || code == DOK_CONF_INFO || code == DOK_MASTER_ANN || connectionOnly(code);
    return code > 199 || code == DOK_CONF_INFO || servedWithoutRecord(code);
}

bool inMaps(int channel) {
    return channel >= 0 && channel < DOK_CHANNEL_MAP_SIZE;
}

// Whether the change could be served to the sender at all, whatever the
// master says of its host: one that only root, or root and the
// administrators, may ask, from a sender that could prove neither by
// anything its request may claim (dok::mayProveStanding) is refused as its
// handler would refuse it, before any question about the sender. Debug mode
// lets the handlers pass other senders: everything may be.
bool servableToSender(int code, const struct sockaddr_storage& from) {
    const dok::Route* route = dok::routeOf(code);
    if (route == nullptr || dok_debug != 0)
        return true;
    if (route->flags & dok::ROOT_ONLY)
        return dok::mayProveStanding(dok::Standing::Root, &from);
    if (route->flags & dok::ADMINISTRATOR_ONLY)
        return dok::mayProveStanding(dok::Standing::Administrator, &from);
    return true;
}

// What a peer may hold: connections from one address at once, seconds a
// connection may stay idle between messages, and seconds a message may take
// from its first bytes to its last. What all peers may hold together: the
// megabytes of requests being received.
constexpr int kDefaultPeerConnections = 32;
constexpr int kDefaultIdleSeconds = 60;
constexpr int kDefaultMessageSeconds = 60;
constexpr int kDefaultBufferMegabytes = 64;
// What one address may have queued of replies its connections have not read,
// from its ordinary ports and again from its privileged ports: kilobytes.
constexpr int kDefaultReplyKilobytes = 4096;

int positiveSetting(int row, int fallback) {
    int n = 0;
    const char* v = dokParams[row].value;
    return v != nullptr && dok::parseNumber(std::string_view(v), n) && n > 0 ? n : fallback;
}

// The connections accepted and not yet shut, by channel: where each came
// from and when it last completed a message (or was accepted).
using Accepted = dok::AcceptedChannel;
auto& accepted = dok::acceptedChannels;

// Who holds a connection, as far as its source port tells: the host's
// daemon (its daemon port), root (a privileged port) or any user (another
// port). The classes of an address are counted apart: any user of a host
// can fill the caps of its ordinary ports, which must shut out neither
// root's requests nor the host's daemon.
enum PortClass { kOrdinary, kPrivileged, kDaemon };

PortClass portClassOf(const struct sockaddr_storage& from) {
    if (dok::fromDaemonPort(&from))
        return kDaemon;
    return dok::fromPrivilegedSource(&from) ? kPrivileged : kOrdinary;
}

// The ports of a class, and the reasons of its refusal lines, by class.
const char* const kPortsText[] = {"unprivileged", "privileged", "daemon"};
const char* const kConnectionsReason[] = {"connections", "privileged connections", "daemon connections"};
const char* const kPushedOutReason[] = {"connection pushed out", "privileged connection pushed out",
                                        "daemon connection pushed out"};
const char* const kReplyBytesReason[] = {"reply bytes", "privileged reply bytes", "daemon reply bytes"};

// Whether an accepted connection is of the sender: the address and the
// class of its port.
bool sameSender(const struct sockaddr_storage& peer, const struct sockaddr_storage& from, PortClass cls) {
    return sockaddr_cmpaddr(&peer, &from) == 0 && portClassOf(peer) == cls;
}
bool ofSender(const Accepted& a, const struct sockaddr_storage& from, PortClass cls) {
    return a.open && sameSender(a.from, from, cls);
}

// The connections a sender holds.
int connectionsFrom(const struct sockaddr_storage& from, PortClass cls) {
    int n = 0;
    for (const Accepted& a : accepted)
        n += ofSender(a, from, cls);
    return n;
}

// Every step a connection takes (accepted, a message completed, its reply
// read further) gets the next number: the connection with the lowest has
// gone longest without one.
unsigned long progressSteps = 0;

void noteProgress(int channel, time_t now) {
    accepted[channel].lastDone = now;
    accepted[channel].progress = ++progressSteps;
}

// Whether the channel's reply is on its way: the client has it partly or
// not at all, and nothing more is read from the channel.
bool replyOnItsWay(int channel) {
    return clientMap[channel] != nullptr && clientMap[channel]->replyQueued;
}

// The bytes of a channel's reply its peer has not taken: those in the
// channel's send queue and those the kernel holds for the socket (sent and
// not yet acknowledged, or not sent: SIOCOUTQ, which counts the end of a
// shut write side as one more until the peer acknowledges it).
long replyBytesLeft(int channel) {
    long n = 0;
    chanEntry* table = nullptr;
    if (chanData_(&table) == 0 && table != nullptr && channel < chanIndex && table[channel].sendQueue != nullptr) {
        const chanBuf* q = table[channel].sendQueue;
        for (const chanBuf* b = q->forw; b != q; b = b->forw)
            n += b->len - b->pos;
    }
    int held = 0;
    const int sock = chanSock_(channel);
    if (sock >= 0 && ioctl(sock, SIOCOUTQ, &held) == 0) {
        if (inMaps(channel) && accepted[channel].halfClosed)
            held--;
        n += held > 0 ? held : 0;
    }
    return n;
}

// Looks at what is left of a channel's reply: less than at the last look
// counts as a step of the connection.
long lookAtReply(int channel, time_t now) {
    const long left = replyBytesLeft(channel);
    if (left < accepted[channel].unsent)
        noteProgress(channel, now);
    accepted[channel].unsent = left;
    return left;
}

// Closes a connection the daemon gives up on. What the kernel still holds
// for its peer is thrown away (a reset rather than an orderly end), so that
// a reply nobody reads stops taking memory the moment its connection goes.
void abortChannel(int channel) {
    const int sock = chanSock_(channel);
    if (sock >= 0 && replyBytesLeft(channel) > 0) {
        struct linger hard = {1, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    shutdownChannel(channel);
}

// Ends a channel whose reply is written to the end: once the daemon's queue
// is empty the write side is shut (the client reads the reply and then the
// end, as always), and the channel closes when the peer has taken every
// byte. Until then its bytes count against its sender; false while they do.
bool endReplyWhenRead(int channel, time_t now) {
    if (!sendQueueEmpty(channel)) {
        lookAtReply(channel, now);
        return false;
    }
    if (!accepted[channel].halfClosed) {
        accepted[channel].halfClosed = true;
        shutdown(chanSock_(channel), SHUT_WR);
    }
    if (lookAtReply(channel, now) > 0)
        return false;
    shutdownChannel(channel);
    return true;
}

// The reply bytes one sender (an address and the class of its ports) has
// queued on its connections and not had read.
long replyBytesOf(const struct sockaddr_storage& from, PortClass cls, time_t now) {
    long n = 0;
    for (int c = 0; c < DOK_CHANNEL_MAP_SIZE && c < chanIndex; c++)
        if (ofSender(accepted[c], from, cls) && replyOnItsWay(c))
            n += lookAtReply(c, now);
    return n;
}

// Whether a connection may be pushed out for a newer one: never a remote
// cluster's channel, a request waiting for remote clusters, nor a change
// waiting for the master's word on its sender.
bool mayPushOut(int channel) {
    return clusterMap[channel] == nullptr && (clientMap[channel] == nullptr || !clientMap[channel]->pending) &&
           accepted[channel].held == nullptr;
}

// Whether connection a did less for longer than b: one receiving a message
// comes after every other, and of the rest the one that went longest
// without a step comes first.
bool staler(int a, int b) {
    const bool busyA = chanRecvStarted_(a) != 0;
    const bool busyB = chanRecvStarted_(b) != 0;
    return busyA != busyB ? busyB : accepted[a].progress < accepted[b].progress;
}

// The connection among those `among` takes that did the least for the
// longest, to be pushed out for a newer one, or -1. Connections receiving a
// message come last; those mayPushOut keeps are never taken, nor `except`.
// With repliesOnly, only connections whose reply is on its way.
template <typename Among>
int stalestWhere(const Among& among, int except, bool repliesOnly, time_t now) {
    int best = -1;
    for (int c = 0; c < DOK_CHANNEL_MAP_SIZE && c < chanIndex; c++) {
        if (c == except || !accepted[c].open || !among(accepted[c]) || !mayPushOut(c))
            continue;
        const bool replying = replyOnItsWay(c);
        if (repliesOnly && !replying)
            continue;
        if (replying)
            lookAtReply(c, now);
        if (best < 0 || staler(c, best))
            best = c;
    }
    return best;
}

// The same among the connections of a sender.
int stalestOf(const struct sockaddr_storage& from, PortClass cls, int except, bool repliesOnly, time_t now) {
    return stalestWhere([&](const Accepted& a) { return sameSender(a.from, from, cls); }, except, repliesOnly, now);
}

// Channels of the table that connections from ordinary ports never take:
// kept for root's requests, which come from privileged ports, and the
// daemons', from their daemon ports, however many addresses the users of the
// cluster's hosts hold.
constexpr int kChannelsKeptForPrivileged = DOK_CHANNEL_MAP_SIZE / 4;
constexpr int kOrdinaryChannels = DOK_CHANNEL_MAP_SIZE - kChannelsKeptForPrivileged;

// The connections all addresses hold from their ordinary ports.
int ordinaryConnections() {
    int n = 0;
    for (const Accepted& a : accepted)
        n += a.open && portClassOf(a.from) == kOrdinary;
    return n;
}

// Channels that senders a host that is not the master does not know may
// hold, all together, until the master vouches for them: any machine that
// reaches the port can make up such senders.
constexpr int kStrangerChannels = DOK_CHANNEL_MAP_SIZE / 16;

int strangerConnections() {
    int n = 0;
    for (const Accepted& a : accepted)
        n += a.open && a.stranger;
    return n;
}

// Whether the line about a peer's refusal for this reason is written now
// (see refusal_lines.h).
bool refusalLoggedNow(const struct sockaddr_storage& from, const char* reason, const char* fname) {
    return dok::refusalLogged(from, reason, fname);
}

// The same for a message of a channel: the peer of an accepted connection
// is limited; a channel this daemon opened (to a remote cluster's master)
// has its lines written.
bool channelLineNow(int channel, const char* reason, const char* fname) {
    const bool acceptedPeer = channel >= 0 && channel < DOK_CHANNEL_MAP_SIZE && accepted[channel].open;
    return !acceptedPeer || dok::refusalLogged(accepted[channel].from, reason, fname);
}

// Of the connections `among` takes (but `except`), the one that gives way to
// a newcomer from the address from at a shared limit: of the addresses that
// hold more of them than the newcomer's, the one holding the most
// (dok::senderToGiveWay), and of its connections the first in the order they
// give way (those mayPushOut lets go, the one that did the least for the
// longest first); -1 when no address holds more. *most: the connections that
// address holds.
template <typename Among>
int connectionToGiveWay(const Among& among, const struct sockaddr_storage& from, int except, time_t now, int* most) {
    std::vector<int> order;
    for (int c = 0; c < DOK_CHANNEL_MAP_SIZE; c++) {
        if (c == except || !accepted[c].open || !among(accepted[c]))
            continue;
        if (replyOnItsWay(c))
            lookAtReply(c, now);
        order.push_back(c);
    }
    std::sort(order.begin(), order.end(),
              [](int a, int b) { return mayPushOut(a) != mayPushOut(b) ? mayPushOut(a) : staler(a, b); });
    std::vector<const struct sockaddr_storage*> held;
    for (int c : order)
        held.push_back(&accepted[c].from);
    const int at = dok::senderToGiveWay(held, from, most);
    return at < 0 ? -1 : order[at];
}

// With the channels of ordinary ports all taken, a newcomer takes the place
// of the connection that did the least for the longest of the addresses that
// hold the most (dok::senderToGiveWay): the users of each address keep a
// share as large as any other address's, whoever came first. False when no
// address gives way, or its connections are all waiting for remote clusters.
bool pushOutForAShare(const struct sockaddr_storage& from, int channel, time_t now, const char* fname) {
    int most = 0;
    const int stale = connectionToGiveWay(
        [](const Accepted& a) { return portClassOf(a.from) == kOrdinary; }, from, channel, now, &most);
    if (stale < 0 || !mayPushOut(stale))
        return false;
    char otherText[128];
    if (sockaddr_ntop_address(&accepted[stale].from, otherText, sizeof otherText, 0) == nullptr)
        otherText[0] = '\0';
    if (refusalLoggedNow(accepted[stale].from, "channels of ordinary ports shared", fname))
        kx_syslog(LOG_WARNING,
                  "%s: Connections from ordinary ports hold %d channels already; %s holds %d of them, the most, and "
                  "the one of them that did nothing for the longest is closed for a connection from %s",
                  fname, kOrdinaryChannels, otherText, most,
                  dok::peerText(&from).c_str());
    abortChannel(stale);
    dok::countTcpPushedOut();
    return true;
}

// A peer outside the host table must use a privileged port, unless the
// settings or debug mode let any port in.
bool portSuspect(const struct sockaddr_storage& from) {
    if (jxUsePrivilegedPorts != 1 || dok_debug != 0)
        return false;
    int port = ntohs((uint16_t)sockaddr_getport(&from));
    return !dok::inPrivilegedPortRange(port);
}

// Renews a floating client's expiry at its contact with the master.
void renewFloatClient(hostNode* node) {
    if (masterMe && node != nullptr && node->floatClient)
        updateFloatClientExpire(node);
}

// The master's admission of an unknown peer as a floating client: its node,
// or null.
hostNode* admitFloatClient(const struct sockaddr_storage* from) {
    dok::UniqueAddrinfo list;
    return dok::nameSender(from, &list) == dok::SenderName::Named ? checkNewFloatClient(list.get()) : nullptr;
}

// The peer of a channel's socket into *peer; false (logged under fname) when
// it cannot be had.
bool channelPeer(int channel, const char* fname, struct sockaddr_storage* peer) {
    memset(peer, 0, sizeof *peer);
    int sock = chanSock_(channel);
    socklen_t len = sizeof *peer;
    if (sock < 0 || getpeername(sock, reinterpret_cast<struct sockaddr*>(peer), &len) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "getpeername", sock);
        return false;
    }
    return true;
}

// Whether the channel failed because its message would have taken the
// received bytes of all channels beyond their budget.
bool overBudget(int channel) {
    chanEntry* table = nullptr;
    return chanData_(&table) == 0 && channel < chanIndex && table[channel].chanerr == CHANERR_BUDGET;
}

// Drops an accepted connection before any record exists for it.
void dropConnection(int channel) {
    chanClose_(channel);
    dok::countTcpRejected();
}

// One message taken off a channel, with its decoding stream; the stream is
// destroyed and the message freed when the object goes, unless the message
// has been handed over to the channel's client record.
class Message {
public:
    Message(int channel, chanBuf* buf) : channel_(channel), buf_(buf) {
        xdrmem_create(&xdrs_, buf->data, (u_int)buf->len, XDR_DECODE);
    }
    ~Message() {
        if (streamOpen_)
            xdr_destroy(&xdrs_);
        chanFreeBuf_(buf_);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    XDR* xdrs() { return &xdrs_; }
    chanBuf* buf() const { return buf_; }
    // Hands the message and the stream to a taker (clientReq), which
    // destroys the stream; the record frees the message with its channel.
    chanBuf* release() {
        streamOpen_ = false;
        chanBuf* b = buf_;
        buf_ = nullptr;
        return b;
    }
    // Keeps the message for later, whole, for a caller that reads it again
    // from its start: the stream destroyed, the message handed over.
    chanBuf* keep() {
        xdr_destroy(&xdrs_);
        return release();
    }
    // Refuses the message: the stream destroyed, the channel shut, the
    // message freed.
    void shut() {
        xdr_destroy(&xdrs_);
        streamOpen_ = false;
        shutdownChannel(channel_);
    }

private:
    int channel_;
    chanBuf* buf_;
    XDR xdrs_;
    bool streamOpen_ = true;
};

// The peer named in the debug lines of a received request: the cluster on a
// cluster channel, else the client's address with its port.
std::string requester(int channel) {
    if (clusterMap[channel] != nullptr)
        return clusterMap[channel]->name != nullptr ? clusterMap[channel]->name : "";
    if (clientMap[channel] != nullptr)
        return dok::peerText(&clientMap[channel]->from);
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int sock = chanSock_(channel);
    if (sock < 0 || getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &len) < 0)
        return "<unknown>";
    return dok::peerText(&peer);
}

void logReceived(int channel, int code, const char* fname) {
    if (dok::debugOn(LC_TRACE | LC_COMM))
        kx_syslog(LOG_DEBUG3, "%s: Received request <%d> from %s", fname, code, requester(channel).c_str());
    if (dok::debugOn(LC_HANG)) {
        const int level = code == DOK_LOAD_REQ ? LOG_DEBUG1 : LOG_DEBUG;
        const clientMapEntry* rec = clientMap[channel];
        if (clusterMap[channel] != nullptr)
            kx_syslog(level, "%s: Received request <%d> from cluster %s", fname, code, requester(channel).c_str());
        else if (rec != nullptr && rec->fromHost != nullptr && rec->fromHost->name != nullptr)
            kx_syslog(level, "%s: Received request <%d> from host %s", fname, code, rec->fromHost->name);
        else
            kx_syslog(level, "%s: Received request <%d> from host %s", fname, code, requester(channel).c_str());
    }
}

// The line of a peer outside the host table refused for its unprivileged
// port.
void logUnprivilegedStranger(const struct sockaddr_storage& from, const char* fname) {
    const std::string peer = dok::peerText(&from);
    if (!isDesktopCluster() && refusalLoggedNow(from, "unprivileged port", fname))
        kx_syslog(LOG_WARNING, "%s: Intercluster request from host <%s> not using privileged port", fname,
                  peer.c_str());
    else
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Intercluster request from host <%s> not using privileged port", fname,
                      peer.c_str());
}

// Gives the channel a client record for the sender's node (null for a host
// the master vouched for that this host keeps no node of). False (logged)
// when memory ran out.
bool recordClient(int channel, hostNode* node, const struct sockaddr_storage& from, const char* fname) {
    auto* rec = static_cast<clientMapEntry*>(calloc(1, sizeof(clientMapEntry)));
    if (rec == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return false;
    }
    rec->chanfd = channel;
    rec->fromHost = node;
    rec->from = from;
    clientMap[channel] = rec;
    return true;
}

// vouchForSender's answer while the master's word on the sender is awaited:
// the change waits on its channel.
constexpr int kAwaitVerdict = 0;

// A change over a connection from a sender this host does not know: a host
// that is not the master keeps only part of the cluster (a host outside the
// master list knows the candidates and itself), so the master judges whether
// the sender's host is of the cluster (dok::masterVerdictOn), asked off the
// main loop. DOKE_OK with the channel recorded; kAwaitVerdict while the
// sender's name or the master's word is awaited; else the answer the sender
// gets: not of the cluster, try again (DOKE_NAME_PENDING: no question could
// be started now, or the master looks the name up; DOKE_CONF_NOT_READY: this
// host has no configuration yet), or no master gave a verdict.
int vouchForSender(int channel, const char* fname) {
    struct sockaddr_storage from = accepted[channel].from;
    const int verdict = dok::masterVerdictOn(&from, 0);
    if (verdict == DOKE_OK) {
        if (!recordClient(channel, nullptr, from, fname))
            return DOKE_NO_MEM;
        accepted[channel].stranger = false;
        return DOKE_OK;
    }
    if (verdict == DOKE_NAME_PENDING && dok::senderAwaited(&from))
        return kAwaitVerdict;
    return verdict == DOKE_UNKNOWN_HOST ? DOKE_NON_CLUSTER_HOST : verdict;
}

// Why a stranger's change was refused, by the answer it gets.
const char* strangerRefusal(int answer) {
    switch (answer) {
    case DOKE_MASTER_UNKNOWN:
        return "no master said whether its host is of the cluster";
    case DOKE_NAME_PENDING:
        return "the master's word on its host is not in yet; it is to ask again shortly";
    case DOKE_CONF_NOT_READY:
        return "this host has no configuration from its master yet; it is to ask again shortly";
    case DOKE_DENIED:
        return "the change needs root or an administrator, which nothing it may send from its port proves";
    default:
        return "its host is not of the cluster";
    }
}

// Refuses a code that does not fit the channel. A client's code on a
// channel without a client record is first offered as a floating client:
// the peer may be a host the master admits now, to be recorded at its next
// connection. A change from such a peer, which waits for its answer as for
// any other refusal, is told why (its host is not of the cluster, or there
// is no master to ask): a sender refused, not a fault of this daemon. So is
// any other request of a peer that is neither a host the daemon knew when it
// connected nor a remote cluster (a query of `dokq load` on a host removed
// from the cluster, say): anyone may connect and send any code, and its
// line is a refusal's. An unfit code from a host or cluster the daemon
// knows is an error between daemons of the system.
void refuseMisfit(Message& msg, NUVHeader& hdr, int channel, int code, const char* fname,
                  int answer = DOKE_NON_CLUSTER_HOST) {
    if (clientMap[channel] == nullptr && code <= 199) {
        struct sockaddr_storage peer;
        if (channelPeer(channel, fname, &peer))
            renewFloatClient(admitFloatClient(&peer));
    }
    const bool stranger = clientMap[channel] == nullptr && clusterMap[channel] == nullptr;
    if (clientMap[channel] == nullptr && connectionOnly(code)) {
        if (channelLineNow(channel, "change from outside the cluster", fname))
            kx_syslog(LOG_WARNING, "%s: Request <%d> from %s refused: %s", fname, code, requester(channel).c_str(),
                      strangerRefusal(answer));
        errorBack(nullptr, &hdr, answer, channel);
    } else if (stranger) {
        if (channelLineNow(channel, "request from outside the cluster", fname))
            kx_syslog(LOG_WARNING,
                      "%s: Request <%d> from %s refused: its host was not known here as a host of the cluster when "
                      "it connected",
                      fname, code, requester(channel).c_str());
    } else if (channelLineNow(channel, "code unfit for the channel", fname)) {
        kx_syslog(LOG_ERR, "%s: Invalid opCode <%d> from client", fname, code);
    }
    msg.shut();
}

// Dispatches a message that passed every check, as its route says.
void dispatch(Message& msg, NUVHeader& hdr, int channel, int code, const char* fname) {
    const dok::Route* route = dok::routeOf(code);
    clientMapEntry* rec = clientMap[channel];
    dok::TcpUse use = route != nullptr ? route->tcp : dok::TcpUse::None;
    // A handler that judges its peer needs the client record's address, or
    // for a change whose handler judges the sender, the connection's; a
    // remote cluster's channel has none to give.
    struct sockaddr_storage* peer = rec != nullptr ? &rec->from : nullptr;
    if (peer == nullptr && servedWithoutRecord(code) && accepted[channel].open)
        peer = &accepted[channel].from;
    if (use == dok::TcpUse::Shut && peer == nullptr && dok::handlerNeedsPeer(*route))
        use = dok::TcpUse::None;
    if ((use == dok::TcpUse::Child || use == dok::TcpUse::Queued) && rec == nullptr)
        use = dok::TcpUse::None;
    dok::HandlerArgs args = {msg.xdrs(), rec != nullptr ? rec->fromHost : nullptr, peer, &hdr, channel};
    switch (use) {
    case dok::TcpUse::None:
        if (channelLineNow(channel, "code unfit for the channel", fname))
            kx_syslog(LOG_ERR, "%s: Invalid opCode <%d>", fname, code);
        return;
    case dok::TcpUse::Close:
        msg.shut();
        return;
    case dok::TcpUse::Child:
    case dok::TcpUse::Queued:
        rec->reqCode = code;
        rec->reqBuf = msg.release();
        clientReq(args.xdrs, &hdr, channel);
        return;
    case dok::TcpUse::Shut: {
        std::optional<dok::TimingLine> timing;
        if (code == DOK_LIVE_CONF)
            timing.emplace("LiC_liveReconfReq", 0);
        if (dok::callRouteHandler(*route, args) > 0)
            dok::noteHostInfoChange(fname);
        timing.reset();
        msg.shut();
        return;
    }
    case dok::TcpUse::Keep: {
        std::optional<dok::TimingLine> timing;
        if (code == DOK_SRSC_INFO_REQ)
            timing.emplace("sendSharedRscInfo", 1);
        else if (code == DOK_SRSC_INFO_REPLY)
            timing.emplace("rcvSharedRscInfo", 1);
        dok::callRouteHandler(*route, args);
        return;
    }
    }
}

// Before a request of a client's connection is served: while the sender
// (the address and the class of the connection's port) has more reply bytes
// unread on its other connections than QAL_DOK_TCP_PEER_REPLY_KB, its
// connection whose reply was read least recently is closed, with what it
// held, one at a time. A sender thus holds at most the cap and one reply,
// and its next request is still served.
void makeRoomForAReply(int channel, const char* fname) {
    const long cap = (long)positiveSetting(DP_QAL_DOK_TCP_PEER_REPLY_KB, kDefaultReplyKilobytes) << 10;
    const struct sockaddr_storage from = accepted[channel].from;
    const PortClass cls = portClassOf(from);
    const time_t now = kx_time();
    long held = replyBytesOf(from, cls, now);
    dok::noteTcpReplyBytes(held);
    while (held > cap) {
        const int stale = stalestOf(from, cls, channel, true, now);
        if (stale < 0)
            return;
        if (refusalLoggedNow(from, kReplyBytesReason[cls], fname))
            kx_syslog(LOG_WARNING,
                      "%s: %s has %ld bytes of replies unread on its connections from %s ports, more than %ld KB; "
                      "the one read least recently (%s) is closed",
                      fname, dok::peerText(&from).c_str(), held, kPortsText[cls], cap >> 10,
                      dok::peerText(&accepted[stale].from).c_str());
        held -= accepted[stale].unsent;
        abortChannel(stale);
        dok::countTcpPushedOut();
    }
}

// The steps of accepting a connection (doAcceptConn), each false when the
// newcomer is to be closed, its line written.

// Accepts the next connection into *from: its channel, or -1 (logged).
int acceptNewcomer(struct Masks* turnMasks, struct sockaddr_storage* from, const char* fname) {
    memset(from, 0, sizeof *from);
    const int channel = chanAcceptExt_(dokTcpSock, from);
    if (channel < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed. %s.", fname, "chanAcceptExt_", dokTcpSock, kx_sysmsg());
        return -1;
    }
    // The wait saw nothing of this connection: bits at its slot are those of
    // a channel shut since, and served on this one they would close it.
    if (turnMasks != nullptr && channel < FD_SETSIZE) {
        FD_CLR(channel, &turnMasks->rmask);
        FD_CLR(channel, &turnMasks->wmask);
        FD_CLR(channel, &turnMasks->emask);
    }
    return channel;
}

// A peer outside the host table on a port it may not use as a stranger:
// the master may admit it as a floating client (*node), but only a peer
// whose address has a name; one it is still looking up is refused now, so
// that it can connect again once the answer is in. A host that is not the
// master knows only part of the cluster: the sender may be a host of it
// whose user (root, or an administrator with a credential) asks for a
// change, which the master's word decides at its first message (processMsg);
// it is kept for that only (*changeOnly).
bool judgeStranger(const struct sockaddr_storage& from, hostNode** node, bool* changeOnly, const char* fname) {
    if (!masterMe) {
        *changeOnly = true;
        return true;
    }
    dok::UniqueAddrinfo list;
    const dok::SenderName named = dok::nameSender(&from, &list);
    if (named == dok::SenderName::Named)
        *node = checkNewFloatClient(list.get());
    else if (named == dok::SenderName::Pending)
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Request from host <%s> refused while its name is looked up", fname,
                      dok::peerText(&from).c_str());
    if (*node == nullptr)
        logUnprivilegedStranger(from, fname);
    return *node != nullptr;
}

// A channel beyond the maps would never be served nor closed, with or
// without a record.
bool withinTable(int channel, const struct sockaddr_storage& from, const char* fname) {
    if (inMaps(channel))
        return true;
    if (refusalLoggedNow(from, "channel table full", fname))
        kx_syslog(LOG_ERR, "%s: Can't maintain this big clientMap[%d], Connection from %s dropped", fname, channel,
                  dok::peerText(&from).c_str());
    return false;
}

// Strangers keep to their share of the table (kStrangerChannels), shared by
// address as the ordinary ports' channels are: at its end a stranger from an
// address holding fewer of them than another takes the place of the
// connection that did the least for the longest of the address holding the
// most (connectionToGiveWay), a change waiting for the master's word or for
// its question's turn included (the question goes on, and its answer is kept
// for the address's next change), so that addresses that keep connecting
// leave a place to one that connects once in a while; otherwise of the
// stranger's connection that did the least for the longest of those not
// waiting, and is closed when there is none. A host's users are never pushed
// out for one.
bool withinStrangersShare(int channel, const struct sockaddr_storage& from, time_t now, const char* fname) {
    if (strangerConnections() < kStrangerChannels)
        return true;
    auto stranger = [](const Accepted& a) { return a.stranger; };
    int most = 0;
    int stale = connectionToGiveWay(stranger, from, channel, now, &most);
    const bool forAShare = stale >= 0;
    if (!forAShare)
        stale = stalestWhere(stranger, channel, false, now);
    if (refusalLoggedNow(from, "channels of strangers", fname)) {
        std::string what = "each waits for the master's word on its host; closed:";
        if (forAShare)
            what = dok::peerText(&accepted[stale].from) + ", whose address holds " + std::to_string(most) +
                   " of them, the most, has the one that did nothing for the longest closed for";
        else if (stale >= 0)
            what = "the one that did nothing for the longest (" + dok::peerText(&accepted[stale].from) +
                   ") is closed for";
        kx_syslog(LOG_WARNING, "%s: Senders this host does not know hold %d channels already; %s a connection from %s",
                  fname, kStrangerChannels, what.c_str(), dok::peerText(&from).c_str());
    }
    if (stale < 0)
        return false;
    abortChannel(stale);
    dok::countTcpPushedOut();
    return true;
}

// At the sender's cap, the newcomer takes the place of the sender's
// connection that did the least for the longest: the daemon cannot tell
// which user of a host holds which ordinary port, so one user's idle or
// unread connections must not keep another's query out.
bool withinSendersCap(int channel, const struct sockaddr_storage& from, time_t now, const char* fname) {
    const int limit = positiveSetting(DP_QAL_DOK_TCP_PEER_CONNS, kDefaultPeerConnections);
    const PortClass cls = portClassOf(from);
    const char* ports = kPortsText[cls];
    while (connectionsFrom(from, cls) + dok::queryChildrenOf(from) >= limit) {
        const int stale = stalestOf(from, cls, channel, false, now);
        if (stale < 0 && dok::endOldestQueryChild(from, fname))
            continue;
        if (stale < 0) {
            if (refusalLoggedNow(from, kConnectionsReason[cls], fname))
                kx_syslog(LOG_WARNING,
                          "%s: %s holds %d connections from %s ports already, each at work; further connections "
                          "from them are closed",
                          fname, dok::peerText(&from).c_str(), limit, ports);
            return false;
        }
        if (refusalLoggedNow(from, kPushedOutReason[cls], fname))
            kx_syslog(LOG_WARNING,
                      "%s: %s holds %d connections from %s ports already; the one that did nothing for the longest "
                      "(%s) is closed for the new one",
                      fname, dok::peerText(&from).c_str(), limit, ports, dok::peerText(&accepted[stale].from).c_str());
        abortChannel(stale);
        dok::countTcpPushedOut();
    }
    return true;
}

// Connections from ordinary ports keep to their part of the table; at its
// end the newcomer takes a place where the shares allow (pushOutForAShare),
// unless it is a stranger, which takes nobody's place but a stranger's.
bool withinOrdinaryChannels(int channel, const struct sockaddr_storage& from, bool stranger, time_t now,
                            const char* fname) {
    if (portClassOf(from) != kOrdinary || ordinaryConnections() < kOrdinaryChannels ||
        (!stranger && pushOutForAShare(from, channel, now, fname)))
        return true;
    if (refusalLoggedNow(from, "channels of ordinary ports", fname))
        kx_syslog(LOG_WARNING,
                  "%s: Connections from ordinary ports hold %d channels already, the rest kept for privileged and "
                  "daemon ports, and %s holds as many of them as any address; connection closed",
                  fname, kOrdinaryChannels, dok::peerText(&from).c_str());
    return false;
}

// Keeps the connection, with a client record for a known sender.
void keepConnection(int channel, const struct sockaddr_storage& from, hostNode* node, bool changeOnly, bool stranger,
                    time_t now, const char* fname) {
    chanFreeBuf_(accepted[channel].held);
    accepted[channel] = Accepted();
    accepted[channel].open = true;
    accepted[channel].from = from;
    accepted[channel].changeOnly = changeOnly;
    accepted[channel].stranger = stranger;
    noteProgress(channel, now);
    if (node != nullptr) {
        renewFloatClient(node);
        if (!recordClient(channel, node, from, fname)) {
            kx_syslog(LOG_ERR, "%s: Connection from %s dropped", fname, dok::peerText(&from).c_str());
            dropConnection(channel);
            return;
        }
    }
    dok::countTcpConnect();
}

}  // namespace

void doAcceptConn(struct Masks* turnMasks) {
    static const char fname[] = "doAcceptConn";
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG1, "%s: Entering this routine...", fname);
    // The budget follows the settings as they are when peers come in.
    chanRecvBudget_ = (unsigned long)positiveSetting(DP_QAL_DOK_TCP_BUFFER_MB, kDefaultBufferMegabytes) << 20;
    struct sockaddr_storage from;
    const int channel = acceptNewcomer(turnMasks, &from, fname);
    if (channel < 0)
        return;
    hostNode* node = findHostbyAddr(&from, fname);
    bool changeOnly = false;
    if (node == nullptr && portSuspect(from) && !judgeStranger(from, &node, &changeOnly, fname)) {
        dropConnection(channel);
        return;
    }
    const time_t now = kx_time();
    // A host that is not the master knows only part of the cluster: whom it
    // does not know the master judges, at the sender's first change.
    const bool stranger = node == nullptr && !masterMe;
    if (!withinTable(channel, from, fname) || !withinSendersCap(channel, from, now, fname) ||
        (stranger && !withinStrangersShare(channel, from, now, fname)) ||
        !withinOrdinaryChannels(channel, from, stranger, now, fname)) {
        dropConnection(channel);
        return;
    }
    keepConnection(channel, from, node, changeOnly, stranger, now, fname);
}

void clusterIO(struct Masks* chanmask) {
    static const char fname[] = "clusterIO";
    if (chanmask == nullptr)
        return;
    for (int c = 0; c < chanIndex && inMaps(c); c++) {
        if (c == dokSock || c == dokTcpSock)
            continue;
        // Shut earlier in this turn (a released request, a lost cluster):
        // what the wait reported for it is gone with it.
        if (chanSock_(c) < 0)
            continue;
        if (FD_ISSET(c, &chanmask->emask)) {
            if (clusterMap[c] != nullptr)
                kx_syslog(LOG_ERR, "%s: Lost connection with cluster <%s> on channel <%d>", fname,
                          clusterMap[c]->name, c);
            else if (overBudget(c) && accepted[c].open) {
                if (refusalLoggedNow(accepted[c].from, "request buffers", fname))
                    kx_syslog(LOG_WARNING,
                              "%s: the request from %s would take the requests being received beyond %lu MB; "
                              "connection closed",
                              fname, dok::peerText(&accepted[c].from).c_str(), chanRecvBudget_ >> 20);
            } else if (clientMap[c] != nullptr)
                DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: Lost connection with client <%s>", fname,
                              dok::peerText(&clientMap[c]->from).c_str());
            // What is left of a reply goes with the connection.
            abortChannel(c);
            continue;
        }
        // A reply on its way is the channel's last message: shut once its
        // peer has taken it, and nothing more read from it meanwhile.
        if (replyOnItsWay(c)) {
            endReplyWhenRead(c, kx_time());
            continue;
        }
        clusterNode* cluster = clusterMap[c];
        if (FD_ISSET(c, &chanmask->wmask) && cluster != nullptr && !(cluster->status & CLUST_CONNECT)) {
            cluster->status |= CLUST_CONNECT;
            DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: Established connection with cluster <%s> on channel <%d>", fname,
                          cluster->name, c);
            sendClustInfo(c);
        }
        if (FD_ISSET(c, &chanmask->rmask) && chanSock_(c) >= 0)
            processMsg(c);
    }
}

namespace {

// What the checks of a stranger's message decided.
enum class StrangerStep { Go, Refused, Held };

// A message on a channel without a record or cluster: a peer kept for a
// change only may send nothing else; on a host that is not the master, a
// change whose handler does not judge the sender itself waits for the
// master's word on the sender, and is refused when it is no, or at once when
// the sender could not be served whatever the master says
// (servableToSender).
StrangerStep judgeStrangersMessage(Message& msg, NUVHeader& hdr, int channel, int code, const char* fname) {
    if (clientMap[channel] != nullptr || clusterMap[channel] != nullptr || !accepted[channel].open)
        return StrangerStep::Go;
    if (accepted[channel].changeOnly && !connectionOnly(code)) {
        logUnprivilegedStranger(accepted[channel].from, fname);
        msg.shut();
        return StrangerStep::Refused;
    }
    if (masterMe || !connectionOnly(code) || servedWithoutRecord(code))
        return StrangerStep::Go;
    if (!servableToSender(code, accepted[channel].from)) {
        refuseMisfit(msg, hdr, channel, code, fname, DOKE_DENIED);
        return StrangerStep::Refused;
    }
    const int answer = vouchForSender(channel, fname);
    if (answer == kAwaitVerdict) {
        DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG, "%s: Request <%d> from %s waits for the master's word on its host",
                      fname, code, requester(channel).c_str());
        accepted[channel].held = msg.keep();
        return StrangerStep::Held;
    }
    if (answer != DOKE_OK) {
        refuseMisfit(msg, hdr, channel, code, fname, answer);
        return StrangerStep::Refused;
    }
    return StrangerStep::Go;
}

// A request only daemons send (dok::DAEMON_ONLY) is taken on a connection
// only from the daemon of a host of the cluster (dok::fromPeerDaemon), as by
// datagram: any user of a host may connect, and would otherwise state the
// host's figures in its daemon's place. Refused with a line and the channel
// shut, the handler never reached: true. A remote cluster's channel is left
// to the channel kinds.
bool refusedAsNoDaemon(Message& msg, int channel, int code, const char* fname) {
    const dok::Route* route = dok::routeOf(code);
    if (route == nullptr || !(route->flags & dok::DAEMON_ONLY) || clusterMap[channel] != nullptr)
        return false;
    struct sockaddr_storage peer = accepted[channel].from;
    const bool known = accepted[channel].open || channelPeer(channel, fname, &peer);
    const hostNode* node = clientMap[channel] != nullptr ? clientMap[channel]->fromHost : nullptr;
    if (known && dok::fromPeerDaemon(&peer, node, dok::Transport::Connection))
        return false;
    if (channelLineNow(channel, "daemon request not from a daemon", fname))
        kx_syslog(LOG_WARNING, "%s: Request <%d> from %s is sent only by the daemon of a cluster host; refused", fname,
                  code, requester(channel).c_str());
    msg.shut();
    return true;
}

// Serves one message of the channel: just read (arrived, counted), or held
// while its sender was judged.
void serveMessage(int channel, chanBuf* buf, bool arrived, const char* fname) {
    Message msg(channel, buf);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    if (!xdr_NUVHeader(msg.xdrs(), &hdr)) {
        if (channelLineNow(channel, "undecodable header", fname))
            kx_syslog(LOG_ERR, "%s: Bad header received", fname);
        msg.shut();
        return;
    }
    const int code = (uint16_t)hdr.opCode;
    if (arrived && !dok::countTcpIn(code) && channelLineNow(channel, "request code not valid", fname))
        kx_syslog(LOG_ERR, "Received a request that is not valid.");

    // A master with two channels to one remote cluster tests the older one
    // with a header-only ping: on a cluster's channel the ping is answered by
    // keeping the channel. Refusing it would shut the very channel the
    // sender has just decided to keep, and both would be lost.
    if (code == DOK_PING && inMaps(channel) && clusterMap[channel] != nullptr) {
        logReceived(channel, code, fname);
        return;
    }
    if (judgeStrangersMessage(msg, hdr, channel, code, fname) != StrangerStep::Go)
        return;
    if (refusedAsNoDaemon(msg, channel, code, fname))
        return;
    if (!fitsChannel(code, clientMap[channel] != nullptr)) {
        refuseMisfit(msg, hdr, channel, code, fname);
        return;
    }
    if (code > 199 && !masterMe) {
        if (channelLineNow(channel, "cluster request to a host not master", fname))
            kx_syslog(LOG_ERR, "%s: Intercluster request received, but I'm not master", fname);
        msg.shut();
        return;
    }
    if (clusterMap[channel] == nullptr && clientMap[channel] == nullptr && !servedWithoutRecord(code)) {
        struct sockaddr_storage peer;
        std::string who = channelPeer(channel, fname, &peer) ? dok::peerText(&peer) : "<unknown>";
        if (channelLineNow(channel, "protocol error", fname))
            kx_syslog(LOG_ERR, "%s: Protocol error received opCode <%d> from %s", fname, code, who.c_str());
        msg.shut();
        return;
    }
    if (!dokConfReady && !servedBeforeReady(code)) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: I am not ready yet when receving opCode <%d>", fname, code);
        // A change waits for its answer on the channel, as a datagram's
        // sender would for its reply.
        if (connectionOnly(code))
            errorBack(nullptr, &hdr, DOKE_CONF_NOT_READY, channel);
        msg.shut();
        return;
    }
    logReceived(channel, code, fname);
    if (clientMap[channel] != nullptr && accepted[channel].open)
        makeRoomForAReply(channel, fname);
    dispatch(msg, hdr, channel, code, fname);
}

}  // namespace

void processMsg(int channel) {
    static const char fname[] = "processMsg";
    if (!inMaps(channel))
        return;
    if (clientMap[channel] != nullptr && (clientMap[channel]->pending || clientMap[channel]->replyQueued))
        return;
    if (accepted[channel].held != nullptr)
        return;
    chanBuf* buf = nullptr;
    if (chanDequeue_(channel, &buf) < 0) {
        if (channelLineNow(channel, "message not read", fname))
            kx_syslog(LOG_ERR, "%s: %s(%d) failed.", fname, "chanDequeue_", cherrno);
        shutdownChannel(channel);
        return;
    }
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG3, "%s: Received message with len %d on chan %d", fname, buf->len,
                  channel);
    noteProgress(channel, kx_time());
    serveMessage(channel, buf, true, fname);
}

void dok::serveHeldChanges(void) {
    for (int c = 0; c < DOK_CHANNEL_MAP_SIZE; c++) {
        Accepted& a = accepted[c];
        if (a.held == nullptr || !a.open || dok::senderAwaited(&a.from))
            continue;
        chanBuf* buf = a.held;
        a.held = nullptr;
        serveMessage(c, buf, false, "processMsg");
    }
}

bool dok::isOfSender(const struct sockaddr_storage& peer, const struct sockaddr_storage& from) {
    return sameSender(peer, from, portClassOf(from));
}

bool dok::fromOrdinaryPort(const struct sockaddr_storage& from) {
    return portClassOf(from) == kOrdinary;
}

int dok::senderToGiveWay(const std::vector<const struct sockaddr_storage*>& held,
                         const struct sockaddr_storage& newcomer, int* most) {
    int first = -1;
    int top = 0;
    int newcomers = 0;
    for (size_t i = 0; i < held.size(); i++) {
        if (dok::isOfSender(*held[i], newcomer)) {
            newcomers++;
            continue;
        }
        int n = 0;
        for (const struct sockaddr_storage* other : held)
            n += dok::isOfSender(*other, *held[i]);
        // Only a count above the last: of the senders tied at the most, the
        // place that comes first is kept.
        if (n > top) {
            top = n;
            first = (int)i;
        }
    }
    if (most != nullptr)
        *most = top;
    return top > newcomers ? first : -1;
}

int dok::tcpMessageSeconds(void) {
    return positiveSetting(DP_QAL_DOK_TCP_MSG_TIMEOUT, kDefaultMessageSeconds);
}

void dok::finishReply(int channel) {
    if (!inMaps(channel) || clientMap[channel] == nullptr)
        return;
    clientMap[channel]->replyQueued = 1;
    if (!accepted[channel].open) {
        if (sendQueueEmpty(channel))
            shutdownChannel(channel);
        return;
    }
    endReplyWhenRead(channel, kx_time());
}

void dok::resetTcpDispatch(void) {
    progressSteps = 0;
    for (int c = 0; c < DOK_CHANNEL_MAP_SIZE; c++) {
        if (clientMap[c] != nullptr) {
            chanClose_(c);
            chanFreeBuf_(clientMap[c]->reqBuf);
            free(clientMap[c]);
            clientMap[c] = nullptr;
        }
        dok::unbindClusterChannel(c);
        chanFreeBuf_(accepted[c].held);
        accepted[c] = Accepted();
    }
}

void dok::closeIdleConnections(time_t now) {
    static const char fname[] = "closeIdleConnections";
    const int idle = positiveSetting(DP_QAL_DOK_TCP_IDLE_TIMEOUT, kDefaultIdleSeconds);
    const int message = dok::tcpMessageSeconds();
    for (int c = 0; c < DOK_CHANNEL_MAP_SIZE; c++) {
        const Accepted& a = accepted[c];
        // A remote cluster's channel stays for good; a request waiting for
        // remote clusters is the daemon's delay, not the peer's.
        if (!a.open || clusterMap[c] != nullptr || (clientMap[c] != nullptr && clientMap[c]->pending))
            continue;
        // A reply read further is a step of its connection; one read to
        // the end closes it.
        if (replyOnItsWay(c) && endReplyWhenRead(c, now))
            continue;
        const time_t started = chanRecvStarted_(c);
        if (started != 0) {
            if (now - started < message)
                continue;
            if (refusalLoggedNow(a.from, "slow message", fname))
                kx_syslog(LOG_WARNING, "%s: connection from %s did not complete its message in %d seconds; closed",
                          fname, dok::peerText(&a.from).c_str(), message);
        } else {
            if (now - a.lastDone < idle)
                continue;
            if (refusalLoggedNow(a.from, "idle connection", fname))
                kx_syslog(LOG_WARNING, "%s: connection from %s completed no message in %d seconds; closed", fname,
                          dok::peerText(&a.from).c_str(), idle);
        }
        abortChannel(c);
    }
}
