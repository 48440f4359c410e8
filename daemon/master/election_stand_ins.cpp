// Stand-in for the master's TCP probe (see election_stand_ins.h), until the
// sending side replaces it.
#include "daemon/master/election_stand_ins.h"

dok::ElectionStandIns& dok::electionStandIns(void) {
    static ElectionStandIns record;
    return record;
}

int probeMasterTcp(clusterNode* cluster) {
    (void)cluster;
    dok::electionStandIns().calls.emplace_back("probeMasterTcp");
    return dok::electionStandIns().probeResult;
}
