// Request 35 as dokadmin sends it (root's authentication block, then the
// request) served by the handler on a channel, with its reply decoded: for
// the tests of live reconfiguration and of what the daemon's own edits leave
// for it.
#pragma once

#include <optional>
#include <string>

#include "comm/wire/admin_msg.h"
#include "daemon/membership/live_reconfig.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/host_fixture.h"
#include "daemon/tests/pair_arrays.h"
#include "tests/support/fake_dok.h"

namespace daemontest {

// A reply of request 35: its status, and the host's name (status 0) or the
// message text.
struct LiveAnswer {
    int status = -100;
    std::string host;
    std::string message;
};

// A request 35's body as dokadmin sends it, root's authentication first.
inline std::string liveRequestBody(int action, int objectType, const std::string& identity, const Pairs& pairs) {
    PairArrays p(pairs);
    std::string id = identity;
    qalLiveConf wire{action, objectType, id.data(), p.count(), p.names.data(), p.values.data()};
    return dok::test::authBody(0, "root") + dok::test::encodeBody((xdrproc_t)xdr_qalLiveConf, &wire);
}

// Serves one request 35 on a channel; the decoded reply (none when nothing
// decodable came back).
inline std::optional<LiveAnswer> sendLiveRequest(const std::string& body, const struct sockaddr_storage& from) {
    std::optional<RawReply> reply = callOnChannel(LiC_liveReconfReq, requestHeader(DOK_LIVE_CONF, 35), body, from);
    if (reply.has_value() && reply->hdr.opCode == DOKE_NAME_PENDING) {
        // The host's name is looked up in the background: asked again
        // once the answer is in, as the tool does.
        takeSenderNames();
        reply = callOnChannel(LiC_liveReconfReq, requestHeader(DOK_LIVE_CONF, 35), body, from);
    }
    if (!reply.has_value() || reply->hdr.opCode != DOKE_OK)
        return std::nullopt;
    liveHostReplay decoded{};
    std::string bytes = reply->body;
    XDR xdrs;
    xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
    const bool ok = xdr_liveHostReplay(&xdrs, &decoded, &reply->hdr);
    xdr_destroy(&xdrs);
    if (!ok)
        return std::nullopt;
    LiveAnswer a;
    a.status = decoded.status;
    if (decoded.status == 0 && decoded.hostInfo != nullptr && decoded.hostInfo->nHost == 1)
        a.host = decoded.hostInfo->hostMatrix[0].hostName;
    if (decoded.errMsg != nullptr)
        a.message = decoded.errMsg;
    xdr_qalfree((xdrproc_t)xdr_liveHostReplay, &decoded, &reply->hdr);
    return a;
}

}  // namespace daemontest
