// The effective-uid switch and its scoped holder.
#include "daemon/runtime/effective_user.h"

#include <cerrno>
#include <unistd.h>

#include "base/log.h"
#include "comm/client/privileges.h"
#include "daemon/runtime/debug_log.h"

// Moves the process between effective uids: EffectiveUid notes the current uid and calls chuser,
// which makes each step with chuserId, and the destructor goes back the same way.
int chuserId(uid_t uid) {
    static const char fname[] = "chuserId";
    const uid_t keep = (uid_t)-1;
    if (setresuid(keep, uid, keep) < 0 && qalSetXUid(0, keep, uid, 0, seteuid) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "setresuid/seteuid", (int)uid);
        return -1;
    }
    // Comes second because setting the real uid to 0 needs the privilege that effective uid 0 has
    // just given.
    if (uid == 0 && setresuid(0, keep, keep) < 0 && qalSetXUid(0, 0, keep, 0, setreuid) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "setresuid/setreuid", (int)uid);
        return -1;
    }
    return 0;
}

int chuser(uid_t uid) {
    int savedErrno = errno;
    uid_t current = geteuid();
    if (current == uid)
        return (int)current;
    // Only root may take an arbitrary uid: 500 to 600 goes 500, 0, 600 and returns 500.
    if (current != 0 && uid != 0 && chuserId(0) < 0)
        return -1;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "chuser: changing to user %d", (int)uid);
    if (chuserId(uid) < 0)
        return -1;
    errno = savedErrno;
    return (int)current;
}

dok::EffectiveUid::EffectiveUid(int uid) : back_(geteuid()) {
    // chuser returns 0 when leaving root, so 0 counts as success; a uid already in effect leaves
    // switched_ false and nothing to restore.
    switched_ = uid >= 0 && (uid_t)uid != back_ && chuser((uid_t)uid) >= 0;
}

dok::EffectiveUid::~EffectiveUid() {
    if (switched_)
        chuser(back_);
}
