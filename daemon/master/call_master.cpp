// The TCP call to the master and the master's verdict on a sender (see
// call_master.h).
#include "daemon/master/call_master.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/channel/channel_sock.h"
#include "comm/client/call_dok.h"
#include "comm/names/name_service.h"
#include "comm/net/io.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/query_msg.h"
#include "daemon/runtime/conn_notices.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

namespace {

const char kCallFn[] = "callMasterTcp";

constexpr int kRequestBufSize = 32768;
constexpr uint32_t kMaxReplyBody = 0x1000000;

// A client channel closed when the call ends, whichever way.
struct CallChannel {
    int ch = -1;
    ~CallChannel() {
        if (ch >= 0)
            chanClose_(ch);
    }
};

// The host the call goes to, or null (logged) when there is no usable one.
hostNode* callTarget(hostNode* given) {
    const clusterNode* cluster = myClusterPtr;
    hostNode* target = given;
    if (cluster == nullptr || !cluster->masterKnown || cluster->masterPtr == nullptr) {
        if (given == nullptr) {
            kx_syslog(LOG_ERR, "%s: No Master Information.", kCallFn);
            return nullptr;
        }
    } else {
        if (given != nullptr && given != cluster->masterPtr) {
            kx_syslog(LOG_ERR, "%s: Bad Master Information passed.", kCallFn);
            return nullptr;
        }
        target = cluster->masterPtr;
    }
    return target == myHostPtr ? nullptr : target;
}

// The first address of the host's name, at its TCP port. False (logged) when
// the name does not resolve.
bool targetAddress(const hostNode* target, struct sockaddr_storage* addr) {
    dok::UniqueAddrinfo found(ns_getAddrinfoByName_(target->name));
    if (found == nullptr || found->ai_addr == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kCallFn, "ns_getAddrinfoByName_");
        return false;
    }
    memset(addr, 0, sizeof *addr);
    memcpy(addr, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof *addr));
    sockaddr_setport(addr, target->statInfo.portno);
    return true;
}

// Encodes and writes the request: 0, or 2.
int writeRequest(int ch, int code, void* req, xdrproc_t reqCodec) {
    dok::UniqueMalloc<char> buf(static_cast<char*>(malloc(kRequestBufSize)));
    if (buf == nullptr) {
        kxerrno = KXE_DOK_PROTOCOL;
        return 2;
    }
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = (int16_t)code;
    XDR xdrs;
    xdrmem_create(&xdrs, buf.get(), kRequestBufSize, XDR_ENCODE);
    bool ok = xdr_encodeMsg_NUV(&xdrs, req, &hdr, req != nullptr ? reqCodec : nullptr, 0, nullptr);
    int len = (int)xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!ok) {
        kxerrno = KXE_DOK_PROTOCOL;
        return 2;
    }
    return chanWrite_(ch, buf.get(), len) == len ? 0 : 2;
}

// Waits for and reads the reply: 0, or 3.
int readReply(int ch, int seconds, void* reply, xdrproc_t replyCodec, NUVHeader* hdr) {
    struct timeval wait = {seconds, 0};
    int ready = rd_select_(chanSock_(ch), &wait);
    if (ready <= 0) {
        if (ready == 0)
            errno = ETIMEDOUT;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kCallFn, "rd_select_");
        return 3;
    }
    alignas(4) char hbuf[32];
    XDR hx;
    xdrmem_create(&hx, hbuf, sizeof hbuf, XDR_DECODE);
    int rc = readDecodeHdr_(ch, hbuf, chanRead_, &hx, hdr);
    xdr_destroy(&hx);
    if (rc < 0 || hdr->length > kMaxReplyBody)
        return 3;
    if (hdr->length == 0)
        return 0;
    dok::UniqueMalloc<char> body(static_cast<char*>(malloc(hdr->length)));
    if (body == nullptr)
        return 3;
    // One receive of the whole body: its count tells how much came before
    // the peer closed or the time ran out.
    ssize_t got = recv(chanSock_(ch), body.get(), hdr->length, MSG_WAITALL);
    if (got != (ssize_t)hdr->length) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: read only %d bytes", kCallFn, got < 0 ? 0 : (int)got);
        return 3;
    }
    if (hdr->opCode != DOKE_OK)
        return 3;
    if (reply == nullptr || replyCodec == nullptr)
        return 0;
    XDR bx;
    xdrmem_create(&bx, body.get(), hdr->length, XDR_DECODE);
    bool ok = (*replyCodec)(&bx, reply, hdr);
    xdr_destroy(&bx);
    if (!ok) {
        kx_syslog(LOG_ERR, "xdr fail");
        return 3;
    }
    return 0;
}

