// Process-level services of the daemon and its children: detaching from the
// terminal, where the daemon's executable lives, paths of sibling daemons,
// processor binding, millisecond sleeps and the thin operating-system layer.
#pragma once

#include "base/seams.h"

#include <cstddef>
#include <sys/types.h>

// Which daemon this process is: 3 this daemon, 1 HUX, 2 braxd, 5 qozd (set by
// saveDaemonDir_ from the executable's name); 4 is this daemon acting as master,
// set by the daemon itself.
extern int daemonId;
// Clock ticks per second, set by osInit_.
extern int clockticks;


// Detaches the process: closes the log; with a non-zero flag forks (a failed
// fork prints the error and exits -1) and the child becomes a session leader;
// raises the open-file and core-size soft limits to their hard limits; points
// descriptors 0, 1 and 2 at /dev/null. Returns the result of the last
// descriptor duplication. Working directory and umask are untouched.
// The parent, the starter, does not end at once: it waits for the daemon
// (dok::awaitDaemonReady, at most two minutes) and exits 0 once the daemon
// says it is ready (dok::tellStarterReady); until then every line the daemon
// logs at LOG_ERR or more severe goes to the starter too, which prints them
// on its standard error when the daemon ends first.
int daemonize_(int forkFlag);

namespace dok {
// With on, every line this process logs at LOG_ERR or more severe (the
// daemon log's error tap, dok::setLogErrorTap) is written on its standard
// error as well, its text alone on a line, as a starter prints the lines its
// daemon sends: so that a start that fails before its log is usable (no log
// file yet, or only the system logger, which a host may lack) says why to
// whoever started it. Nothing is written while the log itself is standard
// error, nor by a process this one forks. With off, the echo ends (if it is
// on). daemonize_ and tellStarterReady end it too.
void echoErrorsOnStandardError(bool on);
// Whether this process echoes its error lines on standard error.
bool errorsEchoedOnStandardError(void);
// Tells the starter of a daemonize_ with a fork that the daemon is ready: it
// ends with status 0, and the daemon's lines no longer go to it. Once; does
// nothing more in a process without a starter waiting (not detached, told
// already, or a child the daemon forked) than end the echo of its error
// lines on standard error.
void tellStarterReady(void);
// The starter's wait: reads the error lines the daemon sends on fd until the
// daemon says it is ready, ends, or limitMs pass. The status the starter ends
// with: 0 ready (nothing printed); otherwise the lines go to standard error
// (the last 16 KB of them), then a line of the starter's own unless the
// daemon ended with a status after lines of its own, and the status is the
// daemon's exit status when it ended with one other than 0, 255 when it ended
// otherwise (a signal, or status 0), and 1 when limitMs passed (the daemon
// goes on starting).
int awaitDaemonReady(int fd, pid_t daemon, int limitMs);
}  // namespace dok

// Records the daemon's directory and sets daemonId from the name of the
// start path (its last component; a null path records nothing). The
// directory is that of the running executable as the kernel's link
// /proc/self/exe names it (under kxKernelFileRoot_), however the process was
// started (a bare name, a relative or an absolute path), with the " (deleted)"
// the kernel adds after a replaced or removed file dropped; never the start
// path's text nor the working directory. None when the link cannot be read.
void saveDaemonDir_(const char* path);

// The daemon directory followed by name (such as "/zeb") when that file is
// executable; otherwise logs why and returns fallbackDir followed by name,
// whether or not that file is there; without a daemon directory, fallbackDir
// followed by name at once. Either directory serves only while it and every
// directory above it are root's, and its file, every link followed, is a
// regular file of root's that nobody else may write
// (dok::programPathTrusted, asked at each call: a directory can be removed
// and made again by someone else, a file replaced): one that is not is
// passed over with a LOG_ERR line naming the directory or file at fault and
// why, and when the fallback is not trusted either the result is "", which
// names no program. The result lives in a buffer of this function that the
// next call overwrites. getDaemonPath_ logs the fall-back from a missing or
// non-executable file at LOG_ERR, getDaemonPath2_ (with its own buffer) at
// LOG_INFO.
char* getDaemonPath_(const char* name, const char* fallbackDir);
char* getDaemonPath2_(const char* name, const char* fallbackDir);

namespace dok {
// dir followed by name (such as "/eauth") into buf of size bytes; false when
// the path does not fit, since a cut path could name another program.
bool joinProgramPath(char* buf, size_t size, const char* dir, const char* name);
}  // namespace dok

// Field n (counted from 1) of a ":"-separated setting, or the whole setting for
// n = 0, as a heap copy the caller frees; null for a null or empty setting, a
// negative n or a field beyond the last. Only the first 511 characters count.
char* getDaemonCpuList(const char* setting, int n);

// Binds the calling process to the processors of a blank-separated list
// (numbers 0 to 63; others are logged and skipped), or to 0 to 63 for a null or
// empty list. 0, or -1 when nothing valid was listed or the binding failed.
// name is the daemon's name for the failure message (may be null).
int setCpuAffinity(const char* list, const char* name);

// Sleeps ms milliseconds; 0 at once for ms below 1. -1 when a signal cut the
// sleep short (it is not resumed).
int millisleep_(int ms);

// Service-state notifications of the daemon's start and stop; nothing to tell
// on this platform, so each answers 1.
int setServiceStarting_(void);
int setServiceRunning_(void);
int setServiceStopping_(int waitHintMs);
int setServiceStopped_(int exitCode);

// First successful call: sets clockticks and creates the channel table; when
// the table cannot be created sets kxerrno KXE_NO_MEMORY and returns -1 (the
// next call tries again). Later calls return 0.
int osInit_(void);
namespace dok {
// The operating-system layer as in a new process: the next osInit_ is a first
// call again.
void resetOsInit(void);
}  // namespace dok
// The path unchanged.
char* osPathName_(char* path);
// The value of HOME, or null.
char* osHomeEnvVar_(void);
// Turns every backslash of the first 4096 characters into a slash in place;
// returns path.
char* osConvertPath_(char* path);
// 0 when the process exists and may be signalled, else -1.
int osProcAlive_(pid_t pid);
// 0: never that platform.
int osIsVista(void);
