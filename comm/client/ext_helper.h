// Site helper programs of the server directory (esub, mesub, egroup, eexec and
// the authentication program's client mode): each runs as a child process
// switched to the right user, with its output collected or its input fed.
#pragma once

#include <sys/types.h>

#include "base/child_pipe.h"
#include "comm/wire/codec.h"

// The common runner: runs argv[0] (found through PATH when it holds no "/")
// with the argument vector as the local user of the product user name, reads
// everything it writes on its standard output and waits for it. groupMode is
// kept for callers; the child always takes on the user's group and
// supplementary groups when it has the privilege to. The output (len bytes
// followed by a zero byte; data null when nothing was read) belongs to the
// caller. 0; -1 with kxerrno KXE_BAD_USER (unknown user, or one whose groups
// cannot be had), KXE_PIPE_FAILED, KXE_FORK_FAILED or KXE_NO_MEMORY; -1 with
// an empty output when KXB_SUB_ABORT_VALUE is set and the program exited with
// that status or was ended by a signal. A child that cannot become the user
// or run the program exits with status 255 without running anything; the
// calling process logs why. The user and the program's names are looked up
// before the child is made, which makes system calls only, so a process with
// other threads may call this whatever locks they hold.
int getEData(lenData* out, char** argv, const char* user, int groupMode);

// getEData as the caller's own product user. -1 also when that name cannot be
// had in 40 characters.
int runEClient_(lenData* out, char** argv);

// Runs esub (mesub) of dir with "-r", or of QAL_SERVERDIR without arguments
// when dir is null; the bare name through PATH for an empty dir. 0; -1 with
// kxerrno KXE_ESUB_ACCESS when the program cannot be examined; -2 when it
// could not be run.
int runEsub_(lenData* out, const char* dir);
int runMEsub_(lenData* out, const char* dir);

// Runs QAL_SERVERDIR/egroup with the two arguments as the caller (or, for a
// root caller, as the user of the uid in KXB_MANAGERID) and returns its output
// as a heap text the caller frees; null when it printed nothing or failed.
// When egroup cannot be examined and errText is given, *errText gets a heap
// text "Checking file <path>, <system error>".
char* runEGroup_(const char* arg1, const char* arg2, char** errText);

// Runs eexec ("eexec" of dir with "-r" for option "-r", else of
// QAL_SERVERDIR) for job jobId as the job's user with data on its standard
// input, and waits for it. The user: QAL_EEXEC_USER of the sudoers settings;
// else, for a caller whose real uid is root, QALUSER or USER of the
// environment (never root by those); else the caller's real user. The
// program leads a process group of its own; for a program that runs as root
// LD_LIBRARY_PATH and LD_PRELOAD, where set, are a single blank. The user and
// the environment are made before the child (which makes system calls only);
// when no user can be had, nothing runs (logged). 0 whatever the program's
// exit status; -1 with kxerrno KXE_ESUB_ACCESS, KXE_PIPE_FAILED or
// KXE_FORK_FAILED.
int runEexec_(const char* option, int jobId, lenData* data, const char* dir);

namespace dok {
// How a site program's child starts: found as execvp finds it, descriptors
// from 3 up closed, exit status 255 when it cannot become the user or run the
// program, and the switch to the user (user, needed as childUserOf gives
// them; user must outlive the start). With root privileges the switch is
// always made: the user's group and supplementary groups, then the user id,
// each checked; without them only the user id changes, and only when the
// process is not that user already. A child that fails a step exits without
// running anything, so that no program ever runs with a mixture of identities.
SpawnOptions helperOptions(const SpawnUser& user, bool needed);

// Logs at LOG_ERR what kept a child from becoming its user or leading its own
// process group, "%s: %s() failed, %m." (tag, the failing call), as the child
// reported it. True when there was such a failure.
bool logHelperFailures(const char* tag, const SpawnFailures& failed);

// The same, and then a failed execution of program, "%s: %s(%s) failed, %m."
// (tag, "execvp", program). True when the child ended without running it.
bool logHelperUnrun(const char* tag, const SpawnFailures& failed, const char* program);

// Whether spawnProgram's failure (its errno) was a shortage of descriptors
// for the pipes rather than of processes.
bool spawnPipeShortage(int err);
}  // namespace dok
