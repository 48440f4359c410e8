// Steps shared by the library's forked children before they run a site
// program (dropping inherited descriptors, taking on another user), and a
// guard for the parent's writes into such a child's pipe.
#pragma once

#include <csignal>
#include <sys/types.h>

// Closes every descriptor from first up to the process's open-file limit.
void closeDescriptorsFrom(int first);

// Gives signals 1 to 64 their default actions again and cancels any pending
// alarm, so that a site program starts as a fresh process would.
void childDefaultSignals(void);

// Puts the calling process into a process group of its own, so that signals
// meant for the caller's group do not reach the site program and the other
// way round; a failure is only logged.
void childOwnProcessGroup(void);

// Makes the calling (child) process run as the user: group id, supplementary
// groups of the user name and user id, each checked. A process without root
// privileges cannot change groups; it may only become its own real user, or
// the user it already is. 0 on success; -1 after logging at LOG_ERR
// "%s: %s() failed, %m." (tag, the failing call) — the caller then exits
// without running anything, so that no program ever runs with a mixture of
// identities.
int childBecomeUser(const char* tag, const char* name, uid_t uid, gid_t gid);

// Keeps SIGPIPE blocked on the calling thread for its lifetime, so that a
// write into the pipe of a child that has already ended fails with EPIPE
// instead of ending the caller. A SIGPIPE raised meanwhile is consumed; one
// that was pending before is left pending.
class PipeWriteGuard {
public:
    PipeWriteGuard();
    ~PipeWriteGuard();
    PipeWriteGuard(const PipeWriteGuard&) = delete;
    PipeWriteGuard& operator=(const PipeWriteGuard&) = delete;

private:
    sigset_t saved_;
    bool pendingBefore_;
};
