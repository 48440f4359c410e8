// What a host sends on its link: the UDP datagrams that leave its network
// namespace, captured by a packet socket on one of its interfaces, each with
// its two ends and the first word of its payload (the code and reference
// number of a request or a reply). Open it inside the host's namespace
// (NetnsCluster::inHost); it keeps capturing there from whatever thread reads
// it. Needs root, as the namespaces do.
#pragma once

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dok::test {

// One datagram the host sent.
struct LinkDatagram {
    std::string from;
    int fromPort = 0;
    std::string to;
    int toPort = 0;
    int code = -1;     // the upper half of the payload's first word; -1 when shorter
    int refCode = -1;  // its lower half
};

class LinkCapture {
public:
    // Captures what the calling thread's namespace sends on the interface.
    explicit LinkCapture(const char* interface = "eth0") {
        // Only a socket of every protocol is handed what the host sends.
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ < 0)
            return;
        // Room for a burst of datagrams between two reads.
        int room = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        // Only what the host sends is kept: what it receives, a flood of
        // forged datagrams among it, would fill the room between two reads.
        struct sock_filter outgoing[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PKTTYPE)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, 0xffff),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        struct sock_fprog program = {(unsigned short)(sizeof outgoing / sizeof outgoing[0]), outgoing};
        if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        struct sockaddr_ll at = {};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = (int)if_nametoindex(interface);
        if (at.sll_ifindex == 0 || bind(fd_, reinterpret_cast<struct sockaddr*>(&at), sizeof at) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~LinkCapture() {
        if (fd_ >= 0)
            close(fd_);
    }
    LinkCapture(const LinkCapture&) = delete;
    LinkCapture& operator=(const LinkCapture&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Takes in what the host sent until the time given.
    void readUntil(std::chrono::steady_clock::time_point until) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            struct pollfd p = {fd_, POLLIN, 0};
            if (fd_ < 0 || poll(&p, 1, left.count() > 0 ? (int)left.count() : 0) != 1)
                return;
            readOne();
        }
    }

    const std::vector<LinkDatagram>& sent() const { return sent_; }

private:
    void readOne() {
        unsigned char packet[2048];
        struct sockaddr_ll from = {};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
        if (n < (ssize_t)sizeof(struct iphdr) || from.sll_pkttype != PACKET_OUTGOING ||
            from.sll_protocol != htons(ETH_P_IP))
            return;
        struct iphdr ip;
        memcpy(&ip, packet, sizeof ip);
        const size_t ipLen = (size_t)ip.ihl * 4;
        if (ip.version != 4 || ip.protocol != IPPROTO_UDP || (size_t)n < ipLen + sizeof(struct udphdr))
            return;
        struct udphdr udp;
        memcpy(&udp, packet + ipLen, sizeof udp);
        LinkDatagram d;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &ip.saddr, text, sizeof text);
        d.from = text;
        inet_ntop(AF_INET, &ip.daddr, text, sizeof text);
        d.to = text;
        d.fromPort = ntohs(udp.source);
        d.toPort = ntohs(udp.dest);
        const size_t payload = ipLen + sizeof udp;
        uint32_t word;
        if ((size_t)n >= payload + sizeof word) {
            memcpy(&word, packet + payload, sizeof word);
            d.code = (int)(ntohl(word) >> 16);
            d.refCode = (int)(ntohl(word) & 0xffff);
        }
        sent_.push_back(d);
    }

    int fd_ = -1;
    std::vector<LinkDatagram> sent_;
};

}  // namespace dok::test
