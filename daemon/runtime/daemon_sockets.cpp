// The daemon's port and its UDP and TCP channels.
#include "daemon/runtime/daemon_sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <string_view>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/channel/socket.h"
#include "comm/client/call_dok.h"
#include "comm/names/host_cache.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"

uint16_t dok_port = 0;
uint16_t dok_conf_port = 0;
uint16_t dok_tcp_port = 0;
int dokSock = -1;
int dokTcpSock = -1;

namespace {

// Whether the port's line below was logged.
bool portProofNoted = false;

// Whether the UDP socket was the process before this one's, handed over at
// its restart: its receive buffer is as that process left it.
bool udpHandedOver = false;
// What the receive buffer was asked to be (half what it reported) before
// dok::leaveUdpSocketUnread raised it; 0 when it was not raised.
long rcvBufBeforeRaise = 0;

// Logs once, at start-up, that the daemon port (host order) proves nothing
// when it is 1024 or above: only a port below 1024 is one only root can bind.
// A host that takes its configuration from the master is told what that
// means for it: it writes what the master's port answers.
void notePortProof(int port) {
    if (portProofNoted || port <= 0 || port < 1024)
        return;
    portProofNoted = true;
    const char* getConf = dokParams[DP_NUV_GET_CONF].value;
    const bool fromMaster = getConf != nullptr && strcasecmp(getConf, "DOK") == 0;
    kx_syslog(LOG_WARNING,
              "The daemon port %d is 1024 or above, so any user can bind it where no daemon holds it: a request "
              "from it proves nothing about its sender. Administrator requests are accepted only from a "
              "privileged port or with QAL_AUTH=eauth.%s",
              port,
              fromMaster ? " This host takes its configuration from whoever holds the master's port "
                           "(QAL_GET_CONF=DOK): while the master's daemon is not running, any user of the master "
                           "host can bind that port and give this host the settings it writes into its qal.conf, "
                           "its master list among them. A port below 1024 is the safe choice."
                         : "");
}


const char kInitSock[] = "initSock";
const int kTries = 3;
const int kRetryMs = 5000;

// The port in host order: NUV_DOK_PORT, else the debug port in a debug or
// check run, else the "dok" service; 0 when none (logged).
int choosePort(int checkMode) {
    const char* configured = dokParams[DP_NUV_DOK_PORT].value;
    if (configured != nullptr)
        return checkDokPort(configured, kInitSock);
    if (dok_debug != 0 || checkMode)
        return DOK_DEBUG_PORT;
    struct servent* se = getservbyname("dok", "udp");
    if (se == nullptr) {
        kx_syslog(LOG_ERR, "%s: Service dok/udp is unknown. Read %s Guide for help", kInitSock, capitalPrefix);
        return 0;
    }
    return ntohs((uint16_t)se->s_port);
}

// A virtual host named "host:port" serves that port (with the service
// offset); a name without one keeps the port.
int virtualHostPort(int port) {
    if (!virtualCluster || myVirtualHostname == nullptr)
        return port;
    int p = Getportbyhost_(myVirtualHostname, 0);
    if (p > 0 && p < 65535)
        port = p;
    kx_syslog(LOG_DEBUG, "%s VIRTUAL <%s> will bind to port <%d>", kInitSock, myVirtualHostname, port);
    return port;
}

// Up to three tries five seconds apart; the channel, or a negative result.
template <class Open>
int tryThreeTimes(Open open) {
    int ch = -1;
    for (int i = 0; i < kTries; i++) {
        ch = open();
        if (ch >= 0 || ch == UDP_THREAD_CHAN)
            return ch;
        if (i + 1 < kTries)
            dokStartSleepHook(kRetryMs);
    }
    return ch;
}

void logBindFailure(const char* kind, int port) {
    int bindErrno = errno;
    const char* host = kx_getmyhostname();
    // Another process holds the port: on a port any user may bind, that may
    // be a user who took it while no daemon held it.
    std::string held;
    if (bindErrno == EADDRINUSE && port >= 1024)
        held = std::string(" Another process holds the port; on a port of 1024 or above that may be any user of "
                           "the host: a port below 1024, which only root can bind, is the safe choice for ") +
               capitalPrefix + "_DOK_PORT.";
    errno = bindErrno;
    kx_syslog(LOG_ERR,
              "%s: chanServSocketExt_(). A socket operation has failed on the configured %s port <%hu> on host "
              "<%s>. Reason: <%m>. Fatal error. Either change the port number in %s.conf (%s_DOK_PORT) or terminate "
              "the other process that is bound to the port.%s",
              kInitSock, kind, (unsigned short)port, host != nullptr ? host : "",
              prefix, capitalPrefix, held.c_str());
}

// The sockets the process before this one handed over (-1: none), until
// initSock adopts or closes them.
int handedUdp = -1;
int handedTcp = -1;

// The family the daemon binds its sockets in: IPv6 (taking IPv4 as well)
// while IPv6 is in use, else IPv4.
int serviceFamily(void) {
    return ipv6enabled() == 1 ? AF_INET6 : AF_INET;
}

// Lets go of a handed descriptor the daemon does not take over. A standard
// descriptor (0 to 2) is pointed at /dev/null rather than closed: closed, it
// would be the next descriptor the daemon opens, its sockets among them, and
// what the daemon writes to its standard output or error would go there.
void dropHanded(int fd) {
    if (fd > STDERR_FILENO) {
        close(fd);
        return;
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, fd) < 0)
        close(fd);
    if (null >= 0 && null != fd)
        close(null);
}

