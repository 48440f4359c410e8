// Stand-ins for the TCP-only request handlers (see tcp_request_stand_ins.h):
// each tells a test of its call and answers DOKE_BAD_REQCODE on the channel.
#include "daemon/core/tcp_request_stand_ins.h"

#include "base/log.h"
#include "base/stand_in_note.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/reply.h"

namespace {

void notServed(const char* name, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    dok::noteStandInCall("tcp", name);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", name);
    errorBack(from, hdr, DOKE_BAD_REQCODE, chfd);
}

}  // namespace

void LiC_liveReconfReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    notServed("LiC_liveReconfReq", from, hdr, chfd);
}
