// The answer of a host that is not the master to a request only the master
// serves: who the master is, so that the client asks it next.
#pragma once

#include <sys/socket.h>

#include "comm/wire/header.h"

// Answers the request with DOKE_WRONG_MASTER and a masterInfo of the known
// master (its name, its first IPv4 address or 0 (in DHCP mode looked up
// afresh), its TCP port), or with DOKE_MASTER_UNKNOWN and no body when no
// master is known; the request's reference number is echoed. The reply is
// encoded into buf (8192 bytes) and sent by datagram to from when chan is
// below 0, else written on the channel. Failures are logged.
void wrongMaster(struct sockaddr_storage* from, char* buf, NUVHeader* reqHdr, int chan);

namespace dok {
// The wrong-master reply (who the master is) to a request only the master
// serves, encoded in a buffer of its own; on the channel chan when it is 0 or
// more, else by datagram to from.
void redirectToMaster(struct sockaddr_storage* from, NUVHeader* hdr, int chan);
}  // namespace dok
