// The tests of who may send a request, the proof of a claimed identity, the
// control-request preamble and its header-only reply (see authorise.h).
#include "daemon/model/authorise.h"

#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <strings.h>

#include "base/log.h"
#include "base/params.h"
#include "base/str_util.h"
#include "base/user_identity.h"
#include "comm/client/eauth.h"
#include "comm/channel/socket.h"
#include "comm/client/master_list.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/cluster_admins.h"

namespace {

// The account of the other platform family that may administer, and its id.
const char kSystemAccount[] = "NT AUTHORITY\\SYSTEM";
constexpr int kSystemAccountUid = 18;
// Bit of a block's options word: the requester is of this platform family.
constexpr int kSameFamily = 0x2;

// Answers the port in host order. An address that yields no port gives -1, which the range tests
// of fromPrivilegedSource and inPrivilegedPortRange both turn down, so callers need no check of
// their own.
int sourcePort(const struct sockaddr_storage* from) {
    int port = sockaddr_getport(from);
    // Without ntohs the range tests would compare swapped bytes on a little-endian host: port 1023
    // (0x03FF) would read as 0xFF03, that is 65283.
    return port < 0 ? -1 : ntohs((uint16_t)port);
}

const char* dokParam(int row) {
    return dokParams[row].value;
}

// An unset parameter equals no word, so each caller's default applies: without
// NUV_SLAVE_CTRL_REMOTE_HOST every host passes reqHostOk, and without QAL_CROSS_UNIX_NT the other
// platform family goes on to the name tests.
bool paramIs(int row, const char* word) {
    const char* v = dokParam(row);
    return v != nullptr && strcasecmp(v, word) == 0;
}

bool hasText(const char* v) {
    return v != nullptr && *v != '\0';
}

// The part of a name after its last backslash.
const char* afterLastBackslash(const char* name) {
    const char* bs = strrchr(name, '\\');
    return bs != nullptr ? bs + 1 : name;
}

// An empty list matches nobody here, although it means that anybody may administer; callers
// therefore test nClusAdmins == 0 themselves. Null entries are skipped.
bool matchesAnAdministrator(const char* user) {
    for (int i = 0; i < nClusAdmins; i++) {
        if (clusAdminNames != nullptr && clusAdminNames[i] != nullptr && dok::sameUserName(clusAdminNames[i], user))
            return true;
    }
    return false;
}

// The sender's address for the permission lines, or "unknown".
std::string senderText(const struct sockaddr_storage* from) {
    char text[128];
    const char* t = from != nullptr ? sockaddr_ntop_address(from, text, sizeof text, 1) : nullptr;
    return t != nullptr ? t : "unknown";
}

// Whether a passed user test rested on the claimed identity, which then needs
// its proof: with an empty list anybody passes, whoever they claim to be.
bool claimNeedsProof() {
    return !dok::eauthInUse() && nClusAdmins != 0;
}

// The verdict of the daemon-port rule where the port alone decides: no
// sender, a virtual host's daemon (each has a port of its own, so none is
// the rule), a port a daemon does not send from (by datagram its daemon
// port, over a connection a privileged one); none where the address must
// decide.
std::optional<bool> portVerdict(const struct sockaddr_storage* from, dok::Transport how = dok::Transport::Datagram) {
    // Stands before the virtual-cluster test, so that a missing sender is refused there too.
    if (from == nullptr)
        return false;
    if (virtualCluster)
        return true;
    if (how == dok::Transport::Connection ? !dok::fromPrivilegedSource(from) : !dok::fromDaemonPort(from))
        return false;
    // No verdict is not a refusal: the port has passed, and the caller must still match the
    // address. Over a connection, port 900 ends here, while port 40000 has already got false.
    return std::nullopt;
}

// Whether the host name resolves to the sender's address.
bool holdsAddress(const char* name, const struct sockaddr_storage* from) {
    // A null name or a failed resolution leaves the list empty and the answer false. The holder
    // releases the list on either return.
    dok::UniqueAddrinfo list(name != nullptr ? ns_getAddrinfoByName_(name) : nullptr);
    for (const struct addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        struct sockaddr_storage addr;
        // The copy below goes into a fixed-size record, so an entry longer than that is passed
        // over. The record is cleared first because a shorter IPv4 address fills only part of it.
        if (a->ai_addr == nullptr || a->ai_addrlen > sizeof addr)
            continue;
        memset(&addr, 0, sizeof addr);
        memcpy(&addr, a->ai_addr, a->ai_addrlen);
        if (sockaddr_cmpaddr2(&addr, from) == 0)
            return true;
    }
    return false;
}

void logDenied(const char* fname, const struct sockaddr_storage* from, const dok::ControlRequester& who,
               unsigned checks) {
    const char* tail = (checks & dok::CTRL_NO_PORT_WORDS)
                           ? "This operation must be performed by the QAL administrator or the root user."
                           : "This operation must be performed by the QAL administrator or the root user, or the "
                             "current dok port is not correct.";
    // This gate only decides whether the line is written; controlPreamble answers DOKE_DENIED
    // either way.
    if (!dok::refusalLogged(from, "permission denied", fname))
        return;
    std::string addr = senderText(from);
    if (who.hasAuth)
        kx_syslog(LOG_WARNING, "%s: Permission denied for a request from <%s>, username <%s>, uid <%d>. %s", fname,
                  addr.c_str(), dok::loggableText(who.auth.user, sizeof who.auth.user).c_str(), who.uid, tail);
    else
        kx_syslog(LOG_WARNING, "%s: Permission denied for a request from <%s>, uid <%d>. %s", fname, addr.c_str(),
                  who.uid, tail);
}

}  // namespace

