// A stand-in daemon for the client-library tests: answers on one UDP and one
// TCP socket at an address and port, following the daemon's reply convention
// (a reply code in opCode, the request's reference number, a body only after
// DOKE_OK or DOKE_WRONG_MASTER). What it answers is the test's choice: nothing,
// a redirect to another master, an error code, a stale reference number, or a
// reply sent from another address. Tests wait for the requests they expect
// (awaitRequests), never for a time; the thread never outlives the object and
// a handler that throws fails the test, not the process.
//
// The client library may fork a child right after a reply (a helper program,
// the authentication client): a thread inside the allocator at that moment
// would leave the child's allocator locked for ever. So once a reply has
// left, the daemon's thread touches the heap no more until the next request
// arrives: what a request needed is freed only then.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "comm/wire/cinfo_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"
#include "tests/support/wait.h"

namespace dok::test {

// One request as the fake daemon received it.
struct Request {
    NUVHeader hdr;
    std::string body;               // bytes after the header
    struct sockaddr_storage from;
    bool tcp = false;
    // When the kernel received it (a datagram's receive stamp; for TCP the
    // time its header was read): orders requests across fake daemons.
    struct timespec received = {0, 0};
};

// True when a was received before b.
inline bool receivedBefore(const Request& a, const Request& b) {
    return a.received.tv_sec != b.received.tv_sec ? a.received.tv_sec < b.received.tv_sec
                                                  : a.received.tv_nsec < b.received.tv_nsec;
}

// One datagram or TCP message the fake daemon sends for a request.
struct Answer {
    int code = DOKE_OK;
    std::string body;               // encoded body bytes
    bool fromAlt = false;           // UDP: send from the alternate-address socket
    int refDelta = 0;               // added to the request's reference number
    int version = 0;                // the header's version, as an older peer's; 0: current
};

// Answers for a request: none keeps the daemon silent.
using Handler = std::function<std::vector<Answer>(const Request&)>;

// Encodes a body record with its codec.
template <typename T>
std::string encodeBody(xdrproc_t codec, T* record) {
    std::vector<char> buf(1 << 20);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.version = NUV_XDR_VERSION;
    EXPECT_TRUE((*codec)(&xdrs, record, &hdr));
    return std::string(buf.data(), xdr_getpos(&xdrs));
}

// An authentication block as the client library sends it: the user's id
// (its group's too), name, kind and credential (for the external kind); the
// encoder writes the options word 2.
inline std::string authBody(int uid, const std::string& user, int kind = QAL_AUTH_NONE, const std::string& cred = "") {
    qalAuth a;
    memset(&a, 0, sizeof a);
    a.uid = uid;
    a.gid = uid;
    snprintf(a.user, sizeof a.user, "%s", user.c_str());
    a.kind = kind;
    std::string c = cred;
    a.cred.length = (int)c.size();
    a.cred.data = c.empty() ? nullptr : c.data();
    return encodeBody((xdrproc_t)xdr_qalAuth, &a);
}

// Decodes a request body with its codec; false when it does not decode.
template <typename T>
bool decodeBody(xdrproc_t codec, T* record, const Request& req) {
    std::string copy = req.body;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    NUVHeader hdr = req.hdr;
    return (*codec)(&xdrs, record, &hdr);
}

// A name body (at most 40 characters), as the cluster-name reply carries.
inline std::string nameBody(const char* text) {
    char buf[KX_NAMELEN + 1];
    snprintf(buf, sizeof buf, "%s", text);
    stringLen s = {buf, KX_NAMELEN};
    return encodeBody((xdrproc_t)xdr_stringLen, &s);
}

// A cluster-name list of one cluster, as DOK_GET_CLUSNAMES answers.
inline std::string clusterListBody(const char* cluster) {
    std::string name = cluster;
    char* names[1] = {name.data()};
    clusterList list = {1, names};
    return encodeBody((xdrproc_t)xdr_clusterList, &list);
}

inline Answer ok(const std::string& body = "") {
    Answer a;
    a.body = body;
    return a;
}

inline Answer refuse(int code) {
    Answer a;
    a.code = code;
    return a;
}

// DOKE_WRONG_MASTER naming a master (its TCP port in host order).
inline Answer redirect(const char* master, int tcpPort) {
    masterInfo info;
    memset(&info, 0, sizeof info);
    snprintf(info.masterName, sizeof info.masterName, "%s", master);
    info.portno = htons((uint16_t)tcpPort);
    Answer a;
    a.code = DOKE_WRONG_MASTER;
    a.body = encodeBody((xdrproc_t)xdr_masterInfo, &info);
    return a;
}

// DOKE_OK with a masterInfo body.
inline Answer masterIs(const char* master, int tcpPort) {
    Answer a = redirect(master, tcpPort);
    a.code = DOKE_OK;
    return a;
}

class FakeDok {
public:
    FakeDok(const std::string& addr, int port) : addr_(addr), port_(port) {
        getQalHeaderLen();  // decided here once the configuration has been read, before the thread reads it
        udp_ = bound(addr, port, SOCK_DGRAM);
        tcp_ = bound(addr, port, SOCK_STREAM);
        if (udp_ < 0 || tcp_ < 0 || listen(tcp_, 16) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "fake daemon cannot serve on " << addr << ":" << port << ": " << strerror(errno);
            return;
        }
        EXPECT_TRUE(stampOnArrival()) << "datagrams to " << addr << ":" << port << " carry no arrival stamp";
        thread_ = std::thread([this] { run(); });
    }
    ~FakeDok() {
        stop();
        for (int fd : {udp_, tcp_, alt_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
        for (int fd : conns_)
            close(fd);
    }
    FakeDok(const FakeDok&) = delete;
    FakeDok& operator=(const FakeDok&) = delete;

    // Stops serving and joins the thread (before what its handler uses goes);
    // reports a handler that threw. Safe to call more than once.
    void stop() noexcept {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            try {
                thread_.join();
            } catch (...) {
            }
        }
        std::string failure;
        {
            std::lock_guard<std::mutex> lock(mu_);
            failure.swap(handlerFailure_);
        }
        if (!failure.empty())
            ADD_FAILURE() << "fake daemon at " << addr_ << ":" << port_ << ": " << failure;
    }

    void handle(Handler h) {
        std::lock_guard<std::mutex> lock(mu_);
        handler_ = std::move(h);
    }
    // Answers every request with the same answers.
    void always(std::vector<Answer> answers) {
        handle([answers](const Request&) { return answers; });
    }
    // A UDP socket at another address (same port) for answers sent fromAlt.
    void altSource(const std::string& addr) {
        std::lock_guard<std::mutex> lock(mu_);
        alt_ = bound(addr, port_, SOCK_DGRAM);
        EXPECT_GE(alt_, 0) << "cannot bind " << addr;
    }
    // Requests received (with the code, when code >= 0).
    int count(int code = -1) const {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (const Request& r : requests_)
            n += code < 0 || r.hdr.opCode == code ? 1 : 0;
        return n;
    }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    // Waits until n requests (with the code, when code >= 0) have been
    // recorded: a silent daemon's thread may record one after the client has
    // given up on it. False when they have not come by the deadline.
    bool awaitRequests(int n, int code = -1) const {
        std::unique_lock<std::mutex> lock(mu_);
        auto counted = [&] {
            int k = 0;
            for (const Request& r : requests_)
                k += code < 0 || r.hdr.opCode == code ? 1 : 0;
            return k >= n;
        };
        return arrived_.wait_for(lock, kEventDeadline, counted);
    }
    int connections() const { return accepted_.load(); }

    // Sends bytes from the fake daemon's own UDP socket, its address and
    // port, as the daemon it stands for sends an announcement of its own.
    // True when they went out whole.
    bool sendFromDaemonPort(const std::string& bytes, const struct sockaddr_storage& to) const {
        return sendto(udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<const struct sockaddr*>(&to),
                      sizeof(struct sockaddr_in)) == (ssize_t)bytes.size();
    }

private:
    static int bound(const std::string& addr, int port, int type) {
        int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (s < 0)
            return -1;
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in in;
        memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        in.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, addr.c_str(), &in.sin_addr);
        if (bind(s, reinterpret_cast<struct sockaddr*>(&in), sizeof in) != 0) {
            close(s);
            return -1;
        }
        return s;
    }

