// A name server that never answers: a socket bound to the name-service port
// (53, datagrams and connections) on an address of the namespace it is made
// in, never read. Queries sent to it wait in its buffer until the asker's
// resolver gives up, as with a server that drops an attacker's domain; a
// test sees that one came (queried). Made
// inside a host's namespace (NetnsCluster::inHost); open until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace dok::test {

class SilentNameServer {
public:
    // Binds both sockets on the address; ok() says whether it could.
    explicit SilentNameServer(const std::string& address) {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
            return;
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = udp_ >= 0 && tcp_ >= 0 && bind(udp_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
              bind(tcp_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 && listen(tcp_, 64) == 0;
    }
    ~SilentNameServer() {
        if (udp_ >= 0)
            close(udp_);
        if (tcp_ >= 0)
            close(tcp_);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool ok() const { return ok_; }

    // Whether a query came (and waits unread) within the milliseconds given:
    // somebody asked this server.
    bool queried(int withinMs) const {
        struct pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        return ok_ && poll(p, 2, withinMs) > 0;
    }

    // The resolver configuration of a host that asks only this server, each
    // query given up after the seconds and attempts given.
    static std::string resolvConf(const std::string& address, int timeoutSeconds = 3, int attempts = 2) {
        return "nameserver " + address + "\noptions timeout:" + std::to_string(timeoutSeconds) +
               " attempts:" + std::to_string(attempts) + "\n";
    }

private:
    int udp_ = -1;
    int tcp_ = -1;
    bool ok_ = false;
};

}  // namespace dok::test
