// The dispatcher of the daemon's UDP requests: the main loop hands it every
// datagram it receives; it decodes the header, counts the request, finds the
// sender in the host table, refuses senders that do not belong to the cluster
// and requests that come before the configuration is complete, and calls the
// handler of the request code. A reply never goes to another daemon's port
// (dok::sendReply), so that no two daemons bounce answers at each other; the
// replies to a sender keep within their shares of the send buffer
// (dok::RepliesToRequester). It holds the daemon's one route table
// (kRoutes), which the TCP dispatcher routes through as well.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include "daemon/core/request_routes.h"

namespace dok {

// The route of a request code in the daemon's one route table, or null for a
// code the daemon does not know.
const Route* routeOf(int code);

// What became of a datagram handed to the dispatcher.
constexpr int kDatagramDropped = 0;  // undecodable header, refused sender, configuration not ready
constexpr int kDatagramServed = 1;
constexpr int kDatagramHeld = 2;     // kept while its sender is looked up (dok::nameSender), or the
                                     // master asked about it (dok::masterVerdictOn)

// Serves one datagram as it arrives: len bytes at buf (only those are
// decoded, never what an earlier datagram left behind in a reused buffer),
// sent from the address from; counted among the UDP requests received.
// A sender found among the hosts is noted known (dok::noteKnownSender)
// unless queuedAsKnown says the queue took it for one already.
// kDatagramServed, kDatagramDropped or kDatagramHeld.
int dispatchUdpRequest(char* buf, int len, struct sockaddr_storage* from, bool queuedAsKnown = false);
// Serves a datagram held while its sender was looked up or asked about, once
// the answer is in: as dispatchUdpRequest, but not counted again.
int serveHeldUdpRequest(char* buf, int len, struct sockaddr_storage* from);

// A request that changes the daemon came as a datagram, whose source address
// and port any root of the network forges: refused without a look-up, the
// refusal logged under fname and the sender's limit; the requester hears
// that it is denied (DOKE_DENIED; a daemon port hears nothing, as from every
// reply), with the reason in this daemon's log.
void refuseChangeByDatagram(struct sockaddr_storage* from, NUVHeader* hdr, const char* fname);

// The dispatcher's reset: it keeps nothing between datagrams (the lines it
// writes for a sender are counted by dok::refusalLogged, whose counts
// dok::resetRefusalLines forgets).
void resetUdpDispatch(void);

}  // namespace dok
