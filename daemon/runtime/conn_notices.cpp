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
#include <vector>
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
    bool question = false;  // the answer goes back to the main thread under key
    std::string key;
};

// What the main thread hands a lane's workers, and the questions' answers
// they hand back. A reset leaves a running worker with the old one.
struct Shared {
    explicit Shared(int most) : maxWorkers(most) {}
    std::mutex lock;
    std::condition_variable idle;
    std::deque<Notice> queued;
    std::vector<dok::ConnAnswer> answered;
    int workers = 0;
    const int maxWorkers;
};

// Notices go one at a time; questions each on a worker of their own, so
// that one to a peer that does not answer holds no other up.
std::shared_ptr<Shared> shared;
std::shared_ptr<Shared> questions;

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

// Reads exactly len bytes into buf by the deadline. An empty text, or what
// failed (closed: the peer closed before all had come).
std::string receive(int fd, char* buf, size_t len, std::chrono::steady_clock::time_point by, const char* closed) {
    size_t got = 0;
    while (got < len) {
        const ssize_t r = recv(fd, buf + got, len - got, 0);
        if (r > 0)
            got += (size_t)r;
        else if (r == 0)
            return closed;
        else if (errno != EAGAIN && errno != EINTR)
            return strerror(errno);
        else if (!waitFor(fd, POLLIN, by))
            return "no answer within the reply time-out";
    }
    return "";
}

// Reads the rest of a reply whose header is the first want bytes of *answer:
// the length the header gives, at most kMaxAnswerBytes. An empty text, or
// what failed.
std::string readBody(int fd, std::string* answer, std::chrono::steady_clock::time_point replyBy) {
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    XDR xdrs;
    xdrmem_create(&xdrs, answer->data(), (u_int)answer->size(), XDR_DECODE);
    const bool decoded = xdr_NUVHeader(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (!decoded)
        return "an answer whose header does not decode";
    if (hdr.length > (uint32_t)dok::kMaxAnswerBytes)
        return "an answer longer than " + std::to_string(dok::kMaxAnswerBytes) + " bytes";
    const size_t header = answer->size();
    answer->resize(header + hdr.length);
    return receive(fd, answer->data() + header, hdr.length, replyBy, "closed in the middle of the answer");
}

// A connected socket to the address, written the request, by the
// deadlines: from a privileged port when asked, else from any. The socket (or
// -1) into *fd, which the caller closes; an empty text, or what failed.
std::string connectAndSend(const struct sockaddr_storage& to, const std::string& bytes, bool privileged,
                           std::chrono::steady_clock::time_point connectBy,
                           std::chrono::steady_clock::time_point replyBy, int* fd) {
    *fd = privileged ? privilegedSocket(to.ss_family) : socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*fd < 0)
        return privileged ? "no privileged port to send from" : strerror(errno);
    fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) | O_NONBLOCK);
    int err = 0;
    socklen_t len = sizeof err;
    if (connect(*fd, reinterpret_cast<const struct sockaddr*>(&to), (socklen_t)sockaddr_size(&to)) < 0 &&
        errno != EINPROGRESS)
        return strerror(errno);
    if (!waitFor(*fd, POLLOUT, connectBy))
        return "no connection within the connect time-out";
    if (getsockopt(*fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)
        return strerror(err != 0 ? err : errno);
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t w = send(*fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w > 0)
            sent += (size_t)w;
        else if (w < 0 && errno != EAGAIN && errno != EINTR)
            return strerror(errno);
        else if (!waitFor(*fd, POLLOUT, replyBy))
            return "the request was not taken in time";
    }
    return "";
}

// Connects, writes the notice, reads the reply's header (and for a question
// its body, into *answer). An empty text when the receiver took the notice,
// else what failed.
std::string deliver(const Notice& n, std::string* answer) {
    const auto connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(DOK_CONN_TIMEOUT);
    const auto replyBy = connectBy + std::chrono::seconds(DOK_RECV_TIMEOUT);
    int fd = -1;
    std::string failure = connectAndSend(n.to, n.bytes, true, connectBy, replyBy, &fd);
    // The reply's header says the receiver served the notice; its answer is
    // the receiver's to log.
    char header[64];
    const size_t want = (size_t)getQalHeaderLen();
    if (failure.empty())
        failure = receive(fd, header, want, replyBy, "closed without an answer");
    if (failure.empty() && answer != nullptr) {
        answer->assign(header, want);
        failure = readBody(fd, answer, replyBy);
    }
    if (fd >= 0)
        close(fd);
    return failure;
}