    // Records the request, then asks the handler (outside the lock, so that
    // it may look at this daemon). A handler that throws answers nothing and
    // fails the test when the daemon stops.
    std::vector<Answer> answersFor(const Request& req) {
        Handler h;
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(req);
            h = handler_;
        }
        arrived_.notify_all();
        if (!h)
            return {};
        try {
            return h(req);
        } catch (const std::exception& e) {
            noteFailure(std::string("handler threw: ") + e.what());
        } catch (...) {
            noteFailure("handler threw");
        }
        return {};
    }
    void noteFailure(const std::string& what) {
        std::lock_guard<std::mutex> lock(mu_);
        if (handlerFailure_.empty())
            handlerFailure_ = what;
    }

    std::string encodeReply(const Request& req, const Answer& a) {
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        hdr.opCode = (int16_t)a.code;
        hdr.refCode = (uint16_t)(req.hdr.refCode + a.refDelta);
        hdr.version = NUV_XDR_VERSION;
        hdr.length = (uint32_t)a.body.size();
        char head[32];
        xdr_packNUVHeader(head, &hdr);
        // The encoder always writes the current version: an older peer's goes
        // into the version byte afterwards (normal headers carry no check word).
        if (a.version != 0)
            head[4] = (char)a.version;
        return std::string(head, (size_t)getQalHeaderLen()) + a.body;
    }

