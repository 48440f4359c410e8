// Stand-ins, with their final signatures, for the handlers of requests that
// clients and hosts send over TCP only and that other parts of the daemon
// provide: live reconfiguration. Each records its call and answers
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

namespace dok {
// The stand-ins called so far, by name, oldest first; and forgetting them.
// For tests.
const std::vector<std::string>& tcpRequestStandInCalls(void);
void clearTcpRequestStandInCalls(void);
}  // namespace dok
