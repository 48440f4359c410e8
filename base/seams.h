// Every hook of the system in one place: the ways a lower library reaches a
// higher one, and the test seams that point the code at fixtures. Each is one
// global or one function pointer owned by the library that defines it, with a
// harmless default; a higher library installs its hooks in its explicit init
// (confInit_ from initenv_, commInit_ from the client calls, the daemon's own
// start-up), never in a static initialiser. Tests change them only through the
// scoped override of the test-support library, which restores them.
//
// Threads: the libraries are main-thread code. kxerrno, the name-service
// caches, the reference-number counters and the channel table (whose poll
// arrays regrow) have no locks; the log and the user look-ups lock in thread
// mode (kx_setthreadmode). A listener thread of the daemon only receives bytes
// and queues them for the main thread.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

struct statfs;
struct sockaddr_storage;

struct confParam;
struct nsResolver;
struct auditClusterConf;
struct loadVectorReceiver;
struct hostNode;
struct clusterNode;

// ---- Installed by a higher library --------------------------------------

// base/log.cpp. The host name a log line carries. Installed by the name
// service (nsSetUp_, comm) so that the name is the official one; the default
// asks gethostname.
extern const char* (*kxLogHostNameHook)(void);

// base/log.cpp. The owner of the log files a root process creates and accepts
// (getAdminID). Installed by dok::confInit_ (conf) once the configuration can name
// the owner; while null a root process accepts only files of root or of
// itself, and creates them as itself.
extern int (*kxLogOwnerHook)(uid_t* uid, gid_t* gid);

// base/daemon_util.cpp. Creates the channel table for osInit_. Installed by
// dok::commInit_ (comm) as chanInit_; while null osInit_ has no table to create.
extern int (*kxChanInitHook)(void);

// conf/env_file.cpp. Runs once at the end of initenv_'s first full read, to
// apply what the layers above take from the parameters (the name service, the
// preferred address masks). Installed by dok::nsSetUp_ (comm), which also applies
// the values itself when the configuration was read before it; while null
// nothing is applied. A negative result fails initenv_ with its kxerrno.
extern int (*kxEnvLoadedHook)(void);

// conf/env_file.cpp. Fills the rows the local files left empty from the
// master's environment file, on hosts that take their configuration from the
// master; initenv_ runs it after reading the local files and fails with it.
// Installed by dok::commInit_ (comm client) as takeConfFromMaster_; while null no
// configuration is taken from the master.
extern int (*kxConfFromMasterHook)(confParam* table1, confParam* table2);

// conf/mode.cpp. Switches the socket-address helpers between IPv4 only and
// both families whenever the IPv6 setting changes. Installed by nsSetUp_
// (comm) as controlSupport4IPv6; while null the setting is only recorded.
extern void (*kxAddressFamilyHook)(int on);

// conf/audit.cpp. Read the shared file's cluster names and the cluster file's
// administrators and parameters for the audit. The first gives the shared
// file's cluster names (the reader's storage) in *clusterNames and returns
// their number, or -1 with kxerrno set; the second reads a cluster file with
// the resources of the shared file read last, or returns null with kxerrno
// set. Installed by the configuration readers when they are built; while null
// the file counts as unreadable and the audit stays off.
extern int (*kxAuditReadSharedHook)(const char* path, char*** clusterNames);
extern const auditClusterConf* (*kxAuditReadClusterHook)(const char* path);

// conf/reader_util.cpp. The official name of a host name, written into buf
// (at most size - 1 characters), for the configuration library's readers of
// the cluster file; null when the name does not resolve. Installed by nsSetUp_
// (comm) as ns_getHostNameByName_; while null every name stands for itself.
extern char* (*kxOfficialHostNameHook)(const char* name, char* buf, int size);

// comm/channel/channel.cpp. Called by chanCloseAll_ so that the client library
// forgets the channel numbers it kept. Installed by dok::commInit_ (comm client);
// while null nothing else holds channel numbers.
extern void (*kxChanResetHook)(void);

// comm/names/host_attrib.cpp. Whether this host is a master candidate, and the
// kind of a host in the cluster model, for the name service's host attributes.
// Installed by the daemon's cluster-file reader (daemon/model/cluster_file.cpp)
// once a Host section is read, just before it registers getHostAttribDok with
// the name service; while null getHostAttribDok has no answer (-1).
extern int (*dokIsMasterCandidateHook)(void);
extern int (*dokLocalHostKindHook)(const char* name);

// comm/names/host_cache.cpp. Host attributes for the older host cache in DHCP
// mode. Installed by the daemon; while null no host is dynamic.
extern int (*getHostAttribFuncP)(const char* name, int lifetime);

