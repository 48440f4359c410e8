// The lock request: an administrator or the master locks this host against
// new work or unlocks it; the state lives in dokLock and in the local host's
// status word, which the next load exchange reports at once.
#include <limits>
#include <cstring>

#include "base/log.h"
#include "base/time/clock.h"
#include "comm/wire/admin_msg.h"
#include "daemon/model/authorise.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/load_exchange.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

namespace {

// Operations of the request.
enum { kUnlock = 0, kLock = 1, kMasterUnlock = 2, kMasterLock = 3 };

void setStatusBit(int bit, bool on) {
    if (on)
        dok::changeLocalStatus(bit, 0);
    else
        dok::changeLocalStatus(0, bit);
}

// The end of an administrator's lock of the given duration: a negative one
// counts as 0 and a huge one saturates, so that no lock ends before it began.
time_t lockEnd(time_t now, time_t duration) {
    if (duration < 0)
        duration = 0;
    constexpr time_t kMax = std::numeric_limits<time_t>::max();
    return now > kMax - duration ? kMax : now + duration;
}

int applyLock(const struct dokLock& req) {
    int s = dokLock.op;
    int op = req.op;
    if (op == kLock && req.time <= 0)
        return DOKE_BAD_DATA;  // a lock that would end before it began
    if ((op == kLock && (s & dok::kAdminLockBit)) || (op == kMasterLock && (s & dok::kMasterLockBit)))
        return DOKE_LOCKED;
    if ((op == kUnlock && !(s & dok::kAdminLockBit)) || (op == kMasterUnlock && !(s & dok::kMasterLockBit)))
        return DOKE_NOT_LOCKED;
    switch (op) {
    case kMasterUnlock:
        dok::clearLockBit(dok::kMasterLockBit);
        setStatusBit(HOST_STAT_LOCKED_MASTER, false);
        break;
    case kUnlock:
        dok::clearLockBit(dok::kAdminLockBit);
        setStatusBit(HOST_STAT_LOCKED, false);
        break;
    case kMasterLock:
        dok::setLockBit(dok::kMasterLockBit, 0);
        setStatusBit(HOST_STAT_LOCKED_MASTER, true);
        break;
    case kLock:
        dok::setLockBit(dok::kAdminLockBit, lockEnd(kx_time(), req.time));
        setStatusBit(HOST_STAT_LOCKED, true);
        break;
    default:
        break;
    }
    dok::requestLoadSend();
    return DOKE_OK;
}

}  // namespace

void lockReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "lockReq";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG1, "%s: received request from %s", fname, dok::peerText(from).c_str());
    struct dokLock req;
    memset(&req, 0, sizeof req);
    int code = DOKE_OK;
    if (!xdr_dokLock(xdrs, &req, hdr)) {
        code = DOKE_BAD_DATA;
    } else if (dok_debug == 0 && !dokPortOk(from)) {
        if (dok::refusalLogged(from, "port", fname))
            kx_syslog(LOG_WARNING, "The current dok port is not correct.");
        code = DOKE_DENIED;
    } else if (!dok::senderIs(dok::Standing::Administrator, from, {nullptr, req.uid, req.userName})) {
        // The claimed user counts in debug mode too, and only with its proof.
        if (dok::refusalLogged(from, "permission denied", fname))
            kx_syslog(LOG_INFO, "%s: lock/unlock request from uid %d rejected", fname, req.uid);
        code = DOKE_DENIED;
    } else {
        code = applyLock(req);
    }
    dok::replyHeaderOnly(fname, hdr, code, from, 64);
}
