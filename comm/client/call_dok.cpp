// The client's call to the load-information daemon (see call_dok.h): the UDP
// leg with its fallbacks and multicast, the server-host search, the TCP leg,
// the direct TCP exchange, the client's addresses and settings, and the table
// from reply codes to error numbers.
#include "comm/client/call_dok.h"

#include "comm/client/comm_init.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <new>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/params.h"
#include "base/seams.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/channel/channel_sock.h"
#include "comm/channel/socket.h"
#include "comm/names/host_cache.h"
#include "comm/names/host_range.h"
#include "comm/net/io.h"
#include "comm/names/name_service.h"
#include "comm/client/master_list.h"
#include "comm/client/query_api.h"
#include "comm/net/sockaddr.h"
#include "conf/env_file.h"
#include "conf/ports.h"

int dokchans_[DOK_NCHANS] = {-1, -1, -1, -1};
struct sockaddr_storage sockIds_[DOK_NCHANS];
int dokAddrFamily = -1;
int dokConnTimeout = DOK_CONN_TIMEOUT;
int dokRecvTimeout = DOK_RECV_TIMEOUT;
masterInfo masterInfo_;
int masterknown_ = 0;
int qal_dok_version = -1;
char* dokMasterList = nullptr;
int dokTcpCallActive = 0;
int callDokSpacingMs = 20;

namespace {

using Clock = std::chrono::steady_clock;

// The gap between the sends of a multicast or a server-host search is
// callDokSpacingMs (a test seam, base/seams.h).
constexpr int kRetryPauseMs = 1000;
// Redirections one UDP leg follows before it gives up: two daemons that each
// name the other as master must not keep a call going for ever.
constexpr int kMaxRedirects = 8;

// The module's private state; the prescribed globals above stay on their own.
struct CallState {
    bool dokInitDone = false;
    bool timeoutsRead = false;
    int retryNum = 0;
    int udpOptimize = 0;
    int enforceMulticast = 0;
    int dokMode = 0;
    // The host whose address each slot holds; empty for the local host.
    std::string slotHost[DOK_NCHANS];
};
CallState st;

const char* paramValue(int row) {
    const char* v = genParams_[row].value;
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The blank-separated words of a parameter's text.
std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    if (text == nullptr)
        return out;
    std::string copy = text;
    char* cursor = copy.data();
    for (char* w = getNextWord_(&cursor); w != nullptr; w = getNextWord_(&cursor))
        out.emplace_back(w);
    return out;
}

std::string addrText(const struct sockaddr_storage& addr, bool withPort) {
    char buf[80];
    const char* t = sockaddr_ntop_address(&addr, buf, sizeof buf, withPort ? 1 : 0);
    return t != nullptr ? t : "";
}

// The address of a look-up's list to use in the client's family: an entry of
// that family, or an IPv4 entry in its mapped form when the client speaks
// IPv6. False when there is none.
bool pickAddress(const struct addrinfo* list, struct sockaddr_storage* out) {
    const struct addrinfo* v4 = nullptr;
    for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr)
            continue;
        if (ai->ai_family == dokAddrFamily || dokAddrFamily < 0) {
            memset(out, 0, sizeof *out);
            memcpy(out, ai->ai_addr, ai->ai_addrlen <= sizeof *out ? ai->ai_addrlen : sizeof *out);
            return true;
        }
        if (ai->ai_family == AF_INET && v4 == nullptr)
            v4 = ai;
    }
    if (v4 != nullptr && dokAddrFamily == AF_INET6) {
        struct sockaddr_storage plain;
        memset(&plain, 0, sizeof plain);
        memcpy(&plain, v4->ai_addr, sizeof(struct sockaddr_in));
        const struct sockaddr_in6* mapped = convertToIPv4MappedIPv6(&plain);
        if (mapped != nullptr) {
            memset(out, 0, sizeof *out);
            memcpy(out, mapped, sizeof *mapped);
            return true;
        }
    }
    return false;
}

// The address of a host name through the name service.
bool resolveHost(const char* name, struct sockaddr_storage* out) {
    struct addrinfo* list = ns_getAddrinfoByName_(name);
    if (list == nullptr)
        return false;
    bool ok = pickAddress(list, out);
    ns_freeaddrinfo(list);
    return ok;
}

// Puts a new address into a slot, keeping the slot's port.
void setSlotAddress(int slot, const struct sockaddr_storage& addr, const std::string& host) {
    int port = sockaddr_getport(&sockIds_[slot]);
    sockIds_[slot] = addr;
    sockaddr_setport(&sockIds_[slot], port < 0 ? 0 : port);
    st.slotHost[slot] = host;
}

void closeSlot(int slot) {
    if (dokchans_[slot] >= 0)
        chanClose_(dokchans_[slot]);
    dokchans_[slot] = -1;
}

// Moves the MASTER slot (keeping its port) and the TCP slot (with the port the
// master announced) to the master's address.
void pointSlotsAtMaster(const struct sockaddr_storage& addr, const char* name, uint16_t tcpPort) {
    setSlotAddress(DOK_CHAN_MASTER, addr, name);
    setSlotAddress(DOK_CHAN_TCP, addr, name);
    sockaddr_setport(&sockIds_[DOK_CHAN_TCP], tcpPort);
    masterknown_ = 1;
}

// The peers a reply may come from: the addresses the request went to and the
// addresses the name service knows for those hosts.
class Senders {
public:
    void add(const struct sockaddr_storage& addr, const std::string& host) {
        peers_.push_back({addr, host});
    }
    bool accepts(const struct sockaddr_storage& from) const {
        for (const Peer& p : peers_)
            if (sockaddr_cmpaddr2(&from, &p.addr) == 0)
                return true;
        // A host with several addresses may answer from another of them.
        for (const Peer& p : peers_) {
            const char* name = p.host.empty() ? kx_getmyhostname2() : p.host.c_str();
            if (name == nullptr)
                continue;
            dok::UniqueAddrinfo list(ns_getAddrinfoByName_(name));
            if (dok::addressAmong(&from, list.get()))
                return true;
        }
        return false;
    }

    // Notes that the kernel refused a datagram sent to dest (nobody listens
    // on its port); false when dest is none of the peers.
    bool refuse(const struct sockaddr_storage& dest) {
        bool known = false;
        for (Peer& p : peers_)
            if (sockaddr_cmpaddr2(&dest, &p.addr) == 0)
                p.refused = known = true;
        return known;
    }
    bool refused(const struct sockaddr_storage& addr) const {
        for (const Peer& p : peers_)
            if (p.refused && sockaddr_cmpaddr2(&addr, &p.addr) == 0)
                return true;
        return false;
    }
    bool allRefused() const {
        for (const Peer& p : peers_)
            if (!p.refused)
                return false;
        return !peers_.empty();
    }

private:
    struct Peer {
        struct sockaddr_storage addr;
        std::string host;
        bool refused = false;
    };
    std::vector<Peer> peers_;
};

