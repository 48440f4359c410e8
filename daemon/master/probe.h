// The TCP probes with which a host tests whether the master, or a master
// candidate ranked above it, is alive: a connection within probeTimeout
// seconds, then a bare DOK_PING header, then closed. Main thread only; a
// probe blocks until it connects or the time-out passes. The steps of a
// probe are logged at LOG_INFO, a peer that does not answer at LOG_WARNING
// (what a take-over looks for), only a failure of this host's own (no
// socket, no address) at LOG_ERR.
#pragma once

struct clusterNode;

// Probes the cluster's master, or its previous master when there is none
// (logged "probeMasterTcp: Last master is  UNKNOWN"), at its TCP port after
// a fresh look-up of its name, which also renews the addresses of its node.
// The connect result: 0 or more the master answered; -1 no master to probe
// (or it is this host) or no address; -2 no socket; below 0 the connection
// failed.
int probeMasterTcp(clusterNode* cluster);

// Probes, in master-list order, every candidate ranked above this host but
// the lost master (the cluster's master, else its previous one), each at its
// first address and this host's own TCP port. 1 when none answered; 0 when
// one did, or when no socket could be opened.
int isHighestCandidate(void);
