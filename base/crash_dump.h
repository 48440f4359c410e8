// The stack of a daemon that caught a fatal signal, written by the system
// debugger into a crash log in the log directory.
#pragma once

#include <string>

#include "base/seams.h"

// Called from the handler of a fatal signal (SIGSEGV, SIGBUS). Blocks the
// signal, SIGTERM, SIGINT and SIGCHLD, raises the signal in the calling thread
// (it stays pending), closes every descriptor above 2 and appends to the
// crash log "qal_root_daemons_crash.log" (super-user) or
// "qal_admin_daemons_crash.log" (any other user) in the directory of the
// current daemon log file: a blank line, the time, the program path, the
// process id and the signal, then the debugger's output on this process (at
// most 1000 lines of at most 511 characters) and an end line. Nothing is
// written when there is no log file or when its directory, or one above it,
// is not root's (dok::openTrustedDir: owned by root or this process's user,
// writable by nobody else, a sticky directory above an entry of theirs).
// That directory is opened once, by that check; the debugger (kxDebuggerPath)
// runs in it by that descriptor with names relative to it: it reads its
// commands from ".debug<pid>.cmd" there, removed afterwards, and writes the
// process's core file there as "core.<pid>", never into the process's
// working directory, whatever is renamed or linked meanwhile. It runs with
// "-nx" and an environment of its own (PATH of the system directories, HOME
// the crash directory), and is killed once it has run kxDebuggerTimeLimitMs
// (a line in the crash log says so). Once it has written the core, the
// signal's default action writes none. Neither the crash log nor the command
// file is ever opened through a symbolic link. Every step may fail without
// stopping the others. Leaves the file-creation mask at 077. Returns the
// result of restoring the previous signal mask, which delivers the signal.
int debugLogStackInfo(const char* programPath, int sig);

namespace dok {
// Why a crash now would write no crash log: there is no log file, or its
// directory is not root's (the check debugLogStackInfo makes, naming the
// directory at fault); "" when it would.
std::string crashLogDirProblem(void);
}  // namespace dok