// Receives on a slot's channel for what is left of the wait, dropping
// datagrams from elsewhere. The datagram's length, or -1 with kxerrno;
// KXE_DOK_DOWN when the kernel refused the request at a port of one of the
// senders (noted in senders), so that nobody waits for a daemon not running.
// The address the accepted datagram came from goes to *answeredBy.
int receiveFrom(int slot, char* rbuf, Senders& senders, Clock::time_point deadline,
                struct sockaddr_storage* answeredBy) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        struct sockaddr_storage from;
        memset(&from, 0, sizeof from);
        int n = chanRcvDgramExt_(dokchans_[slot], rbuf, DOK_UDP_MSGSIZE, &from, left < 1 ? 1 : (int)left);
        if (n < 0 && kxerrno == KXE_DOK_DOWN) {
            std::vector<struct sockaddr_storage> refused;
            dok::chanTakeRefusals(dokchans_[slot], &refused);
            bool ours = false;
            for (const struct sockaddr_storage& dest : refused)
                ours = senders.refuse(dest) || ours;
            if (ours)
                return -1;
            continue;  // a refusal left over from an earlier request
        }
        if (n < 0)
            return -1;
        if (senders.accepts(from)) {
            *answeredBy = from;
            return n;
        }
        kx_syslog(LOG_DEBUG, "%s: Ignored a reply from <%s>, which is not the host the request went to",
                  "callDokUdp_()", addrText(from, true).c_str());
    }
}

// Waits up to callDokSpacingMs for the slot's socket: 1 readable, 0 not, -1
// error.
int readableSoon(int slot) {
    if (dokchans_[slot] < 0)
        return 0;
    int ms = callDokSpacingMs > 0 ? callDokSpacingMs : 0;
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return rd_select_(chanSock_(dokchans_[slot]), &tv);
}

// Whether a channel's socket is bound to a privileged port.
bool onPrivilegedPort(int ch) {
    struct sockaddr_storage local;
    socklen_t len = sizeof local;
    if (getsockname(chanSock_(ch), reinterpret_cast<struct sockaddr*>(&local), &len) != 0)
        return false;
    int port = sockaddr_getport(&local);
    return port > 0 && ntohs((uint16_t)port) < 1024;
}

// Opens a slot's UDP channel unless it is open; with forcePrivileged an open
// one that is not on a privileged port is replaced by one that is.
int openUdpSlot(int slot, bool forcePrivileged = false) {
    if (dokchans_[slot] >= 0) {
        if (!forcePrivileged || onPrivilegedPort(dokchans_[slot]))
            return 0;
        closeSlot(slot);
    }
    int options = geteuid() == 0 ? CHAN_OPT_PRIVILEGED : 0;
    if (forcePrivileged)
        options |= CHAN_OPT_FORCE_PPORT;
    int ch = chanClientSocketExt_(dokAddrFamily, SOCK_DGRAM, 0, options);
    if (ch < 0)
        return -1;
    // Without it a host whose daemon is not running costs every time-out.
    dok::chanReportRefusals(ch);
    dokchans_[slot] = ch;
    return 0;
}

// Decodes a header from the first n bytes of buf.
bool decodeHeader(char* buf, int n, XDR* xdrs, NUVHeader* hdr) {
    xdrmem_create(xdrs, buf, (u_int)n, XDR_DECODE);
    if (!xdr_NUVHeader(xdrs, hdr)) {
        kxerrno = KXE_XDR_ERROR;
        return false;
    }
    return true;
}

bool isVirtualHost() {
    return virtualCluster != 0 || getenv("VIRTUAL_HOSTNAME") != nullptr;
}

// The name to resolve of a named host and the port it names: in a virtual
// cluster "name:port" names a daemon port of its own. False for a name part
// longer than a host name.
bool splitHostPort(const char* host, std::string* name, int* port) {
    *name = host;
    *port = 0;
    if (!isVirtualHost())
        return true;
    size_t colon = name->find(':');
    if (colon != std::string::npos) {
        *port = Getportbyhost_(host, 0);
        name->resize(colon);
    }
    return name->size() <= KX_HOSTNAMELEN;
}

void buildMasterList() {
    if (dokMasterList != nullptr)
        return;
    const char* list = paramValue(GP_NUV_MASTER_LIST);
    if (list == nullptr)
        return;
    // The words as written (the master-list module resolves them; this
    // client only sends to them).
    std::vector<std::string> ws = dok::masterListWords(list);
    if (ws.empty()) {
        dokMasterList = putstr_(list);
        return;
    }
    // The first listed host is asked last.
    std::string moved;
    for (size_t i = 1; i < ws.size(); i++)
        moved += ws[i] + " ";
    moved += ws[0];
    dokMasterList = putstr_(moved.c_str());
}

int callDokUdp(char* sbuf, char* rbuf, int len, NUVHeader* reqHdr, const char* host, int options, int* rlen,
               Senders* sentTo, struct sockaddr_storage* answeredBy = nullptr);

// Sends to one host without waiting, as a step of a multicast or a search.
int sendToHost(char* sbuf, char* rbuf, int len, NUVHeader* reqHdr, const char* host, int options,
               Senders* sentTo) {
    int n = 0;
    return callDokUdp(sbuf, rbuf, len, reqHdr, host, (options | CALL_DOK_NOWAIT) & ~CALL_DOK_HOST_PRIMARY, &n,
                      sentTo);
}

// One UDP leg as a small state machine: the slot is chosen, the request sent
// (and, for a multicast, sent on to the server hosts), replies received until
// the deadline; a time-out falls back to the primary slot, a new master is
// followed a bounded number of times.
class UdpCall {
public:
    UdpCall(char* sbuf, char* rbuf, int len, NUVHeader* reqHdr, const char* host, int options, int* rlen,
            Senders* sentTo, struct sockaddr_storage* answeredBy)
        : sbuf_(sbuf), rbuf_(rbuf), len_(len), reqHdr_(reqHdr), host_(host), options_(options), rlen_(rlen),
          sentTo_(sentTo), answeredBy_(answeredBy) {}

    int run() {
        if (!(options_ & CALL_DOK_NOWAIT))
            forgetRefusals();
        if (!chooseSlot() || (multicast_ && !startMulticast()))
            return -1;
        Step step = multicast_ ? Step::Multicast : Step::Send;
        while (step != Step::Done && step != Step::Failed) {
            switch (step) {
            case Step::Send:
                step = send();
                break;
            case Step::Multicast:
                step = sendToServers();
                break;
            default:
                step = receive();
                break;
            }
        }
        return step == Step::Done ? 0 : -1;
    }

private:
    enum class Step { Send, Multicast, Receive, Done, Failed };
    static constexpr const char* fn = "callDokUdp_()";

    // Points the slot at the named host, the master or the local daemon; a
    // request for no host with server hosts known becomes a multicast.
    bool chooseSlot() {
        dok::copyTwinParamByMode(GP_QAL_MASTER_LIST, GP_NUV_MASTER_LIST);
        buildMasterList();
        serverList_ = paramValue(GP_QAL_SERVER_HOSTS);
        if (serverList_ == nullptr)
            serverList_ = dokMasterList != nullptr && *dokMasterList != '\0' ? dokMasterList : nullptr;
        if ((options_ & CALL_DOK_LOCAL) && serverList_ == nullptr) {
            if (dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG1, "%s: Calling dok using PRIMARY socket, reqCode <%d>", fn, reqHdr_->opCode);
            if (host_ != nullptr && isVirtualHost() && strchr(host_, ':') != nullptr) {
                int port = Getportbyhost_(host_, 0);
                if (port > 0 && port <= 65535)
                    sockaddr_setport(&sockIds_[DOK_CHAN_PRIMARY], htons((uint16_t)port));
            }
        } else if (host_ != nullptr) {
            return pointAtHost();
        } else if ((dokchans_[DOK_CHAN_MASTER] >= 0 && !st.enforceMulticast) || serverList_ == nullptr) {
            if (dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG1, "%s: Calling master dok, reqCode <%d>", fn, reqHdr_->opCode);
            slot_ = DOK_CHAN_MASTER;
        } else {
            multicast_ = true;
        }
        return true;
    }

