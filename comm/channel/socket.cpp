// Plain sockets, port ranges and server sockets (see socket.h).
#include "comm/channel/socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "base/time/clock.h"
#include "conf/mode.h"
#include "conf/ports.h"
#include "comm/channel/channel_internal.h"
#include "comm/channel/channel_sock.h"
#include "comm/wire/header.h"
#include "comm/net/io.h"
#include "comm/names/name_service.h"
#include "comm/net/resolver_hook.h"
#include "comm/net/sockaddr.h"

namespace {

// CreateSock_ tests this word on each call, so a change by setQALChanSockOpt_ counts from the next
// socket on and leaves existing ones as they are.
int sockOptWord = 0;

constexpr int kListenBacklog = 1024;

// Where the next privileged client socket is tried; each creator keeps its own.
struct PrivPortState {
    // A value below the lowest privileged port, such as the initial 0, makes the next search start
    // again from the top.
    uint16_t next = 0;
    // Remembers whether the last call was privileged, so that a change from ordinary to privileged
    // ports restarts the countdown.
    unsigned char privileged = 0;
};

PrivPortState createSockState;
PrivPortState eauthSockState;

// True only after a whole search met nothing but ports in use; a search that ends on another error
// leaves it false.
bool privilegedPortsGone = false;

// Only AF_INET6 is ever replaced. Code that also builds an address must use the replaced family
// for it, or bind would get an address of another family than the socket's.
int effectiveFamily(int family) {
    return family == AF_INET6 && !isEnableSupport4IPv6() ? AF_INET : family;
}

bool authConfigured() {
    const char* v = genParams_[GP_QAL_AUTH].value;
    // A parameter set to an empty text counts as not configured.
    return v != nullptr && *v != '\0';
}

}  // namespace

socklen_t dok::chanWildcardAddress(int family, struct sockaddr_storage* addr) {
    // Zeroing leaves the port at 0, so a bind with this address lets the system choose unless the
    // caller sets a port.
    memset(addr, 0, sizeof *addr);
    addr->ss_family = (sa_family_t)family;
    sockaddr_setaddrspecial(addr, SOCKADDR_ANY);
    return (socklen_t)sockaddr_size(addr);
}

bool dok::privilegedPortsExhausted(void) {
    return privilegedPortsGone;
}

void dok::notePrivilegedPortsExhausted(bool exhausted) {
    privilegedPortsGone = exhausted;
}

// next belongs to the caller and carries over between calls, so each search goes on below the last
// port tried. If 1023 is busy and 1022 binds, next is left at 1021 for the following call. On
// failure errno is that of the last bind.
int dok::chanBindPrivilegedPort(int fd, int family, uint16_t& next, bool reuseWaiting) {
    privilegedPortsGone = false;
    // Needed on entry as well as in the loop: a bind that succeeds on the lowest port returns with
    // next already below the range.
    if (next < kPrivLow)
        next = kPrivHigh;
    // The 512 ports are all root has: a stream's port whose last connection
    // still waits out its close is taken again (only a connection to that
    // same peer is refused, at connect). Such a socket sets the option, so
    // that its own wait allows it too. Datagram sockets never share a port:
    // a reply would reach only one of them.
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (reuseWaiting && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM) {
        int on = 1;
        // The result is not checked, since without the option a waiting port merely counts as in
        // use and the search moves on.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    struct sockaddr_storage addr;
    socklen_t len = chanWildcardAddress(family, &addr);
    for (int attempt = 0; attempt < kPrivAttempts; attempt++) {
        sockaddr_setport(&addr, htons(next));
        // Stepping before the outcome is known means that neither a port just handed out nor a
        // busy one is the first tried next time.
        next--;
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), len) == 0)
            return 0;
        // Only these two errors concern the single port. Any other, such as missing permission,
        // would be expected on the remaining ports too, so the search stops at once.
        if (errno != EADDRINUSE && errno != EADDRNOTAVAIL)
            return -1;
        if (next < kPrivLow)
            next = kPrivHigh;
    }
    privilegedPortsGone = true;
    return -1;
}