// comm/wire/load_vector.cpp. Describes the receiving daemon's index counts,
// checksum and checksum settings to the load-vector codec. Installed by the
// daemon at the end of its configuration step (dok::describeLoadReceiver,
// daemon/core/config_step.cpp); the default describes a daemon with the
// built-in indices only, checksum 0 and neither checksum setting.
extern void (*loadVectorReceiverHook)(loadVectorReceiver* receiver);

// resreq/eval_stop.cpp. Whether the process is told to end (a terminating
// signal waits, held by the daemon while it serves a request): an evaluation
// in progress asks at most every 20 ms, and from a yes on every evaluation
// fails at once (dok::evaluationStopped). Installed by dok::initCoreFloor as
// dok::termSignalWaiting; while null no evaluation gives up.
extern bool (*resreqStopHook)(void);

// ---- Between the daemon's floors ------------------------------------------
// The daemon is built in floors, lowest first: runtime < model < load <
// master < membership < core. A lower floor reaches a higher one only through
// what the higher floor offers downward: one record of function pointers per
// floor, defined in the runtime floor (daemon/runtime/floor_hooks.cpp, all
// null at first) and filled in one place, the floor's explicit init
// (dok::initModelFloor, dok::initLoadFloor, dok::initMasterFloor,
// dok::initMembershipFloor, dok::initCoreFloor), which start-up and the
// daemon's tests run through dok::initDaemonFloors (daemon/core/core_init.h)
// before anything else. A member left null does what its comment says.

// What the model floor offers (dok::initModelFloor).
struct dokModelFloorHooks {
    // daemon/runtime/sender_names.cpp. Whether an unknown sender's address
    // lies in the configured floating-client range (floating clients
    // admitted and a range set): its look-up has room and a thread of its
    // own: dok::inFloatClientRange; null: no sender does.
    bool (*inFloatClientRange)(const struct sockaddr_storage* from);
};
extern dokModelFloorHooks dokModelHooks;

// What the load floor offers (dok::initLoadFloor).
struct dokLoadFloorHooks {
    // daemon/runtime/fatal_exit.cpp. What dok_Exit stops before the process
    // ends: dok::stopNetworkWindows (the network query thread); null stops
    // nothing.
    void (*exitCleanup)(void);
};
extern dokLoadFloorHooks dokLoadHooks;

// What the master floor offers (dok::initMasterFloor).
struct dokMasterFloorHooks {
    // daemon/load/load_receipt.cpp. The master's announcement to one host,
    // the answer to a load update that carries the probe flag:
    // announceMasterToHost; null sends nothing.
    void (*announceToHost)(hostNode* host, int flags);
};
extern dokMasterFloorHooks dokMasterHooks;

// What the membership floor offers (dok::initMembershipFloor).
struct dokMembershipFloorHooks {
    // daemon/master/conf_from_master.cpp. A host outside the master list
    // whose own resource list differs from the master's joins the cluster
    // again: addDynamicHost; null keeps its place.
    int (*joinAgain)(void);
    // daemon/model/host_entry_ops.cpp. The location text of a joining host's
    // resource-map instance written into the cluster file's working copy
    // (dynamicAddResourceMap with writeClusterFile 1): addRsrcmapToClstFile;
    // null fails the write (0), so a caller that asks for it never hears of
    // a silent success.
    int (*rsrcmapToClusterFile)(const char* clusterName, int mode, const char* resName, const char* location,
                                const char* hostName);
    // daemon/master/master_role.cpp. The live-configuration model rebuilt
    // from the live copy of the cluster file when this host takes the master
    // role during operation (not at start-up): LiC_rebuildMasterLiveConf;
    // null keeps the model built at start-up.
    int (*liveRebuild)(void);
    // daemon/master/master_role.cpp. After that, and after the host cache
    // was read (hostCacheRead: it read without failure): the servers that
    // neither the cluster file in use nor the host cache holds leave the
    // model: dok::keepOnlyHostsOfTheFiles; null keeps them.
    void (*keepOnlyFileHosts)(bool hostCacheRead);
};
extern dokMembershipFloorHooks dokMembershipHooks;