    bool pointAtHost() {
        std::string name;
        int port = 0;
        struct sockaddr_storage addr;
        if (!splitHostPort(host_, &name, &port) || !resolveHost(name.c_str(), &addr)) {
            kxerrno = KXE_BAD_HOST;
            return false;
        }
        if (options_ & CALL_DOK_HOST_PRIMARY) {
            if (dok::debugOn(LC_XDR))
                kx_syslog(LOG_DEBUG1, " %s: Calling dok on host <%s> using PRIMARY socket, reqCode <%d>", fn, host_,
                          reqHdr_->opCode);
            if (sockaddr_cmpaddr2(&sockIds_[DOK_CHAN_PRIMARY], &addr) != 0)
                closeSlot(DOK_CHAN_PRIMARY);
            slot_ = DOK_CHAN_PRIMARY;
        } else {
            if (dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG1, "%s: Calling dok on host <%s> using UNBOUND socket, reqCode <%d>", fn, host_,
                          reqHdr_->opCode);
            slot_ = DOK_CHAN_UNBOUND;
        }
        int primaryPort = sockaddr_getport(&sockIds_[DOK_CHAN_PRIMARY]);
        sockIds_[slot_] = addr;
        st.slotHost[slot_] = name;
        sockaddr_setport(&sockIds_[slot_], port > 0 && port <= 65535 ? htons((uint16_t)port) : primaryPort);
        return true;
    }

    // The local daemon is asked first, then each server host in turn.
    bool startMulticast() {
        if (dok::debugOn(LC_COMM))
            kx_syslog(LOG_DEBUG1, "%s: Multicasting, calling dok on localhost, reqCode <%d>", fn, reqHdr_->opCode);
        const char* me = kx_getmyhostname2();
        if (me == nullptr)
            return false;
        std::string local = me;
        if (sendToHost(sbuf_, rbuf_, len_, reqHdr_, local.c_str(), options_, &senders_) < 0)
            return false;
        servers_ = words(serverList_);
        slot_ = DOK_CHAN_UNBOUND;
        return true;
    }

    void startDeadline() {
        deadline_ = Clock::now() + std::chrono::seconds(dokRecvTimeout);
        haveDeadline_ = true;
    }

    Step send() {
        const bool privileged = (options_ & CALL_DOK_PPORT) && geteuid() == 0;
        const int before = dokchans_[slot_];
        if (openUdpSlot(slot_, privileged) < 0)
            return Step::Failed;
        if (dokchans_[slot_] != before && slot_ == DOK_CHAN_MASTER && dok::debugOn(LC_TRACE | LC_COMM))
            kx_syslog(LOG_DEBUG1, "%s: dokchans_[MASTER] created", fn);
        if (chanSendDgramExt_(dokchans_[slot_], sbuf_, len_, &sockIds_[slot_]) < 0) {
            if (kxerrno == KXE_MSG_FAILED && !resent_) {
                resent_ = true;
                closeSlot(slot_);
                return Step::Send;
            }
            return Step::Failed;
        }
        senders_.add(sockIds_[slot_], st.slotHost[slot_]);
        if (sentTo_ != nullptr)
            sentTo_->add(sockIds_[slot_], st.slotHost[slot_]);
        if (options_ & CALL_DOK_NOWAIT)
            return Step::Done;
        startDeadline();
        return Step::Receive;
    }

    // Sends to the next server hosts while no reply is waiting.
    Step sendToServers() {
        while (nextServer_ < servers_.size() && readableSoon(DOK_CHAN_UNBOUND) == 0) {
            const std::string& h = servers_[nextServer_++];
            if (dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG1, "%s: Multicasting, calling dok on host <%s>, reqCode <%d>", fn, h.c_str(),
                          reqHdr_->opCode);
            if (sendToHost(sbuf_, rbuf_, len_, reqHdr_, h.c_str(), options_, &senders_) < 0 &&
                dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG, "%s: callDokUdp_(%s) failed, %s", fn, h.c_str(), kx_sysmsg());
        }
        if (!haveDeadline_)
            startDeadline();
        return Step::Receive;
    }

    // Refusals queued by earlier requests (a send that did not wait) say
    // nothing of this one.
    static void forgetRefusals() {
        for (int slot : {DOK_CHAN_PRIMARY, DOK_CHAN_UNBOUND, DOK_CHAN_MASTER})
            if (dokchans_[slot] >= 0)
                dok::chanTakeRefusals(dokchans_[slot], nullptr);
    }

    Step receive() {
        struct sockaddr_storage from;
        int n = receiveFrom(slot_, rbuf_, senders_, deadline_, &from);
        if (n < 0 && kxerrno == KXE_DOK_DOWN)
            return refused();
        if (n < 0)
            return timedOut();
        XDR xdrs;
        NUVHeader reply;
        if (!decodeHeader(rbuf_, n, &xdrs, &reply))
            return Step::Failed;
        if (reply.refCode != reqHdr_->refCode) {
            // A late reply to an earlier request of this process.
            return multicast_ && slot_ == DOK_CHAN_UNBOUND ? Step::Multicast : Step::Receive;
        }
        if (reply.opCode == DOKE_WRONG_MASTER)
            return followNewMaster(&xdrs, &reply);
        if (reply.opCode == DOKE_MASTER_UNKNOWN) {
            kxerrno = KXE_MASTER_UNKNOWN;
            return Step::Failed;
        }
        if (reply.opCode == DOKE_CONF_NOT_READY) {
            kxerrno = KXE_SLAVE_CONF_NOT_READY;
            return Step::Failed;
        }
        *rlen_ = n;
        if (answeredBy_ != nullptr)
            *answeredBy_ = from;
        return Step::Done;
    }

    // No reply in time: another slot falls back to the primary one, which is
    // tried twice (once for a multicast).
    Step timedOut() {
        if (kxerrno != KXE_TIME_OUT || host_ != nullptr)
            return Step::Failed;
        if (slot_ != DOK_CHAN_PRIMARY) {
            slot_ = DOK_CHAN_PRIMARY;
            return Step::Send;
        }
        if (++primaryTimeouts_ >= 2 || multicast_) {
            kxerrno = KXE_DOK_DOWN;
            return Step::Failed;
        }
        return Step::Send;
    }

    // Nobody listens at the port of a host asked: a multicast goes on to the
    // hosts not asked yet and fails once every host asked has refused; a call
    // to the master falls back to the local daemon as on a time-out; else the
    // daemon is down, said at once rather than after the time-outs.
    Step refused() {
        if (multicast_) {
            if (nextServer_ < servers_.size())
                return Step::Multicast;
            if (senders_.allRefused())
                return Step::Failed;
            return Step::Receive;
        }
        if (!senders_.refused(sockIds_[slot_]))
            return Step::Receive;
        if (host_ == nullptr && slot_ != DOK_CHAN_PRIMARY) {
            slot_ = DOK_CHAN_PRIMARY;
            return Step::Send;
        }
        kxerrno = KXE_DOK_DOWN;
        return Step::Failed;
    }