namespace {

// A client socket on the wildcard address, on a privileged port counting down
// from 1023 when privileged, else on a port the system chooses.
int privClientSocket(const char* fn, PrivPortState& st, bool privileged, int family, int type) {
    if (family != AF_INET && family != AF_INET6) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    if (!privileged) {
        st.privileged = 0;
        st.next = 0;
    } else {
        if (!st.privileged)
            st.next = kPrivHigh;
        st.privileged = 1;
    }

    // Replaced here although Socket_ does the same, because the wildcard address built below has
    // to match the socket's real family.
    family = effectiveFamily(family);
    int s = Socket_(family, type, 0);
    if (s < 0) {
        if (dok::debugOn(LC_COMM))
            kx_syslog(LOG_DEBUG, "%s: Socket_ failed, %s", fn, strerror(errno));
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    if (!privileged) {
        struct sockaddr_storage addr;
        socklen_t len = dok::chanWildcardAddress(family, &addr);
        if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), len) == 0)
            return s;
        close(s);
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    if (dok::chanBindPrivilegedPort(s, family, st.next) == 0)
        return s;
    if (dok::debugOn(LC_COMM)) {
        if (errno == EADDRINUSE || errno == EADDRNOTAVAIL)
            kx_syslog(LOG_DEBUG, "%s: went through all , %s", fn, strerror(errno));
        else
            kx_syslog(LOG_DEBUG, "%s: bind failed, %s", fn, strerror(errno));
    }
    close(s);
    kxerrno = KXE_SOCKET_FAILED;
    return -1;
}

// One attempt at a listening TCP socket on the wildcard address and port.
// The descriptor, -1 on a resolver error or when nothing was bound, -2 when
// the last bind failed, -3 when listen failed.
int listenOnPort(const char* fn, int family, int port) {
    struct addrinfo* list = nullptr;
    int rc = my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, SOCK_STREAM, &list);
    if (rc != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %s.", fn, "getaddrinfo", gai_strerror(rc));
        return -1;
    }
    int s = -1;
    // The value returned if no address binds: it stays -1 when no socket could even be made and
    // becomes -2 once a bind has failed. A later address that binds makes it irrelevant.
    int result = -1;
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        int fd = Socket_(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0)
            continue;
        // Lets a restarted server take its port again while old connections still wait out their
        // close. Failure is only logged, since the bind may succeed anyway.
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
            kx_syslog(LOG_ERR, "%s: cannot set socket options: %s", fn, strerror(errno));
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            s = fd;
            break;
        }
        close(fd);
        kxerrno = KXE_SOCKET_FAILED;
        result = -2;
    }
    // The list can go only now, as the loop reads each address from it.
    dok::my_freeaddrinfo_(list);
    if (s < 0) {
        kxerrno = KXE_SOCKET_FAILED;
        return result;
    }
    if (listen(s, kListenBacklog) < 0) {
        close(s);
        kxerrno = KXE_SOCKET_FAILED;
        return -3;
    }
    return s;
}

bool familyOrAny(int family) {
    return family == AF_INET || family == AF_INET6 || family == 0;
}

long long nowMs() {
    using namespace std::chrono;
    // A steady clock keeps the deadline in TcpConnect_ right when the system time is changed.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int Socket_(int family, int type, int protocol) {
    // Programs the process starts must not inherit its sockets.
    int s = socket(effectiveFamily(family), type | SOCK_CLOEXEC, protocol);
    // A socket on 0, 1 or 2 would receive whatever the process writes to its standard streams, so
    // it is moved higher.
    if (s < 0 || s > 2)
        return s;
    // get_nonstd_desc_ closes what it passed through, the socket included,
    // when it fails.
    return get_nonstd_desc_(s);
}

// The caller must go on with the returned number only: a descriptor below 3 is closed here whether
// or not the move succeeds.
int get_nonstd_desc_(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    bool passed[3] = {false, false, false};
    int copy = fd;
    // The copy keeps the close-on-exec flag, which dup alone would drop.
    int dupCmd = (fcntl(fd, F_GETFD) & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD;
    // The low copies stay open until the loop ends, since closing one early would let the next
    // duplicate land on it again. With 0 in use and 2 free, fd 1 is copied to 2 and then to 3 or
    // above; 1 and 2 are closed afterwards.
    while (copy >= 0 && copy <= 2) {
        passed[copy] = true;
        copy = fcntl(copy, dupCmd, 0);
    }
    for (int i = 0; i <= 2; i++)
        if (passed[i])
            close(i);
    return copy;
}

int io_nonblock_(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK); }

