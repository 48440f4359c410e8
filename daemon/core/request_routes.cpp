// The route table of every request code the daemon knows (see
// request_routes.h).
#include "daemon/core/request_routes.h"

#include <array>
#include <iterator>

#include "base/log.h"
#include "daemon/core/debug_log.h"
#include "daemon/core/multicluster_stand_ins.h"
#include "daemon/core/request_handlers.h"
#include "daemon/core/tcp_request_stand_ins.h"
#include "daemon/core/udp_dispatch.h"
#include "daemon/master/cluster_queries.h"

namespace {

using namespace dok;

// Every request code the daemon knows. A code missing here, or listed
// without a handler, is answered as unknown by the UDP dispatcher and logged
// as invalid on a TCP channel. A part of the daemon that builds a handler
// replaces its stand-in and leaves its row as it is.
constexpr Route kRoutes[] = {
    {DOK_PLACEMENT, &placeReq, 0, TcpUse::Child},
    {DOK_LOAD_REQ, &loadReq, 0, TcpUse::Child},
    {DOK_LOAD_ADJ, &loadadjReq, TCP_ONLY, TcpUse::Shut},
    {DOK_GET_CLUSNAME, &clusNameReq, 0},
    {DOK_GET_MASTINFO, &masterInfoReq, 0},
    {DOK_GET_HOSTINFO, &hostInfoReq, 0, TcpUse::Child},
    {DOK_GET_CPUF, &cpufReq, 0},
    {DOK_GET_INFO, &infoReq, 0, TcpUse::Child},
    {DOK_GET_CLUSINFO, &clusInfoReq, 0, TcpUse::Child},
    {DOK_PING, &pingReq, ANY_TIME, TcpUse::Close},
    {DOK_CHK_RESREQ, &chkResReq, 0},
    {DOK_GET_CLUSNAMES, &clusListReq, 0},
    {DOK_DEBUGREQ, &dokDebugReq, ANY_TIME},
    {DOK_GET_RESOUINFO, &resourceInfoReq, 0, TcpUse::Child},
    {DOK_VALID_HOST, &validateHostReq, TCP_ONLY, TcpUse::Shut},
    {DOK_SDOKCONF_REQ, &sendMinSDokConfTCP, TCP_ONLY, TcpUse::Shut},
    {DOK_GET_CONF, &getConfReq, NO_LOOKUP},
    {DOK_UPDATE_CONF, &updateConfReq, NO_LOOKUP},
    {DOK_UPDATE_ADMINS, &updateAdminsReq, NO_LOOKUP},
    {DOK_ADD_HOST, &addHostReq, NO_LOOKUP},
    {DOK_REMOVE_HOST, &removeHostReq, NO_LOOKUP},
    {DOK_GET_ALLHOSTS, &getAllHostsReq, NO_LOOKUP | TCP_ONLY, TcpUse::Shut},
    {DOK_GET_CLUSNAME1, &clusNameReq, NO_LOOKUP},
    {DOK_GET_MASTINFO1, &masterInfoReq, NO_LOOKUP},
    {DOK_GET_PASSWD, &dokGetPasswd, 0},
    {DOK_CHECK_PASSWD, &dokCheckPasswd, 0},
    {DOK_REMOVE_PASSWD, &dokRemovePasswd, ANY_TIME},
    {DOK_RELOAD_PASSWD, &dokReloadPasswdFile, 0},
    {DOK_SET_PASSWD, &dokSetPasswd, 0},
    {DOK_CMD_SHOWCONF, &showconfReq, TCP_ONLY, TcpUse::Child},
    {DOK_GET_SHUTDOWNCODE, &getShutdownCodeReq, ANY_TIME},
    {DOK_LIVE_CONF, &LiC_liveReconfReq, TCP_ONLY, TcpUse::Shut},
    {DOK_EDOK_RESTART_NO_CHECK_PORT, &edokrestartReq, 0},
    {DOK_REG_HOST, &regHostReq, NO_LOOKUP},
    {DOK_REBOOT, &reconfigReq, ANY_TIME},
    {DOK_LOCK_HOST, &lockReq, 0},
    {DOK_SERV_AVAIL, &servAvailReq, 0},
    {DOK_SHUTDOWN, &shutdownReq, ANY_TIME},
    {DOK_DYN_REMOVE_HOST, &dynRmvHostReq, ANY_TIME},
    {DOK_ACTIVE_MODE, &activateReq, 0},
    {DOK_INACTIVE_MODE, &deactivateReq, 0},
    {DOK_EDOK_RESTART, &edokrestartReq, 0},
    {DOK_ANNOUNCE_HOSTS, &dokAnnounceHosts, 0},
    {DOK_LOAD_UPD, &rcvLoad, 0},
    {DOK_JOB_XFER, &jobxferReq, 0},
    {DOK_MASTER_WHO, &tellMasterWho, NO_LOOKUP | MULTI_CLUSTER},
    {DOK_MASTER_ANN, &masterRegister, ANY_TIME},
    {DOK_CONF_INFO, &rcvConfInfo, 0, TcpUse::Shut},
    {DOK_CLUSTER_ANN, &clusterRegister, NO_LOOKUP | MULTI_CLUSTER},
    {DOK_CLUST_INFO, &rcvClustInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_HINFO_REQ, &sendInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_HINFO_REPLY, &rcvInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_LINFO_REQ, &sendInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_LINFO_REPLY, &rcvInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_SRSC_INFO_REQ, &sendSharedRscInfo, TCP_ONLY, TcpUse::Keep},
    {DOK_SRSC_INFO_REPLY, &rcvSharedRscInfo, TCP_ONLY, TcpUse::Keep},
};

// Position in kRoutes of each code from 0 to 206, -1 for none. A code listed
// twice stops the build.
constexpr auto kRouteIndex = [] {
    std::array<short, DOK_MAX_REQ_CODE + 1> index{};
    for (short& i : index)
        i = -1;
    for (size_t r = 0; r < std::size(kRoutes); r++) {
        int code = kRoutes[r].code;
        if (code < 1 || code > DOK_MAX_REQ_CODE || index[(size_t)code] != -1)
            throw "a request code out of range or routed twice";
        index[(size_t)code] = (short)r;
    }
    return index;
}();

}  // namespace

const Route* dok::routeOf(int code) {
    if (code < 1 || code > DOK_MAX_REQ_CODE)
        return nullptr;
    short r = kRouteIndex[(size_t)code];
    return r < 0 ? nullptr : &kRoutes[r];
}

int dok::callRouteHandler(const Route& route, const HandlerArgs& a) {
    struct Caller {
        const HandlerArgs& a;
        int operator()(NoHandler) const { return 0; }
        int operator()(PlainHandler h) const {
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
    return !std::holds_alternative<NoHandler>(route.handler) && !std::holds_alternative<StreamHandler>(route.handler);
}

void dok::noteHostInfoChange(const char* fname) {
    updHostInfoCnt++;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: received dok updates %d, increase counter to notify qoz", fname,
                  (int)updHostInfoCnt);
}
