// User look-ups for site programs (see helper_user.h), straight from the
// passwd database with the re-entrant calls.
#include "comm/helper_user.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "base/mbtext.h"
#include "base/params.h"

namespace {

// Turns uids and product user names into passwd entries, and copies a found name into a caller's
// buffer. The by-uid and by-name look-ups differ in the lambda they hand to findPasswd, which owns
// the scratch buffer and copies the fields out. Failures set kxerrno and come back as -1, while
// stripping a domain just returns a pointer into its argument.
size_t pwBufferSize() {
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    return n > 0 ? (size_t)n : 1024;
}

// Looks a passwd entry up by name or uid, growing the scratch buffer while the
// system asks for more.
template <typename Lookup>
bool findPasswd(Lookup lookup, HelperUser* user) {
    std::vector<char> buf(pwBufferSize());
    struct passwd pw, *found = nullptr;
    int rc;
    // From 1024 bytes the buffer doubles up to 1048576; ERANGE at that size ends the loop and
    // counts as a failed look-up.
    while ((rc = lookup(&pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < 1u << 20)
        buf.resize(buf.size() * 2);
    // An unknown user can come back as rc 0 with a null result, so both are tested.
    if (rc != 0 || found == nullptr)
        return false;
    // pw_name points into buf, which dies on return, so the string is copied here.
    user->name = pw.pw_name;
    user->uid = pw.pw_uid;
    user->gid = pw.pw_gid;
    return true;
}

int copyName(const std::string& name, char* buf, int size) {
    // The + 1 is the terminator: a 7-character name needs size 8. A name that does not fit is
    // refused, not cut.
    if (buf == nullptr || size <= 0 || name.size() + 1 > (size_t)size) {
        if (buf != nullptr && size > 0)
            buf[0] = '\0';
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    memcpy(buf, name.c_str(), name.size() + 1);
    return 0;
}

bool isUserDomain(const std::string& domain) {
    const char* list = genParams_[GP_QAL_USER_DOMAIN].value;
    if (list == nullptr)
        return false;
    std::string all = list;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find_first_of(": \t", pos);
        if (end == std::string::npos)
            end = all.size();
        // The end > pos test skips the empty pieces between adjacent separators.
        if (end > pos && strcasecmp(all.substr(pos, end - pos).c_str(), domain.c_str()) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace

int helperOsUserOfUid(uid_t uid, HelperUser* user) {
    if (user == nullptr || !findPasswd([uid](passwd* pw, char* b, size_t n, passwd** r) {
            return getpwuid_r(uid, pw, b, n, r);
        }, user)) {
        kxerrno = KXE_BAD_USER;
        return -1;
    }
    return 0;
}

int helperNameOfUid(uid_t uid, char* buf, int size) {
    HelperUser u;
    if (helperOsUserOfUid(uid, &u) < 0)
        return -1;
    return copyName(u.name, buf, size);
}

int helperCallerName(char* buf, int size) {
    return helperNameOfUid(getuid(), buf, size);
}

const char* helperStripDomain(const char* name) {
    if (name == nullptr)
        return name;
    const char* bs = jop_strchr(name, '\\');
    if (bs == nullptr || !isUserDomain(std::string(name, bs - name)))
        return name;
    return bs + 1;
}

int helperOsUser(const char* productName, HelperUser* user) {
    if (productName == nullptr || user == nullptr) {
        kxerrno = KXE_BAD_USER;
        return -1;
    }
    const char* osName = helperStripDomain(productName);
    if (!findPasswd([osName](passwd* pw, char* b, size_t n, passwd** r) {
            return getpwnam_r(osName, pw, b, n, r);
        }, user)) {
        kxerrno = KXE_BAD_USER;
        return -1;
    }
    return 0;
}
