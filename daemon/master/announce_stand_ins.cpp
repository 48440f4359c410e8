// The stand-in of the announcement to one host (see announce_stand_ins.h).
#include "daemon/master/announce_stand_ins.h"

#include "daemon/core/debug_log.h"
#include "daemon/model/host_node.h"

namespace {

// Records each announcement to one host and sends no datagram; recording, reading and clearing
// share this one list, built at first use and so independent of static initialisation order.
std::vector<dok::AnnounceCall>& calls() {
    static std::vector<dok::AnnounceCall> recorded;
    return recorded;
}

}  // namespace

// A null host or name is recorded as an empty name, so the call still counts.
void announceMasterToHost(hostNode* host, int flags) {
    const char* name = host != nullptr && host->name != nullptr ? host->name : "";
    calls().push_back({name, flags});
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called for <%s>, flags %d", "announceMasterToHost", name, flags);
}

// The reference is to the live list: later calls and a clear change what the holder sees.
const std::vector<dok::AnnounceCall>& dok::announceStandInCalls(void) {
    return calls();
}

void dok::clearAnnounceStandInCalls(void) {
    calls().clear();
}
