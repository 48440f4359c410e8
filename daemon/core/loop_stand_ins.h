// Stand-ins, with their final signatures, for what the main loop and its
// periodic work call of parts of the daemon that are not built yet:
// multi-cluster discovery of the remote masters, the harvesting flag of a
// dynamic host, and the TCP dispatcher. Each records its call and does the
// least that lets the loop go on; each is replaced in place by the part that
// builds it.
#pragma once

#include <string>
#include <vector>

struct Masks;

// ---- Multi-cluster ------------------------------------------------------------
// Multi-cluster discovery of the remote clusters' masters. Nothing here.
void findClusterMasters(void);

// ---- Dynamic membership ------------------------------------------------------
// A harvesting host (set from the local resources of a host outside the
// master list). Stays 0 here.
extern int isScvgHost;

// ---- TCP dispatcher ------------------------------------------------------------
// Accepts one connection on dokTcpSock; here the connection is closed at
// once, since nothing serves it yet.
void doAcceptConn(void);
// Serves the ready channels of the wait's channel sets. Nothing here.
void clusterIO(struct Masks* chanmask);

namespace dok {
// The stand-ins called so far (the latest 1000), by name, oldest first; and
// forgetting them. For tests.
std::vector<std::string> loopStandInCalls(void);
void clearLoopStandInCalls(void);
}  // namespace dok
