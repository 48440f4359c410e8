// Translation of what a remote cluster numbers by its own tables (host types,
// host models, resources, load indices) into the local numbering, by name,
// for its shadow hosts. Each routine takes the numbers as they are when the
// cluster has no short table or no index names (it uses the same shared
// file); then whatever the remote sent fewer of than the local cluster has
// reads as missing: 2^31 for values and thresholds, 0 for status bits.
#pragma once

#include <rpc/xdr.h>

#include "comm/wire/hinfo_msg.h"

struct clusterNode;
struct hostNode;

// typeNo and modelNo of the host from the record's numbers; -1 for a name
// the local cluster does not know (logged with LC_MULTI).
void coerceHostInfo(clusterNode* cluster, hostNode* host, shortHInfo* record);

// The host's resources and dedicated resources from the record's bit words:
// local Boolean resources of the same names are added to the node's bits,
// numRes counts the resources set by this record.
void coerceRHostResources(clusterNode* cluster, hostNode* host, shortHInfo* record);

// The host's busy thresholds from the record's, index by index or by name.
void coerceRHostBusyThreshold(clusterNode* cluster, hostNode* host, shortHInfo* record);

// The host's load values from the remote's values (one per remote index):
// built-in indices in place, the run queues normalised by the host's CPU
// count and CPU factor, user indices by name; every local index the remote
// did not give reads 2^31.
void coerceRHostLoadIndices(clusterNode* cluster, hostNode* host, float* values);

// Decodes the remote's status words of one host (its number of indices / 32
// + 2) into the host's status: word 0 as it is, the busy bits moved to the
// local indices of the same names. 0, or -1 when decoding failed (logged).
int coerceHStatusByLoadIndx(XDR* xdrs, clusterNode* cluster, hostNode* host);

// The cluster's host-type and host-model class masks from the remote's two
// 32-bit masks, through its short table; warns when no name is known here.
void coerceRClusTypeModelClass(clusterNode* cluster, int typeMask, int modelMask);
