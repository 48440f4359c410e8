// Descriptor clean-up and signal reset for forked children, and the guard for
// writes into their pipes (see child_proc.h).
#include "base/child_proc.h"

#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "base/signals.h"

namespace {

// Closes the descriptors from first to last (inclusive).
void closeRange(unsigned first, unsigned last) {
    if (first > last || close_range(first, last, 0) == 0)
        return;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0)
        limit = 256;
    for (long fd = first; fd < limit && fd <= (long)last; fd++)
        close((int)fd);
}

}  // namespace

void dok::closeDescriptorsFrom(int first, std::span<const int> keep) {
    unsigned from = first < 0 ? 0u : (unsigned)first;
    for (;;) {
        // The lowest descriptor kept at or above from: those below it go.
        long next = -1;
        for (int k : keep)
            if (k >= 0 && (unsigned)k >= from && (next < 0 || k < next))
                next = k;
        if (next < 0) {
            closeRange(from, ~0u);
            return;
        }
        if ((unsigned)next > from)
            closeRange(from, (unsigned)next - 1);
        from = (unsigned)next + 1;
    }
}

void dok::prepareChildForExec(int firstFd, std::span<const int> keep) {
    dok::closeDescriptorsFrom(firstFd, keep);
    for (int sig = 1; sig <= 64; sig++)
        Signal_(sig, SIG_DFL);  // SIGKILL, SIGSTOP and the reserved ones refuse
    alarm(0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

sigset_t sigpipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipePending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

PipeWriteGuard::PipeWriteGuard() {
    pendingBefore_ = sigpipePending();
    sigset_t set = sigpipeOnly();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

PipeWriteGuard::~PipeWriteGuard() {
    if (!pendingBefore_ && sigpipePending()) {
        sigset_t set = sigpipeOnly();
        struct timespec now = {0, 0};
        sigtimedwait(&set, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}
