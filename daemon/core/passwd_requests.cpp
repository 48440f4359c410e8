// The password requests, the effective-uid switch and the reload request to
// the other candidates (see passwd_requests.h).
#include "daemon/core/passwd_requests.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/crypto/passwd_cipher.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/passwd_file.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/client/call_dok.h"
#include "comm/client/eauth.h"
#include "comm/client/privileges.h"
#include "comm/names/name_service.h"
#include "comm/wire/admin_msg.h"
#include "daemon/model/authorise.h"
#include "daemon/runtime/conn_notices.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/effective_user.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"

namespace {

// Room of every password reply.
constexpr int kReplySize = 8192;
// The stored field with its zero byte, as the get reply carries it.
constexpr size_t kStoredTextSize = PASSWD_FIELD_LEN + 1;

// How each request words a failed send.
const char kGetSendFailure[] = "%s: Error sending getpasswd reply to %s (len=%d), failed : %m";
const char kCheckSendFailure[] = "%s: Error sending checkpasswd reply to %s (len=%d), failed : %m";
const char kSetSendFailure[] = "%s: Error sending setpasswd reply to %s (len=%d), failed : %m";
const char kRemoveSendFailure[] = "%s: Error sending removepasswd reply to %s (len=%d), failed : %m";
const char kReloadSendFailure[] = "%s: Cannot send reloadpasswdfile reply to %s (len=%d), failed : %m";

// A decoded password body; its name freed and its fields wiped when it goes.
template <typename Record, bool_t (*Codec)(XDR*, Record*, NUVHeader*)>
struct Decoded {
    Record rec;
    NUVHeader* hdr;
    explicit Decoded(NUVHeader* h) : hdr(h) { memset(&rec, 0, sizeof rec); }
    ~Decoded() {
        xdr_qalfree((xdrproc_t)Codec, &rec, hdr);
        explicit_bzero(&rec, sizeof rec);
    }
    bool decode(XDR* xdrs) { return Codec(xdrs, &rec, hdr); }
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
};
using PasswdBody = Decoded<userPasswd, xdr_userPasswd>;
using PasswdAuthBody = Decoded<userPasswdAuth, xdr_userPasswdWithAuth>;
using AuthBody = Decoded<qalAuth, xdr_qalAuth>;

// A heap text that is wiped before it is freed.
struct SecretText {
    char* text = nullptr;
    size_t size = 0;
    ~SecretText() {
        if (text != nullptr) {
            explicit_bzero(text, size != 0 ? size : strlen(text));
            free(text);
        }
    }
};

// The file operations run as the primary administrator; the effective uid
// is the real one again when the scope ends.
class AsAdministrator {
public:
    AsAdministrator() : back_(getuid()) {
        int admin = myClusterPtr != nullptr ? myClusterPtr->managerId : -1;
        // An administrator who is no user of this host leaves the uid alone.
        switched_ = admin >= 0 && chuser((uid_t)admin) >= 0;
    }
    ~AsAdministrator() { restore(); }
    void restore() {
        if (switched_)
            chuser(back_);
        switched_ = false;
    }
    AsAdministrator(const AsAdministrator&) = delete;
    AsAdministrator& operator=(const AsAdministrator&) = delete;

private:
    uid_t back_;
    bool switched_ = false;
};

// The reply code of a failed save. The store gives a system error number for
// failures it has no library error for, which as a reply code would name some
// unrelated condition: such a failure is a file that cannot be written.
int saveFailureCode() {
    int code = mapKxerrno();
    switch (code) {
    case DOKE_BAD_CONF_ENV:
    case DOKE_FILE_OPEN:
    case DOKE_NO_MEM:
    case DOKE_UNKNOWN_USER:
    case DOKE_NO_SPACE:
        return code;
    default:
        return DOKE_FILE_OPEN;
    }
}

// The secrets of 27 and 31 leave and enter only through root's ports on a
// host: a get names no requester, so only root may learn a user's password.
bool secretPortOk(const char* fname, const struct sockaddr_storage* from) {
    if (dok::senderIs(dok::Standing::Root, from))
        return true;
    if (dok::refusalLogged(from, "port", fname))
        kx_syslog(LOG_WARNING, "%s: The current dok port is not correct.", fname);
    return false;
}

// Saves the table (as the administrator) and, when it is saved, tells the
// other candidates. code is the reply so far; the result is the reply.
int saveAndAnnounce(const char* fname, AsAdministrator& admin, int code) {
    if (savePassword() != 0) {
        code = saveFailureCode();
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "savePassword");
        admin.restore();
        return code;
    }
    admin.restore();
    send_announce();
    return code;
}

