// Stand-ins, with their final signatures, for what the main loop and its
// periodic work call of parts of the daemon that are not built yet: the
// master's announcement cycle and multi-cluster discovery, the harvesting
// flag of a dynamic host, the provisioning pass, the re-execution and the
// orderly stop, and the TCP dispatcher. Each records its call and does the
// least that lets the loop go on; each is replaced in place by the part that
// builds it.
#pragma once

#include <string>
#include <vector>

struct clusterNode;
struct Masks;

// ---- Master election and cluster services ----------------------------------
// The master's announcement cycle of one sample interval. Nothing here.
void announceMaster(clusterNode* cluster, int cycle, int force);
// Multi-cluster discovery of the remote clusters' masters. Nothing here.
void findClusterMasters(void);

// ---- Dynamic membership ------------------------------------------------------
// A harvesting host (set from the local resources of a host outside the
// master list). Stays 0 here.
extern int isScvgHost;

// ---- Provisioning ------------------------------------------------------------
// The provisioning module's periodic inventory pass. Nothing here.
void rvmod_update_inventory(int pass);

// ---- Reconfiguration and shutdown ---------------------------------------------
// The re-execution of the daemon, and its orderly stop. Here each logs that it
// is not available and ends the daemon through dok_Exit.
[[noreturn]] void reconfig(void);
[[noreturn]] void shutdownDok(void);

// ---- TCP dispatcher ------------------------------------------------------------
// Accepts one connection on dokTcpSock; here the connection is closed at
// once, since nothing serves it yet.
void doAcceptConn(void);
// Serves the ready channels of the wait's channel sets. Nothing here.
void clusterIO(struct Masks* chanmask);

namespace dok {
// The stand-ins called so far (the latest 1000), oldest first, with the
// arguments that tell calls apart ("rvmod_update_inventory(2)"); and
// forgetting them. For tests.
std::vector<std::string> loopStandInCalls(void);
void clearLoopStandInCalls(void);
}  // namespace dok
