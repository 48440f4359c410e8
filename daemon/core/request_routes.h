// The shape of a row of the daemon's one route table (kRoutes, held by the UDP
// dispatcher, udp_dispatch.h): for each request code, the handler and how
// each transport serves it (the UDP dispatcher, a TCP channel, a forked
// child). Both dispatchers route through the table, so that a handler is
// named once whatever the transport; and the call of a handler in its shape.
//
// Main thread only (and the forked query children).
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>
#include <variant>

#include "comm/wire/header.h"

struct hostNode;

namespace dok {

// The shapes of the handlers: most take the stream, the sender's address and
// the header; the query handlers that also answer on TCP channels take the
// channel (-1 for a datagram); two take the sender's node; the
// static-information handler says whether the host changed; the TCP-only
// handlers that need no peer address take the stream, the header and the
// channel.
using PlainHandler = void (*)(XDR*, struct sockaddr_storage*, NUVHeader*);
using ChannelHandler = void (*)(XDR*, struct sockaddr_storage*, NUVHeader*, int);
using NodeHandler = void (*)(XDR*, hostNode*, struct sockaddr_storage*, NUVHeader*);
using NodeChannelHandler = void (*)(XDR*, hostNode*, struct sockaddr_storage*, NUVHeader*, int);
using ChangeHandler = int (*)(XDR*, struct sockaddr_storage*, NUVHeader*);
using StreamHandler = void (*)(XDR*, NUVHeader*, int);
// No handler: the code is answered as unknown.
using NoHandler = std::monostate;
using Handler =
    std::variant<NoHandler, PlainHandler, ChannelHandler, NodeHandler, NodeChannelHandler, ChangeHandler, StreamHandler>;

// How the UDP dispatcher treats a code.
enum RouteFlag : unsigned {
    ANY_TIME = 0x1,       // served before the configuration is ready
    NO_LOOKUP = 0x2,      // the handler checks the sender itself
    MULTI_CLUSTER = 0x4,  // the handler runs only in multi-cluster mode
    TCP_ONLY = 0x8,       // served on TCP channels only: a datagram is answered as an unknown code
    // Sent only by the daemons of the cluster's hosts (dok::fromPeerDaemon),
    // whatever the port policy: a datagram from any port but the daemon
    // port is dropped, and so is a message on a connection from any but a
    // privileged port (the TCP dispatcher shuts the channel).
    DAEMON_ONLY = 0x10,
    // Changes a file, the membership, a lock or the daemon's run state: served
    // only over a connection, whose handshake proves the sender's address
    // (root on any host of the network forges a datagram's source address
    // and port). A datagram is refused, the refusal logged.
    CONNECTION_ONLY = 0x20,
    // The handler serves its change only to root of the sending host (a
    // privileged source port, in every mode), or only to root or an
    // administrator (dok::senderIs; outside debug mode): a sender that could
    // prove neither whatever it claims (dok::mayProveStanding) is refused
    // before anybody is asked about its host.
    ROOT_ONLY = 0x40,
    ADMINISTRATOR_ONLY = 0x80,
};

// How a TCP channel serves a code, once the channel-kind checks let it
// through.
enum class TcpUse : unsigned char {
    None,   // not served: logged as an invalid code, the channel kept
    Close,  // the connection itself is the answer: the channel is shut
    Child,  // a client's query, answered by a forked child (clientReq)
    // A client's query answered by the main loop itself (clientReq), its
    // reply queued on the channel, which is shut once the reply is written;
    // one that waits for remote clusters is answered by a child when released.
    Queued,
    Shut,   // the handler answers on the channel, which is then shut
    Keep,   // a remote cluster's message: the handler runs, the channel stays
};

struct Route {
    int code;
    Handler handler;
    unsigned flags;
    TcpUse tcp = TcpUse::None;
};

// What a handler may be given: the stream after the header, the sender's
// node and address, the header, and the channel (-1 for a datagram).
struct HandlerArgs {
    XDR* xdrs;
    hostNode* node;
    struct sockaddr_storage* from;
    NUVHeader* hdr;
    int chfd;
};

// Calls the route's handler with the arguments its shape takes; nothing for
// a route without one. The static-information handler's answer, else 0. A
// request that came on a channel (chfd 0 or more) is answered there also by
// a handler whose shape takes no channel: its reply to the sender's address
// goes on the channel (dok::RepliesOnChannel).
int callRouteHandler(const Route& route, const HandlerArgs& args);

// True when the handler's shape takes the sender's address, which a TCP
// channel without a client record cannot give.
bool handlerNeedsPeer(const Route& route);

// A host's static information changed the master's view: one more change for
// the batch master to hear of (updHostInfoCnt), traced under fname.
void noteHostInfoChange(const char* fname);

}  // namespace dok
