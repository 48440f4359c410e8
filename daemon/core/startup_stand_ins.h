// Stand-ins, with their final signatures, for what start-up calls of parts of
// the daemon that are not built yet: the cluster file and the local host's
// node, the UDP listener, signals, the load samplers and the topology, the
// strict parser, the sibling daemons and events, hosts outside the master
// list, the master role, the main loop, live reconfiguration and
// provisioning. Each records its call and does the least that lets start-up
// go on; each is replaced in place by the part that builds it.
#pragma once

#include <string>
#include <vector>

struct hostNode;
struct clusterNode;
struct clientMapEntry;
struct tclKxInfo;
struct xtree;

// ---- Cluster file, local cluster and local host ---------------------------
// Sets the local cluster's name from the cluster files. Does nothing here.
void setMyClusterName(void);
// Reads the local cluster's cluster file. 0 here: no cluster file is read,
// so the local cluster and host stay unknown.
int readCluster(int checkMode);
// Post-read checks of every cluster. 0 here.
int reCheckClass(void);
// The local host's type and model. -1 here (not resolved; start-up ignores it).
int initTypeModel(hostNode* host);
// The platform's host type name.
char* getHostType(void);
// The parallel-environment network rows of the resource table. Nothing here.
void initallInfo4YVNetwork(void);
// 1 when this is the grid-broker cluster. 0 here.
int isGridBroker(void);

// The local host's node; null here, since no cluster file is read.
extern hostNode* myHostPtr;

namespace dok {
// The local host's status word 0; null while there is no local host node.
int* localHostStatusWord(void);
// The local host's host number; -1 while there is no local host node.
int localHostNumber(void);
// The local host's type and model numbers; false while they are not known.
bool localHostTypeModel(int* typeNo, int* modelNo);
// Gives the local host's node its topology tree and resets its inactivity
// count. Nothing here.
void completeLocalHostNode(xtree* topology);
}  // namespace dok

// ---- UDP listener and signals ---------------------------------------------
// Opens the daemon's UDP socket for the listener thread. Here the socket is
// opened as an ordinary service channel, whose number is returned (or -1),
// and no thread is started.
int openUdpChan(int type, int port, int backlog, int options);
// Stops the listener thread. Nothing here.
void stopUdpThread(void);
// Installs the daemon's signal handlers. Nothing here: the defaults stay.
void installSignalHandlers(void);

// ---- Load sampling and topology -------------------------------------------
// This host's topology tree (null until initTop).
extern xtree* topHost;
// Builds this host's topology: here one NUMA node and one socket holding a
// core with one processing unit for each online processor. 0, or -1 when
// memory ran out.
int initTop(xtree** tree);
// Writes the topology tree to standard output.
void printTopology(void);
// Memory attributes of the topology tree; totals of cores and threads.
// Nothing here.
void setMemAttr(xtree* tree);
void initNumofCoresThreads(void);
// Sets up load sampling. Nothing here; the sampler state stays 0.
void initReadLoad(int checkMode, int* kernelPermPlace);
// This host's static information, busy thresholds and exchange thresholds.
// Nothing here.
void initConfInfo(void);
void satIndex(void);
void loadIndex(void);
// The last activity time kept across a restart. Nothing here.
void getLastActiveTime(void);
// The processor's architecture string; empty here.
char* getHostModel(void);
// Runs the external static load programs once. Nothing here.
void doStaticEdok(void);
// Loads the host-attribute plug-in. 0 here, nothing loaded.
int sim_init(void);

// ---- Requirement language -------------------------------------------------
// Creates the strict parser. 0 here.
int initNewParser(tclKxInfo* info);

// ---- Sibling daemons, events, master role, loop ---------------------------
// Sets up the supervised platform daemons. 0 here.
int initkservice(void);
// Loads the event plug-ins. 0 here (none configured).
int eventinit(const char* libDir, const char* plugins, const char* mask);
// 1 when this host runs the broker daemon. 0 here.
int isYxdHost(void);
// Takes over the master role. Nothing here.
void initNewMaster(int startUp);
// The periodic timer's first due time. Nothing here.
void setPeriodicTimer(void);

// ---- Hosts outside the master list, configuration from the master ---------
// 1 when at most one harvesting type is configured. 1 here.
int checkHarvestConflict(void);
// Reads the local environment files for comparison with the master's. 0 here.
int readLocalConfs(int flag);
// Fetches the configuration from the master. Here it logs that this is not
// available and ends the daemon.
void waitmasterann(void);
// Start-up of a host outside the master list. Here it logs that this is not
// available and ends the daemon.
void slaveOnlyInit(void);

// ---- Live reconfiguration and provisioning ---------------------------------
// Tells the live-configuration engine whether this is a check run. Nothing here.
void LiC_setPersistCheckMode(int checkMode);
// Initialises the provisioning glue. 0 here.
int rvmod_init(void);

// ---- TCP dispatcher's tables ---------------------------------------------
// The client and remote-cluster tables of 400 entries, by channel number.
extern clientMapEntry* clientMap[400];
extern clusterNode* clusterMap[400];

namespace dok {
// The main loop; never returns. Here it logs that the loop is not available
// and waits for a signal to end the process.
[[noreturn]] void enterMainLoop(char* msgBuf);

// The stand-ins called so far, by name, in call order; and forgetting them.
// For tests.
const std::vector<std::string>& standInCalls(void);
void clearStandInCalls(void);
}  // namespace dok
