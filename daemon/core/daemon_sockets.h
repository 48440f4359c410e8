// The daemon's own sockets: the UDP channel its requests arrive on and the
// listening TCP channel, as start-up opens them.
#pragma once

// The UDP channel (UDP_THREAD_CHAN while the listener thread owns the socket)
// and the listening TCP channel; -1 while not open.
extern int dokSock;
extern int dokTcpSock;
