// Channel datagrams, blocking transfers and remote calls (see channel_rpc.h).
#include "comm/channel/channel_rpc.h"

#include <algorithm>
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "comm/channel/channel_internal.h"
#include "comm/net/io.h"
#include "comm/net/sockaddr.h"
#include "comm/channel/socket.h"

namespace {

constexpr unsigned kLargeReply = 1048576;

bool isDatagramChannel(int ch) {
    if (dok::chanInTable(ch) && chanTable_[ch].socket >= 0 && chanTable_[ch].type == CH_TYPE_UDP)
        return true;
    kxerrno = KXE_INTERNAL;
    return false;
}

int sendDgram(int ch, const char* buf, int len, const struct sockaddr* peer, socklen_t peerLen) {
    const chanEntry& e = chanTable_[ch];
    ssize_t rc;
    if (e.state == CH_CONNECTED)
        rc = send(e.socket, buf, (size_t)len, MSG_DONTWAIT);
    else
        rc = peer != nullptr ? sendto(e.socket, buf, (size_t)len, MSG_DONTWAIT, peer, peerLen) : -1;
    if (rc < 0 || len < 0) {
        kxerrno = KXE_MSG_FAILED;
        return -1;
    }
    return 0;
}

// The header of a receive of one datagram: its bytes into iov, its sender
// into *from (emptied first), the control messages into control.
struct msghdr receiveHeader(struct sockaddr_storage* from, struct iovec* iov, char* control, size_t controlSize) {
    memset(from, 0, sizeof *from);
    struct msghdr msg = {};
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = controlSize;
    return msg;
}

// What recvDgram answers when it found only datagrams of forged sources.
constexpr ssize_t kOnlyForged = -2;
// The most datagrams of forged sources one receive drops: a flood of them
// holds its caller no longer than that.
constexpr int kForgedDropsPerReceive = 64;

ssize_t recvDgram(const chanEntry& e, char* buf, int size, struct sockaddr* from, socklen_t fromLen) {
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!(e.flags & CHAN_FLAG_IPV4_MARKED)) {
        if (e.state == CH_CONNECTED)
            return recv(e.socket, buf, (size_t)size, 0);
        socklen_t len = fromLen;
        return recvfrom(e.socket, buf, (size_t)size, 0, from, from != nullptr ? &len : nullptr);
    }
    // A datagram of a forged IPv4-mapped source is dropped unread, and the
    // next one taken when it is there already; a connected socket's peer may
    // be forged so as well.
    for (int dropped = 0; dropped < kForgedDropsPerReceive; dropped++) {
        struct sockaddr_storage source;
        alignas(struct cmsghdr) char control[dok::kArrivalControlSize];
        struct iovec iov = {buf, (size_t)size};
        struct msghdr msg = receiveHeader(&source, &iov, control, sizeof control);
        const ssize_t n = recvmsg(e.socket, &msg, dropped > 0 ? MSG_DONTWAIT : 0);
        if (n < 0)
            return dropped > 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? kOnlyForged : -1;
        if (dok::forgedMappedSource(msg))
            continue;
        if (from != nullptr && e.state != CH_CONNECTED)
            memcpy(from, &source, std::min<size_t>(fromLen, msg.msg_namelen));
        return n;
    }
    return kOnlyForged;
}

// Waits until the socket is readable: up to timeout milliseconds above 0,
// without limit otherwise. 0 when readable, else -1 with kxerrno.
int waitReadable(int fd, int timeout) {
    struct timeval tv = {timeout / 1000, (timeout % 1000) * 1000};
    return dok::awaitReadable(fd, timeout > 0 ? &tv : nullptr);
}

