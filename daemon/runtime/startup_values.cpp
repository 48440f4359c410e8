// The process-wide start-up values with the defaults they have before start-up
// sets them.
#include "daemon/runtime/startup_values.h"

#include <climits>
#include <cstdlib>

#include "base/daemon_util.h"
#include "resreq/strict/evaluator.h"

// Keeps the daemon's start-up settings and run state as plain globals, each initialised to the
// value it has until start-up changes it. Small setters cover the values that change as the daemon
// runs, and none of them takes a mutex. The reset writes the same defaults out a second time, so a
// default changed here must be changed there too.
int dok_debug = 0;
int dok_CheckMode = 0;
int dok_CheckHostModel = 0;
int dok_CheckError = 0;
int dok_isVMMode = 0;
int dok_foreground = 0;
char* env_dir = nullptr;
int disableNotDNSHost = 0;
int isMasterCandidate = 0;
int numMasterCandidates = -1;
const char* capitalPrefix = "NUV";
const char* prefix = "nuv";

int perflogInterval = 0;
int nuvSingleUserMode = 0;
int maxBufferSize = 8192;
int logFileMaxSize = 0;
int logFileMaxRotate = 0;
int dynamicHostTimeout = -1;
int dynamicHostWaitTime[2] = {INT_MAX, INT_MAX};
int keepDynamicHost = 0;
int enableAutoDaemonShutdown = 0;
int daemonShutdownDelay = 1800;
int nslookupTimeout = -1;
int maxTryAddDok = 20;
int esdokTimeout = 10;
int usePrivilegedPorts = 1;
int jxUsePrivilegedPorts = 1;
int useUdpThread = 0;
int loadDokPlugin = 0;
int qalHpcExt = 0;

int masterMe = 0;
time_t dokStartTime = 0;
int dokConfReady = 0;
int kernelPerm = 0;
struct dokLock dokLock = {};

int (*dokStartSleepHook)(int ms) = millisleep_;

void dok::noteCheckError(void) {
    dok_CheckError = -2;
}

void dok::setMasterRole(bool master) {
    masterMe = master ? 1 : 0;
}

void dok::setLockBit(int bit, time_t until) {
    dokLock.op |= bit;
    // Only the administrator's lock has an end time: adding bit 2 to op 1 gives 3 and leaves time
    // as it was, whatever until says.
    if (bit == kAdminLockBit)
        dokLock.time = until;
}

void dok::clearLockBit(int bit) {
    // Clears just the given bit, so op 3 without bit 1 stays 2 and the master's lock holds on.
    dokLock.op &= ~bit;
    if (bit == kAdminLockBit)
        dokLock.time = 0;
}

void dok::setConfReady(bool ready) {
    dokConfReady = ready ? 1 : 0;
}

void dok::setMasterCandidateCount(int n) {
    numMasterCandidates = n;
}

void dok::resetStartupValues(void) {
    // env_dir must be null or heap text because it is freed here; nulling it next lets a second
    // reset run without a double free.
    free(env_dir);
    env_dir = nullptr;
    dok_debug = dok_CheckMode = dok_CheckHostModel = dok_CheckError = dok_isVMMode = dok_foreground = 0;
    disableNotDNSHost = isMasterCandidate = 0;
    numMasterCandidates = -1;
    capitalPrefix = "NUV";
    prefix = "nuv";
    perflogInterval = nuvSingleUserMode = logFileMaxSize = logFileMaxRotate = 0;
    maxBufferSize = 8192;
    dynamicHostTimeout = nslookupTimeout = -1;
    dynamicHostWaitTime[0] = dynamicHostWaitTime[1] = INT_MAX;
    // usingNewParser is the one value reset here that this file does not define.
    keepDynamicHost = enableAutoDaemonShutdown = usingNewParser = useUdpThread = loadDokPlugin = qalHpcExt = 0;
    daemonShutdownDelay = 1800;
    maxTryAddDok = 20;
    esdokTimeout = 10;
    usePrivilegedPorts = jxUsePrivilegedPorts = 1;
    masterMe = dokConfReady = kernelPerm = 0;
    dokStartTime = 0;
    dokLock = {};
}
