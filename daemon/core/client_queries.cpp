// Client queries over TCP answered in forked children, and the requests
// that wait for remote clusters (see client_queries.h).
#include "daemon/core/client_queries.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/daemon_util.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/seams.h"
#include "base/toolkit.h"
#include "base/time/clock.h"
#include "base/time/timing_line.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/channel/socket.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/codec.h"
#include "comm/wire/query_msg.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/core/tcp_dispatch.h"
#include "daemon/core/udp_dispatch.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/master/cluster_handshake.h"
#include "daemon/master/shared_resources.h"
#include "daemon/model/cluster.h"
#include "daemon/model/authorise.h"
#include "daemon/model/host_lookup.h"

namespace {

// Option of a decision request: only the local cluster is searched.
constexpr int kLocalClusterOnly = 0x20;

unsigned clusterBit(const clusterNode* cluster) {
    return 1u << ((unsigned)cluster->clusterNo % 32);
}

bool hasBits(const clusterNode* cluster, int bits) {
    return (cluster->status & bits) == bits;
}

// Asks the cluster for fresh data when what is cached of it is too old for
// the query: host information older than twice the cache interval for a
// host-information query, load information older than the interval for a
// placement or load query. The cluster's bit when asked, else 0.
unsigned askWhenStale(clusterNode* cluster, NUVHeader* hdr, int code, time_t now) {
    bool stale = false;
    if (code == DOK_GET_HOSTINFO)
        stale = now - cluster->hostInfoTime > 2 * (time_t)cluster->cacheInterval;
    else if (code == DOK_PLACEMENT || code == DOK_LOAD_REQ)
        stale = now - cluster->loadInfoTime > (time_t)cluster->cacheInterval;
    if (!stale)
        return 0;
    reqInfo(cluster, hdr);
    return clusterBit(cluster);
}

// The remote clusters a decision request waits for: those of the hosts it
// names after the requester's own (until a name of no known cluster, which
// waits for none), or, when it names only the requester and may search other
// clusters, every connected equivalent cluster.
unsigned awaitedByDecision(const decisionReq& req, NUVHeader* hdr, int code, time_t now) {
    unsigned mask = 0;
    for (int i = 1; i < req.numNames; i++) {
        clusterNode* cluster = findClusterOfHost(req.hostNames[i]);
        if (cluster == nullptr) {
            mask = 0;
            break;
        }
        if (hasBits(cluster, CLUST_ACTIVE | CLUST_CONNECT))
            mask |= askWhenStale(cluster, hdr, code, now);
    }
    if (req.numNames == 1 && !(req.options & kLocalClusterOnly)) {
        for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
            if (hasBits(c, CLUST_EQUIV | CLUST_CONNECT))
                mask |= askWhenStale(c, hdr, code, now);
        }
    }
    return mask;
}

// The grid broker's resource query waits for every connected equivalent
// cluster that keeps shared-resource tables and whose tables are stale.
unsigned awaitedSharedResources(NUVHeader* hdr, time_t now) {
    unsigned mask = 0;
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        if (!hasBits(c, CLUST_EQUIV | CLUST_CONNECT))
            continue;
        if (!(c->status & CLUST_GRID_BROKER) && c->rmtVersion < dok::kSharedRscVersion)
            continue;
        if (now - c->sharedRscTime > (time_t)c->cacheInterval) {
            reqInfo(c, hdr);
            mask |= clusterBit(c);
        }
    }
    return mask;
}

// The clusters a query waits for before it can be answered.
unsigned awaitedClusters(XDR* xdrs, NUVHeader* hdr, int code) {
    if (code == DOK_GET_CLUSINFO)
        return 0;
    const time_t now = kx_time();
    decisionReq req;
    memset(&req, 0, sizeof req);
    unsigned mask = 0;
    if (xdr_decisionReq(xdrs, &req, hdr))
        mask = awaitedByDecision(req, hdr, code, now);
    else if (code == DOK_GET_RESOUINFO && isGridBroker())
        mask = awaitedSharedResources(hdr, now);
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, hdr);
    return mask;
}