int getReply(const char* fname, XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, SecretText* stored) {
    if (!secretPortOk(fname, from))
        return DOKE_DENIED;
    PasswdBody body(hdr);
    if (!body.decode(xdrs))
        return DOKE_BAD_DATA;
    {
        AsAdministrator admin;
        kxerrno = KXE_NO_ERROR;
        stored->text = getPassFromTab(body.rec.userName);
        stored->size = kStoredTextSize;
    }
    if (stored->text == nullptr)
        return mapKxerrno();
    // An empty stored field is no password: the caller would take it for one.
    if (stored->text[0] == '\0')
        return DOKE_UNKNOWN_USER;
    return DOKE_OK;
}

int checkReply(XDR* xdrs, NUVHeader* hdr) {
    PasswdBody body(hdr);
    if (!body.decode(xdrs))
        return DOKE_BAD_DATA;
    char field[kStoredTextSize] = {};
    memcpy(field, body.rec.passwdField2, PASSWD_FIELD_LEN);
    SecretText plain;
    plain.text = isEnableAes() ? decryptPassAES128(field) : decryptPassQAL(field);
    explicit_bzero(field, sizeof field);
    return plain.text != nullptr ? DOKE_NOT_WINDOWS_HOST : DOKE_BAD_DATA;
}

// Whether the block's user may store this user's password: the owner, or an
// administrator. Under external authentication the credential must hold.
bool mayStore(userPasswdAuth* req, struct sockaddr_storage* from) {
    if (dok::eauthInUse() && verifyEAuth_(&req->auth, from) != 0)
        return false;
    if (req->passwd.userName != nullptr && dok::sameUserName(req->passwd.userName, req->auth.user))
        return true;
    // The port rule of the request already proved the claim.
    return userOkForMixed(&req->auth) != 0;
}

int setReply(const char* fname, XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    if (!secretPortOk(fname, from))
        return DOKE_DENIED;
    PasswdAuthBody body(hdr);
    if (!body.decode(xdrs))
        return DOKE_BAD_DATA;
    if (!isMasterCandidate)
        return DOKE_NOT_CANDIDATE;
    if (!mayStore(&body.rec, from))
        return DOKE_DENIED;
    AsAdministrator admin;
    // The field may fill all 64 bytes: the store takes it with its own zero.
    char field[kStoredTextSize] = {};
    memcpy(field, body.rec.passwd.passwdField2, PASSWD_FIELD_LEN);
    int stored = setPassToTab(body.rec.passwd.userName, field);
    explicit_bzero(field, sizeof field);
    if (stored != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "setPassToTab");
        return mapKxerrno();
    }
    return saveAndAnnounce(fname, admin, DOKE_OK);
}

int removeReply(const char* fname, XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    PasswdAuthBody body(hdr);
    if (!body.decode(xdrs))
        return DOKE_BAD_DATA;
    if (dok_debug == 0 && !dok::senderIs(dok::Standing::Administrator, from, {&body.rec.auth, body.rec.auth.uid}))
        return DOKE_DENIED;
    AsAdministrator admin;
    int code = DOKE_OK;
    if (removePassFromTab(body.rec.passwd.userName) != 0)
        code = mapKxerrno();
    return saveAndAnnounce(fname, admin, code);
}

