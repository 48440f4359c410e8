// The cluster file of the local cluster: where it is, the replay of its raw
// lines to the live-configuration engine, the walk over its sections in the
// order their readers run, the checks at its end, and the set-up of the local
// cluster and host that follows.
#pragma once

struct clusterNode;

// Reads the cluster file of the cluster named myClusterName, which becomes
// myClusterPtr, and sets up the local cluster (load-index names, status
// 0xc090001, administrators, root when none is named) and this host
// (myHostPtr, its run windows and status words). 0; -1 only in check mode
// (checkMode non-zero) when this host is not in the Host section. Every other
// failure ends the daemon ("readCluster"); so does a client-only local host
// outside check mode (in check mode it is a check error).
int readCluster(int checkMode);

// Locates, replays and reads the cluster file of the cluster. Every section
// is read even after a failure, so that every error of the file is logged
// once; a failed Host or ResourceMap or administrator section, a missing
// administrator section or a cluster without servers then fail the read.
// 0 or -1.
int readCluster2(clusterNode* cluster);

namespace dok {
// The hooks through which getHostAttribDok reads the model: this host is a
// master candidate; the kind of a name in the local cluster (1 server, 2
// client, exact names; 0 otherwise). Installed when the Host section is read.
int localIsMasterCandidate(void);
int localHostKind(const char* name);

// Forgets the path of the cluster file last opened, as in a new process.
void resetClusterFilePath(void);
}  // namespace dok