// What the core floor offers (dok::initCoreFloor).
struct dokCoreFloorHooks {
    // daemon/load/load_exchange.cpp. The liveness counting at the start of
    // each exchange (sendLoad); false ends the exchange before the send
    // decision: dok::countExchangeLiveness; null goes on to the decision.
    bool (*exchangeLiveness)(void);
    // daemon/master/channel_maps.cpp, remote_hosts.cpp, shared_resources.cpp.
    // The clients' requests that wait for a remote cluster's data hear that
    // it arrived or that the cluster's channel was lost (clusterNo, an UPD_*
    // event of channel_maps.h): updClients; null: no request waits.
    void (*updClients)(int clusterNo, int event);
    // daemon/master/conf_from_master.cpp. What the daemon took from its
    // socket and had not served, served as relife begins, its listener
    // stopped, so that the restart loses none: dok::serveTakenDatagrams;
    // null serves nothing.
    void (*serveTaken)(void);
    // daemon/master/conf_from_master.cpp. The orderly stop of the parent
    // once relife has forked the daemon's next process, the line that says
    // why the daemon is gone being why (a restart, not a shutdown request):
    // dok::shutdownForRestart; null: the parent only exits (0).
    void (*shutdown)(const char* why);
    // daemon/master/election.cpp. What stops when this host gives the master
    // role to another (in platform mode): the master-only sibling daemon
    // wyrtax ends and its record is reset; null stops nothing more.
    void (*giveIn)(void);
    // daemon/master/min_sdok_fetch.cpp. A host outside the master list
    // completes its model from the minimal configuration it was sent (check
    // mode, the kernel-permission flag to set); below 0 on failure:
    // slaveOnlyPostConf; null does nothing more.
    int (*slavePostConf)(int checkMode, int* kernelPermPlace);
};
extern dokCoreFloorHooks dokCoreHooks;

// ---- Test seams ----------------------------------------------------------

// base/time/clock.cpp. The current time; the default is gettimeofday.
extern void (*kxClockHook)(struct timeval* now);

// base/kernel_files.cpp. Root directory in front of every kernel file path
// ("/proc/..."); "/" by default.
extern const char* kxKernelFileRoot_;

// base/log.cpp. Where lines for the system logger go; the default is syslog.
extern void (*kxSyslogSink)(int priority, const char* text);

// base/boot_time.cpp. The uptime programs tried in order, null-ended.
extern const char* const* kxUptimePrograms;

// base/crash_dump.cpp. The debugger started for a stack dump, and how long
// it may take before it is killed (60000 ms by default).
extern const char* kxDebuggerPath;
extern int kxDebuggerTimeLimitMs;

// conf/env_file.cpp. The directory of the sudoers and last-resort files;
// "/etc" by default.
extern const char* confEtcDir_;

// comm/net/resolver_hook.cpp. The system resolver (getaddrinfo, getnameinfo);
// the default is nsSystemResolver.
extern const nsResolver* nsResolverHook;

// comm/client/task_file.cpp. The cluster name that names the cluster task
// file, and the daemon's check of a task's requirement; the defaults ask the
// daemon (kx_getclustername, DOK_CHK_RESREQ). A null name means no cluster
// task file; a null check refuses every requirement with KXE_DOK_DOWN.
extern const char* (*kxTaskClusterNameHook)(void);
extern int (*kxTaskCheckResreqHook)(const char* resreq);

// comm/client/call_dok.cpp. How long a multicast or a server-host search
// waits for a reply before it sends to the next host, in milliseconds; 20 by
// default. A test whose hosts all answer makes it long, so that a reply slow
// to come on a busy machine is not taken for silence.
extern int callDokSpacingMs;

// comm/client/conf_from_master.cpp. The sleep between the rounds that fetch
// the configuration from the master; the default is millisleep_.
extern int (*getConfSleepHook)(int ms);

// resreq/res_val.cpp. Every block a parsed requirement owns is allocated
// through it; the default is calloc. Tests fail chosen allocations to walk
// the failure paths.
extern void* (*resreqCallocHook)(size_t count, size_t size);

// resreq/tcl_eval.cpp. Called by every value the Tcl evaluator hands a
// selection (its math functions and commands); the default, null, calls
// nothing. Tests make an evaluation slow there.
extern void (*resreqTclValueHook)(void);

// liveconf/state/persist_fail.cpp. The sleep between the update thread's
// attempts to write a file; the default is LiC_mySleep.
extern void (*licSleepHook)(double seconds);

// liveconf/model/write_back.cpp. Called with the path of a file the engine
// writes into the live directory once its new contents are on disk and
// before they replace the old file (the update thread holds no lock here);
// the default, null, calls nothing. Tests hold a write there.
extern void (*licWriteHook)(const char* path);

// daemon/membership/disk_writer.cpp. Called on the thread that writes a batch
// of joins, before its disk work; the default, null, calls nothing. Tests
// hold the write there.
extern void (*dokJoinWriteHook)(void);

// liveconf/state/state.cpp. Every record of the live-configuration model
// is allocated through it; the default is calloc. Tests fail chosen
// allocations to walk the failure paths.
extern void* (*licCallocHook)(size_t count, size_t size);

// daemon/model/conf_open.cpp. The sleep between the tries of confOpen; the
// default is millisleep_.
extern int (*confOpenSleepHook)(int ms);