    Step followNewMaster(XDR* xdrs, NUVHeader* reply) {
        if (!xdr_masterInfo(xdrs, &masterInfo_, reply)) {
            kxerrno = KXE_XDR_ERROR;
            return Step::Failed;
        }
        struct sockaddr_storage addr;
        if (!resolveHost(masterInfo_.masterName, &addr)) {
            kxerrno = KXE_MASTER_UNKNOWN;
            return Step::Failed;
        }
        bool moved = !haveFollowed_ || sockaddr_cmpaddr2(&addr, &followed_) != 0;
        if ((!moved && dokchans_[DOK_CHAN_MASTER] >= 0) || ++redirects_ > kMaxRedirects) {
            kxerrno = KXE_TIME_OUT;
            return Step::Failed;
        }
        if (dok::debugOn(LC_TRACE | LC_COMM))
            kx_syslog(LOG_DEBUG, "%s: got reply DOKE_WRONG_MASTER and tried to contact to new master <%s>", fn,
                      masterInfo_.masterName);
        pointSlotsAtMaster(addr, masterInfo_.masterName, masterInfo_.portno);
        closeSlot(DOK_CHAN_MASTER);
        closeSlot(DOK_CHAN_TCP);
        followed_ = addr;
        haveFollowed_ = true;
        slot_ = DOK_CHAN_MASTER;
        return Step::Send;
    }

    char* sbuf_;
    char* rbuf_;
    int len_;
    NUVHeader* reqHdr_;
    const char* host_;
    int options_;
    int* rlen_;
    Senders* sentTo_;
    struct sockaddr_storage* answeredBy_;

    const char* serverList_ = nullptr;
    Senders senders_;
    int slot_ = DOK_CHAN_PRIMARY;
    bool multicast_ = false;
    std::vector<std::string> servers_;
    size_t nextServer_ = 0;
    bool resent_ = false;
    int primaryTimeouts_ = 0;
    int redirects_ = 0;
    struct sockaddr_storage followed_ = {};
    bool haveFollowed_ = false;
    Clock::time_point deadline_{};
    bool haveDeadline_ = false;
};

int callDokUdp(char* sbuf, char* rbuf, int len, NUVHeader* reqHdr, const char* host, int options, int* rlen,
               Senders* sentTo, struct sockaddr_storage* answeredBy) {
    return UdpCall(sbuf, rbuf, len, reqHdr, host, options, rlen, sentTo, answeredBy).run();
}

int callDokServerHosts(char* sbuf, char* rbuf, int len, NUVHeader* reqHdr, int options, int* rlen,
                       struct sockaddr_storage* answeredBy) {
    static const char fn[] = "callDokServerHosts";
    if (dok::debugOn(LC_TRACE | LC_COMM))
        kx_syslog(LOG_DEBUG, "%s: Entering ...", fn);
    const char* list = paramValue(GP_QAL_SERVER_HOSTS);
    if (list == nullptr || openUdpSlot(DOK_CHAN_UNBOUND) < 0)
        return -1;
    Senders senders;
    for (const std::string& h : words(list)) {
        if (sendToHost(sbuf, rbuf, len, reqHdr, h.c_str(), options, &senders) < 0) {
            if (dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG, "%s: callDokUdp_(%s) failed, %s", fn, h.c_str(), kx_sysmsg());
            continue;
        }
        for (;;) {
            int ready = readableSoon(DOK_CHAN_UNBOUND);
            if (ready <= 0) {
                if (ready == 0 && dok::debugOn(LC_TRACE | LC_COMM))
                    kx_syslog(LOG_DEBUG, "%s: timeout ...", fn);
                break;
            }
            struct sockaddr_storage from;
            memset(&from, 0, sizeof from);
            int n = chanRcvDgramExt_(dokchans_[DOK_CHAN_UNBOUND], rbuf, DOK_UDP_MSGSIZE, &from,
                                     dokRecvTimeout * 1000);
            if (n < 0)
                return -1;
            if (!senders.accepts(from)) {
                kx_syslog(LOG_DEBUG, "%s: Ignored a reply from <%s>, which is not a host the request went to", fn,
                          addrText(from, true).c_str());
                continue;
            }
            XDR xdrs;
            NUVHeader reply;
            if (!decodeHeader(rbuf, n, &xdrs, &reply))
                return -1;
            if (reply.refCode != reqHdr->refCode)
                continue;
            if (reply.opCode == DOKE_WRONG_MASTER) {
                kxerrno = KXE_MASTER_UNKNOWN;
                return -1;
            }
            if (reply.opCode == DOKE_MASTER_UNKNOWN) {
                kxerrno = KXE_MASTER_UNKNOWN;
                break;
            }
            if (reply.opCode == DOKE_CONF_NOT_READY) {
                kxerrno = KXE_SLAVE_CONF_NOT_READY;
                break;
            }
            *rlen = n;
            *answeredBy = from;
            return 0;
        }
    }
    if (dok::debugOn(LC_TRACE | LC_COMM))
        kx_syslog(LOG_DEBUG, "%s: Communication with all servers defined in QAL_SERVER_HOSTS (%s) timed out", fn,
                  list);
    return -1;
}

// Writes an encoded request on a connected stream channel and reads the reply:
// its header into *hdr, its body into *reply (heap or null, the caller frees
// it). chanRpc_'s result.
int exchange(int ch, char* req, int len, NUVHeader* hdr, chanBuf* reply) {
    chanBuf request;
    request.forw = request.back = &request;  // no extra buffer
    request.data = req;
    request.pos = 0;
    request.len = len;
    request.stashed = 1;
    memset(reply, 0, sizeof *reply);
    return chanRpc_(ch, &request, reply, hdr, dokRecvTimeout * 1000);
}

// A TCP client channel on a port the port policy gives, for a root query
// that found no privileged port free.
int otherPortSocket(int family) {
    const int ch = chanClientSocketExt_(family, SOCK_STREAM, 0, CHAN_OPT_PRIVILEGED | CHAN_OPT_REUSEADDR);
    if (ch >= 0)
        dok::notePrivilegedPortsExhausted(false);
    return ch;
}

// A TCP client channel. Root asks from a privileged port whatever the port
// policy: that proves root to the daemon, and keeps root's questions out of
// the channels any user of the host can fill. Only a request that needs the
// proof (provePort) fails when no privileged port is free; a query then
// asks from another port, as the policy has it.
int tcpClientSocket(int family, bool provePort) {
    if (geteuid() != 0)
        return chanClientSocketExt_(family, SOCK_STREAM, 0, 0);
    // connectTo moves on from a port whose connection to the same daemon
    // still waits out its close.
    const int ch = chanClientSocketExt_(family, SOCK_STREAM, 0,
                                        CHAN_OPT_PRIVILEGED | CHAN_OPT_FORCE_PPORT | CHAN_OPT_REUSEADDR);
    if (ch >= 0 || provePort)
        return ch;
    return otherPortSocket(family);
}

