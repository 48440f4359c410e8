// The sibling daemons' process ids and the supervision of the platform
// daemons KIV (every host) and wyrtax (the master only): their records, their
// start with back-off, the recording of an ended one (from the reaper), the
// report of the end, the heartbeat time-out, and the events that report a
// platform daemon down.
#pragma once

#include <ctime>

// Process ids of the process-information daemon ZEB and of yxd; -1 while not
// running.
extern int zebPid;
extern int yxdPid;

// Supervision record of one platform daemon.
struct kservice {
    const char* name;   // "kiv" or "wyrtax"
    char* path;         // the binary to execute (heap)
    int pid;            // the running child, -1 when none
    time_t lastStart;   // when the last start was tried
    time_t lastAlive;   // last heartbeat or successful start; -1 when never
    int lastStatus;     // wait status of the last exit, -1 at first
    int exitCount;      // consecutive exits with the same status, and failed starts; at most 120
    int flags;          // 1 binary missing (logged once), 2 automatic start disabled, 4 wrapper script
    int uid;            // user of the child (0: unchanged)
    int gid;            // group of the child (0: unchanged)
    int exited;         // an exit recorded and not logged yet
};

// Flags of a record.
enum {
    KS_NO_BINARY = 1,
    KS_NO_AUTOSTART = 2,
    KS_WRAPPER = 4,
};

extern kservice kiv;
extern kservice wyrtax;

// Sets both records up, once at start-up in platform mode. kiv runs "kiv" of
// the daemon's directory (else of NUV_SERVERDIR); wyrtax runs "wyrtax", or
// with NUV_DAEMON_WRAP "y" the wrapper "daemons.wrap" (flag 4), as the
// cluster's administrator (uid managerId, gid the group of managerName's
// passwd entry; without that entry its automatic start is disabled, logged
// "initkservice: Incorrect cluster admin defined, disable wyrtax auto start").
// The words "kiv" and "wyrtax" of NUV_DISABLE_AUTOSTART (any case) disable
// the automatic start of that daemon; a disabled kiv counts as alive from now
// on, so that the heartbeat time-out runs from start-up. 0, or -1 when a path
// could not be copied.
int initkservice(void);

// Starts the record's daemon: the path, "-2" when dok_debug is set, "-m" and
// the name when the daemon runs as a named virtual host (VIRTUAL_HOSTNAME is
// then set in the daemon's environment, as NUV_EXEC = the record's name is
// for a wrapper). The child starts with descriptors 0 to 2 only, default
// signal actions, STARTED_BY_DOK "y", NUV_CONFDIR, QAL_SERVERDIR and
// QAL_ENVDIR from the daemon's parameters, NUV_TMPDIR and NUV_LOGDIR from the
// library's parameters where the environment has none, and, with a uid, that
// user's groups, group and user (real, effective and saved), each checked: a
// child that cannot change its identity or run the binary logs why and exits
// with -1. A missing binary is logged once (flag 1) until a start finds it
// again (every time in debug mode). 0 when the child was started; -1
// otherwise, counted in exitCount (at most 120).
int startkservice(kservice* ks);

// Posts the record's down event and sends its daemon SIGTERM, without
// waiting; the pid is left for the reaper. Nothing without a running child.
void termkservice(kservice* ks);

// Forgets the record's daemon and counts: pid -1, lastStatus -1, lastStart 0,
// lastAlive -1, exitCount 0.
void resetkservice(kservice* ks);

// Records the end of the record's child: nothing unless pid is the record's
// running child; then the record has no child, counts a repeated wait status
// (at most 120) or starts counting a new one, and marks the exit for logging.
// Called from the reaper: touches only the record's pid, lastStatus,
// exitCount and exited.
void checkservice(kservice* ks, int pid, int status);

// Logs an exit the reaper recorded, once, in platform mode: "kernel service
// <name> exited with value <n>" (LOG_NOTICE) for an exit, "kernel service
// <name> dies with signal <n> termination" and, with a core file, "kernel
// service <name> core dumped" (LOG_ERR) for a signal.
void logkservice_exited(kservice* ks);

// One supervision pass (every turn of the main loop in platform mode, once
// the configuration is ready): starts KIV when it is not running, no sooner
// than sampleIntvl and 5 seconds per counted exit after its last start (at
// once in the lowest-priority operation mode; never while inactive); marks
// this host KIV-down (status bit 0x1000000) while KIV waits out its back-off,
// fails to start, or sends no heartbeat for more than 300 seconds (not in
// debug mode), posting event 2 when the bit gets set; a clock gap of more
// than 150 seconds between passes does not count as missed heartbeats. On the
// master it keeps wyrtax running the same way, posting event 1 once when it
// has gone down after running, until a start succeeds again.
void monitorks(void);

namespace dok {
// A heartbeat of KIV in platform mode: KIV is alive now, its exit count is
// 0 and this host is no longer KIV-down. fname names the caller in the trace
// line "<fname>: receive heartbeat from service kiv".
void kivHeartbeat(const char* fname);

// Both records and the monitor as before initkservice, paths freed. For
// tests.
void resetKservices(void);
}  // namespace dok
