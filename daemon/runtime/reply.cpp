// The one reply path of the daemon's request handlers and errorBack (see
// reply.h).
#include "daemon/runtime/reply.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/refusal_log.h"
#include "base/time/clock.h"
#include "base/seams.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply_room.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"

int (*dokDgramSendHook)(const char* buf, int len, struct sockaddr_storage* to) = dok::sendOnDaemonSocket;
// Queries answered in forked children: the client queries and the minimal
// configuration a host outside the master list fetches.
void (*dokQueryChildHook)(int code) = nullptr;
pid_t (*dokQueryForkHook)(void) = &fork;

int dok::queuedReplySendBuffer = 4 << 20;

namespace {

// Room of an errorBack reply.
constexpr int kErrorBackSize = 2048;

// The channel of the live QueuedReplies (-1 for none) and whether a reply
// on it left bytes in its send queue.
int queuedChannel = -1;
bool queuedLeft = false;

// The channel of the live RepliesOnChannel (-1 for none) and its peer.
int peerChannel = -1;
struct sockaddr_storage channelPeer;

// The requester of the live RepliesToRequester, when there is one, and
// whether the daemon knows it as a host of its cluster.
bool requesterSet = false;
bool requesterStranger = false;
struct sockaddr_storage requester;

// Why the datagram sendReply sent last was held back by the daemon itself,
// at a share of its send buffer, rather than refused by the socket (null when
// it was not), and what it was: a reply, or a message of the daemon's own.
const char* heldBack = nullptr;
const char* heldBackKind = "reply";

// Whether two addresses are the same address and port.
bool sameEnd(const struct sockaddr_storage* a, const struct sockaddr_storage* b) {
    return sockaddr_cmpaddr2(a, b) == 0 && sockaddr_getport(a) == sockaddr_getport(b);
}

bool toChannelPeer(const struct sockaddr_storage* to) {
    return peerChannel >= 0 && to != nullptr && sameEnd(to, &channelPeer);
}

bool toRequester(const struct sockaddr_storage* to) {
    return requesterSet && to != nullptr && sameEnd(to, &requester);
}

// Whether the datagram is a reply bound for another daemon's port, which is
// not sent (see dok::sendReply).
bool replyToDaemon(const char* buf, int len, int code, const struct sockaddr_storage* to) {
    const int carried = dok::datagramCode(buf, len);
    if (!dok::fromDaemonPort(to) || dok::mayGoToDaemonPort(carried, code))
        return false;
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG,
                  "%s: The answer <%d> of request <%d> is not sent to the daemon port of %s: a daemon takes any "
                  "datagram for a request",
                  "sendReply", carried, code, dok::peerText(to).c_str());
    return true;
}

