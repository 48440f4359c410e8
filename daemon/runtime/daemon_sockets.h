// The daemon's own sockets: the port it serves, checked and looked up, and its
// UDP channel (through the listener when that is used) and TCP listening
// channel on that port.
#pragma once

#include <cstdint>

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
// port, each tried three times five seconds apart. 0; -1 after logging why.
int initSock(int checkMode);
