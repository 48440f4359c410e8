// The stored-password requests of the client library (see passwd_client.h).
#include "comm/client/passwd_client.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "base/passwd_file.h"
#include "base/str_util.h"
#include "comm/wire/admin_msg.h"
#include "comm/client/call_dok.h"
#include "comm/client/eauth.h"
#include "comm/names/host_range.h"
#include "comm/client/query_api.h"

namespace {

// Rounds of getPassword after the first, when the setting gives none.
constexpr int kDefaultGetRetries = 5;
// Pause between two rounds of getPassword.
constexpr int kGetRetryPauseMs = 500;
// Rounds of checkPassword after the first.
constexpr int kCheckRetries = 6;
// Size of the stored password field with its zero byte.
constexpr size_t kPasswdTextSize = PASSWD_FIELD_LEN + 1;

bool hasValue(const char* v) {
    return v != nullptr && v[0] != '\0';
}

bool masterListConfigured() {
    return hasValue(genParams_[GP_NUV_MASTER_LIST].value) || hasValue(genParams_[GP_QAL_MASTER_LIST].value);
}

// A request body: the user name cut to 63 characters and the two password
// fields. The fields are wiped when the body goes.
struct PasswdBody {
    char name[PASSWD_FIELD_LEN];
    userPasswd msg;

    PasswdBody(const char* user, const char* field1, const char* field2) {
        memset(name, 0, sizeof name);
        memset(&msg, 0, sizeof msg);
        snprintf(name, sizeof name, "%s", user != nullptr ? user : "");
        msg.userName = name;
        copyField(msg.passwdField1, field1);
        copyField(msg.passwdField2, field2);
    }
    // A field holds up to 64 bytes of the text, zero-filled after a shorter one.
    static void copyField(char* field, const char* text) {
        if (text != nullptr)
            memcpy(field, text, strnlen(text, PASSWD_FIELD_LEN));
    }
    ~PasswdBody() { explicit_bzero(&msg, sizeof msg); }
    PasswdBody(const PasswdBody&) = delete;
    PasswdBody& operator=(const PasswdBody&) = delete;
};

// Rounds of getPassword after the first.
int getRetries() {
    const char* v = genParams_[GP_QAL_GETPASSWD_RETRY_COUNT].value;
    if (!hasValue(v))
        return kDefaultGetRetries;
    if (!isint_(v) || atoi(v) < 0) {
        kx_syslog(LOG_WARNING, "%s: Invalid QAL_GETPASSWD_RETRY_COUNT value <%s>,require a non-negative integer.",
                  "getPassword", v);
        return kDefaultGetRetries;
    }
    return atoi(v);
}

struct ServerHost {
    std::string name;
    int maxMem;
};

enum class Targets { ok, noCandidates, noServers };

// The master candidates (*count of them) and the cluster's server hosts with
// their memory, for a store or a removal. A failure is logged, with kxerrno
// set when the server hosts cannot be listed.
Targets candidatesAndServers(const char* fn, char*** candidates, int* count, std::vector<ServerHost>* servers) {
    *candidates = getMasterCandHosts(count);
    if (*candidates == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fn, "getMasterCandHosts");
        return Targets::noCandidates;
    }
    int n = 0;
    hostInfo* h = kx_gethostinfo("-:server", &n, nullptr, 0, 32);
    if (h == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fn, "kx_gethostinfo", kx_sysmsg());
        return Targets::noServers;
    }
    for (int i = 0; i < n; i++)
        servers->push_back({h[i].hostName, h[i].maxMem});
    return Targets::ok;
}

// A candidate known as a server host that reports no memory is not running.
bool notRunning(const char* candidate, const std::vector<ServerHost>& servers) {
    for (const ServerHost& s : servers)
        if (equalHost_(candidate, s.name.c_str()))
            return s.maxMem <= 0;
    return false;
}

// The requirement naming the Windows host types.
std::string windowsHostsResreq(const char* hostType) {
    if (hasValue(hostType))
        return std::string("type==") + hostType;
    const char* types = genParams_[GP_QAL_WINDOWS_HOST_TYPES].value;
    if (!hasValue(types))
        return "type==NTX86||type==NTX64||type==NTIA64";
    std::string resreq;
    std::string list = types;
    for (size_t pos = list.find_first_not_of(' '); pos != std::string::npos;
         pos = list.find_first_not_of(' ', list.find(' ', pos))) {
        size_t end = list.find(' ', pos);
        resreq += (resreq.empty() ? "type==" : "||type==") +
                  list.substr(pos, (end == std::string::npos ? list.size() : end) - pos);
    }
    return resreq;
}