// ---- How many children ---------------------------------------------------

constexpr int kDefaultQueryChildren = 32;

// A query child: its pid (0 for a free slot), the sender it answers and the
// step at which it started (the lowest has run longest). The reaper clears a
// pid from the signal handler, whole words only; the rest is the main
// loop's.
struct QueryChild {
    volatile sig_atomic_t pid;
    struct sockaddr_storage from;
    unsigned long started;
};
QueryChild queryChildren[dok::kQueryChildSlots];
unsigned long childSteps = 0;
// Children ended at their reply's deadline: counted by the reaper, told by
// the main loop.
volatile sig_atomic_t pastDeadline = 0;
long pastDeadlineTold = 0;
time_t pastDeadlineLineAt = 0;

int queryChildLimit() {
    int n = 0;
    const char* v = dokParams[DP_QAL_DOK_QUERY_CHILDREN].value;
    if (v == nullptr || !dok::parseNumber(std::string_view(v), n) || n <= 0)
        return kDefaultQueryChildren;
    return n < dok::kQueryChildSlots ? n : dok::kQueryChildSlots;
}

// What one sender may hold of the children; and what senders from ordinary
// ports may hold together, the rest kept for root's requests and the peers'
// (privileged ports), however many addresses the users of the cluster hold.
int senderShare(int limit) {
    return limit / 4 > 1 ? limit / 4 : 1;
}
int ordinaryShare(int limit) {
    return limit - limit / 4;
}

// Forgets the children collected by someone else's wait, which never reach
// the reaper.
void forgetCollected() {
    for (QueryChild& c : queryChildren) {
        if (c.pid != 0 && kill((pid_t)c.pid, 0) != 0 && errno == ESRCH)
            c.pid = 0;
    }
}

int childrenOfOrdinaryPorts() {
    int n = 0;
    for (const QueryChild& c : queryChildren)
        n += c.pid != 0 && dok::fromOrdinaryPort(c.from);
    return n;
}

void noteQueryChild(pid_t pid, const struct sockaddr_storage& from) {
    for (QueryChild& c : queryChildren) {
        if (c.pid == 0) {
            c.from = from;
            c.started = ++childSteps;
            c.pid = (sig_atomic_t)pid;
            return;
        }
    }
}

// Ends the sender's query child that has run longest: killed, its slot free
// at once. Its pid, or 0 when the sender has none.
pid_t endOldestChildOf(const struct sockaddr_storage& from) {
    // The reaper stays out while the slot is read and its child killed, so
    // that the pid is still the child's.
    sigset_t chld, before;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &before);
    QueryChild* oldest = nullptr;
    for (QueryChild& c : queryChildren) {
        if (c.pid != 0 && dok::isOfSender(c.from, from) && (oldest == nullptr || c.started < oldest->started))
            oldest = &c;
    }
    const pid_t pid = oldest != nullptr ? (pid_t)oldest->pid : 0;
    if (oldest != nullptr) {
        kill(pid, SIGKILL);
        oldest->pid = 0;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return pid;
}

// With the children of ordinary ports all running, a query from an address
// holding fewer of them ends the child that has run longest of the address
// that gives way for it (dok::senderToGiveWay, as for the channels), so that
// a few hosts of one user never take every child. False when no address
// gives way.
bool endAChildForAShare(const struct sockaddr_storage& from, int share, const char* fname) {
    std::vector<const struct sockaddr_storage*> held;
    for (const QueryChild& c : queryChildren) {
        if (c.pid != 0 && dok::fromOrdinaryPort(c.from))
            held.push_back(&c.from);
    }
    int most = 0;
    const struct sockaddr_storage* giving = dok::senderToGiveWay(held, from, &most);
    if (giving == nullptr)
        return false;
    const struct sockaddr_storage other = *giving;
    const pid_t pid = endOldestChildOf(other);
    if (pid == 0)
        return false;
    dok::countTcpPushedOut();
    char otherText[128];
    if (sockaddr_ntop_address(&other, otherText, sizeof otherText, 0) == nullptr)
        otherText[0] = '\0';
    if (dok::refusalLogged(other, "query children shared", fname))
        kx_syslog(LOG_WARNING,
                  "%s: Query children of ordinary ports number %d already; %s holds %d of them, the most, and the "
                  "one of them that has run longest (pid %d) is ended for a query from %s",
                  fname, share, otherText, most, (int)pid, dok::peerText(&from).c_str());
    return true;
}

