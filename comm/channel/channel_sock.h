// Putting sockets into the channel table: service channels, client channels
// on privileged ports, accepting, adopting connected sockets, connecting with
// a time-out and opening non-blocking buffered stream channels. Each exists in
// an IPv4-only form and an IPv6-capable form ending in "Ext_".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// Options of the service and client channels and flags of the open and adopt
// operations.
enum {
    CHAN_OPT_PRIVILEGED = 0x1,   // client: bind a privileged port
    CHAN_OPT_FORCE_PPORT = 0x2,  // client: a privileged port whatever the port policy
    CHAN_OPT_REUSEADDR = 0x40,   // service: SO_REUSEADDR before binding; privileged client stream: a port
                                 // waiting out a closed connection may be taken (the caller takes the next
                                 // one when the connect finds the same peer, EADDRNOTAVAIL)
    CHAN_OPEN_PPORT = 0x1,       // open: privileged port even with QAL_AUTH set
    CHAN_ADOPT_UNBUFFERED = 0x4, // adopt: no queues
    CHAN_ADOPT_NONBLOCK = 0x10   // adopt: make the descriptor non-blocking
};

// A service channel (CH_LISTENING) on the wildcard address and port (host byte
// order); stream sockets listen when backlog > 0. Channel, -1, or -3 when
// listen failed.
int chanServSocketExt_(int type, int port, int backlog, int options);
// IPv4 only, without the resolver: -1 no socket, -2 bind failed, -3 listen
// failed.
int chanServSocket_(int type, unsigned short port, int backlog, int options);
// Adopts a bound socket as a service channel. Channel or -1.
int chanAddServSocket_(int fd, int type, int flags);

// A client channel (CH_DISCONNECTED) bound to the wildcard address, on a
// privileged port when asked for and allowed by the port policy, or
// (chanClientSocketExt_) whatever the policy with CHAN_OPT_FORCE_PPORT, which
// fails without the right to bind one. Channel or -1.
int chanClientSocketExt_(int family, int type, int protocol, int options);
int chanClientSocket_(int family, int type, int options);

// Accepts a connection on a listening channel into a new buffered,
// non-blocking stream channel (CH_CONNECTED). Channel or -1.
int chanAcceptExt_(int chfd, struct sockaddr_storage* from);
int chanAccept_(int chfd, struct sockaddr_in* from);
// The same, moving the accepted descriptor to a high number first.
int chanAccept2Ext_(int chfd, struct sockaddr_storage* from);
int chanAccept2_(int chfd, struct sockaddr_in* from);

// Adopts a connected stream socket (CH_CONNECTED); buffered unless
// CHAN_ADOPT_UNBUFFERED. Channel or -1.
int chanOpenSock_(int fd, int flags);

// Connects a client channel within timeout milliseconds (datagram channels
// connect at once). The channel stays unbuffered and blocking. 0 or -1.
int chanConnectExt_(int chfd, struct sockaddr_storage* peer, int timeout, int unused);
int chanConnect_(int chfd, struct sockaddr_in* peer, int timeout);

// A new buffered, non-blocking stream channel connecting to peer at port
// (network byte order): connected (CH_CONNECTED) or connecting
// (CH_CONNECTING). Channel, or -1 with cherrno or kxerrno.
int chanOpenExt_(struct sockaddr_storage* peer, unsigned short port, int flags);
// IPv4 form: the address as 4 bytes in network order.
int chanOpen_(unsigned char* addr, unsigned short port, int flags);
// Starts a non-blocking connect on a CH_DISCONNECTED client channel: the
// channel when connected at once, 0 while connecting, -1 on failure.
int chanOpen2Ext_(int chfd, struct sockaddr_storage* peer, int unused);
