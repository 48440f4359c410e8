// External authentication with the site program "eauth" (see eauth.h). The
// server side keeps one program per process and speaks to it one request at a
// time: a line of ten blank-separated fields, the raw credential, and one byte
// of answer.
#include "comm/client/eauth.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "base/child_pipe.h"
#include "base/child_proc.h"
#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/mbtext.h"
#include "base/params.h"
#include "base/str_util.h"
#include "base/trusted_dir.h"
#include "base/user_identity.h"
#include "comm/client/call_dok.h"
#include "comm/client/ext_helper.h"
#include "comm/net/io.h"
#include "comm/client/query_api.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"

namespace {

const char tag[] = "verifyEAuth/lib.eauth";
constexpr int pathSize = 4096;
constexpr size_t maxUserText = 1023;

// Path of the program: QAL_SERVERDIR "/" "eauth". False (logged) when it does
// not fit the path buffer: a cut path could name another program.
bool eauthPath(const char* fname, std::string* path) {
    char buf[pathSize];
    const char* dir = genParams_[GP_QAL_SERVERDIR].value;
    if (!dok::joinProgramPath(buf, sizeof buf, dir != nullptr ? dir : "", "/eauth")) {
        kx_syslog(LOG_ERR, "%s: QAL_SERVERDIR is too long for the path of the authentication program", fname);
        return false;
    }
    *path = buf;
    return true;
}

// Whether the daemon may start the program at path: the daemon runs it as
// root or as the administrator, and its answers decide who the daemon
// serves, so it comes only from a directory nobody else can change (a
// program there could be theirs). False, logged, otherwise. A client tool
// runs it with its user's own rights and asks nothing.
bool daemonMayRun(const char* fname, const std::string& path) {
    std::string why;
    if (dok::programPathTrusted(path, &why))
        return true;
    kx_syslog(LOG_ERR, "%s: Can't access %s: %s.", fname, path.c_str(), why.c_str());
    return false;
}

// The server program of this process.
struct ServerProgram {
    bool connected = false;
    pid_t owner = 0;  // process that started it
    int writeFd = -1;
    int readFd = -1;

    void disconnect() {
        connected = false;
        if (writeFd >= 0)
            close(writeFd);
        if (readFd >= 0)
            close(readFd);
        writeFd = readFd = -1;
    }
};
ServerProgram server;

std::string adminCache;

const char* envOrNull(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "NULL";
}

// The administrator look-up's failure, with the system's reason when the last
// look-up left one, else the library's.
void logLookupFailure(const char* call, const char* names) {
    if (errno != 0)
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "getQALAdmin", call, names);
    else
        kx_syslog(LOG_ERR, "%s: %s(%s) failed. %s", "getQALAdmin", call, names, kx_sysmsg());
}

// Client mode: the program's whole output becomes the credential.
int runEAuth(qalAuth* auth, const char* hostName) {
    std::string path;
    if (!eauthPath("runEAuth", &path) || (dok::getDokMode() != 0 && !daemonMayRun("runEAuth", path))) {
        kxerrno = KXE_EAUTH_FAILED;
        return -1;
    }
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "runEAuth(): path=<%s>", path.c_str());
    std::string client = "-c", host = hostName != nullptr ? hostName : "";
    char* argv[] = {path.data(), client.data(), host.data(), nullptr};
    lenData out = {0, nullptr};
    if (runEClient_(&out, argv) < 0) {
        if (dok::debugOn(LC_TRACE | LC_AUTH))
            kx_syslog(LOG_ERR, "%s: %s(%s) failed.", "runEAuth", "runEClient", path.c_str());
        kxerrno = KXE_EAUTH_FAILED;
        return -1;
    }
    if (out.len <= 0) {
        free(out.data);
        if (dok::debugOn(LC_TRACE | LC_AUTH))
            kx_syslog(LOG_DEBUG, "runEAuth: <%s> got no data", path.c_str());
        kxerrno = KXE_EAUTH_FAILED;
        return -1;
    }
    // The runner's buffer already holds the bytes and a zero byte after them.
    auth->cred.data = out.data;
    auth->cred.length = out.len;
    // The credential itself is never logged, only its size.
    if (dok::debugOn(LC_TRACE | LC_AUTH))
        kx_syslog(LOG_DEBUG, "runEAuth: <%s> got len=%d", path.c_str(), out.len);
    return 0;
}

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// What the program is asked for a block: the request line, and who asks (user,
// uid and peer) for the log, which never sees the line: its auxiliary data may
// be a ticket.
struct Request {
    std::string line;
    std::string who;
};

