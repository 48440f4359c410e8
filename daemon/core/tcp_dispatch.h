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
// cluster with request 200, or sends a change the master vouches for).
//
// Main thread only, between the wait of one turn and the next. Forked query
// children inherit copies of the tables and write nothing back.
#pragma once

#include <ctime>
#include <vector>

#include <sys/socket.h>

#include "daemon/master/channel_maps.h"

struct Masks;

// Accepts one connection on dokTcpSock. A sender is an address and the class
// of its source port, which tells who holds the connection as far as a port
// can: the host's daemon (the daemon port), root (a privileged port, below
// 1024) or any user (another port). A sender holds at most
// QAL_DOK_TCP_PEER_CONNS connections (default 32), each class of an address
// counted apart, its query children among them (client_queries.h), so that
// a user filling the first cap never shuts root or the daemon of the same
// host out. At the cap the new connection takes the place
// of the sender's one that did nothing for the longest (idle, or its reply
// unread; one receiving a message only when there is no such one; never a
// remote cluster's channel nor a request waiting for remote clusters),
// closed with what it held and counted (tcpPushedOut): the daemon cannot tell
// which user holds which ordinary port, and one user's connections must not
// keep another's queries out. With no connection to give up, the sender's
// query child that has run longest ends instead; when there is none either,
// the new connection is closed. Connections from ordinary ports hold at most 300 of the 400
// channels, all addresses together, the rest kept for privileged and daemon
// ports; at that end a newcomer from an ordinary port takes the place of the
// connection that did nothing for the longest of the addresses holding the
// most, when the newcomer's address holds fewer (senderToGiveWay; counted as
// pushed out), and is closed otherwise. One line per address and interval
// (dok::refusalLogged, as every line about a peer's refusal).
// A host of the cluster is recorded whatever its port. A peer outside the
// host table must come from a privileged port (512 to 1023) unless
// jxUsePrivilegedPorts is 0 or the daemon runs in debug mode; the master may
// admit it as a floating client instead, and a daemon that is not the master
// (which knows only part of the cluster) keeps it for a change only, judged
// at its first message (processMsg). On a daemon that is not the master, the
// peers outside its host table (strangers, whatever their port) hold at most
// 25 channels together until the master vouches for them: at that end a
// stranger takes the place of the strangers' connection that did nothing for
// the longest (never of one whose change waits for the master's word; closed
// and counted as pushed out), and is closed when there is none; a stranger
// never takes the place of a connection of anyone else. Refused connections are closed and
// counted as rejected (ioCounters.tcpRejected), kept ones as connections
// (tcpConnects). Sets the budget of the requests all connections may have
// under way together from QAL_DOK_TCP_BUFFER_MB (default 64): a request that
// would pass it closes its connection (clusterIO), one line per address and
// interval.
// turnMasks, when given, are the channel sets of the turn's wait, which
// clusterIO serves next: the new connection may take the slot of a channel
// shut earlier in the turn, and what the wait reported for that one (its
// peer's end, say) is cleared there rather than served on the newcomer.
void doAcceptConn(struct Masks* turnMasks = nullptr);

// Serves the channels of the three sets chanSelect_ produced (channels 0 to
// 399 below chanIndex, the daemon's own two left out): a failed one is shut;
// a remote cluster's outgoing connection, once writable, is marked connected
// and gets the local cluster's description; a channel with a complete
// message has it read and dispatched (processMsg).
void clusterIO(struct Masks* chanmask);

// Reads one message of a channel and dispatches it: refused (channel shut)
// when the code does not fit the channel's kind, needs the master, or comes
// before the configuration is ready; else as the route table says. A change
// (a code served over a connection only) from a sender without a record, on
// a daemon that is not the master, is served when the master answers that
// the sender's host is of the cluster (dok::masterVerdictOn, asked off the
// main loop: the change waits on its channel meanwhile, and is served or
// refused by dok::serveHeldChanges once the answer is in); otherwise it is
// answered DOKE_NON_CLUSTER_HOST; DOKE_MASTER_UNKNOWN when no master is known
// or none answered in time; DOKE_CONF_NOT_READY while this daemon has no
// configuration; DOKE_NAME_PENDING when the master could not be asked now
// ("processMsg: Request <code> from <peer> refused: ..." at LOG_WARNING, once
// a minute per address). A connection kept for a change only is shut at any
// other code. Nothing is read while the channel's request is pending, its
// change waits for the master's word or its reply is on its way.
// Before a client's request is served, its sender (the address and the class
// of the port) may have at most QAL_DOK_TCP_PEER_REPLY_KB kilobytes (default
// 4096) of replies unread on its other connections, in the daemon's queues
// and the kernel's together: beyond that its connection whose reply was read
// least recently is closed with what it held (counted as pushed out; one line
// per address and interval), until the rest is within the cap.
void processMsg(int channel);

namespace dok {
// Serves each change that waited for the master's word on its sender once
// the word is in (or its question failed): as processMsg would have. Run by
// every turn of the main loop after dok::serveNamedSenders.
void serveHeldChanges(void);

// Whether a peer (its address and port) is of the sender: the address, and
// the class of the port (the daemon port, privileged or ordinary), what the
// caps of connections, reply bytes and query children count by.
bool isOfSender(const struct sockaddr_storage& peer, const struct sockaddr_storage& from);
// Whether the port is an ordinary one (neither privileged nor the daemon
// port): any user of the host may hold it.
bool fromOrdinaryPort(const struct sockaddr_storage& from);

// At an end that addresses share (the channels and the query children of
// ordinary ports), the place a newcomer takes. `held` names the sender of
// each place held, in the order the places are to be given up: the oldest
// child, or the connection that did the least for the longest, first. The
// place given up is the first one of a sender holding the most, when the
// newcomer's sender holds fewer than that: each address keeps a share as
// large as any other's whoever came first, and a host holding no place is
// let in however many hosts one user holds places on. Going by that order
// among the senders tied at the most keeps those taking turns from ending
// each other's fresh work: a newcomer whose sender holds a place meets
// senders holding two or more, so what it ends is the earliest place of
// theirs, never the latest of all; a place is given up only after the
// earlier places of the senders holding the most. The index of the place in
// `held`, or -1 when none gives way; *most, when not null, is the count of
// the sender holding the most.
int senderToGiveWay(const std::vector<const struct sockaddr_storage*>& held,
                    const struct sockaddr_storage& newcomer, int* most);

// Seconds a message may take from its first bytes to its last:
// QAL_DOK_TCP_MSG_TIMEOUT (default 60).
int tcpMessageSeconds(void);

// The reply of a client's channel is written (to the channel's send queue
// and the kernel): nothing more is read from the channel; once the queue is
// empty the write side is shut, and the channel closes when the peer has
// taken every byte (or goes, or stays idle too long: then what is left is
// thrown away). Until then the bytes count against the sender.
void finishReply(int channel);

// Closes the accepted connections that did nothing since their last
// complete message, their acceptance or the last bytes of their reply the
// peer took, for QAL_DOK_TCP_IDLE_TIMEOUT seconds (default 60), and those
// whose message under way began QAL_DOK_TCP_MSG_TIMEOUT seconds ago (default
// 60) and has not ended; a reply taken to the end closes its channel here
// too. Remote clusters' channels and requests waiting for remote clusters
// stay. One line per address and interval.
void closeIdleConnections(time_t now);

// Closes every channel that has a client record and forgets every record and
// every remote-cluster entry, as at configuration time. For tests.
void resetTcpDispatch(void);
}  // namespace dok
