// Taking the master role: the local cluster records this host as its master
// and every other server starts over as unavailable until its load arrives.
#pragma once

// Makes this host the master of the local cluster: every other server host
// becomes unavailable with clear busy bits, no static information and its
// counts reset; the cluster's master is this host (the former one kept as
// the previous master) and known; masterMe is 1. atStartup is 1 when the
// first master candidate takes the role at start-up. Nothing without a local
// cluster and host.
void initNewMaster(int atStartup);