    // Asks the kernel to stamp each datagram as it arrives, and waits until it
    // does: the kernel turns stamping on for the whole system a moment after
    // the first socket asks, and until then stamps a datagram only when it is
    // read (which orders by the reading threads, not by arrival). A probe
    // sent to the socket proves it: its stamp is no later than its sending.
    bool stampOnArrival() {
        int one = 1;
        if (setsockopt(udp_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)
            return false;
        struct sockaddr_storage self;
        socklen_t selfLen = sizeof self;
        getsockname(udp_, reinterpret_cast<struct sockaddr*>(&self), &selfLen);
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bool stamped = waitFor([&] {
            struct timespec sent;
            char byte = 0;
            if (sendto(probe, &byte, 1, 0, reinterpret_cast<struct sockaddr*>(&self), selfLen) != 1)
                return false;
            clock_gettime(CLOCK_REALTIME, &sent);
            struct timespec got = {0, 0};
            char buf[16];
            if (!receiveStamped(udp_, buf, sizeof buf, nullptr, &got))
                return false;
            return got.tv_sec < sent.tv_sec || (got.tv_sec == sent.tv_sec && got.tv_nsec <= sent.tv_nsec);
        });
        close(probe);
        return stamped;
    }

    // Receives one datagram with its arrival stamp (now, when it has none);
    // its sender into *from when from is not null. The byte count, or -1.
    static ssize_t receiveStamped(int fd, char* buf, size_t size, struct sockaddr_storage* from,
                                  struct timespec* stamp, socklen_t* fromLen = nullptr) {
        struct iovec iov = {buf, size};
        char control[CMSG_SPACE(sizeof(struct timespec))];
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_name = from;
        msg.msg_namelen = from != nullptr ? sizeof *from : 0;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, 0);
        if (fromLen != nullptr)
            *fromLen = msg.msg_namelen;
        clock_gettime(CLOCK_REALTIME, stamp);
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                memcpy(stamp, CMSG_DATA(c), sizeof *stamp);
        return n;
    }

    static bool decodeHeader(const char* bytes, int n, NUVHeader* hdr) {
        std::string copy(bytes, (size_t)n);
        XDR xdrs;
        xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
        return xdr_NUVHeader(&xdrs, hdr);
    }

