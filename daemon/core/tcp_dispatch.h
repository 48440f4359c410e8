// The daemon's TCP side: it accepts connections on its listening channel and
// decides who may stay connected, keeps one client record per accepted client
// channel (clientMap) beside the channels of remote clusters' masters
// (clusterMap), reacts to the per-channel events of each turn of the main
// loop, reads each complete message and dispatches it by request code and
// channel kind through the daemon's one route table (udp_dispatch.h), and
// closes channels together with what hangs on them.
//
// A channel is a client's (a record in clientMap: one request and its reply,
// or longer while the request waits for remote clusters), a remote cluster's
// (an entry in clusterMap: codes 200 to 206), or neither yet (a peer outside
// the host table on a privileged port, until it identifies itself as a remote
// cluster with request 200).
//
// Main thread only, between the wait of one turn and the next. Forked query
// children inherit copies of the tables and write nothing back.
#pragma once

#include <ctime>

#include <sys/socket.h>

struct chanBuf;
struct clusterNode;
struct hostNode;
struct Masks;

// Entries of clientMap and clusterMap: channels 0 to 399. A connection that
// lands on a higher channel number cannot be served and is dropped.
#define DOK_CHANNEL_MAP_SIZE 400

// One accepted client connection. A new record is zero-filled but for the
// channel, the host node and the peer address.
struct clientMapEntry {
    char pending;                  // the request waits for remote clusters' data; later
                                   // messages of the channel stay in its receive queue
    int reqCode;                   // code of the request kept on the channel
    unsigned int clusterMask;      // bit clusterNo mod 32 of every remote cluster awaited
    int chanfd;                    // the channel
    hostNode* fromHost;            // the peer's node (not owned)
    struct sockaddr_storage from;  // where the connection came from
    chanBuf* reqBuf;               // the whole request while it is kept; owned, else null
};

// The client record of each channel, or null. Owned.
extern clientMapEntry* clientMap[DOK_CHANNEL_MAP_SIZE];
// The remote cluster connected on each channel, or null. Not owned: the
// clusters live in targetClusterList.
extern clusterNode* clusterMap[DOK_CHANNEL_MAP_SIZE];

// Accepts one connection on dokTcpSock. An address holding
// QAL_DOK_TCP_PEER_CONNS connections (default 32) gets no more: the new one
// is closed, with one line per address and interval. A host of the cluster is recorded
// whatever its port. A peer outside the host table must come from a
// privileged port (512 to 1023) unless jxUsePrivilegedPorts is 0 or the
// daemon runs in debug mode; the master may admit it as a floating client
// instead. Refused connections are closed and counted as rejected
// (ioCounters.tcpRejected), kept ones as connections (tcpConnects).
void doAcceptConn(void);

// Serves the channels of the three sets chanSelect_ produced (channels 0 to
// 399 below chanIndex, the daemon's own two left out): a failed one is shut;
// a remote cluster's outgoing connection, once writable, is marked connected
// and gets the local cluster's description; a channel with a complete
// message has it read and dispatched (processMsg).
void clusterIO(struct Masks* chanmask);

// Reads one message of a channel and dispatches it: refused (channel shut)
// when the code does not fit the channel's kind, needs the master, or comes
// before the configuration is ready; else as the route table says. Nothing
// is read while the channel's request is pending.
void processMsg(int channel);

// Closes a channel and releases what hangs on it: a client record with its
// kept request, or a remote cluster's connection state (its shadow hosts
// become unavailable, the requests waiting for it are released).
void shutdownChannel(int channel);

namespace dok {
// Closes the accepted connections that completed no message for
// QAL_DOK_TCP_IDLE_TIMEOUT seconds (default 60): idle ones and ones whose
// message never ends. Remote clusters' channels and requests waiting for
// remote clusters stay. One line per address and interval.
void closeIdleConnections(time_t now);

// Closes every channel that has a client record and forgets every record and
// every remote-cluster entry, as at configuration time. For tests.
void resetTcpDispatch(void);
}  // namespace dok
