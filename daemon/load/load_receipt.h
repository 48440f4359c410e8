// The master's side of the load exchange: the load update a host sends
// (DOK_LOAD_UPD), checked and applied to that host's node (its status, its
// sequence number, the dynamic resource values it reports, its load values
// with the run queues normalised); the copy of index values that other roads
// of load into a node share; a host's resource values for the requirement
// evaluator; the throttled count of sends and receipts.
//
// Main thread only. A master with many hosts allocates nothing per update
// beyond a resource value that changes: the decode record and the pair
// storage are reused.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"
#include "comm/wire/load_vector.h"

struct hostNode;

// Handler of DOK_LOAD_UPD on the daemon's UDP channel, on every host; xdrs
// stands after the header. Counts the receipt (logcnt), drops an update from
// a port other than the daemon's (unless this is a virtual host) or with a
// load type other than 0, each logged and counted by its cause, and applies
// it (rcvLoadVector). No reply is sent.
void rcvLoad(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
// The same for a sender the UDP dispatcher has already found by its address
// (sender; null: looked up here), so that an update costs one look-up.
void rcvLoadFrom(XDR* xdrs, hostNode* sender, struct sockaddr_storage* from, NUVHeader* hdr);

// Decodes one load vector into the reused record and, on the master, applies
// it to the sender's node. Dropped: a vector that does not decode; any vector
// on a host that is not the master (a trace line); one from a client host or
// an unknown sender; one from a host whose static information the master
// does not hold (infoValid, and for a provisioning server host also
// HFLAG_INFO_APPLIED). Each drop is counted by its cause
// (dok::countLoadRefused), each update stored too. A vector flagged 8 has the
// master announce itself to the sender at once.
void rcvLoadVector(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void rcvLoadVector(XDR* xdrs, hostNode* sender, struct sockaddr_storage* from, NUVHeader* hdr);

// Copies load values, as a host with numIndx indices (numUsrIndx of them
// site-defined) reports them, into the host's node, against this daemon's own
// counts: the raw values as they are, the load values with the three run
// queues normalised (normalizeRq) by the host's CPU count and CPU factor;
// fixed indices the host lacks become 2^31. Returns the number of
// site-defined values copied.
int copyIndices(float* values, int numIndx, int numUsrIndx, hostNode* host);

// The (name, value) pairs of all the host's resource instances, in instance
// order, pointing at the instances' texts; the host's instance count is
// their number. The array belongs to this function and lives until its next
// call. Null for a host without instances, or when memory ran out (logged).
resPair* getResPairs(hostNode* host);

// Counts one send (sending not 0) or one receipt. With SDOK_LOG and RDOK_LOG
// (integers read at the first call, 0 when absent) as limits, a counter that
// passes its limit logs both counters and the limits at LOG_INFO and
// restarts both; with both limits 0 nothing is counted or logged.
void logcnt(int sending);

namespace dok {
// The receipt's state as in a new process: decode record, warning count,
// pair array, log counters and limits. For tests.
void resetLoadReceipt(void);
}  // namespace dok