// A TCP channel connected to the daemon at addr (its port included) within
// the connect time-out (tcpClientSocket; CALL_DOK_PPORT in options asks for
// the proof); -1 with kxerrno (KXE_DOK_DOWN when nothing listens there).
// A privileged port whose last connection to this same daemon still waits
// out its close refuses the connect (EADDRNOTAVAIL): the next port is tried,
// each at most once. When none is left the failure is KXE_SOCKET_FAILED and
// privilegedPortsExhausted says so; a query then asks from another port, as
// tcpClientSocket does.
int connectTo(const struct sockaddr_storage& addr, int options) {
    const bool provePort = (options & CALL_DOK_PPORT) != 0;
    bool otherPort = false;
    for (int attempt = 0;; attempt++) {
        const int ch = otherPort ? otherPortSocket(addr.ss_family) : tcpClientSocket(addr.ss_family, provePort);
        if (ch < 0)
            return -1;
        struct sockaddr_storage to = addr;
        if (chanConnectExt_(ch, &to, dokConnTimeout * 1000, 0) == 0)
            return ch;
        const int err = errno;
        const bool portPairTaken = err == EADDRNOTAVAIL && onPrivilegedPort(ch);
        chanClose_(ch);
        errno = err;
        if (!portPairTaken) {
            if (err == ECONNREFUSED)
                kxerrno = KXE_DOK_DOWN;
            return -1;
        }
        if (attempt + 1 < dok::kPrivilegedPortCount)
            continue;
        if (!provePort && !otherPort) {
            otherPort = true;
            continue;
        }
        dok::notePrivilegedPortsExhausted(true);
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
}

// One TCP exchange of an encoded request with the daemon at addr (connectTo,
// then closed). The reply's body length with the body in *reply (heap or
// null) and its header in *hdr; -1 with kxerrno.
int tcpExchange(const struct sockaddr_storage& addr, char* req, int len, char** reply, NUVHeader* hdr, int options) {
    *reply = nullptr;
    const int ch = connectTo(addr, options);
    if (ch < 0)
        return -1;
    chanBuf rep;
    int rc = exchange(ch, req, len, hdr, &rep);
    chanClose_(ch);
    if (rc < 0) {
        free(rep.data);
        return -1;
    }
    *reply = rep.data;
    return (int)hdr->length;
}

// The daemon that answered a datagram request with DOKE_REPLY_TOO_LARGE is
// asked the same request again over TCP at once, at the address and port its
// answer came from (its port serves both). The reply's header in *hdr, its
// body in *body (bodyLen bytes) and *in a decode stream over exactly those
// bytes; false with kxerrno.
bool askAgainOverTcp(const struct sockaddr_storage& daemon, char* sbuf, int len, int options, NUVHeader* hdr,
                     dok::UniqueMalloc<char>* body, int* bodyLen, XDR* in) {
    if (dok::debugOn(LC_TRACE | LC_COMM))
        kx_syslog(LOG_DEBUG, "%s: The answer of <%s> does not fit a datagram; asking again over TCP", "callDok_",
                  addrText(daemon, true).c_str());
    char* b = nullptr;
    const int n = tcpExchange(daemon, sbuf, len, &b, hdr, options);
    body->reset(b);
    if (n < 0)
        return false;
    *bodyLen = b != nullptr ? n : 0;
    // Only the bytes that arrived are decoded; an empty body decodes nothing.
    xdrmem_create(in, b != nullptr ? b : sbuf, (u_int)*bodyLen, XDR_DECODE);
    return true;
}

// The master the client turned to does not answer: the text of
// KXE_DOK_DOWN then says it is the master, on any host (the local daemon
// may well be running).
void noteMasterDown() {
    masterDokDown = 1;
}

void resetTcpSlot() {
    memset(&sockIds_[DOK_CHAN_TCP], 0, sizeof sockIds_[DOK_CHAN_TCP]);
    sockIds_[DOK_CHAN_TCP].ss_family = (sa_family_t)dokAddrFamily;
    st.slotHost[DOK_CHAN_TCP].clear();
    closeSlot(DOK_CHAN_TCP);
}

// The TCP leg: the reply header in *reply and its body in *body (heap, the
// caller frees it; bodyLen bytes). 0, or -1 with kxerrno.
int callDokTcp(char* sbuf, char** body, int* bodyLen, int len, NUVHeader* reply, int options) {
    static const char fn[] = "callDokTcp_";
    if (dok::debugOn(LC_TRACE | LC_COMM))
        kx_syslog(LOG_DEBUG2, "%s: Entering...req_size=%d", fn, len);
    *body = nullptr;
    *bodyLen = 0;
    if (sockaddr_isaddrspecial(&sockIds_[DOK_CHAN_TCP], SOCKADDR_ANY) && dok::findMaster() == nullptr)
        return -1;
    if (dokAddrFamily == -1)
        return -1;
    bool startedOver = false;
    for (;;) {
        if (dokchans_[DOK_CHAN_TCP] < 0) {
            const int ch = connectTo(sockIds_[DOK_CHAN_TCP], 0);
            // No socket (no channel, no port) says nothing of the master.
            if (ch < 0 && (kxerrno == KXE_SOCKET_FAILED || kxerrno == KXE_NO_CHANNELS))
                return -1;
            dokchans_[DOK_CHAN_TCP] = ch;
            if (ch < 0) {
                if (dok::debugOn(LC_TRACE | LC_COMM))
                    kx_syslog(LOG_DEBUG, "%s: failed in connecting to dokChans_[TCP]=<%d> <%s>", fn, ch,
                              addrText(sockIds_[DOK_CHAN_TCP], true).c_str());
                if (!startedOver) {
                    // The master may have moved: ask who it is now, once, and
                    // connect again only to another host. While a dead
                    // master is still named, that is all the wait.
                    startedOver = true;
                    const struct sockaddr_storage tried = sockIds_[DOK_CHAN_TCP];
                    if (dok::findMaster() != nullptr && sockaddr_cmpaddr2(&tried, &sockIds_[DOK_CHAN_TCP]) != 0)
                        continue;
                }
                // Refused, unreachable or silent: the master named does not
                // answer, and the error says so.
                kxerrno = KXE_DOK_DOWN;
                noteMasterDown();
                resetTcpSlot();
                return -1;
            }
        }
        chanBuf rep;
        if (exchange(dokchans_[DOK_CHAN_TCP], sbuf, len, reply, &rep) < 0) {
            free(rep.data);
            closeSlot(DOK_CHAN_TCP);
            return -1;
        }
        if (reply->opCode == DOKE_MASTER_UNKNOWN) {
            free(rep.data);
            closeSlot(DOK_CHAN_TCP);
            kxerrno = KXE_MASTER_UNKNOWN;
            return -1;
        }
        if (reply->opCode == DOKE_WRONG_MASTER) {
            XDR xdrs;
            xdrmem_create(&xdrs, rep.data, (u_int)(rep.len < DOK_UDP_MSGSIZE ? rep.len : DOK_UDP_MSGSIZE),
                          XDR_DECODE);
            bool decoded = rep.data != nullptr && xdr_masterInfo(&xdrs, &masterInfo_, reply);
            free(rep.data);
            struct sockaddr_storage addr;
            int err = 0;
            if (!decoded)
                err = KXE_XDR_ERROR;
            else if (!resolveHost(masterInfo_.masterName, &addr))
                err = KXE_MASTER_UNKNOWN;
            else if (sockaddr_cmpaddr2(&addr, &sockIds_[DOK_CHAN_MASTER]) == 0)
                err = KXE_TIME_OUT;
            if (err != 0) {
                closeSlot(DOK_CHAN_TCP);
                kxerrno = err;
                return -1;
            }
            pointSlotsAtMaster(addr, masterInfo_.masterName, masterInfo_.portno);
            closeSlot(DOK_CHAN_TCP);
            closeSlot(DOK_CHAN_MASTER);
            if (!startedOver) {
                startedOver = true;
                continue;
            }
            kxerrno = KXE_DOK_DOWN;
            noteMasterDown();
            return -1;
        }
        if (!(options & CALL_DOK_KEEP_CONN))
            closeSlot(DOK_CHAN_TCP);
        *body = rep.data;
        *bodyLen = rep.len;
        return 0;
    }
}

// The daemon port for a service protocol: the configured port, the debug
// port, or the services entry "dok". Host byte order; -1 with kxerrno.
int daemonPort(const char* proto) {
    dok::copyTwinParamByMode(GP_QAL_DOK_PORT, GP_NUV_DOK_PORT);
    dok::copyTwinParamByMode(GP_QAL_DOK_DEBUG, GP_NUV_DOK_DEBUG);
    if (paramValue(GP_NUV_DOK_PORT) == nullptr && !confInitDone) {
        // A process that has not read its environment yet does so now. This
        // also runs while the reader itself fetches the environment from the
        // master, so a failure here only means the debug port or the services
        // entry decides.
        dok::commInit_();
        initenv_(nullptr, nullptr);
        dok::copyTwinParamByMode(GP_QAL_DOK_PORT, GP_NUV_DOK_PORT);
        dok::copyTwinParamByMode(GP_QAL_DOK_DEBUG, GP_NUV_DOK_DEBUG);
    }
    if (paramValue(GP_NUV_DOK_PORT) != nullptr) {
        // A value that is no port (0, beyond 65535, not a number) is refused
        // rather than wrapped round to some other port.
        uint16_t port = getDokPort();
        if (port == 0) {
            kxerrno = KXE_DOK_NOT_SERVICE;
            return -1;
        }
        return ntohs(port);
    }
    if (paramValue(GP_NUV_DOK_DEBUG) != nullptr)
        return DOK_DEBUG_PORT;
    struct servent* se = getservbyname("dok", proto);
    if (se == nullptr) {
        kxerrno = KXE_DOK_NOT_SERVICE;
        return -1;
    }
    return ntohs((uint16_t)se->s_port);
}

// Sets up the client's sockets at the first call of the process (and again
// after a failure); false with kxerrno.
bool initOnce() {
    if (!st.dokInitDone && initDokSock_() < 0)
        return false;
    st.dokInitDone = true;
    return true;
}

// Reads the time-outs, for good once the configuration has been read: a call
// before it (the fetch of the configuration from the master) must not fix the
// defaults.
void readTimeouts() {
    if (st.timeoutsRead)
        return;
    st.timeoutsRead = confInitDone != 0;
    // A number at the start of the value, 1 or more; otherwise the default.
    auto seconds = [](const char* v, int fallback) {
        int n = 0;
        return v != nullptr && dok::parseLeadingNumber(v, n) > 0 && n >= 1 ? n : fallback;
    };
    dokConnTimeout = seconds(paramValue(GP_QAL_API_CONNTIMEOUT), DOK_CONN_TIMEOUT);
    dokRecvTimeout = seconds(paramValue(GP_QAL_API_RECVTIMEOUT), DOK_RECV_TIMEOUT);
}

}  // namespace

