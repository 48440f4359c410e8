// Stand-ins, with their final signatures, for the handlers of requests that
// clients and hosts send over TCP only and that other parts of the daemon
// provide: live reconfiguration. Each tells a test of its call and answers
// DOKE_BAD_REQCODE on the channel, what a client hears for a code this daemon
// does not serve, so that no client ever receives made-up data; each is
// replaced in place by the part that builds it.
//
// Every handler gets the decode stream standing after the header and the
// request header, and writes its reply on the channel with the request's
// refCode; those that judge the sender also get the peer's address.
#pragma once

#include <rpc/xdr.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "comm/wire/header.h"

// DOK_LIVE_CONF: a live reconfiguration.
void LiC_liveReconfReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);
