// Process-level operations shared by the daemon and the client programs:
// protection from the kernel's out-of-memory killer, identity switching and
// exec through one call each, a process group of its own, the executed-command
// log, a pool of privileged sockets, and whether a descriptor is the library's.
#pragma once

#include <sys/types.h>

// Kernel version code of the running kernel: major * 65536 + minor * 256 +
// patch from the uname release ("%d.%d.%d"); 0 while unknown. Read once and
// kept while it is not 0 (tests set it to stand for another kernel).
extern int kxKernelVersionCode_;
int getKernelVersionCode_(void);

// Makes the calling process the last the out-of-memory killer picks: writes
// -1000 into /proc/<pid>/oom_score_adj, or -17 into oom_adj where only that
// file exists (kernel files under kxKernelFileRoot_). Nothing on kernels up to
// 2.6.10. With logFlag the outcome is logged at LOG_DEBUG. Never fails
// towards the caller.
void SetOomProtect(int logFlag);
// Gives the calling process the kernel's default treatment again (0 into the
// same file); meant for fork handlers, so every child undoes the protection.
// Allocates nothing (unless it logs a failure under LC_TRACE): the child of
// a process with other threads may find the allocator locked by one of them.
void CancelOomProtect(void);

// Changes the identity through the function passed: setuid(uid) for setuid,
// seteuid(euid) for seteuid, setreuid(uid, euid) for setreuid. Any other
// function changes nothing: -1 with errno EINVAL. The flag and the fourth
// argument are not read.
int qalSetXUid(int flag, uid_t uid, uid_t euid, int unused, int (*func)(uid_t));
int qalSetXUid(int flag, uid_t uid, uid_t euid, int unused, int (*func)(uid_t, uid_t));

// Calls the exec function with path and argv; returns what it returns (for
// the exec family only on failure).
int qalExecX(const char* path, char* const argv[], int (*execFunc)(const char*, char* const[]));
// When QAL_MLS_LOG is on, tells the system logger (LOG_INFO) which product
// user runs which command.
void qalExecLog(const char* cmd);
// Puts the process into a process group of its own; a failure is logged.
void qalSetPgid(void);
// Security-label and capability hooks of the platform: nothing to do here.
int qalNewLabel(void);
int qalVerifyMac(void);
void qalChcap(void);

// The privileged socket pool: totsockets_ sockets on descriptors currentsocket_
// (20) to currentsocket_ + totsockets_ - 1, close-on-exec.
extern int totsockets_;
extern int currentsocket_;
// Set by a program that runs as root: the pool counts as the library's.
extern int rootuid_;
// The client program's connection to its network I/O server: [0] its
// descriptor, [1] its peer's; -1 when there is none.
extern int cli_quib_fd[2];

// Reserves n privileged sockets (15 when n is outside 1 to 256) on descriptors
// 20 onward. The number reserved; -1 when not even one could be (a dup2
// failure sets kxerrno KXE_SOCKET_FAILED). Sockets reserved before a failure
// are kept.
int opensocks_(int n);

// 1 when the descriptor belongs to the library: a socket of the client's
// PRIMARY, MASTER or UNBOUND daemon channel, the network I/O server
// connection, a descriptor of the connection table, or (for a root program)
// one of the reserved pool; else 0.
int kx_fdbusy(int fd);
