// Shared by the tests of the probes, the calls to the master and the
// wrong-master reply: the announcement model's cluster in a network namespace
// of the test's own whose loopback carries the hosts' addresses, this host's
// name known to the resolver, the channel table, and TCP peers the test opens
// on those addresses: one that answers, one that never accepts, and a
// scripted master that reads one request and answers it as told.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "comm/channel/channel.h"
#include "daemon/tests/announce_fixture.h"
#include "daemon/tests/raw_request.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace daemontest {

// A listening TCP socket on an address of the test's namespace.
class TcpListener {
public:
    // port 0 takes a free one.
    TcpListener(const std::string& address, int port = 0, int backlog = 8) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_storage ss = ipv4Address(address, port);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr*>(&ss), sizeof(struct sockaddr_in)) != 0 ||
            listen(fd_, backlog) != 0) {
            if (fd_ >= 0)
                close(fd_);
            fd_ = -1;
        }
    }
    ~TcpListener() {
        if (fd_ >= 0)
            close(fd_);
    }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const {
        struct sockaddr_in a = {};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<struct sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // The next connection, waited for within the event deadline; -1 when
    // none came.
    int acceptOne(int waitMs = (int)dok::test::kEventDeadline.count() * 1000) const {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Every byte the connection sends until it closes.
    static std::string readAll(int fd) {
        std::string all;
        char buf[4096];
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, (int)dok::test::kEventDeadline.count() * 1000) != 1)
                return all;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return all;
            all.append(buf, (size_t)n);
        }
    }

private:
    int fd_ = -1;
};

// The bytes of a reply: a header with the code and the length field (the
// body's size unless given), then the body.
inline std::string replyBytes(int code, const std::string& body, long length = -1) {
    RawHeader h;
    h.opCode = code;
    h.refCode = 0;
    h.length = length >= 0 ? (int)length : -1;
    return rawRequest(h, body);
}

// A master that accepts one connection, reads one request (header and body)
// and then writes its answer (when it has one) and closes, or stays silent
// until the caller closes.
class ScriptedMaster {
public:
    explicit ScriptedMaster(const std::string& address) : listener_(address) {}
    ~ScriptedMaster() {
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const { return listener_.ok(); }
    int port() const { return listener_.port(); }

    // silent: say nothing and wait for the caller to close.
    void serve(const std::string& answer, bool silent = false) {
        thread_ = std::thread([this, answer, silent] {
            int c = listener_.acceptOne();
            if (c < 0)
                return;
            request_ = readRequest(c);
            if (!silent && !answer.empty()) {
                ssize_t n = write(c, answer.data(), answer.size());
                (void)n;
            }
            if (silent)
                TcpListener::readAll(c);
            close(c);
        });
    }
    // The request read, once the master is done.
    std::string request() {
        if (thread_.joinable())
            thread_.join();
        return request_;
    }

private:
    static std::string readRequest(int c) {
        std::string got;
        char buf[65536];
        while (got.size() < 16 || got.size() < 16 + lengthOf(got)) {
            struct pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, (int)dok::test::kEventDeadline.count() * 1000) != 1)
                break;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        return got;
    }
    static size_t lengthOf(const std::string& bytes) {
        uint32_t len = 0;
        memcpy(&len, bytes.data() + 8, 4);
        return ntohl(len);
    }

    TcpListener listener_;
    std::thread thread_;
    std::string request_;
};

class MasterNet : public AnnounceModel {
protected:
    void SetUp() override {
        AnnounceModel::SetUp();
        if (HasFatalFailure())
            return;
        if (!dok::test::isolateNetwork())
            GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
        ASSERT_EQ(chanInit_(), 0);
        char system[1025] = "";
        gethostname(system, sizeof system);
        nstest::dns().add(system, {"198.18.1.1"}, "h00");
    }
    void TearDown() override {
        probeTimeout = 2;
        AnnounceModel::TearDown();
    }

    // The cluster of makeCluster with the hosts' addresses on the loopback.
    void makeReachableCluster(int n, int candidates) {
        makeCluster(n, candidates);
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(dok::test::addLoopbackAddress("198.18.1." + std::to_string(i + 1))) << strerror(errno);
    }
    static std::string addressOf(int index) { return "198.18.1." + std::to_string(index + 1); }
};

}  // namespace daemontest
