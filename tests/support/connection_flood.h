// Connections from many addresses of one machine to a daemon, opened at a
// steady rate, each carrying one request and read until the daemon answers
// or shuts it: what root, or any user, of a machine outside the cluster can
// do with the addresses it holds. Each address connects in turn, from an
// ordinary port (any user's) or a privileged one (root's, 512 to 1023, each
// address's in turn so that no two connections share one for minutes). The
// flood runs on a thread of its own, made in the namespace of the thread that
// makes the object, until stop() or the object's end; it counts the
// connections opened and the answers by reply code.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/wire/header.h"
#include "daemon/tests/raw_request.h"

namespace dok::test {

class ConnectionFlood {
public:
    ConnectionFlood(std::vector<std::string> from, bool privileged, const std::string& to, int port,
                    std::string request, int perSecond)
        : from_(std::move(from)), privileged_(privileged), to_(daemontest::ipv4Address(to, port)),
          request_(std::move(request)), perSecond_(perSecond), nextPort_(from_.size(), kHighestPort) {
        thread_ = std::thread([this] { run(); });
    }
    ~ConnectionFlood() { stop(); }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Connections opened (the handshake begun), and those that found no
    // socket or port to leave from.
    int opened() const { return opened_; }
    int failed() const { return failed_; }
    // Connections the daemon answered, and the answers by reply code.
    int answered() const { return answered_; }
    std::map<int, int> answers() const {
        std::lock_guard<std::mutex> lock(mu_);
        return answers_;
    }
    // The answers as "code: count" words, for a test's output.
    std::string answersText() const {
        std::string text;
        for (const auto& [code, count] : answers())
            text += (text.empty() ? "" : ", ") + std::to_string(code) + ": " + std::to_string(count);
        return text;
    }

private:
    static constexpr int kLowestPort = 512;
    static constexpr int kHighestPort = 1023;
    // A connection nobody answers within this long is given up.
    static constexpr std::chrono::seconds kGiveUp{20};

    struct Open {
        int fd;
        bool written;
        std::string got;
        std::chrono::steady_clock::time_point since;
    };

    // A non-blocking socket on the address (of the n-th sender) connecting
    // to the daemon, or -1.
    int openFrom(size_t n) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        bool bound = false;
        for (int tries = 0; tries < 16 && !bound; tries++) {
            int port = 0;
            if (privileged_) {
                port = nextPort_[n];
                nextPort_[n] = port > kLowestPort ? port - 1 : kHighestPort;
            }
            struct sockaddr_storage self = daemontest::ipv4Address(from_[n], port);
            bound = bind(fd, reinterpret_cast<struct sockaddr*>(&self), sizeof(struct sockaddr_in)) == 0;
            if (!bound && (!privileged_ || errno != EADDRINUSE))
                break;
        }
        if (!bound || (connect(fd, reinterpret_cast<const struct sockaddr*>(&to_), sizeof(struct sockaddr_in)) != 0 &&
                       errno != EINPROGRESS)) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The reply code of a whole header in got, or -1 while it is not in.
    static int replyCode(std::string& got) {
        if (got.size() < 16)
            return -1;
        XDR xdrs;
        xdrmem_create(&xdrs, got.data(), (u_int)got.size(), XDR_DECODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        const bool decoded = xdr_NUVHeader(&xdrs, &hdr);
        xdr_destroy(&xdrs);
        return decoded ? (uint16_t)hdr.opCode : -1;
    }

    void note(int code) {
        std::lock_guard<std::mutex> lock(mu_);
        answers_[code]++;
        answered_++;
    }

    // Takes what the connection has for it: false once it is done with.
    bool serve(Open& c, short revents) {
        if (!c.written) {
            if (revents & (POLLERR | POLLHUP))
                return false;
            if (!(revents & POLLOUT))
                return true;
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
                write(c.fd, request_.data(), request_.size()) != (ssize_t)request_.size())
                return false;
            c.written = true;
            return true;
        }
        if (!(revents & (POLLIN | POLLERR | POLLHUP)))
            return true;
        char buf[4096];
        const ssize_t n = read(c.fd, buf, sizeof buf);
        if (n > 0) {
            const bool before = replyCode(c.got) >= 0;
            c.got.append(buf, (size_t)n);
            const int code = replyCode(c.got);
            if (!before && code >= 0)
                note(code);
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        const auto step = std::chrono::microseconds(1000000 / perSecond_);
        auto next = Clock::now();
        size_t sender = 0;
        std::vector<Open> open;
        while (!stop_) {
            const auto now = Clock::now();
            if (now >= next) {
                next += step;
                const int fd = openFrom(sender);
                sender = (sender + 1) % from_.size();
                if (fd >= 0) {
                    opened_++;
                    open.push_back({fd, false, "", now});
                } else {
                    failed_++;
                }
            }
            std::vector<struct pollfd> fds;
            for (const Open& c : open)
                fds.push_back({c.fd, (short)(c.written ? POLLIN : POLLOUT), 0});
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            poll(fds.data(), fds.size(), wait > 0 ? (int)wait : 0);
            std::vector<Open> kept;
            for (size_t i = 0; i < open.size(); i++) {
                if (serve(open[i], fds[i].revents) && Clock::now() - open[i].since < kGiveUp)
                    kept.push_back(std::move(open[i]));
                else
                    close(open[i].fd);
            }
            open.swap(kept);
        }
        for (const Open& c : open)
            close(c.fd);
    }

    std::vector<std::string> from_;
    bool privileged_;
    struct sockaddr_storage to_;
    std::string request_;
    int perSecond_;
    std::vector<int> nextPort_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::atomic<int> failed_{0};
    std::atomic<int> answered_{0};
    mutable std::mutex mu_;
    std::map<int, int> answers_;
    std::thread thread_;
};

}  // namespace dok::test
