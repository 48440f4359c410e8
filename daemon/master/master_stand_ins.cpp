// Stand-ins for what start-up and the election call of parts not built yet
// (see master_stand_ins.h).
#include "daemon/master/master_stand_ins.h"

#include "daemon/model/host_node.h"

namespace {

void record(std::string call) {
    dok::masterStandIns().calls.push_back(std::move(call));
}

std::string nameOf(const hostNode* host) {
    return host != nullptr && host->name != nullptr ? host->name : "(none)";
}

}  // namespace

dok::MasterStandIns& dok::masterStandIns(void) {
    static MasterStandIns kept;
    return kept;
}

void shutdownFendrel(void) {
    record("shutdownFendrel");
}

int getMinSDokConfUDP(XDR*, NUVHeader*) {
    record("getMinSDokConfUDP");
    return -1;
}

int getMinSDokConfTCP(hostNode* master, int, int) {
    record("getMinSDokConfTCP " + nameOf(master));
    return -1;
}
