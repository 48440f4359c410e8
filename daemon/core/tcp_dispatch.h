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

#include "daemon/master/channel_maps.h"

struct Masks;

// Accepts one connection on dokTcpSock. An address holding
// QAL_DOK_TCP_PEER_CONNS connections (default 32) from its ordinary ports
// gets no more from them, and as many from its privileged ports (below 1024)
// are counted apart, so that a user filling the first cap never shuts root
// of the same host out: the new one is closed, with one line per address
// and interval (dok::refusalLogged, as every line about a peer's refusal).
// A host of the cluster is recorded whatever its port. A peer outside the host table must come from a
// privileged port (512 to 1023) unless jxUsePrivilegedPorts is 0 or the
// daemon runs in debug mode; the master may admit it as a floating client
// instead. Refused connections are closed and counted as rejected
// (ioCounters.tcpRejected), kept ones as connections (tcpConnects). Sets the
// budget of the requests all connections may have under way together from
// QAL_DOK_TCP_BUFFER_MB (default 64): a request that would pass it closes its
// connection (clusterIO), one line per address and interval.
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

namespace dok {
// Closes the accepted connections that sent nothing since their last
// complete message (or their acceptance) for QAL_DOK_TCP_IDLE_TIMEOUT seconds
// (default 60), and those whose message under way began
// QAL_DOK_TCP_MSG_TIMEOUT seconds ago (default 60) and has not ended. Remote
// clusters' channels and requests waiting for remote clusters stay. One line
// per address and interval.
void closeIdleConnections(time_t now);

// Closes every channel that has a client record and forgets every record and
// every remote-cluster entry, as at configuration time. For tests.
void resetTcpDispatch(void);
}  // namespace dok