int io_block_(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return flags;
    // The flags are read first so that only this one bit changes.
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int setQALChanSockOpt_(int opt) {
    int old = sockOptWord;
    sockOptWord = opt;
    return old;
}

int CreateSock_(int family, int type) {
    // Without root the port is never privileged. Root gets one when authentication is not
    // configured, and otherwise only if the option word has the CHAN_SOCKOPT_PPORT bit.
    bool privileged = geteuid() == 0 && (!authConfigured() || (sockOptWord & CHAN_SOCKOPT_PPORT));
    return privClientSocket("CreateSock_", createSockState, privileged, family, type);
}

int CreateSockEauth_(int family, int type) {
    // The option word plays no part here: configured authentication rules out a privileged port
    // even for root.
    bool privileged = geteuid() == 0 && nonPrivilegedPorts() == 0 && !authConfigured();
    return privClientSocket("CreateSockEauth_", eauthSockState, privileged, family, type);
}

int TcpCreate_(int family, int listenFlag, int port) {
    // Family 0 leaves the choice to the address lookup, which only the listening path performs; a
    // plain socket needs a definite family.
    if (!familyOrAny(family) || (family == 0 && !listenFlag)) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    if (listenFlag)
        return listenOnPort("TcpCreate_", family, port);
    int s = Socket_(family, SOCK_STREAM, 0);
    if (s < 0) {
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    return s;
}

int createSock2PortRange(int family, unsigned short low, unsigned short high) {
    static const char fn[] = "createSock2PortRange";
    if (!familyOrAny(family)) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    if (high < low || (low == 0 && high == 0))
        return listenOnPort(fn, family, 0);
    // port is an int so that the loop can end when high is 65535: it reaches 65536, where a 16-bit
    // counter would wrap to 0 and never stop.
    for (int port = low; port <= high; port++) {
        int s = listenOnPort(fn, family, port);
        // Every negative result moves on, so a port whose listen fails (-3) is passed over like
        // one whose bind fails (-2).
        if (s >= 0)
            return s;
    }
    kx_syslog(LOG_ERR,
              "%s: All ports in the range <%d-%d> are in use. Set a different port range with QAL_QUIB_PORT_RANGE "
              "in qal.conf.",
              fn, (int)low, (int)high);
    return -1;
}

svrsock* svrsockCreate_(unsigned short port, int backlog, struct sockaddr_storage* localAddr, int options) {
    static const char fn[] = "svrsockCreate_";
    if (backlog < 1)
        backlog = kListenBacklog;
    // Both blocks are allocated before any socket exists, so this failure has no descriptor to
    // close, and free accepts whichever pointer is null.
    svrsock* rec = static_cast<svrsock*>(calloc(1, sizeof(svrsock)));
    struct sockaddr_storage* addr = static_cast<struct sockaddr_storage*>(calloc(1, sizeof(struct sockaddr_storage)));
    if (rec == nullptr || addr == nullptr) {
        free(rec);
        free(addr);
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    int fd = -1;
    int asked = port;
    if (localAddr != nullptr) {
        int len = sockaddr_size(localAddr);
        // An address whose size cannot be told gives no socket and ends in the common failure
        // branch below.
        fd = len > 0 ? socket(localAddr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(localAddr), (socklen_t)len) < 0) {
            close(fd);
            fd = -1;
        }
        int p = sockaddr_getport(localAddr);
        // The port is kept in network order inside the address; an address without one counts as
        // 0, which makes the name lookup below necessary.
        asked = p < 0 ? 0 : ntohs((uint16_t)p);
    } else {
        struct addrinfo* list = nullptr;
        int rc = my_getaddrinfo_(nullptr, port, AI_PASSIVE, ipv6enabled() == 1 ? AF_INET6 : AF_INET, SOCK_STREAM,
                                 &list);
        if (rc != 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %s.", fn, "getaddrinfo", gai_strerror(rc));
        } else {
            for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
                fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
                if (fd < 0)
                    continue;
                if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0)
                    break;
                close(fd);
                fd = -1;
            }
            dok::my_freeaddrinfo_(list);
        }
    }
    socklen_t alen = sizeof *addr;
    // Asks the system which address was really bound. With a definite port a failure here is
    // tolerated, as the port is already known.
    bool named = fd >= 0 && getsockname(fd, reinterpret_cast<struct sockaddr*>(addr), &alen) == 0;
    // The order matters: listen runs only on a valid descriptor, and this one branch cleans up for
    // both ways of binding.
    if (fd < 0 || listen(fd, backlog) < 0 || (asked == 0 && !named)) {
        if (fd >= 0)
            close(fd);
        free(rec);
        free(addr);
        kxerrno = KXE_SOCKET_FAILED;
        return nullptr;
    }
    rec->sockfd = fd;
    // If port 0 was asked and the system bound 40123, the number is taken from the address
    // getsockname filled in, giving 40123.
    rec->port = asked != 0 ? asked : ntohs((uint16_t)sockaddr_getport(addr));
    // The record owns the address from here on; svrsockDestroy_ frees it.
    rec->localAddr = addr;
    rec->backlog = backlog;
    rec->options = options;
    return rec;
}

