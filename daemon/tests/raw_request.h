// A raw request sender for the dispatch tests: a UDP socket on an address of
// the test's choice and an ordinary, a privileged or the daemon's own port,
// sending request headers word by word as they stand (any code, version or
// length, truncated or followed by any body) and receiving the replies.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "comm/wire/header.h"
#include "tests/support/wait.h"

namespace daemontest {

// The words of a request header as sent: nothing is checked or filled in.
struct RawHeader {
    int opCode = DOK_PING;
    int refCode = 77;
    int version = NUV_XDR_VERSION;
    int subCode = 0;
    int reserved = 0;
    int length = -1;  // -1: the body's length
    uint32_t reqFlags = 0;
};

// The bytes of a request: the four header words, then the body.
inline std::string rawRequest(const RawHeader& h, const std::string& body = "") {
    uint32_t words[4] = {
        htonl((uint32_t)(h.opCode & 0xffff) << 16 | (uint32_t)(h.refCode & 0xffff)),
        htonl((uint32_t)(h.version & 0xff) << 24 | (uint32_t)(h.subCode & 0xff) << 16 |
              (uint32_t)(h.reserved & 0xffff)),
        htonl(h.length >= 0 ? (uint32_t)h.length : (uint32_t)body.size()),
        htonl(h.reqFlags),
    };
    return std::string(reinterpret_cast<const char*>(words), sizeof words) + body;
}

// A reply as received: its header decoded, the bytes after it, its length.
struct RawReply {
    NUVHeader hdr;
    std::string body;
    size_t size = 0;
};

inline struct sockaddr_storage ipv4Address(const std::string& text, int port) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, text.c_str(), &in->sin_addr);
    return ss;
}

// The port an IPv4 socket is bound to, host byte order.
inline int boundPort(int fd) {
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

class RawSender {
public:
    enum class Port { Ordinary, Privileged, Daemon };

    // A socket bound to address; for Port::Daemon, to daemonPort (host byte
    // order), beside the daemon's own socket on the wildcard address.
    RawSender(const std::string& address, Port kind = Port::Ordinary, int daemonPort = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        bool bound = false;
        if (kind == Port::Privileged) {
            for (int port = 1023; port >= 600 && !bound; port--)
                bound = bindTo(address, port);
        } else {
            bound = bindTo(address, kind == Port::Daemon ? daemonPort : 0);
        }
        if (!bound) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawSender() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;

    bool ok() const { return fd_ >= 0; }
    // The bound port, host byte order.
    int port() const { return boundPort(fd_); }
    // The bound address and port.
    struct sockaddr_storage address() const {
        struct sockaddr_storage a;
        memset(&a, 0, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<struct sockaddr*>(&a), &len);
        return a;
    }

    void send(const std::string& bytes, const struct sockaddr_storage& to) {
        ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const struct sockaddr*>(&to),
                           sizeof(struct sockaddr_in));
        EXPECT_EQ(n, (ssize_t)bytes.size()) << strerror(errno);
    }

    // The next reply, waited for within the event deadline; none when the
    // deadline passed.
    std::optional<RawReply> receive() { return receiveWithin((int)dok::test::kEventDeadline.count() * 1000); }
    // A reply already waiting in the socket, or none.
    std::optional<RawReply> receiveNow() { return receiveWithin(0); }

    // The next reply, waited for within ms milliseconds; none when they
    // passed.
    std::optional<RawReply> receiveWithin(int ms) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return std::nullopt;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        RawReply r;
        r.size = (size_t)n;
        XDR xdrs;
        xdrmem_create(&xdrs, buf, (u_int)n, XDR_DECODE);
        initNUVHeader_(&r.hdr);
        EXPECT_TRUE(xdr_NUVHeader(&xdrs, &r.hdr)) << "a reply whose header does not decode";
        size_t at = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        r.body.assign(buf + std::min(at, (size_t)n), buf + n);
        return r;
    }

private:
    bool bindTo(const std::string& address, int port) {
        struct sockaddr_storage ss = ipv4Address(address, port);
        return bind(fd_, reinterpret_cast<struct sockaddr*>(&ss), sizeof(struct sockaddr_in)) == 0;
    }

    int fd_ = -1;
};

}  // namespace daemontest