void work(std::shared_ptr<Shared> s) {
    std::unique_lock<std::mutex> held(s->lock);
    while (!s->queued.empty()) {
        Notice n = std::move(s->queued.front());
        s->queued.pop_front();
        held.unlock();
        std::string answer;
        const std::string failure = deliver(n, n.question ? &answer : nullptr);
        if (!failure.empty() && !n.question)
            kx_syslog(LOG_WARNING, "%s: %s to %s not delivered: %s", kFname, n.what.c_str(), n.where.c_str(),
                      failure.c_str());
        held.lock();
        if (n.question)
            s->answered.push_back({std::move(n.key), n.to, failure.empty() ? std::move(answer) : std::string(),
                                   failure});
    }
    s->workers--;
    s->idle.notify_all();
}

// Encodes the request (code, body through codec, or none) into n.bytes.
// False when it could not be encoded (logged).
bool encodeNotice(Notice& n, int code, void* body, xdrproc_t codec) {
    if (dok::encodeRequest(code, body, codec, &n.bytes))
        return true;
    kx_syslog(LOG_ERR, "%s: %s to %s could not be encoded", kFname, n.what.c_str(), n.where.c_str());
    return false;
}

// Queues the notice on the lane (made on first use with at most most
// workers) and starts a worker when the lane has room for one. False when the
// queue is full or no thread could be had (both logged).
bool enqueue(std::shared_ptr<Shared>& lane, int most, Notice n) {
    if (lane == nullptr)
        lane = std::make_shared<Shared>(most);
    const std::string what = n.what;
    const std::string where = n.where;
    std::lock_guard<std::mutex> held(lane->lock);
    if (lane->queued.size() >= (size_t)dok::kMaxQueuedNotices) {
        kx_syslog(LOG_WARNING, "%s: %d notices wait already; %s to %s dropped", kFname, dok::kMaxQueuedNotices,
                  what.c_str(), where.c_str());
        return false;
    }
    lane->queued.push_back(std::move(n));
    if (lane->workers >= lane->maxWorkers)
        return true;
    // The worker starts with every signal blocked: the main loop takes them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = false;
    try {
        std::thread(work, lane).detach();
        lane->workers++;
        started = true;
    } catch (const std::system_error&) {
        kx_syslog(LOG_ERR, "%s: no thread to send %s", kFname, what.c_str());
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started && lane->workers == 0) {
        lane->queued.pop_back();
        return false;
    }
    return true;
}

}  // namespace

bool dok::encodeRequest(int code, void* body, xdrproc_t codec, std::string* bytes) {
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
    if (!encoded)
        return false;
    buf.resize(len);
    *bytes = std::move(buf);
    return true;
}

int dok::askForReplyCode(const struct sockaddr_storage& to, const std::string& bytes,
                         std::chrono::steady_clock::time_point by, std::string* why) {
    int fd = -1;
    std::string failure = connectAndSend(to, bytes, false, by, by, &fd);
    char header[64];
    const size_t want = (size_t)getQalHeaderLen();
    if (failure.empty())
        failure = receive(fd, header, want, by, "closed without an answer");
    if (fd >= 0)
        close(fd);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    if (failure.empty()) {
        XDR xdrs;
        xdrmem_create(&xdrs, header, (u_int)want, XDR_DECODE);
        if (!xdr_NUVHeader(&xdrs, &hdr) || hdr.opCode <= 0)
            failure = "an answer whose header does not decode";
        xdr_destroy(&xdrs);
    }
    if (!failure.empty()) {
        if (why != nullptr)
            *why = failure;
        return -1;
    }
    return hdr.opCode;
}

bool dok::sendNoticeOverConnection(const struct sockaddr_storage& to, int code, void* body, xdrproc_t codec,
                                   const char* what) {
    Notice n;
    n.to = to;
    n.what = what;
    n.where = dok::peerText(&to);
    return encodeNotice(n, code, body, codec) && enqueue(shared, 1, std::move(n));
}

bool dok::askOverConnection(const struct sockaddr_storage& to, int code, void* body, xdrproc_t codec, const char* what,
                            const std::string& key) {
    Notice n;
    n.to = to;
    n.what = what;
    n.where = dok::peerText(&to);
    n.question = true;
    n.key = key;
    return encodeNotice(n, code, body, codec) && enqueue(questions, kQuestionWorkers, std::move(n));
}

std::vector<dok::ConnAnswer> dok::takeConnAnswers(void) {
    std::vector<ConnAnswer> taken;
    if (questions == nullptr)
        return taken;
    std::lock_guard<std::mutex> held(questions->lock);
    taken.swap(questions->answered);
    return taken;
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
                                 [] { return shared->queued.empty() && shared->workers == 0; });
}

void dok::resetConnNotices(void) {
    shared.reset();
    questions.reset();
}
