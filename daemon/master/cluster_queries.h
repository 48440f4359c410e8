// The small cluster queries every host answers from its own model: the ping
// (the local host's name), the cluster's name and who the master is. Each
// takes the decode stream after the header, the sender's address and the
// request header, and answers by datagram.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"

// DOK_PING: DOKE_OK with the local host's name (at most 64 characters).
void pingReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
// DOK_GET_CLUSNAME and DOK_GET_CLUSNAME1: DOKE_OK with the local cluster's
// name (at most 40 characters).
void clusNameReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
// DOK_GET_MASTINFO and DOK_GET_MASTINFO1: DOKE_OK with the master's name,
// first IPv4 address (0 when it has none) and TCP port, naming the previous
// master while the master is not known; DOKE_MASTER_UNKNOWN without a body
// when neither is recorded.
void masterInfoReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
