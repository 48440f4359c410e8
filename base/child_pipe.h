// Running a program without a shell and reading what it writes: the child is
// started with fork/execv and its output comes back through a pipe.
#pragma once

#include <sys/types.h>

#include <vector>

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

// The user a child becomes before its exec: its supplementary groups (when
// setGroups), its group and its user, set in that order and each checked, so
// that a failure leaves the program unrun instead of running it with the
// parent's groups or user. The groups are looked up by the parent
// (childUserOf), since the child may make system calls only.
struct SpawnUser {
    uid_t uid = 0;
    gid_t gid = 0;
    bool setGroups = true;
    std::vector<gid_t> groups;
};

// The switch to the user of that uid as this process may make it: with root
// privileges the user's passwd group and the groups initgroups would give;
// without them only the user id (the groups cannot change), and nothing at
// all when the process already is that user (*needed false). False, with
// errno set (ENOENT for an unknown user), when the user cannot be looked up.
bool childUserOf(uid_t uid, SpawnUser* user, bool* needed);

// How spawnProgram starts its child, beyond what spawnOutputReader does.
struct SpawnOptions {
    // The program's environment ("NAME=value" texts, null-ended); null: the
    // process's own.
    char* const* envp = nullptr;
    // Standard error goes to the pipe as well.
    bool mergeStderr = false;
    // Descriptors from this one up are closed before the exec: 3 keeps the
    // standard three, 2 closes standard error too (unless it is merged).
    int firstFdToClose = 3;
    // The child may run on every processor, whatever the parent is bound to.
    bool widenAffinity = false;
    // The user the child becomes; null: the parent's.
    const SpawnUser* user = nullptr;
};

// What failed in the child before or at its exec, each an errno (0: none),
// for the parent to report: the child itself writes no log line.
struct SpawnFailures {
    int affinityErrno = 0;  // widening the affinity failed; the child went on
    int execErrno = 0;      // the exec failed; the child exited with status 127
    // Becoming the user failed at the call named ("setgroups", "setgid" or
    // "setuid"); the child exited with status 127 without its exec.
    int userErrno = 0;
    const char* userCall = nullptr;
};

// spawnOutputReader with options: the program at path runs with argv and
// envp; its standard output (with mergeStderr also standard error) goes to the
// pipe whose read end is stored in *readFd (close-on-exec). With failures not
// null the call returns only once the child has executed the program or
// exited, and *failures says what failed in the child. The child is made and
// prepared as spawnOutputReader's is (no fork handlers, system calls only).
// The child's process id, or -1 with errno set and nothing left open.
pid_t spawnProgram(const char* path, char* const argv[], const SpawnOptions& options, int* readFd,
                   SpawnFailures* failures);

// Waits for the child, retrying when a signal interrupts the wait. Returns
// its wait status, or -1 with errno set.
int waitOutputReader(pid_t pid);
}  // namespace dok
