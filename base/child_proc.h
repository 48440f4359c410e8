// What every forked child does before it runs another program (dropping
// inherited descriptors, default signal actions, an empty signal mask), and a
// guard for the parent's writes into such a child's pipe.
#pragma once

#include <csignal>
#include <span>

namespace dok {
// Closes every descriptor from first up to the process's open-file limit,
// except those of keep (-1 among them is no descriptor). Makes system calls
// only.
void closeDescriptorsFrom(int first, std::span<const int> keep);
inline void closeDescriptorsFrom(int first, int keep = -1) {
    closeDescriptorsFrom(first, std::span<const int>(&keep, 1));
}

// Readies a forked child to run another program, which must inherit none of
// the parent's sockets, files or signal state: closes every descriptor from
// firstFd up, gives signals 1 to 64 their default actions, empties the
// signal mask and cancels any pending alarm, so that the program starts as a
// fresh process would. Every fork-and-exec of the libraries calls
// it in the child just before the exec, once its standard descriptors are in
// place. Makes system calls only, so it is safe in the child of a threaded
// or crashed process. The descriptors of keep (-1 among them is none) stay
// open: a close-on-exec one through which the child reports a failure
// before its exec, one the program is executed through.
void prepareChildForExec(int firstFd, std::span<const int> keep);
inline void prepareChildForExec(int firstFd, int keepFd = -1) {
    prepareChildForExec(firstFd, std::span<const int>(&keepFd, 1));
}
}  // namespace dok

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
