// Steps shared by the library's forked children before they run a site
// program (dropping inherited descriptors, default signal actions), and a
// guard for the parent's writes into such a child's pipe.
#pragma once

#include <csignal>

// Closes every descriptor from first up to the process's open-file limit.
void closeDescriptorsFrom(int first);

// Gives signals 1 to 64 their default actions again and cancels any pending
// alarm, so that a site program starts as a fresh process would.
void childDefaultSignals(void);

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
