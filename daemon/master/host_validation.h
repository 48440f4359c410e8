// Which hosts belong to the cluster: the master's check of a named host
// (admitting a floating client when the request allows), the list of every
// host of a daemon's own host table, and the registration of a host's address
// in the registered-hosts cache.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"

// DOK_VALID_HOST on a client channel (chfd), or by datagram when chfd is -1:
// a decisionReq whose second name is the host to check; options non-zero
// admits a floating client. Header-only answer: DOKE_OK, DOKE_UNKNOWN_HOST,
// DOKE_BAD_DATA, DOKE_WRONG_MASTER.
void validateHostReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);

// DOK_GET_ALLHOSTS on a client channel: every server of the local cluster and
// then every client, each list in its order.
void getAllHostsReq(XDR* xdrs, NUVHeader* hdr, int chfd);

// regHostReq, the handler of DOK_REG_HOST, is declared with the UDP
// dispatcher's handlers (daemon/runtime/request_handlers.h): it records the
// sender's address under the name it gives, answering DOKE_OK, DOKE_BAD_DATA,
// DOKE_HOST_REGISTERED (a configured host or master candidate: nothing
// recorded) or DOKE_REG_CACHE_FAILED. The dispatcher serves it only to hosts
// of the cluster and the floating clients the master admits.

// Records name with the sender's address (without its port) in the
// registered-hosts table; the file follows at the next flushRegHosts. 0, or
// -1 when the address cannot be written as text or the name cannot be
// recorded.
int dokRecordRegHost(const char* name, const struct sockaddr_storage* from);

namespace dok {
// Rewrites the registered-hosts cache file when the table changed since the
// last rewrite: once per turn of the main loop however many registrations
// the turn served, so that a stream of them neither holds the loop in
// rewrites nor wears the disk. A failed rewrite is logged once until one
// succeeds.
void flushRegHosts(void);

// Forgets unsaved registered hosts, and that the line of a full table was
// written, as in a new process.
void resetHostValidation(void);
}  // namespace dok