// A reply on the queued channel: written as far as the socket takes it now,
// the rest queued. 0, or -1 with errno set.
int queueReply(int chfd, const char* buf, int len) {
    const int fd = chanSock_(chfd);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    int room = 0;
    socklen_t roomLen = sizeof room;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, &roomLen) == 0 && room < len) {
        const int want = std::min(len, dok::queuedReplySendBuffer);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    }
    int done = 0;
    // Behind bytes already queued nothing may be written directly.
    while (!queuedLeft && done < len) {
        ssize_t n = send(fd, buf + done, (size_t)(len - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        break;
    }
    if (done == len)
        return 0;
    chanBuf* rest = nullptr;
    if (chanAllocBuf_(&rest, len - done) < 0) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(rest->data, buf + done, (size_t)(len - done));
    rest->len = len - done;
    if (chanEnqueue_(chfd, rest) < 0) {
        chanFreeBuf_(rest);
        errno = EIO;
        return -1;
    }
    queuedLeft = true;
    return 0;
}

// The request code of a header: its opCode read as an unsigned 16-bit number.
int requestCode(const NUVHeader* hdr) {
    return (uint16_t)hdr->opCode;
}

// Sends a datagram from the daemon's socket, counted under the request's
// code (or reported once per address and interval for a code that is not
// valid). 0, or -1 with errno saying why.
int sendDatagram(const char* buf, int len, const NUVHeader* reqHdr, struct sockaddr_storage* to) {
    int code = requestCode(reqHdr);
    if (replyToDaemon(buf, len, code, to))
        return 0;
    // Every datagram, a reply or the daemon's own, keeps to the shares of
    // the send buffer; only a reply can be a stranger's.
    const bool stranger = toRequester(to) && requesterStranger;
    const dok::SendBufferFill fill = dok::daemonSendBufferFill();
    if (!dok::replyMayLeave(to, stranger, fill)) {
        heldBack = stranger && dok::strangersShareFull(fill)
                       ? "replies to senders outside the cluster hold their quarter of the send buffer already"
                       : "datagrams waiting for next hops that do not answer hold their eighth of the send buffer "
                         "already";
        heldBackKind = dok::isDaemonMessage(dok::datagramCode(buf, len)) ? "message" : "reply";
        errno = EAGAIN;
        return -1;
    }
    if (!dok::countUdpOut(code)) {
        // A sender picks the codes it sends: one line per address and
        // interval, however many it invents.
        static dok::RefusalLog invalidCodes;
        char bare[INET6_ADDRSTRLEN + 8];
        const char* key = to != nullptr ? sockaddr_ntop_address(to, bare, sizeof bare, 0) : nullptr;
        if (invalidCodes.note(key != nullptr ? key : "<unknown>", kx_time()) == 1)
            dok::logInvalidRequest(code, to);
    }
    errno = 0;
    int rc = dokDgramSendHook(buf, len, to);
    if (rc < 0) {
        // A channel the layer refused (not a datagram channel) leaves errno
        // untouched: say so rather than print "Success".
        if (errno == 0)
            errno = EBADF;
        return -1;
    }
    dok::chargeReply(to, len);
    return 0;
}

// A datagram answer longer than a client reads would reach it cut, or not at
// all: the requester is told to ask again over TCP instead. 1 when told, -1
// with errno when even that could not be sent.
int askOverTcp(int len, const NUVHeader* reqHdr, struct sockaddr_storage* to) {
    char buf[kErrorBackSize];
    const int n = dok::encodeReply(buf, (int)sizeof buf, reqHdr, DOKE_REPLY_TOO_LARGE, nullptr, nullptr);
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: The answer of request <%d> to %s is %d bytes, more than a datagram of %d "
                  "bytes; told to ask over TCP", "sendReply", requestCode(reqHdr), dok::peerText(to).c_str(), len,
                  DOK_REPLY_DATAGRAM_MAX);
    if (n < 0) {
        errno = EMSGSIZE;
        return -1;
    }
    return sendDatagram(buf, n, reqHdr, to) < 0 ? -1 : 1;
}

}  // namespace

int dok::encodeReply(char* buf, int size, const NUVHeader* reqHdr, int replyCode, void* body, xdrproc_t codec) {
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = (int16_t)replyCode;
    hdr.refCode = reqHdr->refCode;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, (u_int)size, XDR_ENCODE);
    bool ok = xdr_encodeMsg_NUV(&xdrs, body, &hdr, body != nullptr ? codec : nullptr, 0, nullptr);
    int len = ok ? (int)xdr_getpos(&xdrs) : -1;
    xdr_destroy(&xdrs);
    return len;
}

dok::QueuedReplies::QueuedReplies(int chfd) {
    queuedChannel = chfd;
    queuedLeft = false;
}

dok::QueuedReplies::~QueuedReplies() {
    queuedChannel = -1;
    queuedLeft = false;
}

bool dok::QueuedReplies::left() const {
    return queuedLeft;
}

dok::RepliesOnChannel::RepliesOnChannel(int chfd, const struct sockaddr_storage* peer) {
    peerChannel = peer != nullptr ? chfd : -1;
    if (peer != nullptr)
        channelPeer = *peer;
}

dok::RepliesOnChannel::~RepliesOnChannel() {
    peerChannel = -1;
}

dok::RepliesToRequester::RepliesToRequester(const struct sockaddr_storage* sender, bool stranger) {
    requesterSet = sender != nullptr;
    requesterStranger = stranger;
    if (sender != nullptr)
        requester = *sender;
}

dok::RepliesToRequester::~RepliesToRequester() {
    requesterSet = false;
}

int dok::sendOnDaemonSocket(const char* buf, int len, struct sockaddr_storage* to) {
    errno = 0;
    int rc = useUdpThread ? udpSendDgram(dokSock, buf, len, to) : chanSendDgramExt_(dokSock, buf, len, to);
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        dok::countUdpSendDropped();
    return rc;
}