// The socket's integer option, -1 when it cannot say.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// Whether the address is the wildcard address of its family.
bool wildcardAddress(const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
    return a.ss_family == AF_INET6 &&
           IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const struct sockaddr_in6&>(a).sin6_addr);
}

// Why the socket is not one this process would bind itself on the port (host
// order) with the type: a UDP socket, or a listening TCP socket, of the
// service family, bound to the wildcard address and the port, on no one
// device, connected to no peer, without SO_REUSEPORT (its maker could bind
// another socket on the port and take its datagrams or connections) and,
// for UDP, without SO_REUSEADDR (anyone could). Null when it is one.
const char* notTheDaemons(int fd, int type, int port, struct sockaddr_storage* bound) {
    if (intOption(fd, SOL_SOCKET, SO_TYPE) != type ||
        intOption(fd, SOL_SOCKET, SO_PROTOCOL) != (type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP))
        return type == SOCK_DGRAM ? "not a UDP socket" : "not a TCP socket";
    socklen_t len = sizeof *bound;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(bound), &len) != 0 || bound->ss_family != serviceFamily())
        return "not of the daemon's address family";
    if (sockaddr_getport(bound) != htons((uint16_t)port))
        return "not on the port";
    struct sockaddr_storage peer;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0 || errno != ENOTCONN)
        return "connected to one peer";
    if (!wildcardAddress(*bound))
        return "bound to one address only";
    char device[IFNAMSIZ + 1] = "";
    len = sizeof device - 1;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &len) != 0 || (len > 0 && device[0] != '\0'))
        return "bound to one device only";
    if (intOption(fd, SOL_SOCKET, SO_REUSEPORT) != 0)
        return "open to another socket on the port (SO_REUSEPORT)";
    if (type == SOCK_DGRAM && intOption(fd, SOL_SOCKET, SO_REUSEADDR) != 0)
        return "open to another socket on the port (SO_REUSEADDR)";
    if (type == SOCK_STREAM && intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1)
        return "not listening";
    // Marked as bindServiceSocket marks what it binds.
    if (type == SOCK_DGRAM && bound->ss_family == AF_INET6 && !dok::markIPv4Arrivals(fd))
        return "not marked for its IPv4 arrivals";
    return nullptr;
}

// The handed socket (taken from *handed) when it is one this process would
// bind itself on the port (host order) with the type (notTheDaemons); else
// -1, and a handed descriptor is let go of (dropHanded; the port the
// configuration chooses now is bound afresh).
int adoptHanded(int* handed, int type, int port, int* family) {
    const int fd = std::exchange(*handed, -1);
    if (fd < 0)
        return -1;
    struct sockaddr_storage bound = {};
    if (const char* why = notTheDaemons(fd, type, port, &bound)) {
        kx_syslog(LOG_INFO, "%s: The %s descriptor <%d> the restart handed over is not the daemon's socket on port <%d> "
                            "(%s); the port is bound afresh",
                  kInitSock, type == SOCK_DGRAM ? "UDP" : "TCP", fd, port, why);
        dropHanded(fd);
        return -1;
    }
    *family = bound.ss_family;
    return fd;
}

