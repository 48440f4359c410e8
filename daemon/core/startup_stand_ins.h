// Stand-ins, with their final signatures, for what start-up calls of parts of
// the daemon that are not built yet: the cluster file, the host's type and
// model, the sampling cycle and the topology, the sibling daemons and events,
// hosts outside the master list, live reconfiguration and
// provisioning. Each records its call and does the least that lets start-up go
// on; each is replaced in place by the part that builds it.
#pragma once

#include <string>
#include <vector>

struct hostNode;
struct clusterNode;
struct clientMapEntry;
struct xtree;

// ---- Cluster file, local cluster and local host ---------------------------
// The grid-broker cluster test. 0 here.
int isGridBroker(void);

// ---- Load sampling cycle and topology ---------------------------------------
// This host's topology tree (null until initTop).
extern xtree* topHost;
// The topology builder: here one NUMA node and one socket holding a core with
// one processing unit for each online processor. 0, or -1 when memory ran out.
int initTop(xtree** tree);
// The topology printer: writes the tree to standard output.
void printTopology(void);
// The memory attributes of the topology tree. Nothing here.
void setMemAttr(xtree* tree);
// The totals of cores and threads. Nothing here.
void initNumofCoresThreads(void);
// The sampling of this host's static information. Nothing here.
void initConfInfo(void);
// The host-attribute plug-in's loader. 0 here, nothing loaded.
int sim_init(void);

// ---- Hosts outside the master list, configuration from the master ---------
// The harvesting check of the local resources: 1 (at most one harvesting
// type) here.
int checkHarvestConflict(void);
// The reader of the local environment files, kept to compare with the
// master's. 0 here.
int readLocalConfs(int flag);
// The fetch of the configuration from the master. Here it logs that this is
// not available and ends the daemon.
void waitmasterann(void);
// The start-up of a host outside the master list. Here it logs that this is
// not available and ends the daemon.
void slaveOnlyInit(void);

// ---- Live reconfiguration and provisioning ---------------------------------
// The live-configuration engine's check-run switch. Nothing here.
void LiC_setPersistCheckMode(int checkMode);
// The provisioning glue's set-up. 0 here.
int rvmod_init(void);

// ---- TCP dispatcher's tables ---------------------------------------------
// The TCP dispatcher's client and remote-cluster tables of 400 entries, by
// channel number.
extern clientMapEntry* clientMap[400];
extern clusterNode* clusterMap[400];

namespace dok {
// The stand-ins called so far, by name, in call order; and forgetting them.
// For tests.
const std::vector<std::string>& standInCalls(void);
void clearStandInCalls(void);
}  // namespace dok
