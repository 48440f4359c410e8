// Plain sockets outside the channel table: client sockets on privileged ports,
// TCP listening sockets on a port or the first free port of a range, a small
// server-socket record, connect by host name with a time-out, descriptor mode
// helpers, and reading one whole message from a descriptor.
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/time.h>

// socket(2), with the family forced to AF_INET while IPv6 support is off and
// the descriptor kept off 0, 1 and 2. Descriptor or -1.
int Socket_(int family, int type, int protocol);
// A descriptor of 0, 1 or 2 is duplicated until the copy is 3 or more; the
// standard descriptors passed through (the given one too) are closed and the
// copy returned. Others come back unchanged; -1 when dup fails.
int get_nonstd_desc_(int fd);
// Sets the status flags to exactly O_NONBLOCK. fcntl's result.
int io_nonblock_(int fd);
// Clears O_NONBLOCK, keeping the other status flags. fcntl's result.
int io_block_(int fd);

// Socket option word of the channel layer; its bit CHAN_SOCKOPT_PPORT asks
// CreateSock_ for a privileged port even when QAL_AUTH is set. Returns the
// previous word.
int setQALChanSockOpt_(int opt);
enum { CHAN_SOCKOPT_CHANNEL = 0x1, CHAN_SOCKOPT_PPORT = 0x2 };

namespace dok {
// The privileged ports a client binds (from the highest down) and a daemon
// whose port rule asks for privileged ports admits.
constexpr int kLowestPrivilegedPort = 512;
constexpr int kHighestPrivilegedPort = 1023;
constexpr int kPrivilegedPortCount = kHighestPrivilegedPort - kLowestPrivilegedPort + 1;

// Whether the last search for a privileged client port found none: every
// one held by a socket, or (a stream's) waiting out a closed connection to
// the very peer asked. The tools' failure line says so; the next search
// clears it.
bool privilegedPortsExhausted(void);
void notePrivilegedPortsExhausted(bool exhausted);
}  // namespace dok

// A socket of the family (AF_INET or AF_INET6) bound to the wildcard address,
// close-on-exec. As root without QAL_AUTH (or with CHAN_SOCKOPT_PPORT) the
// port is privileged: successive calls take 1023, 1022, ... 512 and round
// again, skipping ports in use; otherwise the system chooses. Descriptor, or
// -1 with kxerrno KXE_BAD_ARGUMENTS or KXE_SOCKET_FAILED.
int CreateSock_(int family, int type);
// The same with its own port counter; privileged when root, the port policy
// asks for privileged ports and QAL_AUTH is unset.
int CreateSockEauth_(int family, int type);

// Without listenFlag: an unbound TCP socket of the family (AF_INET or
// AF_INET6). With it: a TCP socket on the wildcard address and port (0: the
// system chooses; family 0: either), listening with a backlog of 1024.
// Descriptor; -1 on a resolver error or when nothing could be bound (-2 when
// the last bind failed), -3 when listen failed.
int TcpCreate_(int family, int listenFlag, int port);
namespace dok {
// The socket of a service on the wildcard address and port (host byte order):
// the passive address of the port for IPv6 while IPv6 is in use, else for
// IPv4; each address in turn gets a close-on-exec socket of the type, address
// reuse when options has CHAN_OPT_REUSEADDR (0x40), and a bind, the first
// that binds winning. A positive backlog makes it listen. The descriptor, its
// family in *family; -1 when the port does not resolve (logged as caller's
// getaddrinfo failure) or nothing could be bound (kxerrno KXE_SOCKET_FAILED);
// -3 when listen failed (kxerrno KXE_SOCKET_FAILED).
int bindServiceSocket(int type, int port, int backlog, int options, const char* caller, int* family);

// An IPv6 datagram socket hears IPv4 datagrams under IPv4-mapped sources
// (::ffff:a.b.c.d); a datagram that came as IPv6 may carry such a source as
// well, and nothing checks that one: the kernel refuses loopback and this
// host's own addresses as the source of an IPv4 packet from the wire, not of
// an IPv6 one. markIPv4Arrivals has the kernel mark every datagram that comes
// to the socket as IPv4 (IP_PKTINFO); false when it cannot.
// bindServiceSocket marks every IPv6 datagram socket it binds (one it cannot
// mark is not bound).
bool markIPv4Arrivals(int fd);
// The room a receive on a marked socket gives the control messages.
constexpr size_t kArrivalControlSize = 64;
// True when the datagram received with msg on a marked socket has an
// IPv4-mapped source and did not come as IPv4: its source is forged, and it
// is to be dropped unread. Counted, and logged at most once a minute with the
// count since the last line. Any thread.
bool forgedMappedSource(const struct msghdr& msg);
// The datagrams forgedMappedSource has found since the process started.
long forgedMappedSources(void);
}  // namespace dok

// A listening TCP socket on the first port from low to high that can be bound;
// a system-chosen port when high < low or both are 0. -1 (logged) when every
// port is taken.
int createSock2PortRange(int family, unsigned short low, unsigned short high);

// A listening server socket.
struct svrsock {
    int sockfd;                          // listening descriptor
    int port;                            // bound port, host byte order
    struct sockaddr_storage* localAddr;  // owned by the record
    int backlog;
    int options;                         // the caller's value, unused here
};

// A server socket on port (0: the system chooses; the record then holds the
// chosen port) or on the given local address; a backlog below 1 means 1024.
// Null with kxerrno KXE_NO_MEMORY or KXE_SOCKET_FAILED.
svrsock* svrsockCreate_(unsigned short port, int backlog, struct sockaddr_storage* localAddr, int options);
// accept on the record, the peer address discarded. Descriptor, or -1 with
// KXE_BAD_ARGUMENTS or KXE_ACCEPT_FAILED.
int svrsockAccept_(svrsock* sock, int unused);
// "host:port" of the record as a heap text the caller frees; null when the
// host name is unknown or memory is exhausted.
char* svrsockToString_(svrsock* sock);
// Closes the socket and frees the record.
void svrsockDestroy_(svrsock* sock);

// A TCP socket connecting to the host's first address and port (host byte
// order), non-blocking, once writable within the time-out (null: no limit).
// The outcome of the connection shows at the first read or write. Descriptor,
// or -1 with KXE_BAD_HOST, KXE_SOCKET_FAILED, KXE_SYSCALL_FAILED,
// KXE_CONNECT_FAILED, KXE_TIME_OUT or KXE_SELECT_FAILED.
int TcpConnect_(const char* host, int port, struct timeval* timeout);

// Reads one message (header and body) from a blocking descriptor; returns the
// body as a heap buffer the caller frees, its length in *len. Null with
// *len -1 and KXE_MSG_FAILED when the message cannot be read, with *len 0 and
// kxerrno 0 for an empty body.
char* getMsgBuffer_(int fd, int* len);
