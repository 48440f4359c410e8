// The client's one request/reply primitive towards the load-information
// daemon: framing, the choice of destination (local daemon, master, a named
// host, several hosts at once), UDP or TCP, time-outs, matching replies,
// following the daemon's redirection to the master, retries, and turning
// reply codes into library error numbers.
//
// Client state is process-wide and unlocked: one thread at a time calls in.
// Nested calls happen (a TCP call asks for the master's name over UDP).
#pragma once

#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"

// Slots of dokchans_ and sockIds_.
enum {
    DOK_CHAN_PRIMARY = 0,  // UDP to the local daemon
    DOK_CHAN_MASTER = 1,   // UDP to the current master
    DOK_CHAN_UNBOUND = 2,  // UDP to named hosts and for multicasting
    DOK_CHAN_TCP = 3,      // TCP connection to the master
    DOK_NCHANS = 4
};

// callDok_ options (bits).
enum {
    CALL_DOK_NOWAIT = 0x1,        // send only (UDP)
    CALL_DOK_LOCAL = 0x2,         // the local daemon when no server or master list exists
    CALL_DOK_TCP = 0x4,           // TCP to the master, or to the host named
    CALL_DOK_KEEP_CONN = 0x8,     // keep the TCP connection after the reply
    CALL_DOK_HOST_PRIMARY = 0x10, // a named host through the PRIMARY socket
    // UDP from a privileged source port whatever the port policy, when the
    // effective uid is root (requests the daemon serves only from such ports)
    CALL_DOK_PPORT = 0x20
};

// Default seconds of a TCP connect and of the wait for a reply.
#define DOK_CONN_TIMEOUT 5
#define DOK_RECV_TIMEOUT 20
// The daemon port when none is configured and the daemon runs in debug mode.
#define DOK_DEBUG_PORT 36000
// Room of the request buffer, the reply buffer, and the part of the reply
// buffer a UDP reply may fill.
#define DOK_REQ_BUFSIZE 0x20000
#define DOK_REPLY_BUFSIZE 0x40000
#define DOK_UDP_MSGSIZE DOK_REPLY_DATAGRAM_MAX

// Channel numbers of the four slots, -1 when closed.
extern int dokchans_[DOK_NCHANS];
// Addresses of the four slots. PRIMARY, MASTER and UNBOUND start at the
// loopback address with the daemon port; TCP holds only the family (wildcard
// address, port 0) while the master's TCP address is unknown.
extern struct sockaddr_storage sockIds_[DOK_NCHANS];
// AF_INET or AF_INET6 once initDokSock_ has run, else -1.
extern int dokAddrFamily;
// Seconds of a TCP connect and of a reply wait (QAL_API_CONNTIMEOUT,
// QAL_API_RECVTIMEOUT; a value below 1 gives the default), kept from the first
// call after the configuration has been read.
extern int dokConnTimeout;
extern int dokRecvTimeout;
// The master as last named by a masterInfo body.
extern masterInfo masterInfo_;
// 1 once the client has learnt the master's address.
extern int masterknown_;
// Version of the last reply header callDok_ decoded; -1 before any.
extern int qal_dok_version;
// The client's copy of the master list, its first host moved to the end.
extern char* dokMasterList;
// 1 while callDok_ is inside its TCP attempts.
extern int dokTcpCallActive;

// Sends the request (request code, body through reqCodec, or no body) and
// waits for the reply, whose body (when reply is not null) is decoded with
// replyCodec. host names a host to ask instead of the local daemon or the
// master ("name" or "name:port"); options are the CALL_DOK_ bits (with
// CALL_DOK_TCP and a host, one connection to that host's daemon, from root's
// privileged port; no retry to another host). 0 with the
// reply header copied to *replyHdr (when given); -1 with kxerrno. A reply
// counts only when its reference number is the request's and it comes from an
// address of the host the request went to. A refusal that carries a body
// (DOKE_PROVE_ADDRESS; DOKE_FILE_OPEN with a body, a restart's refusal
// naming the program that cannot run) fails the call as any other, its
// header copied to *replyHdr and its body decoded into reply as well.
int callDok_(int reqCode, void* req, xdrproc_t reqCodec, void* reply, xdrproc_t replyCodec,
             const char* host, int options, NUVHeader* replyHdr);
// callDok_ over TCP.
int daemonCallDok_(int reqCode, void* req, xdrproc_t reqCodec, void* reply, xdrproc_t replyCodec,
                   const char* host, int options, NUVHeader* replyHdr);
// One TCP exchange of an encoded request (len bytes) with the daemon of host.
// The reply's body length, with the body in *reply (heap, the caller frees it;
// null for an empty body) and its header in *hdr; -1 with kxerrno. With
// CALL_DOK_PPORT in options, root's connection leaves a privileged port
// whatever the port policy.
int cmdCallDOK_(const char* host, char* req, int len, char** reply, NUVHeader* hdr, int options);

// Sets up the daemon port, the address family, the slot addresses and the
// channel slots. 0, or -1 with kxerrno (KXE_DOK_NOT_SERVICE without a port).
int initDokSock_(void);
// AF_INET6 when both families work and the dual-stack switch prefers IPv6,
// else AF_INET; AF_INET6 when only IPv6 works; -1 when neither does.
int getMyAddressFamily(void);
// Attempts of a call: QAL_DOK_API_NTRIES (1 to 65535), else 1. Read once.
int getRetryNum(void);
// The daemon's TCP port in network order; 0xFFFF when none can be found.
unsigned short getDokTcpPort_(void);
// Sets kxerrno from a reply code; an unknown code gives the code + 10000.
void err_return_(int replyCode);
// Forgets the channel numbers without closing them; the channel layer calls it
// after it has closed every channel.
void resetDokChans_(void);
// Frees dokMasterList. 0.
int cleanupMasterList(void);
// Records whether the process is the daemon.
void setDokMode(int mode);
namespace dok {
int getDokMode(void);
}  // namespace dok
// The UDP-optimise switch: kx_getmastername asks the local host and the
// server list at once. Returns the flag.
int kx_callDokUdpOptimize(int flag);
int kx_isCallDokUdpOptimize(void);
// The enforce-multicast switch: calls without a named host multicast even
// when the master is known.
void callDokUdpEnforceMulticast_(int flag);
int isCallDokUdpEnforceMulticast_(void);

namespace dok {
// Points the MASTER slot (keeping its port) and the TCP slot (with the port of
// info) at the master info names, closing both channels when the master's
// address changed; sets masterknown_. 0, or -1 when the name does not resolve.
int dokMoveToMaster_(const masterInfo* info);

// Whether the master the client knows (asked for when it knows none) takes a
// connection at its TCP port within the connect time-out (the connection
// carries a bare DOK_PING and is closed) and names itself as the master when
// asked. 0, or -1 with kxerrno: KXE_DOK_DOWN with masterDokDown set when the
// master named does not answer; KXE_MASTER_UNKNOWN when its daemon does not
// take itself for the master (it restarts, or another took over).
int masterAnswers(void);

// Closes the client's channels and forgets every setting read, as in a new
// process. For tests.
void callDokResetState(void);
}  // namespace dok
