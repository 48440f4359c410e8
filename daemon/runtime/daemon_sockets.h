// The daemon's own sockets: the port it serves, checked and looked up, and its
// UDP channel (through the listener when that is used) and TCP listening
// channel on that port.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <sys/socket.h>
#include <vector>

// The UDP port, the configured port and the TCP port, in network byte order
// once initSock has run (0 before).
extern uint16_t dok_port;
extern uint16_t dok_conf_port;
extern uint16_t dok_tcp_port;
// The UDP channel its requests arrive on (UDP_THREAD_CHAN while the listener
// thread owns the socket) and the listening TCP channel; -1 while not open.
extern int dokSock;
extern int dokTcpSock;

// The port of the text when it is a decimal number from 1 to 65535; else
// logs that NUV_DOK_PORT is invalid (under the caller's name) and returns 0.
int checkDokPort(const char* text, const char* caller);

// Opens the UDP channel and then the TCP listening channel on the daemon's
// port, each tried three times five seconds apart. A socket the process
// before this one handed over (dok::takeHandedSockets) is taken over instead
// when it is one this process would bind itself: of the kind (UDP, or TCP
// listening) and family, bound to the wildcard address and the port chosen
// now, on no one device, connected to no peer, without SO_REUSEPORT (and for
// UDP without SO_REUSEADDR), whose maker or any user could bind another
// socket beside it. Else it is closed (a standard descriptor, 0 to 2, is
// pointed at /dev/null instead, so that no socket lands there) and the port
// bound afresh.
// 0; -1 after logging why (a port another process holds: that, and the safe
// choice of port).
int initSock(int checkMode);

namespace dok {
// Bytes of receive buffer the daemon's UDP socket is given per host of the
// cluster, by default, and the most that default reaches: a master takes a
// burst of load updates from every host without the kernel dropping them.
constexpr long kRcvBufPerHost = 2048;
constexpr long kRcvBufDefaultMax = 64L << 20;

// The receive buffer the daemon's UDP socket should have: QAL_DOK_RCVBUF
// bytes when that is set to a positive number (at most 1 GB), else hosts
// times kRcvBufPerHost up to kRcvBufDefaultMax, and kRcvBufDefaultMax when
// hosts may join (a dynamic-host address range is set, however few hosts
// the cluster has yet); 0 when the default is below
// what the socket has already (it is never made smaller by default). A value
// that is not a positive number is logged and the default taken.
long wantedRcvBuf(int hosts, long current);

// Gives the daemon's UDP socket (the listener's or the channel's) the receive
// buffer wantedRcvBuf says, past the system's limit where the process may.
// The size the socket reports afterwards; -1 without a socket. A socket a
// restart handed over, whose buffer the process before raised
// (leaveUdpSocketUnread), is judged as one of the daemon's own, fresh, and
// given its size once what waited in it has been read
// (whenUdpSocketDrained): the size reported is still the raised one.
long sizeDaemonRcvBuf(int hosts);

// The daemon's UDP socket is left unread from now until the program the
// process executes next takes it over (a restart): its receive buffer is
// raised to kRcvBufDefaultMax where it is smaller, past the system's limit
// where the process may, so that what arrives meanwhile, the time the
// process takes to serve what it had taken and to execute the new program,
// waits there rather than being dropped by the kernel; then the listener
// ends without taking another datagram (stopUdpReading). It costs memory
// only while datagrams wait.
void leaveUdpSocketUnread(void);
// The restart did not go ahead: the receive buffer back to what it was asked
// to be before leaveUdpSocketUnread, and the listener reading again
// (resumeUdpReading, whose result this is).
int readUdpSocketAgain(void);

// Bytes of send buffer the daemon's UDP socket is given per host, by
// default, and the most that default reaches: a round of the master to every
// host fits while datagrams to hosts that do not answer on the link wait
// there for their neighbour, which takes seconds to fail. Half of it goes to
// the rounds, half stays for replies (daemon/runtime/round_sends.h).
constexpr long kSndBufPerHost = 4096;
constexpr long kSndBufDefaultMax = 64L << 20;

// As wantedRcvBuf, for the send buffer: QAL_DOK_SNDBUF, else hosts times
// kSndBufPerHost up to kSndBufDefaultMax (that when hosts may join); 0 when
// below what the socket has.
long wantedSndBuf(int hosts, long current);
// As sizeDaemonRcvBuf, for the send buffer.
long sizeDaemonSndBuf(int hosts);

// Whether the address's port is this cluster's daemon port, where every
// host's daemon listens and sends from: a request that left it came from a
// daemon (which the port alone proves only when it is below 1024), and a
// datagram sent there reaches a daemon, which takes it for a request.
bool fromDaemonPort(const struct sockaddr_storage* address);

// The descriptor of the daemon's UDP socket (the listener's or the
// channel's); -1 while none is open.
int daemonUdpFd(void);

// The value of the daemon's setting in row when it is a positive number; -1
// when it is not set, or (logged: "The value <v> of <KEY> is not a positive
// number of <otherwise>") not a positive number.
long readPositiveSetting(int row, const char* otherwise);

// A restart never lets the daemon's port go, which any user could then bind
// where it is 1024 or above: the program the daemon executes takes its
// sockets over, named to it in this variable ("<udp> <tcp>", descriptor
// numbers, -1 for none).
inline constexpr char kHandedSocketsVariable[] = "QAL_DOK_SOCKETS";

// Readies the daemon's UDP socket and listening TCP socket to pass to the
// program the process executes next: the listener ends without taking another
// datagram, its socket still open and its buffer raised
// (leaveUdpSocketUnread), so that what arrives from now on waits in the
// socket for the new program. The
// descriptors to leave open (still close-on-exec: no program the process
// starts meanwhile gets them; keepAcrossExec just before the execution); in
// *text, the "QAL_DOK_SOCKETS=<udp> <tcp>" that names them to the new
// program. The channels stay as they are.
std::vector<int> handOverSockets(std::string* text);
// Lets the descriptors pass the process's next execution (clears
// close-on-exec). Takes no lock: for the child of a fork, just before it
// executes.
void keepAcrossExec(std::span<const int> fds);

// Takes the sockets QAL_DOK_SOCKETS names, once, at the start of the
// process: the variable is removed (the programs the daemon starts never see
// it), the descriptors get close-on-exec again and wait for initSock.
void takeHandedSockets(void);
// Those descriptors while initSock has not taken or closed them (-1 for
// none): what closes descriptors at start-up leaves them open.
std::vector<int> handedSockets(void);

// Forgets the daemon's ports and sockets, as in a new process (the channels
// themselves are closed by whoever opened them).
void resetDaemonSockets(void);
}  // namespace dok