int svrsockAccept_(svrsock* sock, int) {
    if (sock == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    // An accepted socket does not inherit close-on-exec from the listener, so the flag is asked
    // for again. An interrupted accept is not retried and counts as a failure.
    int fd = accept4(sock->sockfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        kxerrno = KXE_ACCEPT_FAILED;
        return -1;
    }
    return fd;
}

char* svrsockToString_(svrsock* sock) {
    if (sock == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    const char* host = kx_getmyhostname2();
    if (host == nullptr)
        return nullptr;
    // Seven covers the colon, up to five digits and the terminating null; the mask below keeps the
    // port to five digits. A two-letter host gets 9 bytes, just enough for "ab:65535".
    size_t size = strlen(host) + 7;
    char* text = static_cast<char*>(malloc(size));
    if (text == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    snprintf(text, size, "%s:%u", host, (unsigned)(sock->port & 0xffff));
    return text;
}

void svrsockDestroy_(svrsock* sock) {
    if (sock == nullptr)
        return;
    close(sock->sockfd);
    free(sock->localAddr);
    free(sock);
}

int TcpConnect_(const char* host, int port, struct timeval* timeout) {
    struct addrinfo* list = host != nullptr && *host != '\0' ? ns_getAddrinfoByName_(host) : nullptr;
    if (list == nullptr) {
        kxerrno = KXE_BAD_HOST;
        return -1;
    }
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    // The first address is copied, within the bounds of addr, so that the list can be freed before
    // the connection is attempted.
    memcpy(&addr, list->ai_addr, list->ai_addrlen < sizeof addr ? list->ai_addrlen : sizeof addr);
    ns_freeaddrinfo(list);
    sockaddr_setport(&addr, htons((uint16_t)port));

    int s = Socket_(addr.ss_family, SOCK_STREAM, 0);
    if (s < 0) {
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    // Must come before connect: a blocking connect would wait by the system's own limit and the
    // caller's time-out would have no effect.
    if (io_nonblock_(s) < 0) {
        close(s);
        kxerrno = KXE_SYSCALL_FAILED;
        return -1;
    }
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), (socklen_t)sockaddr_size(&addr)) < 0 &&
        errno != EINPROGRESS) {
        close(s);
        kxerrno = KXE_CONNECT_FAILED;
        return -1;
    }
    // An absolute deadline, so that a wait resumed after a signal gets only the time left. A
    // time-out of 2 s and 500000 us gives now + 2500 ms; interrupted after 1000 ms, the second
    // poll waits 1500. -1 stands for no limit.
    long long deadline = timeout == nullptr ? -1 : nowMs() + timeout->tv_sec * 1000LL + timeout->tv_usec / 1000;
    // A signal may cut the wait short once; a second one gives up, since the
    // caller must not get a descriptor whose connection is not under way.
    for (int wait = 0; wait < 2; wait++) {
        struct pollfd p = {s, POLLOUT, 0};
        int ms = -1;
        if (deadline >= 0) {
            long long left = deadline - nowMs();
            // A deadline already past becomes 0, one last look without waiting; a negative value
            // would make poll wait forever.
            ms = left < 0 ? 0 : (int)left;
        }
        int rc = poll(&p, 1, ms);
        // poll also reports a socket whose connection failed, so a refused connection may return a
        // descriptor here too.
        if (rc > 0)
            return s;
        if (rc == 0) {
            kxerrno = KXE_TIME_OUT;
            break;
        }
        // Set before errno is tested, so the code also stands when the second wait is interrupted
        // and the loop runs out.
        kxerrno = KXE_SELECT_FAILED;
        if (errno != EINTR)
            break;
    }
    close(s);
    return -1;
}

char* getMsgBuffer_(int fd, int* len) {
    *len = -1;
    char hbuf[32];
    XDR xdrs;
    // xdrs decodes straight from hbuf, so hbuf has to stay in place until xdr_destroy.
    xdrmem_create(&xdrs, hbuf, sizeof hbuf, XDR_DECODE);
    NUVHeader hdr;
    int rc = readDecodeHdr_(fd, hbuf, b_read_fix, &xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (rc < 0) {
        kxerrno = KXE_MSG_FAILED;
        return nullptr;
    }
    // The length comes from the peer: bounded before anything is allocated.
    if (hdr.length > kChanMaxBody) {
        kxerrno = KXE_MSG_FAILED;
        return nullptr;
    }
    *len = (int)hdr.length;
    // An empty body also returns null; kxerrno 0 tells the caller that a message did arrive.
    if (*len == 0) {
        kxerrno = 0;
        return nullptr;
    }
    char* body = static_cast<char*>(malloc((size_t)*len));
    if (body == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    // Anything short of the full body is a failure, and the partial buffer is freed rather than
    // handed out.
    if (b_read_fix(fd, body, *len) != *len) {
        free(body);
        kxerrno = KXE_MSG_FAILED;
        return nullptr;
    }
    return body;
}

int dok::bindServiceSocket(int type, int port, int backlog, int options, const char* caller, int* family) {
    struct addrinfo* list = nullptr;
    int rc = my_getaddrinfo_(nullptr, port, AI_PASSIVE, ipv6enabled() == 1 ? AF_INET6 : AF_INET, type, &list);
    if (rc != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %s.", caller, "getaddrinfo", gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    // The loop ends with the first address that binds, and a socket that fails to bind is closed
    // before the next is tried.
    for (struct addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0)
            continue;
        if (options & CHAN_OPT_REUSEADDR) {
            int on = 1;
            // Has to precede bind, which is where address reuse is decided.
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            fd = s;
            *family = ai->ai_family;
        } else {
            close(s);
        }
    }
    dok::my_freeaddrinfo_(list);
    if (fd < 0) {
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    // Unmarked, every IPv4-mapped source would have to be taken on trust.
    if (type == SOCK_DGRAM && *family == AF_INET6 && !markIPv4Arrivals(fd)) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", caller, "setsockopt", "IP_PKTINFO");
        close(fd);
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    // With a backlog of 0 or less the socket is bound but does not listen, as datagram services
    // need.
    if (backlog > 0 && listen(fd, backlog) < 0) {
        close(fd);
        kxerrno = KXE_SOCKET_FAILED;
        return -3;
    }
    return fd;
}

namespace {

constexpr time_t kForgedLineInterval = 60;

// The forged sources found, and the count and time of the last line about
// them; any thread counts, whoever finds a minute passed writes the line.
std::atomic<long> forgedFound{0};
std::atomic<long> forgedLogged{0};
std::atomic<time_t> forgedLoggedAt{0};

bool isMappedSource(const struct msghdr& msg) {
    // A name shorter than an IPv6 socket address, such as an IPv4 one, cannot hold a mapped source
    // and must not be read as one.
    if (msg.msg_name == nullptr || msg.msg_namelen < sizeof(struct sockaddr_in6))
        return false;
    const auto* from = static_cast<const struct sockaddr_in6*>(msg.msg_name);
    return from->sin6_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&from->sin6_addr);
}

// Only the presence of the mark counts, not its content. The receive must have supplied a control
// buffer on a marked socket; otherwise a genuine IPv4 datagram would be taken for a forged one.
bool cameAsIPv4(const struct msghdr& msg) {
    if (msg.msg_control == nullptr)
        return false;
    for (const struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
         c = CMSG_NXTHDR(const_cast<struct msghdr*>(&msg), const_cast<struct cmsghdr*>(c)))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            return true;
    return false;
}

}  // namespace

bool dok::markIPv4Arrivals(int fd) {
    const int on = 1;
    return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

bool dok::forgedMappedSource(const struct msghdr& msg) {
    if (!isMappedSource(msg) || cameAsIPv4(msg))
        return false;
    // The increment yields this thread's own total, its datagram included, even when several
    // threads count at once.
    const long found = ++forgedFound;
    const time_t now = kx_time();
    time_t last = forgedLoggedAt.load();
    // The exchange succeeds only if no other thread has changed the time since it was loaded, so
    // one thread writes the line and the rest just count. With the last line at 1000, a find at
    // 1059 is silent and one at 1060 may log.
    if (now - last >= kForgedLineInterval && forgedLoggedAt.compare_exchange_strong(last, now)) {
        char text[INET6_ADDRSTRLEN] = "";
        const auto* from = static_cast<const struct sockaddr_in6*>(msg.msg_name);
        inet_ntop(AF_INET6, &from->sin6_addr, text, sizeof text);
        // The exchange stores the new total and returns the one at the previous line: with 12
        // found and 5 already reported, the line says 7.
        kx_syslog(LOG_WARNING,
                  "Dropped %ld datagrams that came over IPv6 from an IPv4-mapped source (the last from %s): such a "
                  "source is forged, not an IPv4 host",
                  found - forgedLogged.exchange(found), text);
    }
    return true;
}

long dok::forgedMappedSources(void) {
    return forgedFound.load();
}