// Asks for a buffer of want bytes of the socket, past the system's limit
// only with the right to, else up to it.
void setBuffer(int fd, int opt, int forceOpt, const char* name, long want) {
    const int size = (int)std::min(want, (long)INT_MAX / 2);
    if (setsockopt(fd, SOL_SOCKET, forceOpt, &size, sizeof size) != 0 &&
        setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size) != 0)
        kx_syslog(LOG_ERR, "%s: %s(%s, %d) failed, %m.", "sizeDaemonBuffers", "setsockopt", name, size);
}

// The size the socket reports for the buffer, -1 when it cannot say. The
// kernel reports twice what was asked, the half being its bookkeeping.
long reportedBuffer(int fd, int opt) {
    return intOption(fd, SOL_SOCKET, opt);
}

// Gives the daemon's UDP socket the buffer wanted(current), past the
// system's limit where the process may; the size the socket reports
// afterwards, -1 without a socket.
template <class Wanted>
long sizeBuffer(int opt, int forceOpt, const char* name, Wanted wanted) {
    const int fd = dok::daemonUdpFd();
    if (fd < 0)
        return -1;
    // What is asked is compared with what was asked.
    const long want = wanted(std::max(reportedBuffer(fd, opt), 0L) / 2);
    if (want > 0)
        setBuffer(fd, opt, forceOpt, name, want);
    return reportedBuffer(fd, opt);
}

// The receive buffer a socket of the daemon's own starts with (as reported),
// -1 when no socket can be made to ask.
long freshRcvBuf() {
    const dok::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return fd ? reportedBuffer(fd.get(), SO_RCVBUF) : -1;
}

// Gives the daemon's UDP socket a receive buffer of size bytes (as asked)
// once what waits in it has been read.
void sizeRcvBufOnceDrained(long size) {
    dok::whenUdpSocketDrained([size] {
        if (const int fd = dok::daemonUdpFd(); fd >= 0)
            setBuffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, "SO_RCVBUF", size);
    });
}

}  // namespace

int checkDokPort(const char* text, const char* caller) {
    int port = 0;
    if (text != nullptr && dok::parseNumber(text, port) && port >= 1 && port <= 65535)
        return port;
    kx_syslog(LOG_ERR,
              "%s: Invalid port number <%s> specified for %s_DOK_PORT. Fatal error. Change the %s_DOK_PORT setting "
              "in the %s.conf file. The port must be between 1 and 65535",
              caller, dokParams[DP_NUV_DOK_PORT].value != nullptr ? dokParams[DP_NUV_DOK_PORT].value : "",
              capitalPrefix, capitalPrefix, prefix);
    return 0;
}

