// The sibling daemons' heartbeat request (see heartbeat.h): only a daemon of
// this host, from a privileged port unless the cluster allows others, may
// mark a service alive. No reply is ever sent.
#include "daemon/core/heartbeat.h"

#include <netinet/in.h>

#include "base/log.h"
#include "base/time/clock.h"
#include "conf/ports.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/core/kservice.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/authorise.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

time_t lastHuxActiveTime = 0;
time_t lastBraxActiveTime = 0;
time_t lastZarlActiveTime = 0;
short huxInactivityCount = 0;

namespace {

void changeStatus(int set, int clear) {
    dok::changeLocalStatus(set, clear);
}

int sourcePort(const struct sockaddr_storage* from) {
    if (from->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in*>(from)->sin_port);
    if (from->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(from)->sin6_port);
    return -1;
}

// ZARL reports: it stands in for the batch daemon as well.
void zarlAlive(time_t now) {
    changeStatus(HOST_STAT_ZARL, HOST_STAT_NO_BATCH);
    lastBraxActiveTime = now;
    lastZarlActiveTime = now;
}

}  // namespace

void servAvailReq(XDR* xdrs, hostNode* fromHost, struct sockaddr_storage* from, NUVHeader*) {
    static const char fname[] = "servAvailReq()";
    if (from == nullptr)
        return;
    // The heartbeat stays a datagram, sent by this host's own daemons: it
    // counts only from this host's loopback or its own addresses (the node
    // of this host), which the kernel refuses on any packet that comes from
    // outside. A sender this host does not hold in its table, even one the
    // master vouches for, is another host.
    if (fromHost == nullptr || fromHost != myHostPtr) {
        if (dok::refusalLogged(from, "not this host", fname))
            kx_syslog(LOG_WARNING, "%s: Request from non-local host: <%s>", fname,
                      fromHost != nullptr && fromHost->name != nullptr ? fromHost->name : dok::peerText(from).c_str());
        return;
    }
    if (dok_debug == 0 && nonPrivilegedPorts() != 1) {
        int port = sourcePort(from);
        if (!dok::inPrivilegedPortRange(port)) {
            if (dok::refusalLogged(from, "port", fname))
                kx_syslog(LOG_WARNING, "%s: Request from non-privileged port: <%d>", fname, port);
            return;
        }
    }
    int service = 0;
    if (!xdr_int(xdrs, &service))
        return;
    time_t now = kx_time();
    switch (service) {
    case SERV_HUX:
        huxInactivityCount = 0;
        lastHuxActiveTime = now;
        changeStatus(0, HOST_STAT_NO_HUX);
        break;
    case SERV_BRAXD:
        changeStatus(0, HOST_STAT_NO_BATCH | HOST_STAT_ZARL);
        lastBraxActiveTime = now;
        break;
    case SERV_KIV:
        if (inNuvMode())
            dok::kivHeartbeat(fname);
        else
            zarlAlive(now);
        break;
    case SERV_ZARL:
        zarlAlive(now);
        break;
    default:
        kx_syslog(LOG_WARNING, "%s: Invalid service  %d", fname, service);
        break;
    }
}

void dok::resetHeartbeat(void) {
    lastHuxActiveTime = lastBraxActiveTime = lastZarlActiveTime = 0;
    huxInactivityCount = 0;
}