// Sends a request that changes the store (the body and an authentication
// block made for each host, so that the daemon can check that the sender owns
// the password or administers the cluster; from a privileged port when this
// process may bind one, which is what proves the block's user without
// external authentication) to the master candidates, from the
// last to the first, skipping those not running. A candidate for which no
// block can be made is not asked. 0 at the first that accepts; -1 when none
// did or when stop, given each failed call, says to ask no further (kxerrno of
// the last failure).
int sendChange(const char* fn, int reqCode, const userPasswd& msg, char** candidates, int n,
               const std::vector<ServerHost>& servers, const std::function<bool(const char* host)>& stop) {
    putEauthClientEnvVar("user");
    putEauthServerEnvVar("dok");
    userPasswdAuth req;
    memset(&req, 0, sizeof req);
    req.passwd = msg;
    int cc = -1;
    for (int i = n - 1; i >= 0; i--) {
        if (notRunning(candidates[i], servers))
            continue;
        free(req.auth.cred.data);
        memset(&req.auth, 0, sizeof req.auth);
        if (getAuth_(&req.auth, candidates[i]) < 0) {
            kx_syslog(LOG_ERR, "%s: %s(%s) failed. %s.", fn, "getAuth_", candidates[i], kx_sysmsg());
            cc = -1;
            continue;
        }
        // Over a connection: the daemon takes a change of the store only
        // where the sender's address is proven.
        cc = callDok_(reqCode, &req, (xdrproc_t)xdr_userPasswdWithAuth, nullptr, nullptr, candidates[i],
                      CALL_DOK_TCP | CALL_DOK_PPORT, nullptr);
        if (cc == 0 || stop(candidates[i]))
            break;
    }
    free(req.auth.cred.data);
    explicit_bzero(&req.passwd, sizeof req.passwd);
    return cc;
}

}  // namespace

char* getPassword(const char* user) {
    static const char fn[] = "getPassword";
    if (!masterListConfigured()) {
        kxerrno = KXE_BAD_ENVIRONMENT;
        return nullptr;
    }
    kxerrno = KXE_NO_ERROR;
    int n = 0;
    char** hosts = getMasterCandHosts(&n);
    if (hosts == nullptr)
        return nullptr;
    char* result = static_cast<char*>(calloc(1, kPasswdTextSize));
    if (result == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    PasswdBody body(user, nullptr, nullptr);
    int retries = getRetries();
    int cc = -1;
    for (int extra = 0;; extra++) {
        for (int i = n - 1; i >= 0; i--) {
            cc = callDok_(DOK_GET_PASSWD, &body.msg, (xdrproc_t)xdr_userPasswd, result, (xdrproc_t)xdr_passwd,
                          hosts[i], CALL_DOK_PPORT, nullptr);
            if (cc == 0) {
                if (dok::debugOn(LC_AUTH))
                    kx_syslog(LOG_DEBUG, "%s: Got passwd for user %s.", fn, body.name);
                return result;
            }
            if (kxerrno == KXE_USER_NOT_IN_PASSWD) {
                if (dok::debugOn(LC_AUTH))
                    kx_syslog(LOG_DEBUG, "%s: User %s's name is not in the password database. cc=%d", fn, body.name,
                              cc);
                free(result);
                return nullptr;
            }
        }
        if (kxerrno != KXE_TIME_OUT || extra >= retries)
            break;
        millisleep_(kGetRetryPauseMs);
    }
    if (dok::debugOn(LC_AUTH))
        kx_syslog(LOG_DEBUG, "%s: Cannot get user %s's password. Reason: %d", fn, body.name, cc);
    explicit_bzero(result, kPasswdTextSize);
    free(result);
    return nullptr;
}

int checkPassword(const char* user, const char* passwd, const char* hostType) {
    static const char fn[] = "checkPassword";
    if (!masterListConfigured())
        return 0;
    kxerrno = KXE_NO_ERROR;
    std::string resreq = windowsHostsResreq(hostType);
    if (dok::debugOn(LC_AUTH))
        kx_syslog(LOG_DEBUG, "%s: the resReq: %s.", fn, resreq.c_str());

    int n = 0;
    hostInfo* h = kx_gethostinfo(resreq.c_str(), &n, nullptr, 0, 0);
    if (h == nullptr) {
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, "%s: %s failed. Unknown resource value.", fn, "kx_gethostinfo()");
        if (kxerrno == KXE_UNKNOWN_RESOURCE_VALUE) {
            kx_syslog(LOG_ERR, "%s: %s(%s) failed. %s", fn, "kx_gethostinfo", resreq.c_str(), kx_sysmsg());
            kxerrno = KXE_UNKNOWN_HOST_TYPE;
        } else {
            kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fn, "kx_gethostinfo", kx_sysmsg());
        }
        return kxerrno;
    }
    // Running server hosts only, kept before any further call replaces them.
    std::vector<std::string> hosts;
    for (int i = 0; i < n; i++)
        if (h[i].isServer != 0 && h[i].maxMem > 0)
            hosts.emplace_back(h[i].hostName);

    PasswdBody body(user, passwd, passwd);
    int cc = 0;
    for (int extra = 0;; extra++) {
        kxerrno = KXE_TOO_FEW_HOSTS;
        for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) {
            cc = callDok_(DOK_CHECK_PASSWD, &body.msg, (xdrproc_t)xdr_userPasswd, nullptr, nullptr, it->c_str(), 0,
                          nullptr);
            if (cc == 0) {
                if (dok::debugOn(LC_AUTH))
                    kx_syslog(LOG_DEBUG, "%s: Passwd check successful for user %s.", fn, body.name);
                return 0;
            }
            if (kxerrno == KXE_BAD_PASSWORD || kxerrno == KXE_USER_NOT_IN_PASSWD) {
                int err = kxerrno;
                if (dok::debugOn(LC_AUTH))
                    kx_syslog(LOG_DEBUG, "%s: User %s's password is not correct. errno=%d, cc=%d", fn, body.name,
                              err, cc);
                kx_syslog(LOG_ERR, "%s: failed to check password with host %s, errno=%d", fn, it->c_str(), err);
                kxerrno = err;
                return err;
            }
        }
        if (kxerrno != KXE_TIME_OUT || extra >= kCheckRetries)
            break;
    }
    int err = kxerrno;
    if (dok::debugOn(LC_AUTH))
        kx_syslog(LOG_DEBUG, "%s: User %s's password is not correct. errno=%d, cc=%d", fn, body.name, err, cc);
    kxerrno = err;
    return err;
}

