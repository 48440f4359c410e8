// Calling a route's handler in the shape it takes (see request_routes.h).
#include "daemon/core/request_routes.h"

#include "base/log.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/core/udp_dispatch.h"
#include "daemon/master/decision.h"
#include "daemon/runtime/reply.h"

using namespace dok;

// Turns a row of the route table into a call: std::visit picks the Caller overload for the handler
// type the variant holds, and that overload passes on just the fields its signature takes. The
// peer check below tests the same variant without calling anything.
int dok::callRouteHandler(const Route& route, const HandlerArgs& a) {
    struct Caller {
        const HandlerArgs& a;
        int operator()(NoHandler) const { return 0; }
        int operator()(PlainHandler h) const {
            // A named local, so it lasts until h has returned; for a datagram (chfd -1) it gets a
            // null address.
            dok::RepliesOnChannel onChannel(a.chfd, a.chfd >= 0 ? a.from : nullptr);
            h(a.xdrs, a.from, a.hdr);
            return 0;
        }
        int operator()(ChannelHandler h) const {
            h(a.xdrs, a.from, a.hdr, a.chfd);
            return 0;
        }
        int operator()(NodeHandler h) const {
            h(a.xdrs, a.node, a.from, a.hdr);
            return 0;
        }
        int operator()(NodeChannelHandler h) const {
            h(a.xdrs, a.node, a.from, a.hdr, a.chfd);
            return 0;
        }
        int operator()(ChangeHandler h) const { return h(a.xdrs, a.from, a.hdr); }
        int operator()(StreamHandler h) const {
            h(a.xdrs, a.hdr, a.chfd);
            return 0;
        }
    };
    return std::visit(Caller{a}, route.handler);
}

bool dok::handlerNeedsPeer(const Route& route) {
    // Works by exclusion: a shape added to Handler counts as needing the peer unless it is named
    // here.
    return !std::holds_alternative<NoHandler>(route.handler) && !std::holds_alternative<StreamHandler>(route.handler);
}

void dok::noteHostInfoChange(const char* fname) {
    // Counted outside the log call, so the counter does not depend on debug logging.
    const unsigned int count = dok::countHostInfoChange();
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: received dok updates %d, increase counter to notify qoz", fname,
                  (int)count);
}
