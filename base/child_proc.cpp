// Descriptor clean-up and user switch for forked children (see child_proc.h).
#include "base/child_proc.h"

#include <grp.h>
#include <unistd.h>

#include "base/log.h"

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
