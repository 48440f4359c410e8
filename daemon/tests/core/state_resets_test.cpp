// The daemon's state as in a new process: every floor's modules enter their
// resets once, and one call puts state back on every floor, clusters and
// their hosts included.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "daemon/core/core_init.h"
#include "daemon/core/heartbeat.h"
#include "daemon/core/periodic.h"
#include "daemon/load/load_cycle.h"
#include "daemon/master/announce.h"
#include "daemon/master/decision.h"
#include "daemon/master/master_role.h"
#include "daemon/membership/join.h"
#include "daemon/model/cluster.h"
#include "daemon/model/load_index.h"
#include "daemon/model/local_cluster.h"
#include "daemon/model/resource_table.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/state_resets.h"
#include "liveconf/engine_state.h"
#include "provision/wmc_params.h"
#include "tests/support/daemon_state.h"

namespace {

TEST(StateResets, FloorsEnterEachResetOnce) {
    const size_t entered = dok::stateResetCount();
    std::set<std::string> modules;
    for (size_t i = 0; i < entered; i++)
        EXPECT_TRUE(modules.insert(dok::stateResetModule(i)).second) << dok::stateResetModule(i);
    // One module of each floor, the live-configuration engine's and the
    // provisioning module's.
    for (const char* m : {"dok_params", "state", "cluster", "load_cycle", "wmc", "announce", "join", "periodic"})
        EXPECT_EQ(modules.count(m), 1u) << m;
    EXPECT_EQ(dok::stateResetModule(entered), nullptr);

    dok::initDaemonFloors();
    EXPECT_EQ(dok::stateResetCount(), entered);
}

TEST(StateResets, FreshStateOnEveryFloor) {
    dok::test::freshDaemonState();
    initLiStruct();
    initResTable();
    ASSERT_NE(addCluster("c1", nullptr, "f", 1), nullptr);
    ASSERT_NE(addCluster("c2", nullptr, "f", 1), nullptr);
    isMasterCandidate = 1;
    dok_CheckError = -2;
    jobxfer = 3;
    masterAnnSeqNo = 7;
    startShutdownDok = 1700000000;
    need2AddHost = 4;
    ioDumpTick = 5;
    lastHuxActiveTime = 1700000000;
    huxInactivityCount = 3;
    snprintf(myClusterName, sizeof myClusterName, "%s", "c1");
    updHostInfoCnt = 9;
    dok_port = 7000;
    dokSock = 4;
    numExpiredDynamicHost = 2;
    snprintf(mdokstartup, sizeof mdokstartup, "%s", "1700000000.5");
    // The live-configuration engine and the provisioning module the floors
    // run go back with them.
    dok::lic::g.writes = 3;
    _gparams.debug = 1;

    dok::test::freshDaemonState();

    EXPECT_EQ(targetClusterList, nullptr);
    EXPECT_EQ(myClusterPtr, nullptr);
    EXPECT_EQ(isMasterCandidate, 0);
    EXPECT_EQ(dok_CheckError, 0);
    EXPECT_EQ(jobxfer, 0);
    EXPECT_EQ(masterAnnSeqNo, 0u);
    EXPECT_EQ(startShutdownDok, 0);
    EXPECT_EQ(need2AddHost, 1);
    EXPECT_EQ(ioDumpTick, 0);
    EXPECT_EQ(lastHuxActiveTime, 0);
    EXPECT_EQ(huxInactivityCount, 0);
    EXPECT_STREQ(myClusterName, "");
    EXPECT_EQ(updHostInfoCnt, 0u);
    EXPECT_EQ(dok_port, 0);
    EXPECT_EQ(dokSock, -1);
    EXPECT_EQ(numExpiredDynamicHost, 0);
    EXPECT_STREQ(mdokstartup, "");
    EXPECT_EQ(dok::lic::g.writes, 0);
    EXPECT_EQ(_gparams.debug, 0);
    // A second time over the state of a new process frees nothing twice.
    dok::test::freshDaemonState();
}

// The main puts every entered reset's state back before each case: what the
// first case leaves, the second (run after it, as cases run in the order
// written) does not see.
TEST(StateResets, ACaseLeavesStateBehind) {
    snprintf(myClusterName, sizeof myClusterName, "%s", "left");
    updHostInfoCnt = 41;
    lastHuxActiveTime = 1700000000;
    initLiStruct();
    initResTable();
    ASSERT_NE(addCluster("left", nullptr, "f", 1), nullptr);
}

TEST(StateResets, TheNextCaseStartsFromANewProcesssState) {
    EXPECT_STREQ(myClusterName, "");
    EXPECT_EQ(updHostInfoCnt, 0u);
    EXPECT_EQ(lastHuxActiveTime, 0);
    EXPECT_EQ(targetClusterList, nullptr);
}

}  // namespace
