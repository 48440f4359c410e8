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

// Answers 201 or 203 on a remote cluster's channel; takes in 202 or 204.
void sendInfo(XDR* xdrs, NUVHeader* hdr, int channel);
void rcvInfo(XDR* xdrs, NUVHeader* hdr, int channel);

namespace dok {
// The calls so far, oldest first, with what tells them apart
// ("reqInfo(c2,2)", "sendClustInfo(5)", "rcvInfo(204,5)"); and forgetting
// them. For tests.
const std::vector<std::string>& multiClusterStandInCalls(void);
void clearMultiClusterStandInCalls(void);
}  // namespace dok
