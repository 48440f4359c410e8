// The cluster list and the cluster-information answer: which clusters this
// daemon knows, and a short description of each selected one behind the name
// tables of the requester's version.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/cinfo_msg.h"
#include "comm/wire/header.h"

struct clusterNode;

// Most clusters one selection or list holds; those beyond are left out (logged).
constexpr int kMaxInfoClusters = 400;

// DOK_GET_CLUSNAMES, by datagram: DOKE_OK with the local cluster's name alone
// without remote clusters; in multi-cluster mode every known cluster in list
// order, asked of a master candidate (elsewhere the wrong-master reply only).
void clusListReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);

// DOK_GET_CLUSINFO on a master candidate (on the master alone in multi-cluster
// mode, or when options is 1): DOKE_OK with one description per selected
// cluster, DOKE_NO_CLUSTER (20) with none. chfd -1 for a datagram, else the
// client channel; a datagram too large for its 16384 bytes is logged and not
// sent (the client's TCP path serves it).
void clusInfoReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);

// The clusters the request selects: in multi-cluster mode every taking-part
// cluster of the list, kept to the named ones when the request names any;
// else the local cluster. The local cluster, when selected, comes first (it
// swaps places with the first one). The array is valid until the next call;
// its size goes to *count.
clusterNode** selectInfoClusters(const clusterInfoReq* req, int* count);