// The question whether the host of the name belongs to the cluster: what
// DOK_VALID_HOST carries. Its first name, which the master once left unread,
// is the address asked about when there is one (dok::questionAddressText),
// else this host's name; the second the name, to the master that judges by
// address only a hint. Points into names, which holds copies of both.
decisionReq validationRequest(const char* me, const char* asked, int options, std::string (&names)[2],
                              char* (&pointers)[2], const struct sockaddr_storage* about = nullptr) {
    // Copies: the local name lives in the name service's cache, which the
    // call to the master may renew.
    names[0] = about != nullptr ? dok::questionAddressText(about) : "";
    if (names[0].empty())
        names[0] = me;
    names[1] = asked;
    pointers[0] = names[0].data();
    pointers[1] = names[1].data();
    decisionReq req;
    memset(&req, 0, sizeof req);
    req.decisionKind = 1;
    req.options = options;
    strcpy(req.reqName, " ");
    strcpy(req.resReq, " ");
    req.numNames = 2;
    req.hostNames = pointers;
    return req;
}

// The master to ask about a sender: the known master when it is another
// host, else null.
hostNode* masterToAsk() {
    const clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr || !cluster->masterKnown || cluster->masterPtr == nullptr ||
        cluster->masterPtr == myHostPtr)
        return nullptr;
    return cluster->masterPtr;
}

}  // namespace

int callMasterTcp(int code, hostNode* master, void* req, xdrproc_t reqCodec, void* reply, xdrproc_t replyCodec,
                  int recvTimeout, int connTimeout, NUVHeader* replyHdr) {
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG, "callMasterTcp: enter.... ");
    hostNode* target = callTarget(master);
    struct sockaddr_storage addr;
    if (target == nullptr || !targetAddress(target, &addr))
        return -1;
    CallChannel c;
    c.ch = chanClientSocketExt_(addr.ss_family, SOCK_STREAM, 0, 0);
    if (c.ch < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed. %s.", kCallFn, "chanClientSocketExt_", kx_sysmsg());
        return 1;
    }
    int connectSeconds = connTimeout < 1 ? DOK_CONN_TIMEOUT : connTimeout;
    if (chanConnectExt_(c.ch, &addr, connectSeconds * 1000, 0) < 0) {
        char text[128] = "";
        std::string what = "ReqCode <" + std::to_string(code) + ">, chanConnectExt_";
        // The master's daemon gone or its host down: the election deals
        // with it, this daemon did nothing wrong.
        kx_syslog(LOG_WARNING, "%s: %s(%s) failed. %s", kCallFn, what.c_str(),
                  sockaddr_ntop_address(&addr, text, sizeof text, 0) != nullptr ? text : "", kx_sysmsg());
        return 1;
    }
    // Every read of the reply, not only the wait for its first byte, is
    // bounded: a master that stops half-way must not hold this daemon.
    int replySeconds = recvTimeout < 1 ? DOK_RECV_TIMEOUT : recvTimeout;
    struct timeval bound = {replySeconds, 0};
    setsockopt(chanSock_(c.ch), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (int rc = writeRequest(c.ch, code, req, reqCodec); rc != 0)
        return rc;
    if (reply == nullptr && replyHdr == nullptr)
        return 0;
    NUVHeader hdr;
    if (int rc = readReply(c.ch, replySeconds, reply, replyCodec, &hdr); rc != 0)
        return rc;
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: Reply length : %d", kCallFn, (int)hdr.length);
    if (replyHdr != nullptr)
        *replyHdr = hdr;
    return 0;
}

