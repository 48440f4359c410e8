// Stand-ins, with their final signatures, for the multi-cluster exchange that
// the TCP dispatcher calls: the description of the local cluster (request
// 200), the host and load information (201 to 204) and the shared resources
// (205, 206) between the masters of clusters, and the request for fresh data
// from a remote cluster. Each records its call and does nothing else; each is
// replaced in place by the part that builds the exchange.
#pragma once

#include <rpc/xdr.h>
#include <string>
#include <vector>

#include "comm/wire/header.h"

struct clusterNode;

// Queues the local cluster's description (200) on a remote cluster's channel.
void sendClustInfo(int channel);
// Takes in a remote cluster's description (200); the handler shuts the
// channel itself when it refuses the peer.
void rcvClustInfo(XDR* xdrs, NUVHeader* hdr, int channel);
// Asks a remote cluster for fresh data: 201 for a host-information query
// (code 6), 203 for a placement or load query (1, 2), 205 for a resource
// query (14), chosen by the code of the client's header; none while one of
// that kind is outstanding.
void reqInfo(clusterNode* cluster, NUVHeader* hdr);
// sendInfo and rcvInfo (201 to 204) are real: daemon/master/remote_hosts.h.
#include "daemon/master/remote_hosts.h"
// Answers 205; takes in 206.
void sendSharedRscInfo(XDR* xdrs, NUVHeader* hdr, int channel);
void rcvSharedRscInfo(XDR* xdrs, NUVHeader* hdr, int channel);

namespace dok {
// The calls so far, oldest first, with what tells them apart
// ("reqInfo(c2,2)", "sendClustInfo(5)", "rcvSharedRscInfo(206,5)"); and forgetting
// them. For tests.
const std::vector<std::string>& multiClusterStandInCalls(void);
void clearMultiClusterStandInCalls(void);
}  // namespace dok
