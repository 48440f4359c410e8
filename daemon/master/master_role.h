// Taking the master role: the local cluster records this host as its master,
// every other server starts over as unavailable until its load arrives, and
// every host hears of the new master at once.
#pragma once

// When this host took the master role, "<seconds>.<microseconds>"; on other
// hosts the value the master last handed over. At most 100 characters.
extern char mdokstartup[101];

// Makes this host the master of the local cluster, in this order: every other
// server host becomes unavailable with clear busy bits, no static
// information and its counts reset; the sequence number starts at 0, the load
// goes at the next exchange, the cluster's master is this host (the former
// one kept as the previous master) and known; unless at start-up the
// live-configuration model is rebuilt; mdokstartup is stamped; every host is
// announced to (timed from timing level 3); masterMe is 1 (daemonId 4); the
// daemon is bound to the processors of NUV_DAEMONS_CPUS (all without it); the
// name look-ups get the master's time-out; "This is now the master host." is
// logged; the host cache is read, event 5 posted and the provisioning
// inventory refreshed; with the host-attribute plug-in its virtual nodes are
// refreshed. atStartup is 1 when the first master candidate takes the role at
// start-up. Nothing without a local cluster and host.
void initNewMaster(int atStartup);

namespace dok {
// Forgets when this host became master, as in a new process.
void resetMasterRole(void);
}  // namespace dok
