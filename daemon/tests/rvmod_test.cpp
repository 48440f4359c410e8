// The provisioning glue over the real module and the stand-in library: the
// inventory interval it settles on, what a refresh makes of provisioning
// server hosts, and the answers the daemon asks of it.
#include <gtest/gtest.h>

#include "daemon/master/rvmod.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/decision_fixture.h"
#include "daemon/tests/rvmod_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

using dok::test::FakeClock;
using dok::test::LogCapture;
using dok::test::RvmodWorld;
using dok::test::ScopedHook;

constexpr int kMem = 10;

// hostb a hypervisor, hostc a physical machine, a VM on hostb.
const char* const kWorld =
    "hypervisor hostb name=hostb host=hostb state=on hvtype=kvmx maxmem=8192 mem=3000 ncpus=16\n"
    "pm hostc name=hostc host=hostc state=off maxmem=4096 mem=0 ncpus=8\n"
    "vm vm1 host=vm1 state=suspended hypervisor=hostb maxmem=1024 mem=1024 ncpus=1\n";

class Rvmod : public DecisionSetup<HostModel> {
protected:
    void SetUp() override {
        DecisionSetup::SetUp();
        if (HasFatalFailure())
            return;
        for (hostNode* h : {hostb_, hostc_})
            h->flags |= HFLAG_VY_SERVER | HFLAG_DETECT_TYPE;
    }
    FakeClock clock_{1700000000};
};

TEST_F(Rvmod, TheInventoryIntervalIsNeverBelowTheSampleInterval) {
    struct Case {
        int configured;
        float sample;
        int interval;
        bool warned;
    } cases[] = {{15, 5.0f, 15, false}, {20, 5.0f, 20, false}, {15, 20.0f, 40, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        ScopedHook<float> sample{sampleIntvl, c.sample};
        RvmodWorld world(kWorld, c.configured);
        LogCapture log;
        ASSERT_EQ(world.start(), 0) << log.text();
        EXPECT_EQ(rvmod_is_init(), 1);
        EXPECT_EQ(dok::rvmodInventoryInterval(), c.interval);
        EXPECT_EQ(log.contains("rvmod_init: VY_INVENTORY_UPDATE_INTERVAL must be greater than sample interval 20, reset"),
                  c.warned)
            << log.text();
    }
}

TEST_F(Rvmod, WithoutLibraryDirectoryOrConfigurationTheModuleStaysOff) {
    RvmodWorld world(kWorld);
    ASSERT_EQ(world.start(), 0);
    dok::rvmodReset();
    free(dokParams[DP_QAL_LIBDIR].value);
    dokParams[DP_QAL_LIBDIR].value = nullptr;
    EXPECT_EQ(rvmod_init(), -1);
    EXPECT_EQ(rvmod_is_init(), 0);
    EXPECT_EQ(rvmod_can_reprovision(), 0);
    EXPECT_EQ(rvmod_update_host_resources_byname("hostb"), 0);
    // With the library but without the XML file: -2, and nothing said.
    RvmodWorld bare(kWorld);
    ASSERT_EQ(bare.start(), 0);
    dok::rvmodReset();
    std::filesystem::remove(dokParams[DP_QAL_CONFDIR].value + std::string("/vy_conf.") + myClusterPtr->name + ".xml");
    LogCapture log;
    EXPECT_EQ(rvmod_init(), -2);
    EXPECT_EQ(log.text().find("failed"), std::string::npos) << log.text();
}

TEST_F(Rvmod, AnswersForHostsOfTheModule) {
    RvmodWorld world(kWorld);
    ASSERT_EQ(world.start(), 0);
    rvmod_update_inventory(0);
    EXPECT_EQ(rvmod_is_workload_host("hostb"), 1);
    EXPECT_EQ(rvmod_is_workload_host("hosta"), 0);
    EXPECT_EQ(rvmod_is_workload_host(nullptr), 0);
    // No machine, or an empty name, may go.
    EXPECT_EQ(rvmod_can_ve_get_removed("nosuch"), 1);
    EXPECT_EQ(rvmod_can_ve_get_removed(""), 1);
    EXPECT_EQ(rvmod_update_host_resources_byname(""), -1);
    EXPECT_EQ(rvmod_update_host_resources_byname("nosuch"), -1);
    EXPECT_EQ(rvmod_hostok(nullptr), 0);
    // A world the library cannot read: the pass fails as a failed
    // retrieval, re-provisioning stops and the hosts stay as they were.
    world.rewrite("hypervisor hostb this is not a record\n");
    world.env().set("ZUR_FAIL", "zur_GetHypervisors");
    clock_.advance(15);
    rvmod_update_inventory(2);
    EXPECT_EQ(rvmod_can_reprovision(), 0);
}

}  // namespace
}  // namespace daemontest
