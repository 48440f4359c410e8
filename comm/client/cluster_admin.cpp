// The administrator cache and the master's platform family (see cluster_admin.h).
#include "comm/client/cluster_admin.h"

#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "base/user_identity.h"
#include "comm/client/query_api.h"

namespace {

// Answers two questions from state kept for the life of the process: the administrator names,
// which getQALAdmins_ replaces and isQALAdmin_ only reads, and the platform answer, which
// isMasterCrossPlatform works out itself. A caller of isQALAdmin_ must have refreshed the names
// before, since an empty list matches nobody; isQALAdmin does both steps.
std::vector<std::string> adminNames;
// -1 until the master's platform family has been learnt.
int masterCrossPlatform = -1;

bool isNtType(const char* type) {
    return strncasecmp(type, "NT", 2) == 0;
}

bool userDomainsSet() {
    const char* v = genParams_[GP_QAL_USER_DOMAIN].value;
    return v != nullptr && v[0] != '\0';
}

}  // namespace

int getQALAdmins_(void) {
    int n = 0;
    clusterInfo* info = kx_clusterinfo(nullptr, &n, nullptr, 0, 0);
    if (info == nullptr)
        return -1;
    try {
        // The names are gathered aside and swapped in when complete, so a half-copied list is
        // never used.
        std::vector<std::string> names;
        if (n > 0)
            for (int i = 0; i < info[0].nAdmins; i++)
                if (info[0].admins != nullptr && info[0].admins[i] != nullptr)
                    names.emplace_back(info[0].admins[i]);
        adminNames.swap(names);
    } catch (const std::bad_alloc&) {
        adminNames.clear();
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    return 0;
}

int isQALAdmin_(const char* name) {
    if (name == nullptr)
        return 0;
    bool strip = userDomainsSet();
    const char* wanted = strip ? stripDomainFromUsrName(name) : name;
    for (const std::string& admin : adminNames) {
        const char* candidate = strip ? stripDomainFromUsrName(admin.c_str()) : admin.c_str();
        if (strcmp(candidate, wanted) == 0)
            return 1;
    }
    return 0;
}

int isQALAdmin(const qalUserRec* user) {
    if (user == nullptr)
        return 0;
    if (user->uid == 0)
        return 1;
    // The result is ignored: when the daemon cannot be asked, the names of the last refresh
    // decide; after a memory shortage the list is empty and the answer is 0.
    getQALAdmins_();
    return isQALAdmin_(user->userName);
}

int isMasterCrossPlatform(void) {
    static const char fn[] = "isMasterCrossPlatform()";
    if (masterCrossPlatform >= 0)
        return masterCrossPlatform;
    const char* master = kx_getmastername();
    if (master == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fn, "kx_getmastername", kx_sysmsg());
        return 0;
    }
    // Both answers come back in one library buffer, so the first is copied.
    std::string masterName = master;
    const char* type = kx_gethosttype(masterName.c_str());
    if (type == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fn, "kx_gethosttype", kx_sysmsg());
        return 0;
    }
    bool masterNt = isNtType(type);
    // The master's type is already reduced to masterNt, so its text is no longer needed when this
    // call asks for the local type.
    type = kx_gethosttype(nullptr);
    if (type == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fn, "kx_gethosttype", kx_sysmsg());
        return 0;
    }
    // "NTX64" against "LINUX" gives true != false, hence 1; two NT types, or two others such as
    // "LINUX" and "AIX", give 0.
    masterCrossPlatform = masterNt != isNtType(type) ? 1 : 0;
    return masterCrossPlatform;
}

void dok::clusterAdminResetState(void) {
    adminNames.clear();
    masterCrossPlatform = -1;
}
