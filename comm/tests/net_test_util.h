// Helpers of the socket and channel tests: a private network namespace so
// that port numbers are predictable, loopback addresses and ports, and the
// bytes of a message.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "comm/wire/header.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

// A test that closes the descriptors it keeps when it ends.
class KeepsDescriptors : public ::testing::Test {
protected:
    void TearDown() override { closeKept(); }
    // Closes fd when the test ends (or at closeKept); returns it.
    int keep(int fd) {
        if (fd >= 0)
            open_.push_back(fd);
        return fd;
    }
    void closeKept() {
        for (int fd : open_)
            close(fd);
        open_.clear();
    }

    std::vector<int> open_;
};

// The local port of a socket in host byte order, or -1.
inline int localPort(int fd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
        return -1;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
    return -1;
}

inline struct sockaddr_storage loopback4(int port) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons((uint16_t)port);
    return ss;
}

inline struct sockaddr_storage loopback6(int port) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons((uint16_t)port);
    return ss;
}

// A socket of the type bound to the family's wildcard address (or loopback)
// and port; listening when it is a stream socket and listen is true. -1 on
// failure.
inline int boundSocket(int family, int type, int port, bool listenToo = true, bool loopback = false) {
    int s = socket(family, type, 0);
    if (s < 0)
        return -1;
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    if (family == AF_INET) {
        ss = loopback4(port);
        if (!loopback)
            reinterpret_cast<struct sockaddr_in*>(&ss)->sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        ss = loopback6(port);
        if (!loopback)
            reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_addr = in6addr_any;
    }
    socklen_t len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&ss), len) != 0 ||
        (type == SOCK_STREAM && listenToo && listen(s, 16) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

// A port on loopback where nobody listens (TCP and UDP).
inline int closedPort() {
    int s = boundSocket(AF_INET, SOCK_STREAM, 0, false, true);
    int port = localPort(s);
    close(s);
    return port;
}

// An encoded header announcing a body of the given length, followed by body.
inline std::string message(const std::string& body, uint32_t announced) {
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = 6;
    hdr.length = announced;
    char buf[32];
    xdr_packNUVHeader(buf, &hdr);
    return std::string(buf, (size_t)getQalHeaderLen()) + body;
}
inline std::string message(const std::string& body) { return message(body, (uint32_t)body.size()); }

// Raises the soft descriptor limit to the hard one; false when that is below
// want.
inline bool raiseFdLimit(rlim_t want) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < want)
        return false;
    rl.rlim_cur = rl.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Writes all of text to fd; false when it cannot.
inline bool sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Waits until fd is readable (a datagram, a connection or bytes have
// arrived); false at the deadline.
inline bool readableWithin(int fd, std::chrono::milliseconds deadline = dok::test::kEventDeadline) {
    struct pollfd p = {fd, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, (int)deadline.count())) < 0 && errno == EINTR) {
    }
    return rc == 1 && (p.revents & POLLIN) != 0;
}

// Connections that completed and wait in a listener's accept queue; -1 when
// fd is no TCP listener.
inline int acceptQueueLength(int listener) {
    struct tcp_info info;
    socklen_t len = sizeof info;
    if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_LISTEN)
        return -1;
    return (int)info.tcpi_unacked;  // a listener reports its accept queue here
}

// Fills the accept queue of a listener made with a backlog of 0, so that
// further connection attempts go unanswered: connects from two non-blocking
// sockets (handed to the caller in fds, to be closed by it) and waits until
// the queue holds a connection. False when it never does.
inline bool fillAcceptQueue(int listener, int fds[2]) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(listener, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
        return false;
    for (int i = 0; i < 2; i++) {
        fds[i] = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fds[i], reinterpret_cast<struct sockaddr*>(&ss), len);
    }
    return dok::test::waitFor([listener] { return acceptQueueLength(listener) >= 1; });
}
