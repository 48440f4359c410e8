// What a command asks the daemon about the cluster's people and platforms: the
// cluster administrators (kept in a cache the caller refreshes) and whether the
// master runs on the other platform family than the local host.
#pragma once

// The user an administrator question is about.
struct qalUserRec {
    int uid;
    const char* userName;
};

// Refreshes the administrator cache with the names the daemon lists for the
// local cluster. 0 (the cache replaced; empty when the daemon lists no
// cluster); -1 with kxerrno when the daemon cannot be asked (the cache is kept)
// or memory runs out (the cache is emptied).
int getQALAdmins_(void);
// 1 when the name is one of the cached administrators (case counts), else 0.
// When QAL_USER_DOMAIN is set both sides are compared without the domain of a
// user domain.
int isQALAdmin_(const char* name);
// 1 for user id 0; otherwise refreshes the cache and tests the user's name.
int isQALAdmin(const qalUserRec* user);

// 1 when exactly one of the master's host type and the local host type begins
// with "NT" (case ignored), else 0. The answer is asked once and kept; a failed
// question is logged and answers 0 without being kept.
int isMasterCrossPlatform(void);

namespace dok {
// Forgets the cached administrators and the kept platform answer, as in a new
// process. For tests.
void clusterAdminResetState(void);
}  // namespace dok
