// The daemon's own sockets: the UDP channel its requests arrive on and the
// listening TCP channel, as start-up opens them.
#pragma once

#include <cstdint>

// The UDP port, in network byte order once the sockets are open (0 before).
extern uint16_t dok_port;

// The UDP channel (UDP_THREAD_CHAN while the listener thread owns the socket)
// and the listening TCP channel; -1 while not open.
extern int dokSock;
extern int dokTcpSock;
