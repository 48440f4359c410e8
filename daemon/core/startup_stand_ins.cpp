// Stand-ins for the parts of the daemon that start-up calls before they are
// built; each records its call and does the least that lets start-up go on.
#include "daemon/core/startup_stand_ins.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/log.h"
#include "base/topology.h"
#include "daemon/core/debug_log.h"
#include "daemon/core/fatal_exit.h"

namespace {

std::vector<std::string>& calls() {
    static std::vector<std::string> names;
    return names;
}

void record(const char* name) {
    calls().emplace_back(name);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", name);
}

}  // namespace

const std::vector<std::string>& dok::standInCalls(void) {
    return calls();
}

void dok::clearStandInCalls(void) {
    calls().clear();
}

// ---- Cluster file, local cluster and local host ---------------------------

int isGridBroker(void) {
    record("isGridBroker");
    return 0;
}

// ---- Load sampling and topology -------------------------------------------

xtree* topHost = nullptr;

int initTop(xtree** tree) {
    record("initTop");
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1)
        online = 1;
    auto* host = static_cast<xtree*>(malloc(sizeof(xtree)));
    if (host == nullptr)
        return -1;
    xtree_init(host);
    host->type = XTREE_HOST;
    xtree* numa = nullptr;
    xtree* socket = nullptr;
    bool ok = xtree_new_child(host, &numa) == 0;
    if (ok) {
        numa->type = XTREE_NUMA;
        ok = xtree_new_child(numa, &socket) == 0;
    }
    if (ok)
        socket->type = XTREE_SOCKET;
    for (long cpu = 0; ok && cpu < online; cpu++) {
        xtree* core = nullptr;
        xtree* pu = nullptr;
        ok = xtree_new_child(socket, &core) == 0;
        if (ok) {
            core->type = XTREE_CORE;
            core->index = (int)cpu;
            ok = xtree_new_child(core, &pu) == 0;
        }
        if (ok) {
            pu->type = XTREE_PU;
            pu->index = (int)cpu;
        }
    }
    if (!ok) {
        xtree_destroy(host);
        return -1;
    }
    xtree_destroy(*tree);
    *tree = host;
    return 0;
}

void printTopology(void) {
    xtree_print_opt options = {};
    xtree_print(topHost, 0, &options);
}

void setMemAttr(xtree* tree) {
    (void)tree;
    record("setMemAttr");
}

void initNumofCoresThreads(void) {
    record("initNumofCoresThreads");
}

void initConfInfo(void) {
    record("initConfInfo");
}

int sim_init(void) {
    record("sim_init");
    return 0;
}

// ---- Hosts outside the master list, configuration from the master ---------

int checkHarvestConflict(void) {
    record("checkHarvestConflict");
    return 1;
}

int readLocalConfs(int flag) {
    (void)flag;
    record("readLocalConfs");
    return 0;
}

void waitmasterann(void) {
    record("waitmasterann");
    kx_syslog(LOG_ERR, "%s: the configuration from the master is not available yet", "waitmasterann");
    dok_Exit("waitmasterann");
}

void slaveOnlyInit(void) {
    record("slaveOnlyInit");
    kx_syslog(LOG_ERR, "%s: a host outside the master list cannot start yet", "slaveOnlyInit");
    dok_Exit("slaveOnlyInit");
}

// ---- Live reconfiguration and provisioning ---------------------------------

void LiC_setPersistCheckMode(int checkMode) {
    (void)checkMode;
    record("LiC_setPersistCheckMode");
}

int rvmod_init(void) {
    record("rvmod_init");
    return 0;
}

// ---- TCP dispatcher's tables ---------------------------------------------

clientMapEntry* clientMap[400];
clusterNode* clusterMap[400];