// The receive of both datagram forms; the IPv4 form has its own debug lines
// and address length.
int rcvDgram(int chfd, char* buf, int size, struct sockaddr* from, int timeout, bool v4) {
    if (!isDatagramChannel(chfd))
        return -1;
    const char* fn = v4 ? "chanRcvDgram_" : "chanRcvDgramExt_";
    if (dok::debugOn(LC_TRACE | LC_COMM))
        kx_syslog(LOG_DEBUG2, "%s: Receive on chan %d timeout=%d", fn, chfd, timeout);
    const chanEntry& e = chanTable_[chfd];
    socklen_t fromLen = v4 ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_storage);
    if (timeout >= 0 && waitReadable(e.socket, timeout) < 0)
        return -1;
    ssize_t n = recvDgram(e, buf, size, from, fromLen);
    if (timeout < 0 && dok::debugOn(LC_COMM | LC_XDR)) {
        char text[64];
        const char* t = nullptr;
        if (n >= 0 && from != nullptr && e.state != CH_CONNECTED)
            t = v4 ? dok::chanIPv4Text(reinterpret_cast<struct sockaddr_in*>(from), text, sizeof text, false)
                   : sockaddr_ntop_address(reinterpret_cast<struct sockaddr_storage*>(from), text, sizeof text, 1);
        kx_syslog(LOG_DEBUG, v4 ? "%s: datagram is from <%s>" : "%s: datagram comes from <%s>", fn,
                  t != nullptr ? t : "<unknown>");
    }
    if (n == kOnlyForged) {
        // Nothing to serve: the caller goes on as after a receive that found
        // nothing waiting.
        errno = EAGAIN;
        kxerrno = KXE_DOK_IGNORED;
        return -1;
    }
    if (n < 0) {
        // Only a wait shows that nobody listens at a connected peer's port;
        // an unconnected channel hears of it only when it asked for refusals.
        bool refused = timeout >= 0 && errno == ECONNREFUSED;
        kxerrno = refused ? KXE_DOK_DOWN : KXE_MSG_FAILED;
        return -1;
    }
    return (int)n;
}

}  // namespace

int chanSendDgramExt_(int chfd, const char* buf, int len, struct sockaddr_storage* peer) {
    if (dok::debugOn(LC_TRACE | LC_COMM)) {
        char text[64];
        const char* t = sockaddr_ntop_address(peer, text, sizeof text, 1);
        kx_syslog(LOG_DEBUG3, "chanSendDgramExt_: Sending message size=%d peer=%s chan=%d", len, t ? t : "", chfd);
    }
    if (!isDatagramChannel(chfd))
        return -1;
    int plen = sockaddr_size(peer);
    return sendDgram(chfd, buf, len, reinterpret_cast<struct sockaddr*>(peer), plen < 0 ? 0 : (socklen_t)plen);
}

int chanSendDgram_(int chfd, const char* buf, int len, struct sockaddr_in* peer) {
    if (dok::debugOn(LC_TRACE | LC_COMM)) {
        char text[64];
        kx_syslog(LOG_DEBUG3, "chanSendDgram_: Sending message size=%d peer=%s chan=%d", len,
                  dok::chanIPv4Text(peer, text, sizeof text, true), chfd);
    }
    if (!isDatagramChannel(chfd))
        return -1;
    return sendDgram(chfd, buf, len, reinterpret_cast<struct sockaddr*>(peer), sizeof(struct sockaddr_in));
}

int chanRcvDgramExt_(int chfd, char* buf, int size, struct sockaddr_storage* from, int timeout) {
    return rcvDgram(chfd, buf, size, reinterpret_cast<struct sockaddr*>(from), timeout, false);
}

int chanRcvDgram_(int chfd, char* buf, int size, struct sockaddr_in* from, int timeout) {
    return rcvDgram(chfd, buf, size, reinterpret_cast<struct sockaddr*>(from), timeout, true);
}

int chanRead_(int chfd, char* buf, int n) {
    int fd = chanSock_(chfd);
    return fd < 0 ? -1 : b_read_fix(fd, buf, n);
}

int chanWrite_(int chfd, const char* buf, int n) {
    int fd = chanSock_(chfd);
    return fd < 0 ? -1 : b_write_fix(fd, buf, n);
}

int chanReadNonBlock_(int chfd, char* buf, int n, int timeout) {
    int fd = chanSock_(chfd);
    if (fd < 0)
        return -1;
    if (io_nonblock_(fd) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "chanReadNonBlock_", "io_nonblock_");
        kxerrno = KXE_FILE_FAILED;
        return -1;
    }
    return nb_read_timeout(fd, buf, n, timeout);
}

int chanFlush_(int chfd) {
    if (chanSock_(chfd) < 0)
        return -1;
    chanBuf* q = chanTable_[chfd].sendQueue;
    if (q == nullptr)
        return 0;
    while (q->forw != q) {
        chanBuf* b = q->forw;
        int left = b->len - b->pos;
        if (chanWrite_(chfd, b->data + b->pos, left) < left)
            return -1;
        dequeue_(b);
        free(b->data);
        free(b);
    }
    return 0;
}