namespace {

// validateHost, asking about the address when one is given.
int askMasterAbout(const char* hostName, int options, const struct sockaddr_storage* about) {
    static const char fname[] = "validateHost";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Entering this routine...", fname);
    const char* me = kx_getmyhostname2();
    if (me == nullptr)
        return -1;
    if (hostName == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    std::string names[2];
    char* pointers[2];
    decisionReq req = validationRequest(me, hostName, options, names, pointers, about);
    decisionReq answer;
    memset(&answer, 0, sizeof answer);
    NUVHeader hdr;
    int rc = callMasterTcp(DOK_VALID_HOST, nullptr, &req, (xdrproc_t)xdr_decisionReq, &answer,
                           (xdrproc_t)xdr_decisionReq, 0, 0, &hdr);
    XDR release;
    release.x_op = XDR_FREE;
    xdr_decisionReq(&release, &answer, nullptr);
    return rc == 0 ? hdr.opCode : -1;
}

}  // namespace

int validateHost(const char* hostName, int options) {
    return askMasterAbout(hostName, options, nullptr);
}

int validateHostbyAddr(struct sockaddr_storage* addr, int options) {
    char name[KX_HOSTNAMELEN + 1] = "";
    // The sender's name as the daemon has it: a name server is asked only
    // in the background (dok::nameSender), never here.
    if (addr == nullptr || !dok::senderOfficialName(addr, name, sizeof name)) {
        name[0] = '\0';
        kx_syslog(LOG_ERR, "%s: Invalid hostAddr. Ignoring host %s", "validateHostbyAddr", name);
        return DOKE_UNKNOWN_HOST;
    }
    return askMasterAbout(name, options, addr);
}

int dok::masterVerdictOn(const struct sockaddr_storage* from, int options) {
    if (!dokConfReady)
        return DOKE_CONF_NOT_READY;
    if (from == nullptr)
        return DOKE_UNKNOWN_HOST;
    dok::UniqueAddrinfo list;
    const dok::SenderName named = dok::nameSender(from, &list);
    hostNode* master = masterToAsk();
    if (master == nullptr)
        return DOKE_MASTER_UNKNOWN;
    if (named == dok::SenderName::Pending)
        return DOKE_NAME_PENDING;
    // The master judges the address: a host of the cluster whose address has
    // no name of its own (no reverse record) is asked about without one.
    char name[KX_HOSTNAMELEN + 1] = "";
    if (named == dok::SenderName::Named && list != nullptr && list->ai_canonname != nullptr)
        snprintf(name, sizeof name, "%s", list->ai_canonname);
    const bool connection = options == 0;
    int code = 0;
    const dok::SenderName answer = dok::askAboutSender(from, options != 0 ? 1 : 0, &code, [&](dok::SenderQuestion* q) {
        const char* me = kx_getmyhostname2();
        if (me == nullptr || getHostNodeIPAddr(master, &q->to) == 0)
            return false;
        sockaddr_setport(&q->to, master->statInfo.portno);
        std::string names[2];
        char* pointers[2];
        decisionReq req = validationRequest(me, name, options, names, pointers, from);
        return dok::encodeRequest(DOK_VALID_HOST, &req, (xdrproc_t)xdr_decisionReq, &q->request);
    }, connection);
    if (answer == dok::SenderName::Pending)
        return DOKE_NAME_PENDING;
    if (answer == dok::SenderName::Unnamed)
        return DOKE_MASTER_UNKNOWN;
    switch (code) {
    case DOKE_OK:
        // The master holds the address for a host of the cluster: its
        // datagrams are served ahead of the strangers' from now on, as those
        // of the hosts this host knows itself.
        dok::noteKnownSender(from);
        return code;
    case DOKE_NAME_PENDING:
        return code;
    case DOKE_UNKNOWN_HOST:
    case DOKE_NON_CLUSTER_HOST:
        // A host the master has removed since its yes: its datagrams wait
        // with the strangers' again.
        dok::forgetKnownSender(from);
        return DOKE_UNKNOWN_HOST;
    default:
        // No longer the master, or a question it could not read: no verdict.
        return DOKE_MASTER_UNKNOWN;
    }
}

std::string dok::questionAddressText(const struct sockaddr_storage* address) {
    if (address == nullptr || (address->ss_family != AF_INET && address->ss_family != AF_INET6))
        return "";
    const struct sockaddr_storage* plain = address;
    if (address->ss_family == AF_INET6 &&
        IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr))
        plain = convertFromIPv4MappedIPv6(address);
    char text[INET6_ADDRSTRLEN + 8];
    if (plain == nullptr || sockaddr_ntop_address(plain, text, sizeof text, 0) == nullptr)
        return "";
    return text;
}

bool dok::questionAddress(const decisionReq& req, struct sockaddr_storage* address) {
    memset(address, 0, sizeof *address);
    if (req.numNames < 1 || req.hostNames == nullptr || req.hostNames[0] == nullptr)
        return false;
    // No host's name is an address in numeric form: an older host's own
    // name is never taken for one.
    auto* in4 = reinterpret_cast<struct sockaddr_in*>(address);
    if (inet_pton(AF_INET, req.hostNames[0], &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        return true;
    }
    struct in6_addr six;
    if (inet_pton(AF_INET6, req.hostNames[0], &six) != 1)
        return false;
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
        in4->sin_family = AF_INET;
        memcpy(&in4->sin_addr, &six.s6_addr[12], 4);
        return true;
    }
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = six;
    return true;
}
