// Stand-ins for the master's probe and its announcement to one host (see
// election_stand_ins.h), until the sending side replaces them.
#include "daemon/master/election_stand_ins.h"

#include "daemon/model/host_node.h"

dok::ElectionStandIns& dok::electionStandIns(void) {
    static ElectionStandIns record;
    return record;
}

int probeMasterTcp(clusterNode* cluster) {
    (void)cluster;
    dok::electionStandIns().calls.emplace_back("probeMasterTcp");
    return dok::electionStandIns().probeResult;
}

void announceMasterToHost(hostNode* host, int flags) {
    std::string name = host != nullptr && host->name != nullptr ? host->name : "(none)";
    dok::electionStandIns().calls.push_back("announceMasterToHost " + name + " " + std::to_string(flags));
}
