// How the master of a cluster finds the masters of the remote clusters: it
// asks their configured master candidates by datagram who their master is
// (102), a host asked names its own master (105), and the asker opens the
// TCP channel to the master named, over which the two clusters then describe
// themselves and exchange data.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"

// The master's periodic question, every sample interval in multi-cluster
// mode: for each remote cluster in service whose master is unknown, every
// third call sends 102 to the next of its configured master-candidate
// addresses in turn (first, second, ..., first again).
void findClusterMasters(void);

// DOK_MASTER_WHO: answers with this cluster's name and its master (or the
// previous master), from a sender on an accepted port; nothing when neither
// is known.
void tellMasterWho(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);

// DOK_CLUSTER_ANN: for a remote cluster in service whose master is unknown,
// and only from one of that cluster's configured master-candidate addresses,
// resolves the master named and opens a TCP channel to it.
void clusterRegister(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);

namespace dok {
// Forgets the discovery rounds and the answers already reported, as in a new
// process. For tests.
void resetRemoteMasters(void);
}  // namespace dok
