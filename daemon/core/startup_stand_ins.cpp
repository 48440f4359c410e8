// Stand-ins for the parts of the daemon that start-up calls before they are
// built; each records its call and does the least that lets start-up go on.
#include "daemon/core/startup_stand_ins.h"

#include "base/log.h"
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

// ---- Hosts outside the master list, configuration from the master ---------

int checkHarvestConflict(void) {
    record("checkHarvestConflict");
    return 1;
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