int chanRpc_(int chfd, chanBuf* req, chanBuf* reply, NUVHeader* hdr, int timeout) {
    static const char fn[] = "chanRpc_()";
    bool perf = dok::debugOn(LC_COMM | LC_PERFM);
    if (dok::debugOn(LC_COMM))
        kx_syslog(LOG_DEBUG1, "%s: Entering ... chfd=%d", fn, chfd);
    if (req != nullptr) {
        if (perf)
            kx_syslog(LOG_DEBUG, "%s: sending %d bytes", fn, req->len);
        if (chanWrite_(chfd, req->data, req->len) != req->len)
            return -1;
        // A buffer linked to itself (as newBuf makes them) carries no extra.
        chanBuf* extra = req->forw;
        if (extra != nullptr && extra != req) {
            if (dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG1, "%s: sending %d extra bytes", fn, extra->len);
            uint32_t word = htonl((uint32_t)extra->len);
            if (chanWrite_(chfd, reinterpret_cast<const char*>(&word), 4) != 4)
                return -1;
            if (chanWrite_(chfd, extra->data, extra->len) != extra->len)
                return -1;
        }
    }
    if (reply == nullptr)
        return 0;
    if (perf)
        kx_syslog(LOG_DEBUG, "%s: waiting for reply timeout=%d ms", fn, timeout);
    int fd = chanSock_(chfd);
    if (fd < 0 || waitReadable(fd, timeout) < 0)
        return -1;
    if (perf)
        kx_syslog(LOG_DEBUG2, "%s: reading reply header", fn);
    char hbuf[24];
    XDR xdrs;
    xdrmem_create(&xdrs, hbuf, sizeof hbuf, XDR_DECODE);
    int rc = readDecodeHdr_(chfd, hbuf, chanRead_, &xdrs, hdr);
    xdr_destroy(&xdrs);
    if (rc < 0)
        return -1;
    if (hdr->length > kLargeReply && perf)
        kx_syslog(LOG_DEBUG, "%s: reading reply size=%d", fn, (int)hdr->length);
    if (hdr->length > kChanMaxBody) {
        kxerrno = KXE_SERVER_PROTOCOL;
        return -1;
    }
    reply->len = (int)hdr->length;
    reply->data = nullptr;
    if (reply->len > 0) {
        // The body is the caller's only once it has all arrived.
        dok::UniqueMalloc<char> body(static_cast<char*>(malloc((size_t)reply->len)));
        if (body == nullptr) {
            kxerrno = KXE_NO_MEMORY;
            return -1;
        }
        int got = chanRead_(chfd, body.get(), reply->len);
        if (got != reply->len) {
            if (perf)
                kx_syslog(LOG_DEBUG, "%s: read only %d bytes", fn, got);
            kxerrno = KXE_MSG_FAILED;
            return -1;
        }
        reply->data = body.release();
    }
    if (perf)
        kx_syslog(LOG_DEBUG, "%s: Leaving...repy_size=%d", fn, reply->len);
    return 0;
}

namespace dok {

bool chanReportRefusals(int chfd) {
    if (!isDatagramChannel(chfd))
        return false;
    const int on = 1;
    const int fd = chanTable_[chfd].socket;
    // An IPv6 socket hears of IPv4-mapped peers through the IPv4 option.
    bool v4 = setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
    bool v6 = setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
    return v4 || v6;
}

int chanTakeRefusals(int chfd, std::vector<struct sockaddr_storage>* refused) {
    if (!isDatagramChannel(chfd))
        return 0;
    const int fd = chanTable_[chfd].socket;
    // The pending error a refusal raises goes first: one that arrives while
    // the queue is read raises it again, so that a queue entry never waits
    // without a pending error and a blocking receive never sleeps on it.
    int pending = 0;
    socklen_t len = sizeof pending;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len);
    int taken = 0;
    // The queue is bounded by the socket's receive buffer; the loop ends when
    // it is empty.
    for (;;) {
        struct sockaddr_storage dest;
        char data[1];
        struct iovec iov = {data, sizeof data};
        alignas(struct cmsghdr) char control[512];
        struct msghdr msg = receiveHeader(&dest, &iov, control, sizeof control);
        if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            bool isErr = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                         (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
            if (!isErr || c->cmsg_len < CMSG_LEN(sizeof(struct sock_extended_err)))
                continue;
            struct sock_extended_err ee;
            memcpy(&ee, CMSG_DATA(c), sizeof ee);
            if (ee.ee_errno != ECONNREFUSED)
                continue;
            taken++;
            if (refused != nullptr)
                refused->push_back(dest);
        }
    }
    return taken;
}

}  // namespace dok
