// The stand-in of the announcement to one host (see announce_stand_ins.h).
#include "daemon/master/announce_stand_ins.h"

#include "daemon/model/host_node.h"

namespace {

std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}

}  // namespace

void announceMasterToHost(hostNode* host, int flags) {
    const char* name = host != nullptr && host->name != nullptr ? host->name : "";
    calls().push_back("announceMasterToHost(" + std::string(name) + ", " + std::to_string(flags) + ")");
}

const std::vector<std::string>& dok::announceStandInCalls(void) {
    return calls();
}

void dok::clearAnnounceStandInCalls(void) {
    calls().clear();
}
