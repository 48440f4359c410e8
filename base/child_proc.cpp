// Descriptor clean-up and user switch for forked children (see child_proc.h).
#include "base/child_proc.h"

#include <ctime>
#include <grp.h>
#include <pthread.h>
#include <unistd.h>

#include "base/log.h"
#include "base/signals.h"

void closeDescriptorsFrom(int first) {
    if (first < 0)
        first = 0;
    if (close_range((unsigned)first, ~0u, 0) == 0)
        return;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0)
        limit = 256;
    for (long fd = first; fd < limit; fd++)
        close((int)fd);
}

void childDefaultSignals(void) {
    for (int sig = 1; sig <= 64; sig++)
        Signal_(sig, SIG_DFL);  // SIGKILL, SIGSTOP and the reserved ones refuse
    alarm(0);
}

void childOwnProcessGroup(void) {
    if (setpgid(0, getpid()) < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "qalSetPgid", "setpgid");
}

int childBecomeUser(const char* tag, const char* name, uid_t uid, gid_t gid) {
    if (geteuid() != 0) {
        // Without privileges the only possible switch is back to the real
        // user; the groups stay those the process already has.
        if (uid == getuid() && uid == geteuid())
            return 0;
        if (setuid(uid) < 0) {
            kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", tag, "setuid", (int)uid);
            return -1;
        }
        return 0;
    }
    if (setgid(gid) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", tag, "setgid");
        return -1;
    }
    if (initgroups(name, gid) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", tag, "initgroups");
        return -1;
    }
    if (setuid(uid) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", tag, "setuid", (int)uid);
        return -1;
    }
    return 0;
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
