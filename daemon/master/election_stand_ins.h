// What the election calls of the master's sending side that is not built
// yet: the TCP probe of the master and the announcement to one host, with
// their final signatures. Each records its call and does the least; the
// sending side replaces them in place.
#pragma once

#include <string>
#include <vector>

struct clusterNode;
struct hostNode;

// The TCP probe of the cluster's master (or, with none, its previous master):
// at least 0 when it answered, below 0 when nothing could be probed or the
// connection failed. Here it records "probeMasterTcp" and gives
// dok::electionStandIns().probeResult.
int probeMasterTcp(clusterNode* cluster);

// One announcement with the given flags to one host; 0x20 makes it a
// who-is-master query. Here it records "announceMasterToHost <host> <flags>"
// and sends nothing.
void announceMasterToHost(hostNode* host, int flags);

namespace dok {

// The calls the stand-ins recorded, in order, and the probe's answer (-1, no
// master to probe, until a test sets it). Tests assign a fresh record to
// start over.
struct ElectionStandIns {
    std::vector<std::string> calls;
    int probeResult = -1;
};
ElectionStandIns& electionStandIns(void);

}  // namespace dok