std::string dok::peerText(const struct sockaddr_storage* from) {
    char text[128];
    const char* t = from != nullptr ? sockaddr_ntop_address(from, text, sizeof text, 1) : nullptr;
    return t != nullptr ? t : "<unknown>";
}

std::string dok::loggableText(const char* text, size_t max) {
    std::string out;
    for (size_t i = 0; text != nullptr && i < max && text[i] != '\0'; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x80) {
            // Not ASCII: shown by its value, so that no terminal or log
            // reader takes it for something else.
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
            continue;
        }
        out.push_back(c < 0x20 || c == 0x7f ? '?' : (char)c);
    }
    return out;
}

void dok::logInvalidRequest(int code, const struct sockaddr_storage* from) {
    char name[1025];
    const char* host = from != nullptr ? ns_getHostNameBySockaddrEx_(from, name, sizeof name, NS_OPT_KNOWN) : nullptr;
    kx_syslog(LOG_ERR, "Request <%d> received from host<%s> %s is not valid", code,
              host != nullptr ? host : "unknown", peerText(from).c_str());
}

int dok::sendReply(const char* buf, int len, const NUVHeader* reqHdr, struct sockaddr_storage* to, int chfd) {
    heldBack = nullptr;
    if (chfd < 0 && toChannelPeer(to))
        chfd = peerChannel;
    if (chfd >= 0 && chfd == queuedChannel)
        return queueReply(chfd, buf, len);
    if (chfd >= 0) {
        errno = 0;
        if (chanWrite_(chfd, buf, len) != len) {
            if (errno == 0)
                errno = EIO;
            return -1;
        }
        return 0;
    }
    if (len > DOK_REPLY_DATAGRAM_MAX)
        return askOverTcp(len, reqHdr, to);
    return sendDatagram(buf, len, reqHdr, to);
}

bool dok::replyLineNow(const struct sockaddr_storage* to, const char* fname) {
    const int saved = errno;
    if (heldBack != nullptr) {
        if (refusalLogged(to, "reply held back", fname))
            kx_syslog(LOG_WARNING, "%s: The %s to %s was held back, not sent: %s", fname, heldBackKind,
                      peerText(to).c_str(), heldBack);
        errno = saved;
        return false;
    }
    const bool now = refusalLogged(to, "reply not sent", fname);
    errno = saved;
    return now;
}

bool dok::answerRequest(const char* fname, const NUVHeader* reqHdr, int replyCode, void* body, xdrproc_t codec,
                        const char* codecName, int bufSize, struct sockaddr_storage* to, int chfd,
                        const char* sendFailure) {
    std::vector<char> buf((size_t)bufSize);
    int len = encodeReply(buf.data(), (int)buf.size(), reqHdr, replyCode, body, codec);
    if (len < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, body != nullptr ? codecName : "xdr_NUVHeader");
        return false;
    }
    const int sent = sendReply(buf.data(), len, reqHdr, to, chfd);
    if (sent > 0)
        return false;  // the requester asks again over TCP
    if (sent < 0) {
        if (!replyLineNow(to, fname))
            return false;
        int saved = errno;
        std::string where = peerText(to);
        errno = saved;
        if (sendFailure != nullptr)
            kx_syslog(LOG_ERR, sendFailure, fname, where.c_str(), len);
        else
            kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, chfd >= 0 ? "chanWrite_" : "chanSendDgramExt_",
                      where.c_str());
        return false;
    }
    return true;
}

void errorBack(struct sockaddr_storage* from, NUVHeader* reqHdr, int replyCode, int chfd) {
    static const char fname[] = "errorBack";
    std::vector<char> buf(kErrorBackSize);
    int len = dok::encodeReply(buf.data(), (int)buf.size(), reqHdr, replyCode, nullptr, nullptr);
    if (len < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_NUVHeader");
        return;
    }
    if (dok::sendReply(buf.data(), len, reqHdr, from, chfd) < 0 && dok::replyLineNow(from, fname))
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "chanSendDgramExt_/chanWrite_", dokSock);
}

void dok::resetReplyQueue(void) {
    heldBack = nullptr;
    queuedChannel = -1;
    queuedLeft = false;
    peerChannel = -1;
    requesterSet = false;
}
