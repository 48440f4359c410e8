// What root on a host outside the cluster can do to a daemon: send datagrams
// whose source address and port are another host's (ForgedSender; the
// kernel lets a socket marked transparent bind an address the host does not
// have, so every datagram leaves with that source, and replies go to the
// host forged, never back here), or many hosts' at once (ForgedFlood), send
// IPv6 datagrams whose source is an IPv4-mapped address, this host's or
// loopback included, which no socket can (ForgedIPv6Sender), and what the
// daemons' tests need for the
// requests that only a connection carries: one request over a connection,
// from an ordinary or a privileged port of a host, with its reply
// (requestOverConnection), the privileged port taken as the client library
// takes it.
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "comm/channel/socket.h"
#include "comm/wire/header.h"
#include "daemon/tests/raw_request.h"

namespace dok::test {

class ForgedSender {
public:
    // A socket sending from address:port, neither of them this host's.
    ForgedSender(const std::string& address, int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        int on = 1;
        struct sockaddr_storage from = daemontest::ipv4Address(address, port);
        if (setsockopt(fd_, SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(fd_, reinterpret_cast<struct sockaddr*>(&from), sizeof(struct sockaddr_in)) != 0) {
            ADD_FAILURE() << "no forged socket on " << address << ":" << port << ": " << strerror(errno);
            close(fd_);
            fd_ = -1;
        }
    }
    ~ForgedSender() {
        if (fd_ >= 0)
            close(fd_);
    }
    ForgedSender(const ForgedSender&) = delete;
    ForgedSender& operator=(const ForgedSender&) = delete;

    bool ok() const { return fd_ >= 0; }

    void send(const std::string& bytes, const struct sockaddr_storage& to) {
        ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const struct sockaddr*>(&to),
                           sizeof(struct sockaddr_in));
        EXPECT_EQ(n, (ssize_t)bytes.size()) << strerror(errno);
    }

private:
    int fd_ = -1;
};

// IPv6 datagrams written whole (Ethernet, IPv6 and UDP headers) onto the
// loopback interface of the test's namespace through a packet socket, so
// that they arrive as from the wire with any source at all; a socket bound
// to an IPv4-mapped address would send IPv4 instead. Root of any host on the
// link sends such datagrams so.
class ForgedIPv6Sender {
public:
    ForgedIPv6Sender() {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        struct sockaddr_ll lo = {};
        lo.sll_family = AF_PACKET;
        lo.sll_protocol = htons(ETH_P_IPV6);
        lo.sll_ifindex = (int)if_nametoindex("lo");
        if (bind(fd_, reinterpret_cast<struct sockaddr*>(&lo), sizeof lo) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ForgedIPv6Sender() {
        if (fd_ >= 0)
            close(fd_);
    }
    ForgedIPv6Sender(const ForgedIPv6Sender&) = delete;
    ForgedIPv6Sender& operator=(const ForgedIPv6Sender&) = delete;

    // False (errno set) when the test may not have a packet socket.
    bool ok() const { return fd_ >= 0; }

    // One UDP datagram of the bytes from source:sourcePort to dest:destPort
    // (IPv6 texts, ports in host order), its checksum right.
    bool send(const std::string& source, int sourcePort, const std::string& dest, int destPort,
              const std::string& bytes) {
        struct in6_addr from, to;
        if (inet_pton(AF_INET6, source.c_str(), &from) != 1 || inet_pton(AF_INET6, dest.c_str(), &to) != 1)
            return false;
        const size_t udpLen = 8 + bytes.size();
        std::string udp(8, '\0');
        put16(&udp, 0, (uint16_t)sourcePort);
        put16(&udp, 2, (uint16_t)destPort);
        put16(&udp, 4, (uint16_t)udpLen);
        udp += bytes;
        // The checksum covers the pseudo-header: addresses, length, protocol.
        std::string pseudo(reinterpret_cast<const char*>(&from), 16);
        pseudo.append(reinterpret_cast<const char*>(&to), 16);
        pseudo += std::string{0, 0, (char)(udpLen >> 8), (char)(udpLen & 0xff), 0, 0, 0, IPPROTO_UDP};
        uint16_t sum = checksum(pseudo + udp);
        put16(&udp, 6, sum == 0 ? 0xffff : sum);
        std::string frame(12, '\0');  // the loopback's addresses are zeros
        frame += std::string{(char)0x86, (char)0xdd};
        std::string ip(8, '\0');
        ip[0] = 0x60;
        put16(&ip, 4, (uint16_t)udpLen);
        ip[6] = IPPROTO_UDP;
        ip[7] = 64;
        ip.append(reinterpret_cast<const char*>(&from), 16);
        ip.append(reinterpret_cast<const char*>(&to), 16);
        frame += ip + udp;
        return ::send(fd_, frame.data(), frame.size(), 0) == (ssize_t)frame.size();
    }

private:
    static void put16(std::string* s, size_t at, uint16_t v) {
        (*s)[at] = (char)(v >> 8);
        (*s)[at + 1] = (char)(v & 0xff);
    }
    static uint16_t checksum(const std::string& bytes) {
        uint32_t sum = 0;
        for (size_t i = 0; i < bytes.size(); i += 2) {
            uint32_t word = (uint32_t)(unsigned char)bytes[i] << 8;
            if (i + 1 < bytes.size())
                word |= (unsigned char)bytes[i + 1];
            sum += word;
        }
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        return (uint16_t)~sum;
    }

    int fd_ = -1;
};

// Datagrams of many forged senders from one socket: a raw socket writes each
// datagram's IPv4 and UDP headers itself, so that every datagram may leave
// from another address and port, none of them this host's (the kernel fills
// in the IP header's checksum and identification; the UDP checksum is left
// out, as IPv4 allows). Made in the namespace it sends from.
class ForgedFlood {
public:
    ForgedFlood() {
        fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (fd_ < 0)
            ADD_FAILURE() << "no raw socket: " << strerror(errno);
    }
    ~ForgedFlood() {
        if (fd_ >= 0)
            close(fd_);
    }
    ForgedFlood(const ForgedFlood&) = delete;
    ForgedFlood& operator=(const ForgedFlood&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Sends the payload from address:port (IPv4, host byte order) to the
    // IPv4 address and port of to; false when the send failed.
    bool send(uint32_t address, uint16_t port, const struct sockaddr_storage& to, const std::string& payload) {
        const auto& dest = reinterpret_cast<const struct sockaddr_in&>(to);
        constexpr size_t kIp = 20;
        constexpr size_t kUdp = 8;
        std::string packet(kIp + kUdp + payload.size(), '\0');
        auto* p = reinterpret_cast<unsigned char*>(packet.data());
        p[0] = 0x45;  // version 4, five words of header
        const uint16_t total = htons((uint16_t)packet.size());
        memcpy(p + 2, &total, 2);
        p[8] = 64;           // time to live
        p[9] = IPPROTO_UDP;  // the checksum (10) and identification (4) the kernel's
        const uint32_t from = htonl(address);
        memcpy(p + 12, &from, 4);
        memcpy(p + 16, &dest.sin_addr, 4);
        const uint16_t sport = htons(port);
        const uint16_t length = htons((uint16_t)(kUdp + payload.size()));
        memcpy(p + kIp, &sport, 2);
        memcpy(p + kIp + 2, &dest.sin_port, 2);
        memcpy(p + kIp + 4, &length, 2);
        memcpy(p + kIp + kUdp, payload.data(), payload.size());
        return sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const struct sockaddr*>(&to),
                      sizeof(struct sockaddr_in)) == (ssize_t)packet.size();
    }

private:
    int fd_ = -1;
};

// A socket of the calling thread's namespace, connected to address:port:
// from a privileged port the client library's way (the next free one counting
// down from 1023, never one an earlier connection still holds, even closing)
// on the address the route to the daemon gives; else from a port the system
// chooses on fromAddress. -1 (the test failed) when that cannot be had.
inline int connectedSocket(const std::string& fromAddress, bool privileged, const std::string& toAddress,
                           int port) {
    int fd = -1;
    if (privileged) {
        const int saved = setQALChanSockOpt_(CHAN_SOCKOPT_PPORT);
        fd = CreateSock_(AF_INET, SOCK_STREAM);
        setQALChanSockOpt_(saved);
    } else {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_storage from = daemontest::ipv4Address(fromAddress, 0);
        if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&from), sizeof(struct sockaddr_in)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        ADD_FAILURE() << "no socket on " << fromAddress << (privileged ? " from a privileged port" : "") << ": "
                      << strerror(errno);
        return -1;
    }
    struct sockaddr_storage to = daemontest::ipv4Address(toAddress, port);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)) != 0) {
        close(fd);
        return -1;
    }
    struct sockaddr_in self = {};
    socklen_t len = sizeof self;
    char text[INET_ADDRSTRLEN] = "";
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&self), &len);
    inet_ntop(AF_INET, &self.sin_addr, text, sizeof text);
    if (text != fromAddress || (privileged && ntohs(self.sin_port) >= 1024)) {
        ADD_FAILURE() << "the connection left from " << text << ":" << ntohs(self.sin_port) << ", not from "
                      << fromAddress << (privileged ? " and a privileged port" : "");
        close(fd);
        return -1;
    }
    return fd;
}