// Whether another child may start for the sender; else the client hears
// that the daemon is busy, and the channel is shut. A sender at its share
// gives up its child that has run longest for the newer query, as its
// connections do; at the end of the ordinary ports' part, another address
// may give one up for it.
bool roomForAChild(int channel, NUVHeader* hdr, const char* fname, const struct sockaddr_storage& from) {
    const int limit = queryChildLimit();
    while (dok::queryChildrenOf(from) >= senderShare(limit) && dok::endOldestQueryChild(from, fname)) {
    }
    const bool ordinary = dok::fromOrdinaryPort(from);
    // Whether a child fits with `fewer` children of ordinary ports less.
    const auto fits = [&](int fewer) {
        return dok::liveQueryChildren() - fewer < limit &&
               (!ordinary || childrenOfOrdinaryPorts() - fewer < ordinaryShare(limit));
    };
    if (fits(0) || (ordinary && fits(1) && endAChildForAShare(from, ordinaryShare(limit), fname)))
        return true;
    if (dok::refusalLogged(from, "query children", fname))
        kx_syslog(LOG_WARNING, "%s: no query child may run for %s (%d running, at most %d, %d of them for "
                  "ordinary ports); the query is answered busy", fname, dok::peerText(&from).c_str(),
                  dok::liveQueryChildren(), limit, ordinaryShare(limit));
    errorBack(nullptr, hdr, DOKE_BUSY, channel);
    return false;
}

// ---- The child ----------------------------------------------------------

// Gives up the daemon's UDP socket for a client socket of the same family,
// on a privileged port when running as root, which the handler may send
// datagrams from. The listener thread's socket is closed without its lock
// and the thread's send path is left, since the thread does not exist here.
void replaceUdpSocket(const char* fname) {
    int family = AF_INET;
    if (useUdpThread) {
        family = ipv6enabled() == 1 ? AF_INET6 : AF_INET;
        dok::closeUdpChanInChild();
        useUdpThread = 0;
    } else if (dokSock >= 0) {
        struct sockaddr_storage self;
        socklen_t len = sizeof self;
        if (getsockname(chanSock_(dokSock), reinterpret_cast<struct sockaddr*>(&self), &len) == 0)
            family = self.ss_family;
        else
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "getsockname");
        chanClose_(dokSock);
    }
    dokSock = chanClientSocketExt_(family, SOCK_DGRAM, 0, geteuid() == 0 ? CHAN_OPT_PRIVILEGED : 0);
}

// Readies a freshly forked child to answer on the channel: it takes
// terminating signals (its inherited handler ends it by the signal without
// waking the daemon), holds neither of the daemon's sockets, writes to the
// client in blocking mode until its deadline (SIGALRM ends it) and may run
// on every processor.
void becomeQueryChild(int channel, const char* fname) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    replaceUdpSocket(fname);
    if (dokTcpSock >= 0) {
        chanClose_(dokTcpSock);
        dokTcpSock = -1;
    }
    if (io_block_(chanSock_(channel)) < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "io_block_");
    // The reply has a deadline: a client that does not take it holds the
    // child, and its slot, no longer than a message may take.
    Signal_(SIGALRM, SIG_DFL);
    alarm((unsigned)dok::tcpMessageSeconds());
    if (setCpuAffinity(nullptr, "dok child") < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "setCpuAffinity");
}

