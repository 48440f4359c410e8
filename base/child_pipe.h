// Running a program without a shell and reading what it writes: the child is
// started with fork/execv and its output comes back through a pipe.
#pragma once

#include <sys/types.h>

namespace dok {
// Starts the program at path with the argument vector argv (argv[0] first,
// null-ended) and the process's environment. The child's standard output,
// and with mergeStderr also its standard error, go to a pipe whose read end
// is stored in *readFd (close-on-exec); the caller closes it. The program
// inherits no other descriptor, an empty signal mask and default signal
// actions (prepareChildForExec); when it cannot be executed the child exits
// with status 127 without writing anything. The child is made without running the
// process's fork handlers, and between fork and exec only calls that are safe
// in a signal handler are made, so a crash handler may use it even when the
// crash left the allocator's or the log's lock taken.
// Returns the child's process id, or -1 with errno set and nothing left open.
pid_t spawnOutputReader(const char* path, char* const argv[], int mergeStderr, int* readFd);

// Waits for the child, retrying when a signal interrupts the wait. Returns
// its wait status, or -1 with errno set.
int waitOutputReader(pid_t pid);
}  // namespace dok
