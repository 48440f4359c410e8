// The stack of a daemon that caught a fatal signal, written by the system
// debugger into a crash log in the log directory.
#pragma once

#include "base/seams.h"

// Called from the handler of a fatal signal (SIGSEGV, SIGBUS). Blocks the
// signal, SIGTERM, SIGINT and SIGCHLD, raises the signal in the calling thread
// (it stays pending), closes every descriptor above 2 and appends to the
// crash log "qal_root_daemons_crash.log" (super-user) or
// "qal_admin_daemons_crash.log" (any other user) in the directory of the
// current daemon log file: a blank line, the time, the program path, the
// process id and the signal, then the debugger's output on this process (at
// most 1000 lines of at most 511 characters) and an end line. The debugger
// runs in that directory, reads its commands from ".debug<pid>.cmd" there,
// removed afterwards, and writes the process's core file there as
// "core.<pid>", never into the process's working directory. Nothing is written when there is no log file or its directory
// may be written by anyone but its owner (root or this process's user), and
// neither the crash log nor the command file is ever opened through a
// symbolic link. Every step may fail without stopping the others. Leaves the
// file-creation mask at 077. Returns the result of restoring the previous
// signal mask, which delivers the signal.
int debugLogStackInfo(const char* programPath, int sig);

