// The forced-announcement and shutdown-code requests (see host_announce.h).
#include "daemon/core/host_announce.h"

#include <algorithm>
#include <cstring>
#include <netdb.h>
#include <strings.h>

#include "base/log.h"
#include "base/str_util.h"
#include "comm/names/name_service.h"
#include "comm/wire/admin_msg.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/model/authorise.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/announce.h"
#include "daemon/membership/join.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_table.h"

namespace {

// Reply buffers: the announcement's, and the shutdown code's.
constexpr int kAnnounceReplySize = 8192;
constexpr int kShutdownCodeReplySize = 2048;

// The decoded list, released with the request.
struct AnnounceList {
    dokHostAnnReq req{};
    NUVHeader* hdr;
    explicit AnnounceList(NUVHeader* h) : hdr(h) {}
    ~AnnounceList() { xdr_qalfree((xdrproc_t)xdr_dokHostAnnReq, &req, hdr); }
    AnnounceList(const AnnounceList&) = delete;
    AnnounceList& operator=(const AnnounceList&) = delete;
};

// Raises one host's debt to the request's count and pays one announcement of
// it now. A count of 0 or less asks for nothing: the host's debt stays as it
// is and nothing is sent.
void forceAnnouncements(const char* fname, const char* name, int count) {
    hostNode* host = findHostbyHash(myClusterPtr, name);
    if (host == nullptr) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: host %s is not a part of cluster, ignore it", fname, name);
        return;
    }
    if (host == myHostPtr) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: host %s is the master, no need to send announcement", fname, name);
        return;
    }
    if (count <= 0)
        return;
    host->announceCount = std::max(host->announceCount, count) - 1;
    announceMasterInAnswer(host, 0);
}

// The reply code of an announcement request.
int announceHosts(const char* fname, XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    if (!masterMe)
        return DOKE_IGNORED;
    dok::ControlRequester who;
    int code = dok::controlPreamble(fname, xdrs, from, hdr, dok::CTRL_NO_PORT_WORDS, &who);
    if (code != DOKE_OK)
        return code;
    AnnounceList list(hdr);
    if (!xdr_dokHostAnnReq(xdrs, &list.req, hdr)) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: xdr_dokHostAnnReq() bad data from %s", fname,
                      dok::peerText(from).c_str());
        return DOKE_BAD_DATA;
    }
    for (int i = 0; i < list.req.numHosts && list.req.hostNames != nullptr; i++) {
        if (list.req.hostNames[i] != nullptr && myClusterPtr != nullptr)
            forceAnnouncements(fname, list.req.hostNames[i], list.req.option);
    }
    return DOKE_OK;
}

}  // namespace

void dokAnnounceHosts(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "dokAnnounceHosts";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Entering...", fname);
    int code = announceHosts(fname, xdrs, from, hdr);
    dok::replyHeaderOnly(fname, hdr, code, from, kAnnounceReplySize,
                         "%s: Error sending host announce reply to %s (len=%d): %m");
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Answered %d.", fname, code);
}

void getShutdownCodeReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "getShutdownCodeReq()";
    char name[NI_MAXHOST];
    if (from == nullptr || !dok::senderOfficialName(from, name, sizeof name)) {
        if (dok::refusalLogged(from, "host name unknown", fname))
            kx_syslog(LOG_ERR, "%s: Cannot get host name for %s ", fname, dok::peerText(from).c_str());
        return;
    }
    // The sender's name, which its addresses confirm, whole: one that only
    // begins with this host's is another host's.
    const char* me = kx_getmyhostname2();
    if (me == nullptr || strcasecmp(name, me) != 0) {
        if (dok::refusalLogged(from, "not this host", fname))
            kx_syslog(LOG_WARNING, "%s: Request from non-local host: <%s>", fname, name);
        return;
    }
    int code = enableAutoDaemonShutdown && startShutdownDok > 0 ? DOKE_NOT_CONSUMABLE : DOKE_OK;
    dok::replyHeaderOnly(fname, hdr, code, from, kShutdownCodeReplySize);
}
