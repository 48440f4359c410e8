// The daemon's UDP socket as a test needs it full: one end of a datagram
// socket pair with a small send buffer, whose room the test gives back by
// reading the other end. Every datagram the daemon sends through
// dokDgramSendHook goes there; what the socket took is kept in order (the
// destination's port, host order), so that a test sees which datagrams left
// and in what order once room came.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/seams.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/round_sends.h"
#include "daemon/runtime/udp_listener.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {

class FullDaemonSocket {
public:
    FullDaemonSocket() {
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        // The kernel's least: a handful of datagrams fill it.
        int size = 1;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        self() = this;
        savedSock_ = dokSock;
        savedUdp_ = udpChan.socket.load();
        dokSock = UDP_THREAD_CHAN;
        udpChan.socket = fds_[0];
    }
    ~FullDaemonSocket() {
        if (fds_[0] >= 0) {
            udpChan.socket = savedUdp_;
            dokSock = savedSock_;
        }
        self() = nullptr;
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    FullDaemonSocket(const FullDaemonSocket&) = delete;
    FullDaemonSocket& operator=(const FullDaemonSocket&) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int fd() const { return fds_[0]; }

    // The ports of the datagrams the socket took, in order, and their bytes.
    const std::vector<int>& taken() const { return taken_; }
    const std::vector<std::string>& takenBytes() const { return takenBytes_; }

    // A datagram to 127.0.0.1 at the port.
    static struct sockaddr_storage to(int port) {
        struct sockaddr_storage a = {};
        auto* in = reinterpret_cast<struct sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        in->sin_port = htons((uint16_t)port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // Sends datagrams of the round behind to ports from `first` on until one
    // has to wait in the queue: the socket is full. The ports taken up to
    // then are in taken(); the port of the one that waits is returned, -1
    // when the socket never filled.
    int fill(int first) {
        for (int port = first; port < first + 10000; port++) {
            struct sockaddr_storage a = to(port);
            dok::sendInRound("round", 5, &a);
            if (dok::roundsWaiting() > 0)
                return port;
        }
        return -1;
    }

    // Reads the other end and lets the queue drain until nothing waits: the
    // ports the socket took meanwhile are appended to taken(). False when
    // the queue did not drain.
    bool drain() {
        for (int turn = 0; turn < 100000 && dok::roundsWaiting() > 0; turn++) {
            readAll();
            dok::drainRounds();
        }
        return dok::roundsWaiting() == 0;
    }

    // Reads what the other end holds: the socket has room again.
    void readAll() {
        char buf[64];
        while (recv(fds_[1], buf, sizeof buf, 0) >= 0) {
        }
    }

private:
    static FullDaemonSocket*& self() {
        static FullDaemonSocket* current = nullptr;
        return current;
    }
    static int send(const char* buf, int len, struct sockaddr_storage* to) {
        FullDaemonSocket* s = self();
        if (s == nullptr || ::send(s->fds_[0], buf, (size_t)len, MSG_DONTWAIT) < 0)
            return -1;
        s->taken_.push_back(ntohs(reinterpret_cast<const struct sockaddr_in*>(to)->sin_port));
        s->takenBytes_.emplace_back(buf, (size_t)len);
        return len;
    }

    int fds_[2] = {-1, -1};
    int savedSock_ = -1;
    int savedUdp_ = -1;
    std::vector<int> taken_;
    std::vector<std::string> takenBytes_;
    dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> hook_{dokDgramSendHook, &send};
};

}  // namespace daemontest
