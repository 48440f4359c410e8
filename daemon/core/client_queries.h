// The information queries clients send over TCP (placement, load, host,
// resource, cluster and configuration information), each answered by a child
// process forked for that one request, so that the main loop never waits on
// a client; and the queries that must first wait for fresh data from remote
// clusters, kept on their channels until the data has come or the cluster has
// gone.
//
// A query child starts as a copy of a threaded daemon: it keeps to what is
// sound there. It gives up the daemon's sockets (its UDP socket, or the
// listener thread's, for a fresh client socket of its own, and the listening
// TCP socket), so that a slow child never holds the daemon's port; it never
// touches the listener thread's queue or lock; it runs the one handler that
// writes the reply on the client's channel and ends with _exit, running no
// exit handler or destructor of the daemon's.
//
// Main thread only (and the children).
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <ctime>

#include "comm/wire/header.h"
#include "daemon/master/channel_maps.h"

// Answers the query kept in the channel's client record (its code and
// message stored there by the dispatcher); the stream stands just after the
// decoded header. When the query names hosts of connected remote clusters
// whose cached data is stale, fresh data is asked for (reqInfo) and the
// request stays pending on its channel; otherwise a child answers it and the
// channel is shut in the daemon. The stream is destroyed either way.
void clientReq(XDR* xdrs, NUVHeader* hdr, int channel);

// A remote cluster's data has arrived or its connection was lost (event, see
// above): every kept request waiting for it with a matching code stops
// waiting for it, and a request that waits for nothing more is answered by a
// child, its channel shut in the daemon.
void updClients(int clusterNo, int event);

namespace dok {
// The query children alive: at most QAL_DOK_QUERY_CHILDREN (default 32, at
// most kQueryChildSlots) at once. Each counts against the sender it answers
// (an address and the class of its ports, as its connections do): a sender
// holds at most a quarter of the children (at least one), and its child
// that has run longest ends for its newer query; senders from ordinary ports
// together hold at most three quarters, the rest kept for root's requests
// and the peers'. At that end, a query from an address holding fewer ends
// the child that has run longest of the address holding the most, when that
// one holds at least two more (dok::senderToGiveWay, as for the channels;
// counted as pushed out, one line per address and interval): addresses share
// the children about evenly, and the hosts of one user take them all only
// when they are as many as those children. A query that finds no child it
// may run is answered DOKE_BUSY at once rather than queued. A child's reply
// has a deadline, QAL_DOK_TCP_MSG_TIMEOUT seconds (default 60) from its
// start: a client that does not take the reply ends the child then. The
// reaper calls queryChildEnded for every child it collects
// (async-signal-safe).
constexpr int kQueryChildSlots = 256;
int liveQueryChildren(void);
void queryChildEnded(pid_t pid, int status);

// The query children answering the sender (an address and the class of its
// ports).
int queryChildrenOf(const struct sockaddr_storage& from);

// Ends the sender's query child that has run longest, to make room for the
// sender's newer query or connection: killed, its slot free at once, counted
// as pushed out (one line per address and interval). False when the sender
// has none.
bool endOldestQueryChild(const struct sockaddr_storage& from, const char* fname);

// The query children ended at their reply's deadline since the daemon
// started; and the line that says how many since the last one, at most one
// a minute (main loop).
long queryChildrenPastDeadline(void);
void logQueryChildrenPastDeadline(time_t now);

// Forgets the query children, as in a new process (a child still running is
// its starter's to reap).
void resetClientQueries(void);
}  // namespace dok
