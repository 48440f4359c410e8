// Running a program without a shell and reading what it writes: the child is
// started with fork/execv and its output comes back through a pipe; a run
// bounded in time ends with everything the program started.
#pragma once

#include <ctime>
#include <sys/types.h>

#include <string>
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
// The same for a user whose passwd entry the caller already holds: the
// supplementary groups are those of that name.
bool childUserFor(const char* name, uid_t uid, gid_t gid, SpawnUser* user, bool* needed);

// The process's environment for a child, with some variables replaced before
// the fork (the child may not allocate). The texts live as long as this.
class SpawnEnvironment {
public:
    SpawnEnvironment();  // a copy of the process's environment
    // Sets name to value: every entry of that name goes, one "name=value" is
    // added at the end.
    void set(const std::string& name, const std::string& value);
    bool has(const std::string& name) const;
    // Removes every entry of that name.
    void unset(const std::string& name);
    // "NAME=value" texts, null-ended, for SpawnOptions::envp; valid until the
    // next set.
    char* const* envp();

private:
    std::vector<std::string> entries_;
    std::vector<char*> ptrs_;
};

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
    // The child leads a process group of its own before its exec (a failure
    // leaves the program unrun).
    bool ownProcessGroup = false;
    // The program is found as execvp finds it: a name without "/" in the
    // directories of PATH (as it is at the call; "/bin:/usr/bin" when unset),
    // and a file the system cannot execute by itself (a script without "#!")
    // runs through /bin/sh. The names are made before the fork.
    bool searchPath = false;
    // Standard input comes from a pipe whose write end (close-on-exec) is
    // stored here; the caller closes it. Null: the parent's standard input.
    int* stdinPipe = nullptr;
    // A descriptor of the child's working directory (an O_PATH one will
    // do), entered by it rather than by a path that could name another
    // directory by then; -1: the parent's. A directory it cannot enter
    // leaves the program unrun (reported as the exec's failure).
    int workDirFd = -1;
    // The child's exit status when it cannot become the user, lead its
    // process group, enter its working directory, or run the program.
    int failureStatus = 127;
    // A descriptor the child keeps, at its number (3 or above), to its exec
    // and, without close-on-exec, beyond: the program may be executed
    // through it, path naming it /proc/self/fd/<n>, the child's own, which
    // asks nothing of who may look into the parent's descriptors. -1: none.
    int keptFd = -1;
    // The program writes no core file when it crashes (its core size limit
    // is 0): a crash of a program on trial leaves nothing in the working
    // directory.
    bool noCoreDump = false;
    // The child becomes the program's keeper instead of the program: it
    // makes the program's process (which leads its own group with
    // ownProcessGroup) and marks itself a child subreaper, so that whatever
    // the program leaves behind is handed to it when its parent ends, in
    // whatever session or group it is. Once the program has ended, or when
    // the keeper's parent sends it SIGTERM, the keeper kills the program's
    // group and every process left below it, reaps them, and ends as the
    // program did (its exit status or its signal, without a core). The
    // program's process id comes back in SpawnFailures::program.
    bool keeper = false;
};

// What failed in the child before or at its exec, each an errno (0: none),
// for the parent to report: the child itself writes no log line.
struct SpawnFailures {
    int affinityErrno = 0;  // widening the affinity failed; the child went on
    // The exec failed, or the working directory could not be entered; the
    // child exited with status 127.
    int execErrno = 0;
    // Becoming the user failed at the call named ("setgroups", "setgid" or
    // "setuid"); the child exited with status 127 without its exec.
    int userErrno = 0;
    const char* userCall = nullptr;
    // Making its own process group failed; the child exited without its exec.
    int pgidErrno = 0;
    // Not a failure: with SpawnOptions::keeper, the program's own process,
    // the keeper's child (0 when it was not made).
    pid_t program = 0;
    // Anything failed that left the program unrun.
    bool unrun() const { return execErrno != 0 || userErrno != 0 || pgidErrno != 0; }
};

// spawnOutputReader with options: the program at path runs with argv and
// envp; its standard output (with mergeStderr also standard error) goes to the
// pipe whose read end is stored in *readFd (close-on-exec), or stays the
// parent's when readFd is null. With failures not null the call returns only
// once the child has executed the program or exited, and *failures says what
// failed in the child. The child is made and prepared as spawnOutputReader's
// is (no fork handlers, system calls only), so a process with other threads
// may use it whatever locks they hold: everything the child needs (user,
// groups, environment, program names) is made before the fork.
// The child's process id, or -1 with errno set and nothing left open.
pid_t spawnProgram(const char* path, char* const argv[], const SpawnOptions& options, int* readFd,
                   SpawnFailures* failures);

// Waits for the child, retrying when a signal interrupts the wait. Returns
// its wait status, or -1 with errno set.
int waitOutputReader(pid_t pid);

// Starts a process of its own that ends the process target with SIGKILL at
// the time at (CLOCK_MONOTONIC), unless it is killed first: a time limit that
// holds while this process cannot keep it itself (a debugger attached to it
// stops every one of its threads). With targetPidfd (a pidfd of target, or
// -1) the signal reaches target even when its process id has been given to
// another process meanwhile. Made as spawnProgram's children are (no fork
// handlers, system calls only in the child), so a signal handler may use it.
// The caller kills and collects it once target has ended. Its process id,
// or -1 with errno set.
pid_t spawnKiller(pid_t target, int targetPidfd, const struct timespec& at);

// What a program did in a run bounded in time (runBounded).
struct BoundedRun {
    // It could not be run: the errno of its exec, or of a step before it
    // (0: it ran).
    int execErrno = 0;
    // It was still running at the limit, and was killed.
    bool timedOut = false;
    // Its wait status when it ran and ended by itself.
    int status = 0;
    // The first line it wrote (standard output and error together) that is
    // not blank, at most kFirstLineMax characters, a control character as
    // '?'.
    std::string firstLine;
    static constexpr size_t kFirstLineMax = 200;
};

// Runs the program at path with argv as spawnProgram does with options, but
// for this: its standard input is an empty pipe, its standard output and
// error go to a pipe read here, it leads a process group of its own, and it
// writes no core. It is given limitMs milliseconds of its own time: the time
// since its start (a monotonic clock) less the time it waited for a
// processor, as the kernel's scheduler statistics of the process count it,
// so that a busy host does not cut short a program that runs; and at most
// 12 times limitMs since its start. It runs under a keeper
// (SpawnOptions::keeper): at the limit, or once it has ended, its process
// group and every process it started are killed and reaped, also one that
// left the group or the session or whose parent ended, so that nothing it
// started outlives the run (where the kernel lists no process's children,
// /proc/<pid>/task/<tid>/children, only its group is killed). The keeper is
// reaped here: the daemon's reaper is held off meanwhile (ReaperHeld), and
// the program and what it started are never the daemon's children. True
// with *run filled; false with errno set when no process could be made.
bool runBounded(const char* path, char* const argv[], SpawnOptions options, int limitMs, BoundedRun* run);
}  // namespace dok