// One request over a connection to address:port from a socket on the
// address given (an ordinary port, or a privileged one), opened in the
// calling thread's namespace: its reply, or none when the daemon shut the
// connection without one or none came within the time given.
inline std::optional<daemontest::RawReply> requestOverConnection(const std::string& fromAddress, bool privileged,
                                                                  const std::string& toAddress, int port,
                                                                  const std::string& bytes,
                                                                  std::chrono::milliseconds within) {
    const int fd = connectedSocket(fromAddress, privileged, toAddress, port);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        return std::nullopt;
    // The header, then as many bytes as it says follow.
    const auto until = std::chrono::steady_clock::now() + within;
    std::string got;
    auto readSome = [&]() {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, (int)left.count()) != 1)
            return false;
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        got.append(buf, (size_t)n);
        return true;
    };
    constexpr size_t kHeaderBytes = 16;
    while (got.size() < kHeaderBytes)
        if (!readSome())
            return std::nullopt;
    daemontest::RawReply r;
    XDR xdrs;
    xdrmem_create(&xdrs, got.data(), (u_int)got.size(), XDR_DECODE);
    initNUVHeader_(&r.hdr);
    const bool decoded = xdr_NUVHeader(&xdrs, &r.hdr);
    const size_t at = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!decoded)
        return std::nullopt;
    while (got.size() < at + r.hdr.length)
        if (!readSome())
            return std::nullopt;
    r.body = got.substr(at, r.hdr.length);
    r.size = got.size();
    return r;
}

}  // namespace dok::test