    void serveUdp() {
        char buf[65536];
        Request req;
        socklen_t len = 0;
        ssize_t n = receiveStamped(udp_, buf, sizeof buf, &req.from, &req.received, &len);
        int hlen = getQalHeaderLen();
        if (n < hlen || !decodeHeader(buf, hlen, &req.hdr))
            return;
        req.body.assign(buf + hlen, (size_t)(n - hlen));
        Held& h = hold(std::move(req));
        int alt;
        {
            std::lock_guard<std::mutex> lock(mu_);
            alt = alt_;
        }
        for (size_t i = 0; i < h.messages.size(); i++)
            sendto(h.answers[i].fromAlt ? alt : udp_, h.messages[i].data(), h.messages[i].size(), 0,
                   reinterpret_cast<struct sockaddr*>(&h.request.from), len);
    }

    // Reads exactly n bytes (the deadline only bounds a client that stalls);
    // false at end or on error.
    static bool readFull(int fd, char* buf, size_t n) {
        size_t done = 0;
        while (done < n) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, (int)std::chrono::milliseconds(kEventDeadline).count()) <= 0)
                return false;
            ssize_t r = read(fd, buf + done, n - done);
            if (r <= 0)
                return false;
            done += (size_t)r;
        }
        return true;
    }

    // One request on a connection; false when the peer closed it.
    bool serveTcp(int fd) {
        int hlen = getQalHeaderLen();
        char head[32];
        Request req;
        req.tcp = true;
        socklen_t len = sizeof req.from;
        getpeername(fd, reinterpret_cast<struct sockaddr*>(&req.from), &len);
        if (!readFull(fd, head, (size_t)hlen) || !decodeHeader(head, hlen, &req.hdr) || req.hdr.length > (1u << 20))
            return false;
        clock_gettime(CLOCK_REALTIME, &req.received);
        req.body.resize(req.hdr.length);
        if (req.hdr.length > 0 && !readFull(fd, req.body.data(), req.hdr.length))
            return false;
        Held& h = hold(std::move(req));
        for (const std::string& msg : h.messages)
            if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != (ssize_t)msg.size())
                return false;
        return true;
    }

    // A request with its answers and their encoded messages, kept until the
    // next request comes (see the top of this file).
    struct Held {
        Request request;
        std::vector<Answer> answers;
        std::vector<std::string> messages;
    };
    // Frees what the last request held, then answers this one and keeps it
    // all for the sending that follows.
    Held& hold(Request req) {
        held_ = Held();
        held_.request = std::move(req);
        held_.answers = answersFor(held_.request);
        for (const Answer& a : held_.answers)
            held_.messages.push_back(encodeReply(held_.request, a));
        return held_;
    }

    void run() {
        // Room made once: the loop itself allocates nothing (see the top).
        std::vector<struct pollfd> fds;
        fds.reserve(64);
        conns_.reserve(64);
        for (;;) {
            fds.clear();
            fds.push_back({stop_[0], POLLIN, 0});
            fds.push_back({udp_, POLLIN, 0});
            fds.push_back({tcp_, POLLIN, 0});
            for (int c : conns_)
                fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN)
                serveUdp();
            if (fds[2].revents & POLLIN) {
                int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns_.push_back(c);
                    accepted_++;
                }
            }
            for (size_t i = 3; i < fds.size(); i++) {
                if (fds[i].revents == 0)
                    continue;
                if (!serveTcp(fds[i].fd)) {
                    close(fds[i].fd);
                    conns_.erase(std::find(conns_.begin(), conns_.end(), fds[i].fd));
                }
            }
        }
    }

    std::string addr_;
    int port_;
    int udp_ = -1;
    int tcp_ = -1;
    int alt_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> conns_;
    std::atomic<int> accepted_{0};
    mutable std::mutex mu_;
    mutable std::condition_variable arrived_;
    Handler handler_;
    std::vector<Request> requests_;
    std::string handlerFailure_;
    Held held_;  // only the daemon's thread touches it
    std::thread thread_;
};

}  // namespace dok::test
