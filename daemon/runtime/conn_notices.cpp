// Notices sent over connections by a worker thread (see conn_notices.h).
#include "daemon/runtime/conn_notices.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "comm/client/call_dok.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/header.h"
#include "daemon/runtime/reply.h"

namespace {

const char kFname[] = "sendNoticeOverConnection";

// The lowest and highest privileged port a notice leaves from.
constexpr int kLowPort = 512;
constexpr int kHighPort = 1023;

struct Notice {
    struct sockaddr_storage to;
    std::string bytes;
    std::string what;
    std::string where;
};

// What the main thread hands the worker. A reset leaves a running worker with
// the old one.
struct Shared {
    std::mutex lock;
    std::condition_variable idle;
    std::deque<Notice> queued;
    bool working = false;
};

std::shared_ptr<Shared> shared;

// A socket of the address's family bound to a free privileged port, -1 when
// none is free (or no socket can be had).
int privilegedSocket(int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    for (int port = kHighPort; port >= kLowPort; port--) {
        struct sockaddr_storage local = {};
        local.ss_family = (sa_family_t)family;
        sockaddr_setport(&local, htons((uint16_t)port));
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), (socklen_t)sockaddr_size(&local)) == 0)
            return fd;
        if (errno != EADDRINUSE)
            break;
    }
    close(fd);
    return -1;
}

// Waits for the events on the socket until the deadline. True when they came.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        const int n = poll(&p, 1, (int)left.count());
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Connects, writes the notice, reads the reply's header. An empty text when
// the receiver took the notice, else what failed.
std::string deliver(const Notice& n) {
    const int fd = privilegedSocket(n.to.ss_family);
    if (fd < 0)
        return "no privileged port to send from";
    std::string failure;
    const auto connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(DOK_CONN_TIMEOUT);
    const auto replyBy = connectBy + std::chrono::seconds(DOK_RECV_TIMEOUT);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int err = 0;
    socklen_t len = sizeof err;
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&n.to), (socklen_t)sockaddr_size(&n.to)) < 0 &&
        errno != EINPROGRESS) {
        failure = strerror(errno);
    } else if (!waitFor(fd, POLLOUT, connectBy)) {
        failure = "no connection within the connect time-out";
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
        failure = strerror(err != 0 ? err : errno);
    }
    size_t sent = 0;
    while (failure.empty() && sent < n.bytes.size()) {
        const ssize_t w = send(fd, n.bytes.data() + sent, n.bytes.size() - sent, MSG_NOSIGNAL);
        if (w > 0)
            sent += (size_t)w;
        else if (w < 0 && errno != EAGAIN && errno != EINTR)
            failure = strerror(errno);
        else if (!waitFor(fd, POLLOUT, replyBy))
            failure = "the request was not taken in time";
    }
    // The reply's header says the receiver served the notice; its answer is
    // the receiver's to log.
    char header[64];
    size_t got = 0;
    const size_t want = (size_t)getQalHeaderLen();
    while (failure.empty() && got < want) {
        const ssize_t r = recv(fd, header + got, want - got, 0);
        if (r > 0)
            got += (size_t)r;
        else if (r == 0)
            failure = "closed without an answer";
        else if (errno != EAGAIN && errno != EINTR)
            failure = strerror(errno);
        else if (!waitFor(fd, POLLIN, replyBy))
            failure = "no answer within the reply time-out";
    }
    close(fd);
    return failure;
}

void work(std::shared_ptr<Shared> s) {
    std::unique_lock<std::mutex> held(s->lock);
    while (!s->queued.empty()) {
        Notice n = std::move(s->queued.front());
        s->queued.pop_front();
        held.unlock();
        const std::string failure = deliver(n);
        if (!failure.empty())
            kx_syslog(LOG_WARNING, "%s: %s to %s not delivered: %s", kFname, n.what.c_str(), n.where.c_str(),
                      failure.c_str());
        held.lock();
    }
    s->working = false;
    s->idle.notify_all();
}

}  // namespace

bool dok::sendNoticeOverConnection(const struct sockaddr_storage& to, int code, void* body, xdrproc_t codec,
                                   const char* what) {
    Notice n;
    n.to = to;
    n.what = what;
    n.where = dok::peerText(&to);
    std::string buf(DOK_REQ_BUFSIZE, '\0');
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = (int16_t)code;
    hdr.refCode = (uint16_t)getRefNum_();
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    const bool encoded = xdr_encodeMsg_NUV(&xdrs, body, &hdr, codec, 0, nullptr);
    const u_int len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!encoded) {
        kx_syslog(LOG_ERR, "%s: %s to %s could not be encoded", kFname, what, n.where.c_str());
        return false;
    }
    buf.resize(len);
    n.bytes = std::move(buf);
    if (shared == nullptr)
        shared = std::make_shared<Shared>();
    std::lock_guard<std::mutex> held(shared->lock);
    if (shared->queued.size() >= (size_t)kMaxQueuedNotices) {
        kx_syslog(LOG_WARNING, "%s: %d notices wait already; %s to %s dropped", kFname, kMaxQueuedNotices, what,
                  n.where.c_str());
        return false;
    }
    shared->queued.push_back(std::move(n));
    if (shared->working)
        return true;
    // The worker starts with every signal blocked: the main loop takes them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(work, shared).detach();
        shared->working = true;
    } catch (const std::system_error&) {
        kx_syslog(LOG_ERR, "%s: no thread to send %s", kFname, what);
        shared->queued.pop_back();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return shared->working;
}

bool dok::daemonAddressOf(const char* host, struct sockaddr_storage* to) {
    if (host == nullptr)
        return false;
    dok::UniqueAddrinfo found(ns_getAddrinfoByName_(host));
    if (found == nullptr || found->ai_addr == nullptr || found->ai_addrlen > sizeof *to)
        return false;
    memset(to, 0, sizeof *to);
    memcpy(to, found->ai_addr, found->ai_addrlen);
    const unsigned short port = getDokTcpPort_();
    if (port == 0xFFFF)
        return false;
    sockaddr_setport(to, port);
    return true;
}

bool dok::noticesDrained(int ms) {
    if (shared == nullptr)
        return true;
    std::unique_lock<std::mutex> held(shared->lock);
    return shared->idle.wait_for(held, std::chrono::milliseconds(ms),
                                 [] { return shared->queued.empty() && !shared->working; });
}

void dok::resetConnNotices(void) {
    shared.reset();
}
