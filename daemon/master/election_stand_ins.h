// What the election calls of the master's sending side that is not built
// yet: the TCP probe of the master, with its final signature. It records its
// call and does the least; the sending side replaces it in place. (The
// announcement to one host has its stand-in in announce_stand_ins.h.)
#pragma once

#include <string>
#include <vector>

struct clusterNode;

// The TCP probe of the cluster's master (or, with none, its previous master):
// at least 0 when it answered, below 0 when nothing could be probed or the
// connection failed. Here it records "probeMasterTcp" and gives
// dok::electionStandIns().probeResult.
int probeMasterTcp(clusterNode* cluster);

namespace dok {

// The calls the stand-in recorded, in order, and the probe's answer (-1, no
// master to probe, until a test sets it). Tests assign a fresh record to
// start over.
struct ElectionStandIns {
    std::vector<std::string> calls;
    int probeResult = -1;
};
ElectionStandIns& electionStandIns(void);

}  // namespace dok
