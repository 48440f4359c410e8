// The extra load of placed tasks: the master raises the load of hosts that
// just got tasks so the next decisions do not choose them again before their
// own reports show the tasks; the job-transfer notice between daemons that
// carries the placement, and the load-adjustment request by which a client
// reports tasks it started.
//
// Main thread (or the forked child of one TCP client), one request at a time.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"
#include "comm/wire/load_vector.h"
#include "comm/wire/query_msg.h"

struct hostNode;

// With tellMaster 1 sends the notice xfer to the local cluster's master (a
// host whose master is not known logs the fact and sends nothing); with 0
// (on the master) adds the extra load to the first count hosts and sends the
// notice to each of them but the master, this host and hosts without an
// address. A notice goes in pieces of at most 100 entries, each a datagram:
// the master gets every piece, a destination host the piece naming it.
void loadAdj(jobXfer* xfer, hostNode** hosts, int count, char tellMaster);

// Adds the extra load of the requirement resReq to the first count hosts,
// each by its placedTasks (at most its CPU count; a fifth when it got extra
// load within keepTime exchanges).
void updExtraLoad(hostNode** hosts, const char* resReq, int count);

// Adds amount to the host's load index idx: run queues raw and then
// normalised, others with ut at most 1.0 and nothing below 0. An unavailable
// host is left alone; on the local host the amount is kept in extraload for
// keepTime exchanges.
void addExtraLoad(int idx, hostNode* host, float amount);

// Marks the host busy on index idx (its busy bit and HOST_STAT_BUSY) when
// the value is past its busy threshold.
void checkJackUpBusy(int idx, hostNode* host);

// Handler of DOK_LOAD_ADJ (TCP): the master adds the extra load of the hosts
// named, each name's task counts summed, and answers with a header alone.
void loadadjReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);

namespace dok {
// A reservation this large stands for "the whole host".
constexpr double kWholeHost = INFINIT_LOAD;
}  // namespace dok