// daemon/runtime/startup_values.cpp. The sleep of the daemon's start-up waits
// (180 seconds between readings of an unresolvable master list, 5 seconds
// between tries of a busy daemon port, 6 seconds before the first candidate
// takes the master role); the default is millisleep_.
extern int (*dokStartSleepHook)(int ms);

// daemon/master/election.cpp. The sleep of a host outside the master list
// before it fetches its configuration from a new master over TCP (its group's
// turn), and its pause between failed fetches; the default is millisleep_.
extern int (*dokSlaveConfSleepHook)(int ms);

// daemon/load/load_common.cpp. The load samplers' three calls into the
// system: whether a process still exists (a signal-0 probe: 0, or -1 with
// errno; the default is kill(pid, 0)), the kernel's clock ticks per second
// (the default is sysconf(_SC_CLK_TCK)) and the file-system figures of a path
// (the default is statfs).
extern int (*dokProcessProbeHook)(pid_t pid);
extern long (*dokClockTickHook)(void);
extern int (*dokStatfsHook)(const char* path, struct statfs* buf);

// daemon/load/hwloc_source.cpp. Where the hardware-locality library takes
// the machine from: the real machine (the default), a synthetic description
// (text, in the library's synthetic syntax), an XML export (text, its path),
// or nowhere (every load fails, so the callers take their fallbacks).
enum { DOK_TOPO_REAL = 0, DOK_TOPO_SYNTHETIC = 1, DOK_TOPO_XML = 2, DOK_TOPO_FAIL = 3 };
struct dokTopologySourceSpec {
    int kind;          // DOK_TOPO_*
    const char* text;  // the description or the path; unused otherwise
};
extern dokTopologySourceSpec dokTopologySource;

// daemon/load/cpuid_apic.cpp. The processor's cpuid instruction: the four
// registers (EAX, EBX, ECX, EDX) of a leaf and sub-leaf; the default executes
// it (all zeros off x86).
extern void (*dokCpuidHook)(unsigned leaf, unsigned subleaf, unsigned regs[4]);

// daemon/load/cpuid_apic.cpp. The APIC identifier of logical processor n, or
// -1 when the process cannot be bound to it; the default (dok::getapicid)
// binds the calling thread to n, reads the identifier with cpuid and puts the
// thread's affinity back.
extern int (*dokApicIdHook)(int cpu);

// daemon/load/xen_host.cpp. What the Xen readers run their commands with (the
// default is runXEcmds: the command through the shell, 1 with its first
// output line after the shell's process id in output, at most 8192 bytes),
// and how long runXEcmds waits for a command's output, in milliseconds (5000
// by default). A test records the texts instead, or shortens the wait.
namespace dok {
extern int (*xenCommandRunner)(const char* command, char* output);
extern int xenCommandWaitMs;
}  // namespace dok

// daemon/runtime/reply.cpp. Every datagram the daemon sends from its UDP socket
// (replies, master announcements): buffer, length and destination; 0, or
// below 0 with errno saying why. The default sends it on the socket
// (dok::sendOnDaemonSocket).
extern int (*dokDgramSendHook)(const char* buf, int len, struct sockaddr_storage* to);

// daemon/core/signals.cpp. The pause that gives a child the daemon stops
// time to end: the external load program when the daemon ends on a signal,
// the external load program and ZEB when the desktop window closes; the
// default is millisleep_.
extern int (*dokTermPauseHook)(int ms);

// daemon/load/network_windows.cpp. The network query thread's wait between
// two queries of the network resource table library, in seconds; true when
// the thread is to end. The default (dok::networkWindowsWait) waits that long
// unless the thread is stopped first. Runs on the query thread.
extern bool (*dokNetworkWaitHook)(int seconds);

// daemon/runtime/reply.cpp. The fork of a query child (the default is
// fork), and a call in each query child just before its handler runs, with
// the request code (the default, null, calls nothing). Tests fail the fork,
// and hold a child to look at it while the daemon goes on serving.
extern pid_t (*dokQueryForkHook)(void);
extern void (*dokQueryChildHook)(int code);

// daemon/master/conf_from_master.cpp. The daemon's re-execution after a
// critical change of its configuration (the default is relife: fork, shut
// the parent down, start the daemon anew in the child), the child's pause
// before it executes the daemon (the default is millisleep_) and the
// execution itself (path, argument vector; the default is execv, which
// returns only on failure), given the name of the program's checked
// descriptor, /proc/self/fd/<n> (a script's own path; see
// dok::execRestartProgram).
extern int (*dokRelifeHook)(void);
extern int (*dokRelifeSleepHook)(int ms);
extern int (*dokExecHook)(const char* path, char* const argv[]);
