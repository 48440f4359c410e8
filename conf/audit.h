// Audit trail of configuration changes, switched on in the sudoers file:
// event lines of each daemon in its own audit log, and snapshots of the
// configuration files whose modification time changed since the last backup.
#pragma once

#include "base/seams.h"

#include <pthread.h>
#include <sys/types.h>

// Flags of createFile.
enum {
    AUDIT_CREATE_FILE = 1,  // a regular file
    AUDIT_CREATE_DIR = 2,   // a directory
    AUDIT_KEEP_OWNER = 4,   // leave the owner as the creation made it
};

// Appends one event line to "<audit dir>/<daemon>.audit.log.<host>": the
// local time ("%b %d %T %Y"), the process id and the version text, then the
// event text (at most 511 characters) made from fmt and the arguments the
// kind calls for:
//   1: none; fmt takes the daemon name
//   2, 3: int                        6: int; fmt takes the daemon name, int
//   4, 5, 7, 9: text, int            8: text, text, int
// An int is passed to the format as a long, so "%d" and "%ld" both read it.
// 0 when written or auditing is off; -1 for another kind or when the log
// cannot be created or opened.
int kx_CC_logEvent(int kind, const char* fmt, const char* daemonName, ...);

// Copies every audited configuration file whose modification time differs
// from the one kept in the timestamp file into one new snapshot directory
// "<audit dir>/config_snapshot/snapshot_YYYYMMDD_hhmmss" (".1" to ".97" added
// when the name is taken) and keeps its new time. Backups of several processes
// take turns through a record lock on the timestamp file (retried every 500 ms,
// at most 100 times). 0 when every changed file was copied or auditing is off,
// -1 otherwise; a file not copied keeps its old time and is tried again next time.
int kx_CC_bkConfig(void);

// Copies src to dest in 512-byte blocks; dest is created (mode 0644 less the
// umask) or truncated and is never opened through a symbolic link. -1 when
// both arguments are the same pointer, either is null, a file cannot be opened
// or a write falls short; else 0.
int localCopyFile(const char* src, const char* dest);

// Makes a regular file (AUDIT_CREATE_FILE) or a directory (AUDIT_CREATE_DIR)
// with the mode, never through a symbolic link; an object that exists already
// counts as made and is left as it is, owner included. Unless
// AUDIT_KEEP_OWNER is given, what this call made then belongs to uid and gid
// (changed through its own descriptor). 0, or -1 for a null path, -2 when
// neither kind is asked for, -3 when the creation fails for another reason
// than "exists", -4 when the owner cannot be changed.
int createFile(const char* path, uid_t uid, gid_t gid, mode_t mode, int flags);

// 1 when auditing is on for this process, else 0. Decided at the first audit
// call and kept: QAL_AUDIT_ENABLE of the sudoers file must be "Y" (any case),
// the audit directory (QAL_AUDIT_DIR, else "/var/log/qal_audit"), its
// timestamp file and snapshot root must be usable, QAL_CONFDIR and
// KXB_CONFDIR must be set, and a cluster file of the shared file must list
// the local host.
int isAuditEnabled(void);

// One cluster file as the audit reads it; the storage is the reader's.
struct auditClusterConf {
    const char* clusterName;
    int numHosts;
    char** hostNames;
    int nAdmins;
    char** admins;
};

// Reads the cluster file at path and returns it when it lists the local
// host, else null (also when it cannot be read: kxerrno is then at least
// KXE_BAD_ENVIRONMENT).
const auditClusterConf* findLocalCluster(const char* path);


// The critical section around audit-log writes (a real lock in thread mode).
extern pthread_mutex_t auditLogLock;

namespace dok {
// Forgets the decision, so that the next audit call decides again. For tests.
void resetAuditState(void);
}  // namespace dok