int initDokSock_(void) {
    osInit_();
    int port = daemonPort("udp");
    if (port < 0)
        return -1;
    dokAddrFamily = getMyAddressFamily();
    if (dokAddrFamily == -1)
        return -1;
    memset(&sockIds_[DOK_CHAN_TCP], 0, sizeof sockIds_[DOK_CHAN_TCP]);
    sockIds_[DOK_CHAN_TCP].ss_family = (sa_family_t)dokAddrFamily;
    dokchans_[DOK_CHAN_TCP] = -1;
    for (int slot = DOK_CHAN_PRIMARY; slot <= DOK_CHAN_UNBOUND; slot++) {
        memset(&sockIds_[slot], 0, sizeof sockIds_[slot]);
        sockIds_[slot].ss_family = (sa_family_t)dokAddrFamily;
        sockaddr_setaddrspecial(&sockIds_[slot], SOCKADDR_LOOPBACK);
        sockaddr_setport(&sockIds_[slot], htons((uint16_t)port));
        dokchans_[slot] = -1;
    }
    for (std::string& h : st.slotHost)
        h.clear();
    return 0;
}

unsigned short getDokTcpPort_(void) {
    int port = daemonPort("tcp");
    return port < 0 ? 0xFFFF : htons((uint16_t)port);
}

int getMyAddressFamily(void) {
    dok::copyTwinParamByMode(GP_QAL_DUALSTACK_PREFER_IPV6, GP_NUV_DUALSTACK_PREFER_IPV6);
    bool v4 = ipv4enabled() == 1;
    bool v6 = ipv6enabled() == 1;
    if (v4 && v6) {
        const char* prefer = paramValue(GP_NUV_DUALSTACK_PREFER_IPV6);
        return prefer != nullptr && strcasecmp(prefer, "y") == 0 ? AF_INET6 : AF_INET;
    }
    if (v4)
        return AF_INET;
    if (v6)
        return AF_INET6;
    return -1;
}

int getRetryNum(void) {
    if (st.retryNum > 0)
        return st.retryNum;
    const char* v = paramValue(GP_QAL_DOK_API_NTRIES);
    int n = 1;
    if (v != nullptr) {
        size_t len = strlen(v);
        bool digits = len <= 5 && strspn(v, "0123456789") == len;
        long value = digits ? strtol(v, nullptr, 10) : 0;
        if (value >= 1 && value <= 65535) {
            n = (int)value;
        } else {
            kx_syslog(LOG_ERR,
                      "%s: The value you set for QAL_DOK_API_NTRIES <%s> is not valid. Valid values are between 1 "
                      "and 65535. The default value of 1 is being applied instead",
                      "getRetryNum", v);
        }
    }
    st.retryNum = n;
    if (dok::debugOn(LC_TRACE | LC_COMM))
        kx_syslog(LOG_DEBUG, "QAL_DOK_API_NTRIES is %d", st.retryNum);
    return st.retryNum;
}

void err_return_(int replyCode) {
    static const struct {
        int reply;
        int error;
    } table[] = {
        {DOKE_WRONG_MASTER, KXE_MASTER_UNKNOWN},
        {DOKE_BAD_RESREQ, KXE_BAD_RESREQ},
        {DOKE_NOT_ENOUGH_HOSTS, KXE_TOO_FEW_HOSTS},
        {DOKE_NO_ELIGIBLE_HOST, KXE_NO_ELIGIBLE_HOST},
        {DOKE_BAD_DATA, KXE_BAD_ARGUMENTS},
        {DOKE_BAD_REQCODE, KXE_DOK_PROTOCOL},
        {DOKE_MASTER_UNKNOWN, KXE_MASTER_UNKNOWN},
        {DOKE_DENIED, KXE_DOK_DENIED},
        {DOKE_IGNORED, KXE_DOK_IGNORED},
        {DOKE_UNKNOWN_HOST, KXE_UNKNOWN_HOST},
        {DOKE_UNKNOWN_MODEL, KXE_UNKNOWN_MODEL},
        {DOKE_LOCKED, KXE_HOST_LOCKED},
        {DOKE_NOT_LOCKED, KXE_HOST_NOT_LOCKED},
        {DOKE_BAD_SERVID, KXE_BAD_SERVICE_ID},
        {DOKE_NON_CLUSTER_HOST, KXE_FOREIGN_HOST},
        {DOKE_UNKNOWN_RESNAME, KXE_UNKNOWN_RESOURCE},
        {DOKE_UNKNOWN_RESVALUE, KXE_UNKNOWN_RESOURCE_VALUE},
        {DOKE_NO_MEM, KXE_DOK_NO_MEMORY},
        {DOKE_BAD_INDEX_NAMES, KXE_BAD_INDEX_LIST},
        {DOKE_BAD_RESNAME, KXE_BAD_RESOURCE_NAME},
        {DOKE_NO_SHARED_RES, KXE_NO_SHARED_RESOURCES},
        {DOKE_CONF_NOT_READY, KXE_SLAVE_CONF_NOT_READY},
        {DOKE_ADDHOST_DENIED, KXE_ADD_HOST_DENIED},
        {DOKE_BAD_PASSWD, KXE_BAD_PASSWORD},
        {DOKE_UNKNOWN_USER, KXE_USER_NOT_IN_PASSWD},
        {DOKE_NOT_WINDOWS_HOST, KXE_NOT_WINDOWS_HOST},
        {DOKE_NOT_CANDIDATE, KXE_NOT_MASTER_CANDIDATE},
        {DOKE_BAD_CONF_ENV, KXE_BAD_ENVIRONMENT},
        {DOKE_FILE_OPEN, KXE_FILE_OPEN},
        {DOKE_BAD_STRING, KXE_BAD_STRING},
        {DOKE_NOT_TRUSTED_HOST, KXE_NOT_LOCAL_HOST},
        {DOKE_UNRESOLVABLE_HOST, KXE_UNRESOLVABLE_HOST},
        {DOKE_NOT_CONSUMABLE, KXE_NOT_CONSUMABLE},
        {DOKE_LIVECONF_PERSIST, KXE_LIVE_PERSIST},
        {DOKE_LIVECONF_FAILED, KXE_LIVE_FAILED},
        {DOKE_CONTAINER_REMOVE, KXE_CONTAINER_REMOVE},
        {DOKE_HOST_REGISTERED, KXE_RESERVED_137},
        {DOKE_REG_CACHE_FAILED, KXE_RESERVED_138},
        {DOKE_NO_SPACE, KXE_NO_SPACE},
        {DOKE_NAME_PENDING, KXE_NAME_PENDING},
        {DOKE_BUSY, KXE_DOK_BUSY},
        // Seen only when asking again over TCP did not help.
        {DOKE_REPLY_TOO_LARGE, KXE_MSG_FAILED},
    };
    for (const auto& row : table) {
        if (row.reply == replyCode) {
            kxerrno = row.error;
            return;
        }
    }
    kxerrno = replyCode + 10000;
}