// The request for a block from a peer, or false when the block cannot be put
// into the one-line protocol: the program splits the line on white space and
// expects ten fields.
bool buildRequest(const qalAuth* auth, const sockaddr_storage* peer, Request* req) {
    size_t nameLen = strnlen(auth->user, sizeof auth->user);
    if (std::any_of(auth->user, auth->user + nameLen, [](char c) { return isControl((unsigned char)c); })) {
        kx_syslog(LOG_ERR, "%s: user name of the request holds a control character; request refused", tag);
        return false;
    }
    if (auth->cred.length < 0 || (auth->cred.length > 0 && auth->cred.data == nullptr)) {
        kx_syslog(LOG_ERR, "%s: request from user <%s> carries no valid credential (len=%d)", tag,
                  auth->user, auth->cred.length);
        return false;
    }
    std::string user(auth->user, nameLen);
    user = stripDomainFromUsrName(user.c_str());
    if (user.empty()) {
        kx_syslog(LOG_ERR, "%s: user name of the request is empty; request refused", tag);
        return false;
    }
    if (user.size() > maxUserText)
        user.resize(maxUserText);
    ChangeSpace2Escape(user.data());

    char addr[64] = "";
    int port = 0;
    if (peer != nullptr) {
        if (sockaddr_ntop_address(peer, addr, sizeof addr, 0) == nullptr)
            addr[0] = '\0';
        int p = sockaddr_getport(peer);
        port = p >= 0 ? ntohs((uint16_t)p) : 0;
    }
    std::string uid = std::to_string(auth->uid);
    req->line = uid + " " + std::to_string(auth->gid) + " " + user + " " + addr + " " + std::to_string(port) +
                " " + std::to_string(auth->cred.length) + " " + envOrNull("QAL_EAUTH_CLIENT") + " " +
                envOrNull("QAL_EAUTH_SERVER") + " " + envOrNull("QAL_EAUTH_AUX_DATA") + " " +
                envOrNull("QAL_EAUTH_AUX_STATUS") + "\n";
    req->who = "user=" + user + " uid=" + uid + " peer=" + addr + " port=" + std::to_string(port);
    return true;
}

}  // namespace