int dokPortOk(struct sockaddr_storage* from) {
    static const char fname[] = "dokPortOk";
    if (from == nullptr)
        return 0;
    if (from->ss_family != AF_INET && from->ss_family != AF_INET6) {
        if (dok::refusalLogged(from, "address family", fname))
            kx_syslog(LOG_ERR, "%s: %s ss_family != AF_INET && ss_family != AF_INET6", fname,
                      dok::peerText(from).c_str());
        return 0;
    }
    // Comes after the family test, so even in a virtual cluster an address that is neither IPv4
    // nor IPv6 is refused.
    if (virtualCluster)
        return 1;
    // Only the master looks the sender up. On any other host unknownSender stays false, so
    // usePrivilegedPorts decides for every sender there.
    bool unknownSender = masterMe && findHostbyAddr(from, fname) == nullptr;
    bool privilegedRequired = unknownSender ? jxUsePrivilegedPorts != 0 : usePrivilegedPorts != 0;
    int port = sourcePort(from);
    bool outside = !dok::inPrivilegedPortRange(port);
    // Refuses only when all four conditions hold. An unknown sender at the master from port 40000
    // gets 0 with jxUsePrivilegedPorts set and 1 with it clear; from port 600 it gets 1 in both
    // cases.
    return !dok::fromDaemonPort(from) && dok_debug == 0 && privilegedRequired && outside ? 0 : 1;
}

int userOk(int uid) {
    if (uid == 0 || nClusAdmins == 0)
        return 1;
    for (int i = 0; i < nClusAdmins; i++) {
        if (clusAdminIds != nullptr && clusAdminIds[i] == uid)
            return 1;
    }
    return 0;
}

int userNameOk(int uid, const char* name) {
    if (uid == 0 || nClusAdmins == 0)
        return 1;
    return name != nullptr && matchesAnAdministrator(name) ? 1 : 0;
}

int userOkForMixed(qalAuth* auth) {
    if (auth == nullptr)
        return 0;
    // The sign needs its own test because a negative word may lack the bit: -4 has 0x2 clear, yet
    // is judged as the same family. Of the small values, 2 and 3 take this branch, while 0 and 1
    // go on below.
    if (auth->options < 0 || (auth->options & kSameFamily))
        return userNameOk(auth->uid, auth->user);
    // Tested before the empty list, so "NO" keeps the other family out even where anybody else may
    // administer. From here on uid 0 carries no weight, unlike in userNameOk.
    if (paramIs(DP_QAL_CROSS_UNIX_NT, "NO"))
        return 0;
    if (nClusAdmins == 0 || matchesAnAdministrator(auth->user))
        return 1;
    return strcmp(auth->user, kSystemAccount) == 0 || auth->uid == kSystemAccountUid ? 1 : 0;
}

