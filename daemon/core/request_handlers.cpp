// Stand-ins for the request handlers that other parts of the daemon provide
// (see request_handlers.h): a client request is answered DOKE_BAD_REQCODE, a
// request between daemons is left alone, and each call is told to a test
// that listens (dok::noteStandInCall); nothing is kept.
#include "daemon/runtime/request_handlers.h"

#include "base/log.h"
#include "base/stand_in_note.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/reply.h"

namespace {

void record(const char* name) {
    dok::noteStandInCall("request", name);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", name);
}

// A client's request whose handler is not built yet: the client hears what it
// would hear for a code this daemon does not serve.
void notServed(const char* name, struct sockaddr_storage* from, NUVHeader* hdr, int chfd = -1) {
    record(name);
    errorBack(from, hdr, DOKE_BAD_REQCODE, chfd);
}

}  // namespace

// ---- Dynamic membership ----------------------------------------------------

void addHostReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr) {
    notServed("addHostReq", from, hdr);
}

void removeHostReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr) {
    notServed("removeHostReq", from, hdr);
}

void dynRmvHostReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr) {
    notServed("dynRmvHostReq", from, hdr);
}

// ---- Between daemons (no reply) --------------------------------------------