int updatePassword(const char* user, const char* passwd1, const char* passwd2) {
    static const char fn[] = "updatePassword";
    kxerrno = KXE_NO_ERROR;
    if (!masterListConfigured()) {
        kxerrno = KXE_BAD_ENVIRONMENT;
        return -1;
    }
    int n = 0;
    char** candidates = nullptr;
    std::vector<ServerHost> servers;
    switch (candidatesAndServers(fn, &candidates, &n, &servers)) {
    case Targets::noCandidates:
        return -1;
    case Targets::noServers:
        return kxerrno;
    case Targets::ok:
        break;
    }

    PasswdBody body(user, passwd1, passwd2);
    int cc = sendChange(fn, DOK_SET_PASSWD, body.msg, candidates, n, servers, [&](const char* host) {
        if (dok::debugOn(LC_AUTH))
            kx_syslog(LOG_DEBUG1, "%s: Calling %s to update password for user %s.", fn, host, body.name);
        return false;
    });
    if (cc == 0) {
        if (dok::debugOn(LC_AUTH))
            kx_syslog(LOG_DEBUG, "%s: Passwd update successful for user %s.", fn, body.name);
        return 0;
    }
    if (dok::debugOn(LC_AUTH))
        kx_syslog(LOG_DEBUG, "%s: Cannot update user %s's password. Reason: %s", fn, body.name, kx_sysmsg());
    return -1;
}

int removePassword(const char* user) {
    static const char fn[] = "removePassword";
    if (!masterListConfigured()) {
        kxerrno = KXE_BAD_ENVIRONMENT;
        return -1;
    }
    kxerrno = KXE_NO_ERROR;
    int n = 0;
    char** candidates = nullptr;
    std::vector<ServerHost> servers;
    if (candidatesAndServers(fn, &candidates, &n, &servers) != Targets::ok)
        return -1;

    PasswdBody body(user, nullptr, nullptr);
    int cc = sendChange(fn, DOK_REMOVE_PASSWD, body.msg, candidates, n, servers,
                        [](const char*) { return kxerrno == KXE_USER_NOT_IN_PASSWD; });
    if (cc == 0) {
        if (dok::debugOn(LC_AUTH))
            kx_syslog(LOG_DEBUG, "%s: Remove passwd entry for user %s.", fn, body.name);
        return 0;
    }
    if (dok::debugOn(LC_AUTH) && kxerrno == KXE_USER_NOT_IN_PASSWD)
        kx_syslog(LOG_DEBUG, "%s: User %s's name is not in the password database. cc=%d", fn, body.name, cc);
    else if (dok::debugOn(LC_AUTH))
        kx_syslog(LOG_DEBUG, "%s: Cannot remove user %s's password. Reason: %d", fn, body.name, cc);
    return -1;
}
