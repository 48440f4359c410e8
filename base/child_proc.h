// Steps shared by the library's forked children before they run a site
// program: dropping inherited descriptors and taking on another user.
#pragma once

#include <sys/types.h>

// Closes every descriptor from first up to the process's open-file limit.
void closeDescriptorsFrom(int first);

// Makes the calling (child) process run as the user: group id, supplementary
// groups of the user name and user id, each checked. A process without root
// privileges cannot change groups; it may only become its own real user, or
// the user it already is. 0 on success; -1 after logging at LOG_ERR
// "%s: %s() failed, %m." (tag, the failing call) — the caller then exits
// without running anything, so that no program ever runs with a mixture of
// identities.
int childBecomeUser(const char* tag, const char* name, uid_t uid, gid_t gid);