int reqHostOk(struct sockaddr_storage* from) {
    static const char fname[] = "reqHostOk()";
    // Without the restriction the sender is not looked at, so even a null address passes; the null
    // test below matters only for "N".
    if (!paramIs(DP_NUV_SLAVE_CTRL_REMOTE_HOST, "N"))
        return 1;
    if (from == nullptr)
        return 0;
    if (virtualCluster)
        return 1;
    char name[NI_MAXHOST];
    // Only the success of the look-up counts: the name found is not used further down.
    if (!dok::senderOfficialName(from, name, sizeof name)) {
        if (dok::refusalLogged(from, "host name unknown", fname))
            kx_syslog(LOG_ERR, "%s: Cannot get host name for %s ", fname, dok::peerText(from).c_str());
        return 0;
    }
    // By the sender's address, not its name: a name equal to a candidate's
    // in its first label (hostb.evil.example) is an outsider's own.
    const int candidates = getNumMasterCandidates_();
    for (int i = 0; i < candidates; i++)
        if (holdsAddress(getMasterCandidateNameByNo_(i), from))
            return 1;
    // This host is tried last, by the same address comparison; if its own name is unknown, the
    // request is refused.
    const char* me = kx_getmyhostname2();
    return me != nullptr && holdsAddress(me, from) ? 1 : 0;
}

bool dok::sameUserName(const char* admin, const char* user) {
    if (admin == nullptr || user == nullptr)
        return false;
    if (hasText(genParams_[GP_QAL_USER_DOMAIN].value))
        return strcmp(stripDomainFromUsrName(admin), stripDomainFromUsrName(user)) == 0;
    bool adminHasDomain = strchr(admin, '\\') != nullptr;
    bool userHasDomain = strchr(user, '\\') != nullptr;
    // In single-user mode, administrator "CORP\ann" and user "ann" match on "ann". "CORP\ann" and
    // "LAB\ann" both carry a domain, so they are compared whole and differ.
    if (nuvSingleUserMode && adminHasDomain != userHasDomain)
        return strcmp(afterLastBackslash(admin), afterLastBackslash(user)) == 0;
    return strcmp(admin, user) == 0;
}

bool dok::eauthInUse(void) {
    const char* kind = getQALAuthKind();
    return kind != nullptr && strcmp(kind, "eauth") == 0;
}

bool dok::fromPrivilegedSource(const struct sockaddr_storage* from) {
    if (from == nullptr)
        return false;
    int port = sourcePort(from);
    // The lower bound shuts out both port 0 and the -1 of an address without a port.
    return port > 0 && port <= dok::kHighestPrivilegedPort;
}

bool dok::fromJoiningDaemon(const struct sockaddr_storage* from) {
    return from != nullptr && (fromDaemonPort(from) || fromPrivilegedSource(from));
}

bool dok::inPrivilegedPortRange(int port) {
    return port >= kLowestPrivilegedPort && port <= kHighestPrivilegedPort;
}

bool dok::fromPeerDaemon(const struct sockaddr_storage* from, const hostNode* known, Transport how) {
    static const char fname[] = "fromPeerDaemon";
    // The condition asks whether there is a verdict, not whether it is true; a verdict of false
    // also returns here. In a virtual cluster the answer is thus true before the node or its
    // floatClient flag is looked at.
    if (std::optional<bool> verdict = portVerdict(from, how))
        return *verdict;
    const hostNode* node = known != nullptr ? known : findHostbyAddr(const_cast<struct sockaddr_storage*>(from), fname);
    return node != nullptr && !node->floatClient;
}

bool dok::fromCandidateDaemon(const struct sockaddr_storage* from) {
    if (std::optional<bool> verdict = portVerdict(from))
        return *verdict;
    const int candidates = getNumMasterCandidates_();
    for (int i = 0; i < candidates; i++)
        if (holdsAddress(getMasterCandidateNameByNo_(i), from))
            return true;
    return false;
}

bool dok::senderIs(Standing standing, const struct sockaddr_storage* from, const SenderClaim& claim) {
    // Root and PeerDaemon rest on the address and port alone; whatever the claim holds is ignored
    // for them.
    if (standing == Standing::Root)
        return fromPrivilegedSource(from);
    if (standing == Standing::PeerDaemon)
        return fromPeerDaemon(from);
    auto* sender = const_cast<struct sockaddr_storage*>(from);
    if (claim.auth != nullptr) {
        // The credential comes before the user tests, so that with "eauth" the name and uid judged
        // next belong to a block the program has accepted.
        if (eauthInUse() && verifyEAuth_(claim.auth, sender) != 0)
            return false;
        if (!userOkForMixed(claim.auth))
            return false;
        // With two administrators and no "eauth", a block naming one of them passes from port 900
        // and fails from port 40000.
        return !claimNeedsProof() || fromPrivilegedSource(from);
    }
    // A name, when given, replaces the test against the administrators' ids; the uid then helps
    // only if it is 0.
    bool passes = claim.name != nullptr ? userNameOk(claim.uid, claim.name) != 0 : userOk(claim.uid) != 0;
    // Without a block there is no credential to verify: only the port proves.
    return passes && (nClusAdmins == 0 || fromPrivilegedSource(from));
}