int initSock(int checkMode) {
    int port = choosePort(checkMode);
    if (port == 0)
        return -1;
    port = virtualHostPort(port);
    dok_conf_port = (uint16_t)port;

    // The sockets of the process before this one, when it restarted into
    // this one, are taken over: their port was never free for another
    // process to take. Both are judged before anything is bound: one not
    // taken over goes first, and with it whatever it holds of the port.
    int family = AF_INET;
    int tcpFamily = AF_INET;
    const int handedUdpFd = adoptHanded(&handedUdp, SOCK_DGRAM, port, &family);
    dok::UniqueFd handedTcpFd(adoptHanded(&handedTcp, SOCK_STREAM, port, &tcpFamily));
    udpHandedOver = handedUdpFd >= 0;
    // A host outside the master list never sizes its buffer for the
    // cluster (sizeDaemonRcvBuf, a master candidate's): it gives the one the
    // process before raised the size a socket of its own starts with.
    if (const long fresh = udpHandedOver && !isMasterCandidate ? freshRcvBuf() : -1; fresh >= 0)
        sizeRcvBufOnceDrained(fresh / 2);
    if (handedUdpFd >= 0)
        dokSock = useUdpThread ? dok::serveUdpSocket(handedUdpFd, family)
                               : chanAddServSocket_(handedUdpFd, SOCK_DGRAM,
                                                    family == AF_INET6 ? CHAN_FLAG_IPV6_DGRAM | CHAN_FLAG_IPV4_MARKED : 0);
    else
        dokSock = tryThreeTimes([port] {
            return useUdpThread ? openUdpChan(SOCK_DGRAM, port, -1, 0) : chanServSocketExt_(SOCK_DGRAM, port, -1, 0);
        });
    if (dokSock < 0 && dokSock != UDP_THREAD_CHAN) {
        if (kxerrno == KXE_SOCKET_FAILED)
            logBindFailure("UDP", port);
        else
            kx_syslog(LOG_ERR, "%s: unable to UDP socket using port %d; another DOK may be running. %s.", kInitSock,
                      port, kx_sysmsg());
        dokSock = -1;
        return -1;
    }
    dok_port = htons((uint16_t)port);
    dok_conf_port = dok_port;
    notePortProof(port);

    if (handedTcpFd)
        dokTcpSock = chanAddServSocket_(handedTcpFd.release(), SOCK_STREAM, 0);
    else
        dokTcpSock =
            tryThreeTimes([port] { return chanServSocketExt_(SOCK_STREAM, port, 10, CHAN_OPT_REUSEADDR); });
    if (dokTcpSock < 0) {
        if (kxerrno == KXE_SOCKET_FAILED)
            logBindFailure("TCP", port);
        else
            kx_syslog(LOG_ERR, "%s: %s() failed. %s.", kInitSock, "chanServSocketExt_", kx_sysmsg());
        dokTcpSock = -1;
        return -1;
    }
    struct sockaddr_storage bound;
    socklen_t len = sizeof bound;
    if (getsockname(chanSock_(dokTcpSock), reinterpret_cast<struct sockaddr*>(&bound), &len) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", kInitSock, "getsockname", "dokTcpSock");
        return -1;
    }
    dok_tcp_port = bound.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port;
    return 0;
}

long dok::readPositiveSetting(int row, const char* otherwise) {
    const char* text = dokParams[row].value;
    if (text == nullptr || *text == '\0')
        return -1;
    long n = 0;
    if (dok::parseNumber(std::string_view(text), n) && n > 0)
        return n;
    kx_syslog(LOG_ERR, "The value <%s> of %s is not a positive number of %s", dok::loggableText(text, 64).c_str(),
              dokParams[row].name, otherwise);
    return -1;
}

std::vector<int> dok::handOverSockets(std::string* text) {
    // The listener keeps its socket, open, as it ends.
    dok::leaveUdpSocketUnread();
    const int udp = dok::daemonUdpFd();
    const int tcp = dokTcpSock >= 0 ? chanSock_(dokTcpSock) : -1;
    std::vector<int> kept;
    for (int fd : {udp, tcp})
        if (fd >= 0 && fcntl(fd, F_GETFD) >= 0)
            kept.push_back(fd);
    *text = std::string(kHandedSocketsVariable) + "=" + std::to_string(udp) + " " + std::to_string(tcp);
    return kept;
}

void dok::keepAcrossExec(std::span<const int> fds) {
    for (int fd : fds) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0)
            fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
}

void dok::takeHandedSockets(void) {
    const char* text = getenv(kHandedSocketsVariable);
    int fds[2] = {-1, -1};
    if (text != nullptr) {
        // Two descriptor numbers; anything else hands over nothing.
        std::string_view words(text);
        const size_t space = words.find(' ');
        if (space == std::string_view::npos || !dok::parseNumber(words.substr(0, space), fds[0]) ||
            !dok::parseNumber(words.substr(space + 1), fds[1]))
            fds[0] = fds[1] = -1;
    }
    // Read once: the programs the daemon starts never see it.
    unsetenv(kHandedSocketsVariable);
    for (int& fd : fds) {
        const int flags = fd >= 0 ? fcntl(fd, F_GETFD) : -1;
        if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
            fd = -1;
    }
    handedUdp = fds[0];
    handedTcp = fds[1] != fds[0] ? fds[1] : -1;
}

std::vector<int> dok::handedSockets(void) {
    return {handedUdp, handedTcp};
}

bool dok::fromDaemonPort(const struct sockaddr_storage* address) {
    const int port = address != nullptr ? sockaddr_getport(address) : -1;
    return dok_port != 0 && port >= 0 && (uint16_t)port == dok_port;
}