int reloadReply(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    AuthBody body(hdr);
    if (!body.decode(xdrs))
        return DOKE_BAD_DATA;
    // The other candidates' daemons send it after a change; root or an
    // administrator may ask too. The port policy alone lets in any user's
    // port.
    if (dok_debug == 0 && !dok::senderIs(dok::Standing::PeerDaemon, from) &&
        !dok::senderIs(dok::Standing::Root, from) &&
        !dok::senderIs(dok::Standing::Administrator, from, {&body.rec, body.rec.uid}))
        return DOKE_DENIED;
    AsAdministrator admin;
    loadPassword();
    return DOKE_OK;
}

}  // namespace

void dokGetPasswd(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "dokGetPasswd";
    SecretText stored;
    int code = getReply(fname, xdrs, from, hdr, &stored);
    if (code == DOKE_OK)
        dok::answerRequest(fname, hdr, code, stored.text, (xdrproc_t)xdr_passwd, "xdr_bytes", kReplySize, from, -1,
                           kGetSendFailure);
    else
        dok::replyHeaderOnly(fname, hdr, code, from, kReplySize, kGetSendFailure);
}

void dokCheckPasswd(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    dok::replyHeaderOnly("dokCheckPasswd", hdr, checkReply(xdrs, hdr), from, kReplySize, kCheckSendFailure);
}

void dokSetPasswd(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "dokSetPasswd";
    dok::replyHeaderOnly(fname, hdr, setReply(fname, xdrs, from, hdr), from, kReplySize, kSetSendFailure);
}

void dokRemovePasswd(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "dokRemovePasswd";
    dok::replyHeaderOnly(fname, hdr, removeReply(fname, xdrs, from, hdr), from, kReplySize, kRemoveSendFailure);
}

void dokReloadPasswdFile(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    dok::replyHeaderOnly("dokReloadPasswdFile", hdr, reloadReply(xdrs, from, hdr), from, kReplySize,
                         kReloadSendFailure);
}

int mapKxerrno(void) {
    switch (kxerrno) {
    case KXE_BAD_ENVIRONMENT:
        return DOKE_BAD_CONF_ENV;
    case KXE_FILE_OPEN:
        return DOKE_FILE_OPEN;
    case KXE_ALLOC_FAILED:
        return DOKE_NO_MEM;
    case KXE_USER_NOT_IN_PASSWD:
        return DOKE_UNKNOWN_USER;
    case KXE_NO_SPACE:
        return DOKE_NO_SPACE;
    default:
        return kxerrno;
    }
}

int send_announce(void) {
    static const char fname[] = "send_announce";
    int count = 0;
    char** candidates = getMasterCandHosts(&count);
    if (candidates == nullptr)
        return -1;
    const char* me = kx_getmyhostname2();
    for (int i = count - 1; i >= 0; i--) {
        const char* name = candidates[i];
        if (name == nullptr || (me != nullptr && equalHost_(name, me)))
            continue;
        hostNode* node = findHost(name);
        if (node != nullptr && node->status != nullptr && (node->status[0] & HOST_STAT_UNAVAIL))
            continue;
        qalAuth auth{};
        if (getAuth_(&auth, name) < 0) {
            kx_syslog(LOG_ERR, "%s: %s(%s) failed. %s.", fname, "getAuth_", name, kx_sysmsg());
            continue;
        }
        // Over a connection, which proves this daemon to the candidate, sent
        // off the main loop: a candidate that is down but not yet marked
        // unavailable holds up nobody.
        struct sockaddr_storage to;
        if (!dok::daemonAddressOf(name, &to) ||
            !dok::sendNoticeOverConnection(to, DOK_RELOAD_PASSWD, &auth, (xdrproc_t)xdr_qalAuth,
                                           "the password file's reload notice"))
            kx_syslog(LOG_ERR, "%s: the reload notice to %s was not sent.", fname, name);
        xdr_qalfree((xdrproc_t)xdr_qalAuth, &auth, nullptr);
    }
    return 0;
}
