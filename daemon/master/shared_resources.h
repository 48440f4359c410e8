// Grid-broker mode and the shared resources masters of different clusters
// exchange: the two tests of the grid-broker setting (QAL_TELQ), the answer
// to a remote cluster's request for this cluster's shared resources (205 ->
// 206), the table a remote cluster sends back, kept on its record, the
// rewriting of host lists that cover the whole cluster, and the closing of
// every remote-cluster channel when this host stops being the master.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>

#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"
#include "daemon/model/cluster.h"

// Non-zero when QAL_TELQ names the local cluster: this master collects the
// shared resources of the remote clusters.
int isGridBroker(void);
// Non-zero when QAL_TELQ is set and not empty (whichever cluster it names):
// this cluster's description says it runs in grid-broker mode.
int isGridBrokerMode(void);

// Answers a remote cluster's 205 on its channel with 206: the local shared
// resources (as checkResources collects them for all resources, whole-cluster
// host lists rewritten), or an empty table when there is nothing to report or
// the collection failed. A channel of no remote cluster is shut.
void sendSharedRscInfo(XDR* xdrs, NUVHeader* hdr, int channel);
// Takes in a remote cluster's 206: the decoded table replaces the one kept on
// the cluster's record, stamped with the time, and the clients waiting for it
// are released. A channel of no remote cluster, or a table that does not
// decode, shuts the channel.
void rcvSharedRscInfo(XDR* xdrs, NUVHeader* hdr, int channel);

// Rewrites, in place, every instance whose host list names as many hosts as
// the local cluster has servers to the single host "all"; in a one-server
// cluster only instances of resources the local table marks shared.
void preprocessResourceInfoReply(resourceInfoReply* reply);

// freeSharedRscTable, which frees a kept table, is the cluster model's
// (daemon/model/cluster.h): a cluster's record frees its own.

// Shuts every channel that serves a remote cluster (the master gives up its
// role).
void shutdownFendrel(void);

namespace dok {
// The first protocol version whose masters keep shared-resource tables.
constexpr int kSharedRscVersion = 26;
}  // namespace dok