int getAuth_(qalAuth* auth, const char* hostName) {
    if (auth == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    auth->uid = (int)getuid();
    if (getQALUser_(auth->user, sizeof auth->user) < 0) {
        if (dok::debugOn(LC_TRACE | LC_AUTH))
            kx_syslog(LOG_DEBUG, "%s: %s() failed. %s.", "getAuth", "getQALUser_", kx_sysmsg());
        kxerrno = KXE_BAD_USER;
        return -1;
    }
    auth->gid = (int)getgid();
    const char* kind = getQALAuthKind();
    if (kind != nullptr && strcmp(kind, "ident") == 0)
        auth->kind = EAUTH_KIND_IDENT;
    else if (kind != nullptr && strcmp(kind, "eauth") == 0)
        auth->kind = EAUTH_KIND_EAUTH;
    else
        auth->kind = EAUTH_KIND_NONE;
    if (auth->kind != EAUTH_KIND_EAUTH)
        return 0;
    return runEAuth(auth, hostName);
}

void dok::resetEauth(void) {
    server.disconnect();
    server.owner = 0;
    adminCache.clear();
}

int verifyEAuth_(qalAuth* auth, struct sockaddr_storage* peer) {
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s ...", tag);
    const char* kind = getQALAuthKind();
    if (kind == nullptr || strcmp(kind, "eauth") != 0 || auth == nullptr)
        return -1;
    const char* startMode = getenv("QAL_EAUTH_STARTMODE");
    bool noData = startMode != nullptr && strcmp(startMode, "EAUTH_NO_DATA") == 0;

    Request req;
    if (!noData && !buildRequest(auth, peer, &req))
        return -1;
    std::string path;
    if (!eauthPath(tag, &path))
        return -1;
    const char* who = req.who.c_str();
    if (dok::debugOn(LC_TRACE | LC_AUTH))
        kx_syslog(LOG_DEBUG, "%s: <%s> path <%s> connected=%d", tag, who, path.c_str(), server.connected ? 1 : 0);

    // Descriptors inherited from a parent belong to the parent's program.
    if (server.owner != getpid()) {
        server.disconnect();
        server.owner = getpid();
    }
    if (server.connected && areValidPipes(server.writeFd, server.readFd) < 0) {
        kx_syslog(LOG_INFO, "%s: %s(%s) failed.", tag, "areValidPipes", who);
        server.disconnect();
    }
    if (!server.connected) {
        // Only the daemon judges requests with the program.
        if (!daemonMayRun(tag, path))
            return -1;
        std::string mode = "-s";
        char* argv[] = {path.data(), mode.data(), nullptr};
        if (createPipes(argv, &server.writeFd, &server.readFd) < 0) {
            kx_syslog(LOG_ERR, "%s: %s(%s) failed. %s", tag, "createPipes", who, kx_sysmsg());
            server.writeFd = server.readFd = -1;
            return -1;
        }
        server.connected = true;
        if (dok::debugOn(LC_AUTH))
            kx_syslog(LOG_DEBUG, "%s: eauth server created with FD <%d>", tag, server.readFd);
    }
    if (noData) {
        auth->uid = server.writeFd;
        auth->gid = server.readFd;
        return 0;
    }

    PipeWriteGuard guard;  // the program may have ended since the check
    int len = (int)req.line.size();
    int cc = b_write_fix(server.writeFd, req.line.data(), len);
    if (cc != len) {
        kx_syslog(LOG_ERR, "%s: b_write_fix <%s> failed, cc=%d, i=%d: %m", tag, who, cc, len);
        server.disconnect();
        return -1;
    }
    if (dok::debugOn(LC_TRACE | LC_AUTH))
        kx_syslog(LOG_DEBUG, "%s: b_write_fix <%s> ok, cc=%d, i=%d", tag, who, cc, len);
    if (auth->cred.length > 0) {
        cc = b_write_fix(server.writeFd, auth->cred.data, auth->cred.length);
        if (cc != auth->cred.length) {
            kx_syslog(LOG_ERR, "%s: b_write_fix <%s> failed, eauth.len=%d, cc=%d", tag, who,
                      auth->cred.length, cc);
            server.disconnect();
            return -1;
        }
    }
    if (dok::debugOn(LC_TRACE | LC_AUTH))
        kx_syslog(LOG_DEBUG, "%s: b_write_fix <%s> ok, eauth.len=%d", tag, who, auth->cred.length);
    char answer = 0;
    cc = b_read_fix(server.readFd, &answer, 1);
    if (cc != 1) {
        kx_syslog(LOG_ERR, "%s: b_read_fix <%s> failed, cc=%d: %m", tag, who, cc);
        server.disconnect();
        return -1;
    }
    if (answer == '1')
        return 0;
    kx_syslog(LOG_ERR, "%s: eauth <%s> len=%d failed, rc=%c", tag, who, auth->cred.length, answer);
    return -1;
}

char* getQALAuthKind(void) {
    return genParams_[GP_QAL_AUTH].value;
}

int putEauthClientEnvVar(const char* value) {
    return putEnv("QAL_EAUTH_CLIENT", value);
}

int putEauthServerEnvVar(const char* value) {
    return putEnv("QAL_EAUTH_SERVER", value);
}

int putEauthStartModeEnvVar(const char* value) {
    return putEnv("QAL_EAUTH_STARTMODE", value);
}

int putEauthAuxDataEnvVar(const char* value) {
    return putEnv("QAL_EAUTH_AUX_DATA", value);
}

int putEauthAuxStatusEnvVar(const char* value) {
    return putEnv("QAL_EAUTH_AUX_STATUS", value);
}

void ChangeSpace2Escape(char* text) {
    for (char* p = jop_strchr(text, ' '); p != nullptr; p = jop_strchr(p + 1, ' '))
        *p = '|';
}

char* ChangeEscape2Space(char* text) {
    for (char* p = jop_strchr(text, '|'); p != nullptr; p = jop_strchr(p + 1, '|'))
        *p = ' ';
    return nullptr;
}

int areValidPipes(int /*writeFd*/, int readFd) {
    struct timeval now = {0, 0};
    int rc = rd_select_(readFd, &now);
    if (rc == 0)
        return 0;
    if (rc > 0) {
        if (dok::debugOn(LC_TRACE | LC_AUTH))
            kx_syslog(LOG_DEBUG, "%s: got exception", "areValidPipes");
    } else {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "areValidPipes", "rd_select");
    }
    return -1;
}

