// Stand-ins for the TCP-only request handlers (see tcp_request_stand_ins.h):
// each records its call and answers DOKE_BAD_REQCODE on the channel.
#include "daemon/core/tcp_request_stand_ins.h"

#include "base/log.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/reply.h"

namespace {

std::vector<std::string>& calls() {
    static std::vector<std::string> names;
    return names;
}

void notServed(const char* name, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    calls().emplace_back(name);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", name);
    errorBack(from, hdr, DOKE_BAD_REQCODE, chfd);
}

}  // namespace

const std::vector<std::string>& dok::tcpRequestStandInCalls(void) {
    return calls();
}

void dok::clearTcpRequestStandInCalls(void) {
    calls().clear();
}

void LiC_liveReconfReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    notServed("LiC_liveReconfReq", from, hdr, chfd);
}
