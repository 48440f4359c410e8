// Signals of the daemon: the terminating signals, which end it cleanly, the
// reaper of its children, and the stack dump of a crash. The terminating
// handler only records the signal and wakes the main loop through a pipe; the
// main loop then runs the daemon's end on the main thread.
#pragma once

#include <csignal>

#include "base/signals.h"

// The end of yxd as the reaper recorded it (pid 0: none), for the main loop to
// report.
struct yxdExitRecord {
    volatile sig_atomic_t pid;
    volatile sig_atomic_t status;
};
extern yxdExitRecord yxdExitStatus;

// Settles the crash handling of the process, once: crash_handler for SIGBUS
// and SIGSEGV when QAL_CRASH_LOG is yes (said at LOG_DEBUG, and at LOG_ERR
// when a crash would write no crash log, naming why), else their default
// action. The start-up settles it as soon as the daemon's process and log
// are, so that a crash while it still starts (a wait for the master's
// configuration among it) leaves its crash log too.
void installCrashHandler(void);
// Installs the handlers: term_handler for SIGHUP, SIGINT, SIGTERM, SIGXCPU,
// SIGXFSZ, SIGPROF, SIGPWR, SIGUSR1 and SIGUSR2; child_handler for SIGCHLD;
// SIGPIPE and SIGALRM ignored; the crash handling (installCrashHandler,
// unless already settled in this process). Then unblocks every signal of the
// calling thread.
void installSignalHandlers(void);
// Records a terminating signal (the first one counts) and writes one byte to
// the pipe the main loop watches (dok::termSignalFd). In a forked child that
// kept the handlers it restores the default action and raises the signal
// again, so the child ends by it.
void term_handler(int sig);
// Collects every ended child without waiting; clears edok_pid, zebPid or
// yxdPid when theirs ended (recording yxd's end in yxdExitStatus) and, in
// platform mode, hands each end to the supervision of KIV and, on the master,
// of wyrtax. Logs nothing; keeps errno.
void child_handler(int sig);
// Restores the signal's default action and writes a stack dump of the daemon
// to the crash log; the fault then ends the process with a core file.
void crash_handler(int sig);

namespace dok {
// The read end of the pipe term_handler writes to (non-blocking), for the main
// loop's wait; -1 before installSignalHandlers.
int termSignalFd(void);
// Whether a terminating signal was recorded or waits, held, to be handled:
// what an evaluation in progress asks (resreqStopHook) to give up at once
// rather than keep the daemon's end waiting. Takes nothing.
bool termSignalWaiting(void);
// The terminating signal recorded so far, or 0; empties the pipe.
int takeTermSignal(void);
// The daemon's end on a terminating signal, on the main thread: logs
// "term_handler: Received signal <sig>, exiting", closes dokSock and
// dokTcpSock, stops a running external load program (SIGTERM, then a pause
// of 2 seconds), posts event 1 on the master, and exits with status 0. Further
// terminating signals stay blocked meanwhile. Sibling daemons are left
// running.
[[noreturn]] void endOnSignal(int sig);

// ReaperHeld, which holds the reaper off, is in base/signals.h: the floors
// below that start and wait for children of their own hold it too.

// A wait status taken apart as the main loop reports an ended child.
struct WaitParts {
    int exitCode;  // bits 8 to 15 of a normal exit
    int exitSig;   // the signal that ended the child
    int stopSig;   // the signal that stopped the child
    bool core;     // a core file was written
};
WaitParts waitStatusParts(int status);
// Logs a recorded end of yxd once at LOG_WARNING ("<fname>: yxd died
// (exit_code=.., exit_sig=.., stop_sig=.. ...)") and clears the record; false
// when none was recorded.
bool reportYxdExit(const char* fname);

// Forgets the sibling's exit and a terminating signal received, as in a new
// process; the handlers and their pipe stay, installed once for the process.
void resetSignals(void);
}  // namespace dok