int createPipes(char** argv, int* writeFd, int* readFd) {
    static const char fname[] = "createPipes";
    if (argv == nullptr || argv[0] == nullptr || writeFd == nullptr || readFd == nullptr)
        return -1;
    const char* user = sudoParams_[SP_QAL_EAUTH_USER].value;
    if (user == nullptr || user[0] == '\0')
        user = getQALAdmin();
    if (user == nullptr)
        return -1;
    // A user the database does not know fails this request only; the caller
    // refuses it and the next request tries again.
    struct passwd* pw = getpwqaluser_r(user);
    if (pw == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "getpwqaluser_r", user);
        return -1;
    }
    // The groups are looked up here: the process may have other threads, so
    // its child makes system calls only.
    dok::SpawnUser su;
    bool needed = false;
    bool known = dok::childUserFor(pw->pw_name, pw->pw_uid, pw->pw_gid, &su, &needed);
    if (!known)
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "getgrouplist", pw->pw_name);
    freepw(pw);
    if (!known) {
        kxerrno = KXE_BAD_USER;
        return -1;
    }
    // The parent's ends are close-on-exec, so other children started later do
    // not hold the program's input open.
    dok::SpawnOptions options = dok::helperOptions(su, needed);
    options.ownProcessGroup = true;
    int in = -1, out = -1;
    options.stdinPipe = &in;
    dok::SpawnFailures failed;
    pid_t pid = dok::spawnProgram(argv[0], argv, options, &out, &failed);
    if (pid < 0) {
        if (dok::spawnPipeShortage(errno)) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "pipe");
            kxerrno = KXE_SOCKET_FAILED;
        } else {
            kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "fork", argv[0]);
            kxerrno = KXE_FORK_FAILED;
        }
        return -1;
    }
    if (dok::logHelperUnrun(fname, failed, argv[0])) {
        // The child has ended without running the program.
        close(in);
        close(out);
        dok::waitOutputReader(pid);
        kxerrno = KXE_FORK_FAILED;
        return -1;
    }
    *writeFd = in;
    *readFd = out;
    return 0;
}

const char* dok::getQALAdminFrom(char** admins, int nAdmins, const char* primary) {
    static const char fname[] = "getQALAdmin";
    if (nAdmins > 0 && admins != nullptr) {
        std::string all;
        for (int i = 0; i < nAdmins; i++) {
            if (admins[i] == nullptr)
                continue;
            if (getpwqaluser_(admins[i]) != nullptr) {
                adminCache = admins[i];
                return adminCache.c_str();
            }
            if (dok::debugOn(LC_TRACE | LC_AUTH))
                kx_syslog(LOG_DEBUG, "%s: getpwqaluser_(admin) failed for %s", fname, admins[i]);
            all += std::string(admins[i]) + " ";
        }
        logLookupFailure("getpwqaluser_", all.c_str());
        return nullptr;
    }
    if (primary == nullptr || my_getpwnamRetry(primary, "lib.eauth/getQALAdmin") == nullptr) {
        logLookupFailure("my_getpwnamRetry", primary != nullptr ? primary : "");
        return nullptr;
    }
    adminCache = primary;
    return adminCache.c_str();
}

const char* getQALAdmin(void) {
    static const char fname[] = "getQALAdmin";
    if (!adminCache.empty())
        return adminCache.c_str();
    if (kx_getclustername() == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fname, "kx_getclustername", kx_sysmsg());
        return nullptr;
    }
    int n = 0;
    clusterInfo* info = kx_clusterinfo(nullptr, &n, nullptr, 0, 0);
    if (info == nullptr || n < 1) {
        kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fname, "kx_clusterinfo", kx_sysmsg());
        return nullptr;
    }
    return dok::getQALAdminFrom(info->admins, info->nAdmins, info->clusterLabel);
}

namespace {

// The caller's authentication block for the local host, encoded ahead of a
// request body.
bool_t encodeCallerAuth(XDR* xdrs, NUVHeader* hdr) {
    if (xdrs == nullptr || hdr == nullptr || xdrs->x_op != XDR_ENCODE)
        return FALSE;
    const char* localHost = kx_getmyhostname2();
    if (localHost == nullptr)
        return FALSE;
    putEauthClientEnvVar("user");
    putEauthServerEnvVar("dok");
    qalAuth auth{};
    bool_t ok = getAuth_(&auth, localHost) == 0 && xdr_qalAuth(xdrs, &auth, hdr);
    xdr_qalfree((xdrproc_t)xdr_qalAuth, &auth, hdr);
    return ok;
}

}  // namespace

bool_t xdr_qalLiveConf_auth(XDR* xdrs, qalLiveConf* conf, NUVHeader* hdr) {
    return conf != nullptr && encodeCallerAuth(xdrs, hdr) && xdr_qalLiveConf(xdrs, conf, hdr);
}

bool_t xdr_qalRemoveHost_auth(XDR* xdrs, qalRemoveHost* host, NUVHeader* hdr) {
    return host != nullptr && encodeCallerAuth(xdrs, hdr) && xdr_qalRemoveHost(xdrs, host, hdr);
}

bool_t xdr_dokHostAnnReq_auth(XDR* xdrs, dokHostAnnReq* req, NUVHeader* hdr) {
    return req != nullptr && encodeCallerAuth(xdrs, hdr) && xdr_dokHostAnnReq(xdrs, req, hdr);
}

bool_t xdr_callerAuth(XDR* xdrs, void* /*body*/, NUVHeader* hdr) {
    return encodeCallerAuth(xdrs, hdr);
}