// Runs the query's handler, which writes the reply on the channel, and ends
// the child.
[[noreturn]] void answerAndExit(const clientMapEntry& rec, XDR* xdrs, NUVHeader* hdr, int channel) {
    const int code = (uint16_t)hdr->opCode;
    if (dokQueryChildHook != nullptr)
        dokQueryChildHook(code);
    const dok::Route* route = dok::routeOf(code);
    if (route != nullptr && (route->tcp == dok::TcpUse::Child || route->tcp == dok::TcpUse::Queued)) {
        std::optional<dok::TimingLine> timing;
        if (code == DOK_GET_RESOUINFO)
            timing.emplace("resourceInfoReq", 1);
        struct sockaddr_storage from = rec.from;
        dok::callRouteHandler(*route, {xdrs, rec.fromHost, &from, hdr, channel});
    }
    _exit(0);
}

// The answer to a kept request that waits for nothing more, in a child.
[[noreturn]] void answerKeptRequest(const clientMapEntry& rec, int channel) {
    static const char fname[] = "updClients";
    becomeQueryChild(channel, fname);
    XDR xdrs;
    xdrmem_create(&xdrs, rec.reqBuf->data, (u_int)rec.reqBuf->len, XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    if (!xdr_NUVHeader(&xdrs, &hdr)) {
        kx_syslog(LOG_ERR, "%s: xdr_NUVHeader() failed; pending request from %s aborted", fname,
                  dok::peerText(&rec.from).c_str());
        _exit(0);
    }
    answerAndExit(rec, &xdrs, &hdr, channel);
}

// Whether the event ends the wait of a request with that code; -1 for an
// event that is not one.
int eventEndsWait(int event, int code) {
    switch (event) {
    case UPD_CLUSTER_LOST:
        return 1;
    case UPD_HOST_INFO:
        return code == DOK_GET_HOSTINFO;
    case UPD_LOAD_INFO:
        return code == DOK_PLACEMENT || code == DOK_LOAD_REQ;
    case UPD_SHARED_RSC:
        return code == DOK_GET_RESOUINFO;
    default:
        return -1;
    }
}

// A query the main loop answers itself. The loop has the host table at hand,
// where a forked child would pay a page fault for every page of it that it
// reads; the loop is also the only writer of the table, so no host is seen
// half-updated. The reply goes out without blocking: what the socket does not
// take waits in the channel's send queue, and the channel is shut once the
// client has taken it all (or when the client stays idle too long), its bytes
// counted against the client meanwhile (dok::finishReply).
void answerInLoop(clientMapEntry* rec, const dok::Route& route, XDR* xdrs, NUVHeader* hdr, int channel) {
    struct sockaddr_storage from = rec->from;
    {
        dok::QueuedReplies queued(channel);
        dok::callRouteHandler(route, {xdrs, rec->fromHost, &from, hdr, channel});
    }
    xdr_destroy(xdrs);
    // The request is answered: nothing is kept for a later release.
    chanFreeBuf_(rec->reqBuf);
    rec->reqBuf = nullptr;
    dok::finishReply(channel);
}

}  // namespace

void clientReq(XDR* xdrs, NUVHeader* hdr, int channel) {
    static const char fname[] = "clientReq";
    clientMapEntry* rec = channel >= 0 && channel < DOK_CHANNEL_MAP_SIZE ? clientMap[channel] : nullptr;
    if (rec == nullptr) {
        xdr_destroy(xdrs);
        return;
    }
    const int code = (uint16_t)hdr->opCode;
    const u_int pos = xdr_getpos(xdrs);
    rec->clusterMask = awaitedClusters(xdrs, hdr, code);
    if (rec->clusterMask != 0) {
        rec->pending = 1;
        xdr_destroy(xdrs);
        return;
    }
    const dok::Route* route = dok::routeOf(code);
    if (route != nullptr && route->tcp == dok::TcpUse::Queued) {
        xdr_setpos(xdrs, pos);
        answerInLoop(rec, *route, xdrs, hdr, channel);
        return;
    }
    if (!roomForAChild(channel, hdr, fname, rec->from)) {
        xdr_destroy(xdrs);
        shutdownChannel(channel);
        return;
    }
    std::optional<dok::TimingLine> timing(std::in_place, "clientReq:dok", 0);
    pid_t pid = dokQueryForkHook();
    if (pid == 0) {
        becomeQueryChild(channel, fname);
        xdr_setpos(xdrs, pos);
        answerAndExit(*rec, xdrs, hdr, channel);
    }
    timing.reset();
    if (pid < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "fork");
    else
        noteQueryChild(pid, rec->from);
    xdr_destroy(xdrs);
    shutdownChannel(channel);
}