int dok::daemonUdpFd(void) {
    return dokSock == UDP_THREAD_CHAN ? udpChan.socket.load() : chanSock_(dokSock);
}

namespace {

constexpr long kMostBytes = 1L << 30;

// The buffer a setting asks for (at most 1 GB), else bytes per host up to
// most, and most when hosts may join (a dynamic-host address range is set,
// however few hosts the cluster has yet); 0 when the default is below what
// the socket has already (it is never made smaller by default).
long wantedBuf(int row, const char* otherwise, int hosts, long perHost, long most, long current) {
    const long set = dok::readPositiveSetting(row, otherwise);
    if (set > 0)
        return std::min(set, kMostBytes);
    // A cluster that admits joining hosts does not know how many ask at
    // once: a storm of joins may come from every address of the range while
    // its model is still small. It takes the largest default, which costs
    // memory only while datagrams wait in the buffer.
    const char* range = dok::dynamicHostAddrRange();
    const long sized = range != nullptr && *range != '\0' ? most : std::min((long)std::max(hosts, 0) * perHost, most);
    return sized > current ? sized : 0;
}

}  // namespace

long dok::wantedRcvBuf(int hosts, long current) {
    return wantedBuf(DP_QAL_DOK_RCVBUF, "bytes; the UDP receive buffer is sized for the cluster's hosts", hosts,
                     kRcvBufPerHost, kRcvBufDefaultMax, current);
}

long dok::wantedSndBuf(int hosts, long current) {
    return wantedBuf(DP_QAL_DOK_SNDBUF, "bytes; the UDP send buffer is sized for the cluster's hosts", hosts,
                     kSndBufPerHost, kSndBufDefaultMax, current);
}

long dok::sizeDaemonRcvBuf(int hosts) {
    const int fd = dok::daemonUdpFd();
    if (!udpHandedOver || fd < 0)
        return sizeBuffer(SO_RCVBUF, SO_RCVBUFFORCE, "SO_RCVBUF", [hosts](long current) {
            return wantedRcvBuf(hosts, current);
        });
    // The process before this one raised the buffer of the socket it handed
    // over, to hold what came while nobody read it (dok::leaveUdpSocketUnread).
    // The buffer becomes what a socket of this daemon's own would have, once
    // that has been read: made smaller before, it would let the kernel drop
    // what comes meanwhile.
    udpHandedOver = false;
    if (const long fresh = freshRcvBuf(); fresh >= 0) {
        const long wanted = wantedRcvBuf(hosts, fresh / 2);
        sizeRcvBufOnceDrained(wanted > 0 ? wanted : fresh / 2);
    }
    return reportedBuffer(fd, SO_RCVBUF);
}

void dok::leaveUdpSocketUnread(void) {
    const int fd = dok::daemonUdpFd();
    const long reported = fd >= 0 ? reportedBuffer(fd, SO_RCVBUF) : -1;
    if (rcvBufBeforeRaise == 0 && reported >= 0 && reported / 2 < kRcvBufDefaultMax) {
        rcvBufBeforeRaise = reported / 2;
        setBuffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, "SO_RCVBUF", kRcvBufDefaultMax);
    }
    if (dokSock == UDP_THREAD_CHAN)
        dok::stopUdpReading();
}

int dok::readUdpSocketAgain(void) {
    if (const int fd = dok::daemonUdpFd(); fd >= 0 && rcvBufBeforeRaise > 0)
        setBuffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, "SO_RCVBUF", rcvBufBeforeRaise);
    rcvBufBeforeRaise = 0;
    return dok::resumeUdpReading();
}

long dok::sizeDaemonSndBuf(int hosts) {
    return sizeBuffer(SO_SNDBUF, SO_SNDBUFFORCE, "SO_SNDBUF", [hosts](long current) {
        return wantedSndBuf(hosts, current);
    });
}

void dok::resetDaemonSockets(void) {
    dok_port = dok_conf_port = dok_tcp_port = 0;
    dokSock = dokTcpSock = -1;
    handedUdp = handedTcp = -1;
    udpHandedOver = false;
    rcvBufBeforeRaise = 0;
    portProofNoted = false;
}
