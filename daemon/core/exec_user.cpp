// The execution-user check and the switch to the cluster administrator.
#include "daemon/core/exec_user.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "base/user_identity.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster.h"

namespace {

const char kCheck[] = "checkExecutionUser";

// Never returns, because dok_Exit ends the process, so code after a failed check can rely on that
// check having passed.
[[noreturn]] void refuse() {
    dok_Exit("checkExecutionUser()");
}

// The account part of an administrator written DOMAIN\account.
std::string accountOf(const char* admin) {
    // The last backslash counts: CORP\alice gives alice, and a name without a backslash is
    // returned whole.
    const char* slash = strrchr(admin, '\\');
    return slash != nullptr ? slash + 1 : admin;
}

// Drops root for the administrator: groups, group, user, each checked.
void switchTo(const std::string& name, uid_t uid, gid_t gid) {
    // The order matters: setting the groups and the group needs root's privilege, which setuid
    // gives up for good, so the user changes last.
    if (initgroups(name.c_str(), gid) < 0) {
        kx_syslog(LOG_ERR, "%s: initgroups(%s) fails, errno=%d", kCheck, name.c_str(), errno);
        refuse();
    }
    if (setgid(gid) < 0) {
        kx_syslog(LOG_ERR, "%s: setgid(%d) fails, errno=%d", kCheck, (int)gid, errno);
        refuse();
    }
    if (setuid(uid) < 0) {
        kx_syslog(LOG_ERR, "%s: setuid(%d) fails, errno=%d ", kCheck, (int)uid, errno);
        refuse();
    }
    kx_syslog(LOG_INFO, "%s: DOK run as user <%s> uid <%d> euid <%d>", kCheck, name.c_str(), (int)getuid(),
              (int)geteuid());
}

void checkSimplifiedMode() {
    // Without a cluster the count stays 0, which the test below refuses before the pointer is used
    // again.
    int count = myClusterPtr != nullptr ? myClusterPtr->nAdmins : 0;
    if (count != 1 || myClusterPtr->admins == nullptr || myClusterPtr->admins[0] == nullptr) {
        kx_syslog(LOG_ERR,
                  "%s: There can only be one cluster administrator OS account in simplified workload execution "
                  "mode. The account is %d.",
                  kCheck, count);
        refuse();
    }
    std::string name = accountOf(myClusterPtr->admins[0]);
    // Cleared so that the errno logged below cannot be a leftover from an earlier call.
    errno = 0;
    struct passwd* pw = getpwnamEnforceRetry(name.c_str());
    if (pw == nullptr) {
        kx_syslog(LOG_ERR, "%s: The cluster administrator OS account <%s> non-existent, errno=%d", kCheck,
                  name.c_str(), errno);
        refuse();
    }
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    // An effective root is enough here, since setuid then replaces the real and the saved user as
    // well.
    if (geteuid() == 0) {
        switchTo(name, uid, gid);
        return;
    }
    // Without root no switch is possible, so both ids must already be the administrator's: real
    // 1001 with effective 1002 is refused.
    if (getuid() != uid || geteuid() != uid) {
        kx_syslog(LOG_ERR,
                  "%s: While in simplified workload execution mode, NUV needs to be authenticated by either the "
                  "cluster administrator OS account %s or the root account.",
                  kCheck, name.c_str());
        refuse();
    }
}

}  // namespace

void checkExecutionUser(void) {
    if (dok_debug != 0)
        return;
    if (nuvSingleUserMode) {
        checkSimplifiedMode();
        return;
    }
    // Both ids must be root; a set-uid root program started by an ordinary user has effective uid
    // 0 but stops here.
    if (getuid() != 0) {
        kx_syslog(LOG_ERR, "DOK: Real uid is %d, not root", (int)getuid());
        refuse();
    }
    if (geteuid() != 0) {
        kx_syslog(LOG_ERR, "DOK: Effective uid is %d, not root", (int)geteuid());
        refuse();
    }
}
