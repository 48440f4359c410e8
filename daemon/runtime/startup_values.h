// Process-wide values that start-up settles once and the rest of the daemon
// reads: debug level, check mode and its error, the master-candidate facts,
// the spelling of key and file prefixes for the operating mode, the scalar
// settings turned into globals, and the lock state carried across restarts.
#pragma once

#include <ctime>

#include "comm/wire/admin_msg.h"

// Debug level 0 to 3 from the command line or NUV_DOK_DEBUG.
extern int dok_debug;
// 1 in the offline check modes (-C, -t, -T).
extern int dok_CheckMode;
// 1 in the report modes (-t, -T).
extern int dok_CheckHostModel;
// -2 once a configuration reader or a setting check found a problem
// (dok::noteCheckError); the check modes exit with it.
extern int dok_CheckError;
// 1 with -vm: the service-console samplers.
extern int dok_isVMMode;
// 1 with -D: the daemon stays in the foreground (a re-execution keeps it).
extern int dok_foreground;
// The environment directory: -d, else NUV_ENVDIR/NUV_CONFDIR (platform mode)
// or QAL_ENVDIR (plain mode) from the environment, else "/etc". Heap text.
extern char* env_dir;
// 1 when the master does not add hosts whose names do not resolve.
extern int disableNotDNSHost;
// 1 when this host is in the master list; the number of valid candidates
// (-1 until the list was read; dok::setMasterCandidateCount).
extern int isMasterCandidate;
extern int numMasterCandidates;
// "NUV" and "nuv" in platform mode, "QAL" and "qal" in plain mode: the prefix
// of key names and of the environment file's name in messages.
extern const char* capitalPrefix;
extern const char* prefix;

// Settings resolved from dokParams at start-up (defaults in parentheses).
extern int perflogInterval;           // seconds between performance dumps (0, off)
extern int nuvSingleUserMode;         // simplified workload execution mode (0)
extern int maxBufferSize;             // bytes of the UDP message buffer and largest datagram (8192, the floor)
extern int logFileMaxSize;            // log rotation size in MB (0, none)
extern int logFileMaxRotate;          // rotated log files kept (0, none)
extern int dynamicHostTimeout;        // minutes; -1 never
extern int dynamicHostWaitTime[2];    // seconds, first and later wait (INT_MAX each)
extern int keepDynamicHost;           // keep expired dynamic hosts (0)
extern int enableAutoDaemonShutdown;  // shut an idle host down (0)
extern int daemonShutdownDelay;       // seconds (1800)
extern int nslookupTimeout;           // name look-up time-out on the master (-1)
extern int maxTryAddDok;              // attempts to join (20)
extern int esdokTimeout;              // seconds of the static load programs (10)
extern int usePrivilegedPorts;        // requests from cluster hosts on privileged ports (1)
extern int jxUsePrivilegedPorts;      // the same for hosts unknown to the master (1)
extern int useUdpThread;              // a listener thread queues the datagrams (0; 1 on master candidates)
extern int loadDokPlugin;             // load the host-attribute plug-in (0)
extern int qalHpcExt;                 // HPC extension bits (0)

// 1 on the first host of the master list at the end of start-up, and while
// this host holds the master role (dok::setMasterRole).
extern int masterMe;
// When the master list was read.
extern time_t dokStartTime;
// 1 once the configuration is complete; the dispatcher refuses most requests
// before (dok::setConfReady).
extern int dokConfReady;
// Sampler state from initReadLoad, passed to every load reading.
extern int kernelPerm;
// This host's lock state: op holds the flag word (1 locked by the
// administrator, 2 by the master), time the end of the administrator's lock
// (0: none); uid and userName are not used.
extern struct dokLock dokLock;
namespace dok {
// The bits of dokLock.op: locked by the administrator (until dokLock.time),
// locked by the master.
constexpr int kAdminLockBit = 1;
constexpr int kMasterLockBit = 2;
// The automatic shutdown waits this long beyond daemonShutdownDelay.
constexpr time_t kShutdownGraceSecs = 100;
}  // namespace dok

// The sleep of start-up's waits (the master list's 180 seconds, the socket
// binds' 5 seconds, the master role's 6 seconds); millisleep_ by default (a test seam, listed in
// base/seams.h).
extern int (*dokStartSleepHook)(int ms);

namespace dok {
// A configuration reader or a setting check found a problem: dok_CheckError
// becomes -2.
void noteCheckError(void);
// This host takes (true) or leaves (false) the master role: masterMe.
void setMasterRole(bool master);
// Sets or clears a bit of dokLock.op (kAdminLockBit, kMasterLockBit). The
// administrator's lock holds until `until`; its end clears that time too.
void setLockBit(int bit, time_t until);
void clearLockBit(int bit);
// The configuration is complete (true), or is to be taken again (false):
// dokConfReady.
void setConfReady(bool ready);
// The number of valid master candidates: numMasterCandidates.
void setMasterCandidateCount(int n);
// Puts every value above back to its default (env_dir freed), and the
// strict parser's switch usingNewParser too, as in a new process. For tests.
void resetStartupValues(void);
}  // namespace dok
