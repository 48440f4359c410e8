// Calling a request handler directly, as a dispatcher does: a request header,
// an XDR stream over the request's body and the sender's address, with the
// reply going out as a datagram (channel -1) or to a channel over a socket
// pair whose other end is read to the end and decoded (header, body).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/wire/header.h"
#include "daemon/tests/raw_request.h"

namespace daemontest {

// A request header as the dispatcher decodes it.
inline NUVHeader requestHeader(int code, int ref, int version = NUV_XDR_VERSION) {
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = (int16_t)code;
    hdr.refCode = (uint16_t)ref;
    hdr.version = (uint8_t)version;
    return hdr;
}

// A handler as the route table holds one: stream, sender, header, channel.
using RequestHandler = std::function<void(XDR*, struct sockaddr_storage*, NUVHeader*, int)>;

// Calls the handler on the request's body with the channel (-1: the reply is
// a datagram).
inline void callHandler(const RequestHandler& handler, NUVHeader hdr, const std::string& body,
                        struct sockaddr_storage from, int chfd = -1) {
    std::string copy = body;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    handler(&xdrs, &from, &hdr, chfd);
    xdr_destroy(&xdrs);
}

// A reply's bytes with its header decoded; none when the header does not
// decode.
inline std::optional<RawReply> decodeReply(const std::string& bytes) {
    RawReply r;
    r.size = bytes.size();
    std::string copy = bytes;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    initNUVHeader_(&r.hdr);
    const bool ok = xdr_NUVHeader(&xdrs, &r.hdr);
    const size_t at = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!ok)
        return std::nullopt;
    r.body = bytes.substr(at);
    return r;
}

// Runs serve with a channel open on one end of a socket pair and closes the
// channel after it; the other end is read to its end on a thread of its own
// (a reply larger than the pair's buffer cannot hold the handler). The reply
// with its header decoded, or none when not even a header came.
inline std::optional<RawReply> replyOnChannel(const std::function<void(int chfd)>& serve) {
    EXPECT_EQ(chanInit_(), 0);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return std::nullopt;
    }
    int chfd = chanOpenSock_(pair[0], CHAN_ADOPT_UNBUFFERED);
    EXPECT_GE(chfd, 0);
    if (chfd < 0) {
        close(pair[0]);
        close(pair[1]);
        return std::nullopt;
    }
    std::string bytes;
    std::thread reader([&bytes, fd = pair[1]] {
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            bytes.append(buf, (size_t)n);
    });
    serve(chfd);
    chanClose_(chfd);
    reader.join();
    close(pair[1]);
    return decodeReply(bytes);
}

// The handler called on a channel, and what it wrote there.
inline std::optional<RawReply> callOnChannel(const RequestHandler& handler, const NUVHeader& hdr,
                                             const std::string& body, const struct sockaddr_storage& from) {
    return replyOnChannel([&](int chfd) { callHandler(handler, hdr, body, from, chfd); });
}

}  // namespace daemontest
