// The sibling daemons' process ids and the supervision records of the
// platform daemons KIV and wyrtax, as far as the reaper needs them: an ended
// child is handed to its record here, and the main loop reports it later.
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
    int uid;            // effective user of the child (0: unchanged)
    int gid;            // effective group of the child (0: unchanged)
    int exited;         // an exit recorded and not logged yet
};

extern kservice kiv;
extern kservice wyrtax;

// Records the end of the record's child: nothing unless pid is the record's
// running child; then the record has no child, counts a repeated wait status
// (at most 120) or starts counting a new one, and marks the exit for logging.
// Called from the reaper: touches only the record's pid, lastStatus,
// exitCount and exited.
void checkservice(kservice* ks, int pid, int status);
