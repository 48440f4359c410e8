// Two small control requests: the master's forced announcements to listed
// hosts (DOK_ANNOUNCE_HOSTS) and the shutdown code a program on this host
// asks for (DOK_GET_SHUTDOWNCODE). Both answer with a header alone.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"

// On the master, for an administrator (the control-request preamble, without
// a port or host rule): announces the master at once to every listed host of
// the local cluster other than this one, and leaves it owing the larger of its
// debt and the request's count, less the announcement just sent; a count of 0
// or less changes nothing. Replies 1;
// 10 on any other host whatever the body; 6 for a body that does not decode;
// 9 for a requester that may not ask.
void dokAnnounceHosts(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);

// For a sender on this host: 39 once the automatic shutdown of this host is
// under way (enableAutoDaemonShutdown and startShutdownDok set), else 1. A
// sender whose address does not resolve, or that is another host, gets no
// reply (logged).
void getShutdownCodeReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