void updClients(int clusterNo, int event) {
    static const char fname[] = "updClients";
    const unsigned bit = 1u << ((unsigned)clusterNo % 32);
    for (int c = 0; c < chanIndex && c < DOK_CHANNEL_MAP_SIZE; c++) {
        clientMapEntry* rec = clientMap[c];
        if (rec == nullptr || rec->reqBuf == nullptr)
            continue;
        int ends = eventEndsWait(event, rec->reqCode);
        if (ends < 0)
            kx_syslog(LOG_ERR, "%s: Internal error, unknown event <%d>", fname, event);
        else if (ends)
            rec->clusterMask &= ~bit;
        if (rec->clusterMask != 0)
            continue;
        DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG, "%s: Processing pending request queued on channel <%d>", fname, c);
        pid_t pid = dokQueryForkHook();
        if (pid == 0)
            answerKeptRequest(*rec, c);
        if (pid < 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "fork");
            kx_syslog(LOG_ERR, "%s: Request dropped.", fname);
        } else {
            noteQueryChild(pid, rec->from);
        }
        shutdownChannel(c);
    }
}

int dok::liveQueryChildren(void) {
    forgetCollected();
    int n = 0;
    for (const QueryChild& c : queryChildren)
        n += c.pid != 0;
    return n;
}

int dok::queryChildrenOf(const struct sockaddr_storage& from) {
    forgetCollected();
    int n = 0;
    for (const QueryChild& c : queryChildren)
        n += c.pid != 0 && dok::isOfSender(c.from, from);
    return n;
}

bool dok::endOldestQueryChild(const struct sockaddr_storage& from, const char* fname) {
    const pid_t pid = endOldestChildOf(from);
    if (pid == 0)
        return false;
    dok::countTcpPushedOut();
    const bool ordinary = dok::fromOrdinaryPort(from);
    if (dok::refusalLogged(from, ordinary ? "query child pushed out" : "privileged query child pushed out", fname))
        kx_syslog(LOG_WARNING,
                  "%s: %s holds its share of query children from %s ports; the one that has run longest "
                  "(pid %d) is ended for its newer request",
                  fname, dok::peerText(&from).c_str(), ordinary ? "unprivileged" : "privileged", (int)pid);
    return true;
}

void dok::queryChildEnded(pid_t pid, int status) {
    for (QueryChild& c : queryChildren) {
        if (c.pid == (sig_atomic_t)pid && pid > 0) {
            c.pid = 0;
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
                pastDeadline = pastDeadline + 1;
        }
    }
}

long dok::queryChildrenPastDeadline(void) {
    return pastDeadline;
}

void dok::logQueryChildrenPastDeadline(time_t now) {
    const long ended = pastDeadline;
    if (ended == pastDeadlineTold || now - pastDeadlineLineAt < 60)
        return;
    kx_syslog(LOG_WARNING,
              "%ld query children were ended at their deadline of %d seconds, their replies not taken by the "
              "clients", ended - pastDeadlineTold, dok::tcpMessageSeconds());
    pastDeadlineTold = ended;
    pastDeadlineLineAt = now;
}

void dok::resetClientQueries(void) {
    for (QueryChild& c : queryChildren)
        c.pid = 0;
    childSteps = 0;
    pastDeadline = 0;
    pastDeadlineTold = 0;
    pastDeadlineLineAt = 0;
}