namespace {

// The TCP address of the named host's daemon ("name", or "name:port" on a
// virtual host): the daemon's TCP port unless the name gives one. False
// with kxerrno (KXE_BAD_HOST for a name that does not resolve).
bool hostTcpAddress(const char* host, struct sockaddr_storage* addr) {
    std::string name;
    int port = 0;
    if (host == nullptr || !splitHostPort(host, &name, &port) || !resolveHost(name.c_str(), addr)) {
        kxerrno = KXE_BAD_HOST;
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, "cmdCallDOK: ns_getAddrinfoByName_(%s) failed:%m", host != nullptr ? host : "");
        return false;
    }
    const unsigned short tcp = port > 0 && port <= 65535 ? htons((uint16_t)port) : getDokTcpPort_();
    if (dok::debugOn(LC_COMM))
        kx_syslog(LOG_DEBUG, "%s: dok_port = %d", "cmdCallDOK_", ntohs(tcp));
    if (tcp == 0xFFFF)
        return false;
    sockaddr_setport(addr, tcp);
    if (dok::debugOn(LC_TRACE)) {
        std::string text = addrText(*addr, false);
        kx_syslog(LOG_DEBUG1, "serv_connect: Server host address is <%s>, port number is <%d>",
                  text.empty() ? "<unknown>" : text.c_str(), ntohs(tcp));
    }
    return true;
}

// A request to the named host's daemon over TCP: the reply's header in
// *reply, its body in *body (heap or null; bodyLen bytes). 0, or -1 with
// kxerrno.
int callHostTcp(const char* host, char* sbuf, int len, char** body, int* bodyLen, NUVHeader* reply, int options) {
    *body = nullptr;
    *bodyLen = 0;
    struct sockaddr_storage addr;
    if (!hostTcpAddress(host, &addr))
        return -1;
    const int n = tcpExchange(addr, sbuf, len, body, reply, options);
    if (n < 0)
        return -1;
    *bodyLen = *body != nullptr ? n : 0;
    return 0;
}

// The request's header and body encoded into sbuf; its length in *len.
// False (kxerrno set) when it does not encode.
bool encodeRequest(int reqCode, void* req, xdrproc_t reqCodec, char* sbuf, NUVHeader* reqHdr, int* len) {
    initNUVHeader_(reqHdr);
    reqHdr->opCode = (int16_t)reqCode;
    reqHdr->refCode = (uint16_t)getRefNum_();
    reqHdr->version = NUV_XDR_VERSION;
    XDR xdrs;
    xdrmem_create(&xdrs, sbuf, DOK_REQ_BUFSIZE, XDR_ENCODE);
    if (!xdr_encodeMsg_NUV(&xdrs, req, reqHdr, reqCodec, 0, nullptr)) {
        kxerrno = KXE_XDR_ERROR;
        return false;
    }
    *len = (int)xdr_getpos(&xdrs);
    return true;
}

// The request over UDP, tried again up to getRetryNum times (the server
// hosts asked when no master is known); the reply's header in *rhdr and in
// its decoding stream *in (a reply too large for a datagram asked again over
// TCP, its body in *body). 1 with a reply, 0 when none is awaited
// (CALL_DOK_NOWAIT), -1 on failure.
int callOverUdp(int reqCode, char* sbuf, char* rbuf, int len, NUVHeader* reqHdr, const char* host, int options,
                NUVHeader* rhdr, dok::UniqueMalloc<char>* body, int* bodyLen, XDR* in) {
    int rlen = 0;
    int rc;
    struct sockaddr_storage answeredBy;
    memset(&answeredBy, 0, sizeof answeredBy);
    for (int attempt = 1;; attempt++) {
        rc = callDokUdp(sbuf, rbuf, len, reqHdr, host, options, &rlen, nullptr, &answeredBy);
        if (rc < 0 && paramValue(GP_QAL_SERVER_HOSTS) != nullptr && reqCode != DOK_LOAD_REQ && host == nullptr &&
            (kxerrno == KXE_MASTER_UNKNOWN || kxerrno == KXE_SLAVE_CONF_NOT_READY))
            rc = callDokServerHosts(sbuf, rbuf, len, reqHdr, options, &rlen, &answeredBy);
        if (rc == 0 || attempt >= getRetryNum() || dokTcpCallActive == 1)
            break;
        if (dok::debugOn(LC_TRACE | LC_COMM))
            kx_syslog(LOG_DEBUG, "QAL daemon (DOK) not responding ... still trying");
        millisleep_(kRetryPauseMs);
    }
    if (rc < 0)
        return -1;
    if (options & CALL_DOK_NOWAIT)
        return 0;
    if (!decodeHeader(rbuf, rlen, in, rhdr))
        return -1;
    if (rhdr->opCode == DOKE_REPLY_TOO_LARGE && !askAgainOverTcp(answeredBy, sbuf, len, options, rhdr, body,
                                                                 bodyLen, in))
        return -1;
    return 1;
}

// The request over TCP to the host named, or to the master, tried again up
// to getRetryNum times; the reply's header in *rhdr, its body in *body and
// its decoding stream *in. 0, or -1 on failure.
int callOverTcp(char* sbuf, char* rbuf, int len, const char* host, int options, NUVHeader* rhdr,
                dok::UniqueMalloc<char>* body, int* bodyLen, XDR* in) {
    dokTcpCallActive = 1;
    int rc;
    for (int attempt = 1;; attempt++) {
        char* b = nullptr;
        rc = host != nullptr ? callHostTcp(host, sbuf, len, &b, bodyLen, rhdr, options)
                             : callDokTcp(sbuf, &b, bodyLen, len, rhdr, options);
        body->reset(b);
        if (rc == 0 || attempt >= getRetryNum())
            break;
        if (dok::debugOn(LC_TRACE | LC_COMM))
            kx_syslog(LOG_DEBUG, "QAL daemon (DOK) not responding ... still trying");
        millisleep_(kRetryPauseMs);
    }
    dokTcpCallActive = 0;
    if (rc < 0)
        return -1;
    // Only the bytes that arrived are decoded; an empty body decodes nothing.
    xdrmem_create(in, *body != nullptr ? body->get() : rbuf, *body != nullptr ? (u_int)*bodyLen : 0, XDR_DECODE);
    return 0;
}

