// The handlers of the three queries that choose hosts (placement, load
// query, host information): each runs the common front of decision.h and
// hands the candidates it collected to its own answer.
#include "base/log.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/master/decision.h"
#include "daemon/master/host_info.h"
#include "daemon/master/load_query.h"
#include "daemon/master/placement.h"

void placeReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    static const char fname[] = "placeReq";
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM | LC_HANG, LOG_DEBUG1, "%s: Entering this routine...", fname);
    dok::DecisionQuery query(dok::DecisionKind::Placement, fname, xdrs, from, hdr, chfd);
    if (int count = query.collect(); count > 0)
        dok::answerPlacement(query, count);
}

void loadReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    static const char fname[] = "loadReq";
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM | LC_HANG, LOG_DEBUG, "%s: Entering this routine...", fname);
    dok::DecisionQuery query(dok::DecisionKind::LoadQuery, fname, xdrs, from, hdr, chfd);
    if (int count = query.collect(); count > 0)
        dok::answerLoadQuery(query, count);
}

void hostInfoReq(XDR* xdrs, hostNode* fromHost, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    static const char fname[] = "hostInfoReq";
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM | LC_HANG, LOG_DEBUG1, "%s: Entering this routine...", fname);
    dok::DecisionQuery query(dok::DecisionKind::HostInfo, fname, xdrs, from, hdr, chfd, fromHost);
    if (int count = query.collect(); count > 0)
        dok::answerHostInfo(query, count);
}
