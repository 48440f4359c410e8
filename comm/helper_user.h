// Who a site program (helper, authentication program) runs as: the product
// user names of the caller and of a uid, and the passwd entry of a product
// user name.
#pragma once

#include <string>
#include <sys/types.h>

// A local user as a child process takes it on.
struct HelperUser {
    std::string name;
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
};

// Product user name of the caller's real uid (or of uid) into buf (size
// bytes). 0, or -1 with kxerrno KXE_BAD_USER (no passwd entry) or
// KXE_BAD_ARGUMENTS (the name does not fit).
int helperCallerName(char* buf, int size);
int helperNameOfUid(uid_t uid, char* buf, int size);

// The name without a "DOMAIN\" prefix when the domain is one of
// QAL_USER_DOMAIN (":" or blank separated, case ignored); otherwise the name
// itself. Points into the argument.
const char* helperStripDomain(const char* name);

// The passwd entry of a product user name (its domain stripped as above).
// 0, or -1 with kxerrno KXE_BAD_USER.
int helperOsUser(const char* productName, HelperUser* user);
// The passwd entry of a uid. 0, or -1 with kxerrno KXE_BAD_USER.
int helperOsUserOfUid(uid_t uid, HelperUser* user);
