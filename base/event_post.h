// Posting numbered events to the site's event program: each event starts the
// program once in a child process, and the caller never waits for it.
#pragma once

// Starts the event program for one event with the command line
// <base name> <QAL_EVENT_RECEIVER> <cluster, cut to 40 characters, or
// "nocluster"> <number> <arguments...>. The program is QAL_EVENT_PROGRAM
// (absolute, or relative to QAL_SERVERDIR), else "genevent" in QAL_SERVERDIR;
// it runs with no descriptors open. Does nothing while QAL_EVENT_RECEIVER is
// unset. 0 once the child is started (a program that cannot be run is only
// logged by the child), or -1 with kxerrno: KXE_BAD_ARGUMENTS, KXE_NO_MEMORY,
// KXE_FORK_FAILED, or KXE_DIRECTORY_ACCESS for a program others could have
// put there or written (dok::programPathTrusted; logged "kx_postevent(): Can't
// access <path>: <why>."). The child is left to the caller's collection of
// finished children.
int kx_postevent(int number, const char* cluster, char** args, int nArgs);

// Posts total / perEvent events of the same number, one argument group each,
// from a background child that starts them 500 ms apart. A total or
// per-event count of 0, or a null array, posts one event without arguments.
// 0, or -1 with kxerrno KXE_BAD_ARGUMENTS (total not a multiple of perEvent)
// or KXE_FORK_FAILED.
int kx_postmultievent(int number, const char* cluster, char** args, int perEvent, int total);

namespace dok {
// The numbers of the events the daemon posts.
enum : int {
    kHostDownEvent = 1,   // a host is unavailable
    kHuxDownEvent = 2,    // a host's remote-execution server went down
    kEventNewMaster = 5,  // a host became the master
    kGiveInEvent = 6,     // this host gave up the master role
};
}  // namespace dok