// The reply taken: its body decoded into reply, its header into *replyHdr.
// A reply code other than DOKE_OK sets kxerrno (the header and body of a
// refusal that carries one are taken too). 0, or -1.
int takeReply(NUVHeader& rhdr, XDR* in, void* reply, xdrproc_t replyCodec, NUVHeader* replyHdr) {
    qal_dok_version = rhdr.version;
    if (rhdr.opCode != DOKE_OK) {
        if (rhdr.opCode == DOKE_PROVE_ADDRESS || (rhdr.opCode == DOKE_FILE_OPEN && rhdr.length > 0)) {
            if (replyHdr != nullptr)
                *replyHdr = rhdr;
            if (reply != nullptr && replyCodec != nullptr)
                (*replyCodec)(in, reply, &rhdr);
        }
        err_return_(rhdr.opCode);
        return -1;
    }
    if (reply != nullptr && (replyCodec == nullptr || !(*replyCodec)(in, reply, &rhdr))) {
        kxerrno = KXE_XDR_ERROR;
        return -1;
    }
    if (replyHdr != nullptr)
        *replyHdr = rhdr;
    return 0;
}

}  // namespace

int callDok_(int reqCode, void* req, xdrproc_t reqCodec, void* reply, xdrproc_t replyCodec, const char* host,
             int options, NUVHeader* replyHdr) {
    static const char fn[] = "callDok_";
    std::unique_ptr<char[]> sbuf(new (std::nothrow) char[DOK_REQ_BUFSIZE]);
    if (sbuf == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed.", fn, "malloc", "sbuf");
        return -1;
    }
    std::unique_ptr<char[]> rbuf(new (std::nothrow) char[DOK_REPLY_BUFSIZE]);
    if (rbuf == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed.", fn, "malloc", "rbuf");
        return -1;
    }
    masterDokDown = 0;
    if (!initOnce())
        return -1;
    readTimeouts();

    NUVHeader reqHdr;
    int len = 0;
    if (!encodeRequest(reqCode, req, reqCodec, sbuf.get(), &reqHdr, &len))
        return -1;

    NUVHeader rhdr;
    dok::UniqueMalloc<char> body;
    int bodyLen = 0;
    XDR in;
    if (!(options & CALL_DOK_TCP)) {
        const int rc = callOverUdp(reqCode, sbuf.get(), rbuf.get(), len, &reqHdr, host, options, &rhdr, &body,
                                   &bodyLen, &in);
        if (rc <= 0)
            return rc;
    } else if (callOverTcp(sbuf.get(), rbuf.get(), len, host, options, &rhdr, &body, &bodyLen, &in) < 0) {
        return -1;
    }
    return takeReply(rhdr, &in, reply, replyCodec, replyHdr);
}

int daemonCallDok_(int reqCode, void* req, xdrproc_t reqCodec, void* reply, xdrproc_t replyCodec, const char* host,
                   int options, NUVHeader* replyHdr) {
    return callDok_(reqCode, req, reqCodec, reply, replyCodec, host, options | CALL_DOK_TCP, replyHdr);
}

int cmdCallDOK_(const char* host, char* req, int len, char** reply, NUVHeader* hdr, int options) {
    static const char fn[] = "cmdCallDOK_";
    if (dok::debugOn(LC_COMM))
        kx_syslog(LOG_DEBUG, "%s: Entering this routine ... host=<%s>", fn, host != nullptr ? host : "");
    if (reply == nullptr || hdr == nullptr || req == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    *reply = nullptr;
    kxerrno = 0;
    osInit_();
    readTimeouts();
    struct sockaddr_storage addr;
    if (!hostTcpAddress(host, &addr))
        return -1;
    return tcpExchange(addr, req, len, reply, hdr, options);
}

void resetDokChans_(void) {
    for (int& ch : dokchans_)
        ch = -1;
}

int cleanupMasterList(void) {
    free(dokMasterList);
    dokMasterList = nullptr;
    return 0;
}

void setDokMode(int mode) {
    st.dokMode = mode;
}

int dok::getDokMode(void) {
    return st.dokMode;
}

int kx_callDokUdpOptimize(int flag) {
    st.udpOptimize = flag;
    return flag;
}

int kx_isCallDokUdpOptimize(void) {
    return st.udpOptimize;
}

void callDokUdpEnforceMulticast_(int flag) {
    st.enforceMulticast = flag;
}

int isCallDokUdpEnforceMulticast_(void) {
    return st.enforceMulticast;
}

int dok::dokMoveToMaster_(const masterInfo* info) {
    struct sockaddr_storage addr;
    if (!resolveHost(info->masterName, &addr))
        return -1;
    if (sockaddr_cmpaddr2(&addr, &sockIds_[DOK_CHAN_MASTER]) != 0) {
        closeSlot(DOK_CHAN_MASTER);
        closeSlot(DOK_CHAN_TCP);
    }
    pointSlotsAtMaster(addr, info->masterName, info->portno);
    return 0;
}

int dok::masterAnswers(void) {
    if (!initOnce())
        return -1;
    readTimeouts();
    if (sockaddr_isaddrspecial(&sockIds_[DOK_CHAN_TCP], SOCKADDR_ANY) && dok::findMaster() == nullptr)
        return -1;
    const int ch = connectTo(sockIds_[DOK_CHAN_TCP], 0);
    if (ch < 0) {
        kxerrno = KXE_DOK_DOWN;
        noteMasterDown();
        return -1;
    }
    // Who knocked, as a daemon's probe says it: a bare ping, which the daemon
    // answers by closing the connection.
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_PING;
    writeEncodeHdr_NUV_(ch, &hdr, chanWrite_);
    chanClose_(ch);
    // A daemon that answers is the master only while it takes itself for
    // one. The daemons name the last master until another takes over, and
    // a master that restarts (a reconfiguration) serves again only later:
    // meanwhile its requests are refused as having no master, and so is
    // this question.
    const std::string named = masterInfo_.masterName;
    if (named.empty())
        return 0;
    masterInfo self;
    memset(&self, 0, sizeof self);
    if (callDok_(DOK_GET_MASTINFO, nullptr, nullptr, &self, (xdrproc_t)xdr_masterInfo, named.c_str(), 0, nullptr) <
        0) {
        if (kxerrno != KXE_DOK_DOWN)
            kxerrno = KXE_MASTER_UNKNOWN;
        return -1;
    }
    if (!equalHost_(self.masterName, named.c_str())) {
        kxerrno = KXE_MASTER_UNKNOWN;
        return -1;
    }
    return 0;
}

void dok::callDokResetState(void) {
    for (int slot = 0; slot < DOK_NCHANS; slot++) {
        closeSlot(slot);
        memset(&sockIds_[slot], 0, sizeof sockIds_[slot]);
    }
    dokAddrFamily = -1;
    dokConnTimeout = DOK_CONN_TIMEOUT;
    dokRecvTimeout = DOK_RECV_TIMEOUT;
    memset(&masterInfo_, 0, sizeof masterInfo_);
    masterknown_ = 0;
    masterDokDown = 0;
    qal_dok_version = -1;
    cleanupMasterList();
    dokTcpCallActive = 0;
    st = CallState();
}