bool dok::mayProveStanding(Standing standing, const struct sockaddr_storage* from) {
    switch (standing) {
    case Standing::Root:
        return fromPrivilegedSource(from);
    case Standing::Administrator:
        return fromPrivilegedSource(from) || !claimNeedsProof();
    case Standing::PeerDaemon:
        // An undecided port counts as true because the address may yet prove the daemon. True only
        // means that the request is worth reading; senderIs still has to decide.
        return portVerdict(from, Transport::Connection).value_or(true);
    }
    return false;
}

int dok::mayAdministerByAuth(qalAuth* auth, struct sockaddr_storage* from) {
    // Must come first: the uid is read from the block below, and a null block would make senderIs
    // judge a bare uid instead.
    if (auth == nullptr)
        return 0;
    return senderIs(Standing::Administrator, from, {auth, auth->uid, nullptr}) ? 1 : 0;
}

int dok::mayAdministerByUid(int uid, struct sockaddr_storage* from) {
    return senderIs(Standing::Administrator, from, {nullptr, uid, nullptr}) ? 1 : 0;
}

// The empty string keeps the test by name. A null would send senderIs to userOk, where a uid found
// in clusAdminIds could pass without any name.
int dok::mayAdministerByName(int uid, const char* name, struct sockaddr_storage* from) {
    // A missing name matches no administrator, as an empty one does not.
    return senderIs(Standing::Administrator, from, {nullptr, uid, name != nullptr ? name : ""}) ? 1 : 0;
}

void dok::handAdminsToAuth(void) {
    if (!eauthInUse())
        return;
    const char* primary = myClusterPtr != nullptr ? myClusterPtr->managerName : nullptr;
    // A manager name alone is enough to hand over; with neither a list nor a manager, the
    // authentication layer is left as it was.
    if (nClusAdmins > 0 || primary != nullptr)
        getQALAdminFrom(clusAdminNames, nClusAdmins, primary);
}

dok::ControlRequester::~ControlRequester() {
    // hasAuth is set only after the block has decoded, so a record filled from an older peer's
    // bare uid frees nothing.
    if (hasAuth)
        xdr_qalfree((xdrproc_t)xdr_qalAuth, &auth, nullptr);
}

int dok::controlPreamble(const char* fname, XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr,
                         unsigned checks, ControlRequester* who) {
    if (hdr->version > 25) {
        if (!xdr_qalAuth(xdrs, &who->auth, hdr)) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: xdr_qalAuth() bad data from %s", fname,
                          peerText(from).c_str());
            return DOKE_BAD_DATA;
        }
        who->hasAuth = true;
        // Copied so that the denial line and the caller find the uid in one place, whichever form
        // the request had.
        who->uid = who->auth.uid;
    } else if (checks & CTRL_NEED_AUTH) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: request of version %d from %s carries no authentication block",
                      fname, (int)hdr->version, peerText(from).c_str());
        return DOKE_BAD_DATA;
    } else if (!xdr_int(xdrs, &who->uid)) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: xdr_int() bad data from %s", fname, peerText(from).c_str());
        return DOKE_BAD_DATA;
    }
    // Comes after the decoding, so in debug mode too the requester is filled in and the stream
    // stands behind it, ready for the request's own body.
    if (dok_debug != 0)
        return DOKE_OK;
    bool portOk = !(checks & CTRL_PORT) || dokPortOk(from);
    // A failed port rule skips this test, and with it the credential check; both refusals share
    // one reply code and log line.
    bool userPassed = portOk && senderIs(Standing::Administrator, from,
                                         {who->hasAuth ? &who->auth : nullptr, who->uid, nullptr});
    if (!userPassed) {
        logDenied(fname, from, *who, checks);
        return DOKE_DENIED;
    }
    // The host test comes last, so its name look-ups are made only for a requester who has already
    // passed as administrator.
    if ((checks & CTRL_HOST) && !reqHostOk(from))
        return DOKE_BAD_STRING;
    return DOKE_OK;
}

bool dok::replyHeaderOnly(const char* fname, NUVHeader* reqHdr, int replyCode, struct sockaddr_storage* to,
                          int bufSize, const char* sendFailure) {
    return answerRequest(fname, reqHdr, replyCode, nullptr, nullptr, "xdr_NUVHeader", bufSize, to, -1,
                         sendFailure);
}
