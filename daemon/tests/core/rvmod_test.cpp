// The provisioning glue over the real module and the stand-in library: the
// inventory interval it settles on, what a refresh makes of provisioning
// server hosts, and the answers the daemon asks of it.
#include <gtest/gtest.h>

#include "daemon/master/rvmod.h"
#include "daemon/membership/removal.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/decision_fixture.h"
#include "daemon/tests/rvmod_fixture.h"
#include "provision/wmc_conf.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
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
constexpr int kSwp = 9;
constexpr int kTmp = 8;

// hostb a hypervisor of a type the cluster does not know, hostc a physical
// machine that is off, vmhost a VM on hostb. The module takes no machine
// without a resource group.
const char* const kWorld =
    "hypervisor hv-b name=hostb host=hostb state=on group=rg1 hvtype=kvmx maxmem=8192 mem=3000 ncpus=16\n"
    "pm pm-c name=hostc host=hostc state=off group=pmrg maxmem=4096 mem=0 ncpus=8\n"
    "vm vm1 host=vmhost state=suspended hypervisor=hostb group=rg1 maxmem=1024 mem=1024 ncpus=1\n";

class Rvmod : public DecisionSetup<HostModel> {
protected:
    void SetUp() override {
        DecisionSetup::SetUp();
        if (HasFatalFailure())
            return;
        vmhost_ = ensureServer("vmhost", "198.18.0.7");
        ASSERT_NE(vmhost_, nullptr);
        available(vmhost_);
        // The site names the model of hosts whose own daemon never reports
        // an architecture.
        for (hostNode* h : {hostb_, hostc_, vmhost_})
            h->flags = (h->flags | HFLAG_VY_SERVER | HFLAG_DETECT_TYPE) & ~HFLAG_DETECT_MODEL;
    }
    // The next refresh is due.
    void nextInterval() { clock_.advance(dok::rvmodInventoryInterval()); }

    hostNode* vmhost_ = nullptr;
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

TEST_F(Rvmod, ARefreshGivesProvisioningHostsTheirMachinesFigures) {
    RvmodWorld world(kWorld);
    ASSERT_EQ(world.start(), 0);
    const unsigned changes = updHostInfoCnt;
    const statInfo vmInfo = vmhost_->statInfo;
    const float vmMem = vmhost_->rawLoad[kMem];
    rvmod_update_inventory(0);
    ASSERT_NE(wmc_getmachinebyid("hostb"), nullptr) << "the hypervisor has a record";

    // The hypervisor: usable, its type's name kept though the cluster does
    // not know it (bit 0 in the type sets), its figures and its memory load.
    EXPECT_EQ(rvmod_hostok(hostb_), 1);
    EXPECT_NE(hostb_->flags & HFLAG_VY_HYPERVISOR, 0);
    EXPECT_EQ(hostb_->flags & HFLAG_VY_PHYSICAL, 0);
    EXPECT_STREQ(hostb_->statInfo.hostType, "kvmx");
    EXPECT_NE(myClusterPtr->typeClass & 1, 0);
    EXPECT_EQ(hostb_->statInfo.maxCpus, 16);
    EXPECT_EQ(hostb_->statInfo.maxMem, 8192);
    EXPECT_EQ(hostb_->rawLoad[kMem], 3000.0f);
    // The physical machine: usable though off; no memory figure is the
    // missing value.
    EXPECT_EQ(rvmod_hostok(hostc_), 1);
    EXPECT_NE(hostc_->flags & HFLAG_VY_PHYSICAL, 0);
    EXPECT_EQ(hostc_->statInfo.maxCpus, 8);
    EXPECT_EQ(hostc_->rawLoad[kMem], 2147483648.0f);
    EXPECT_EQ(updHostInfoCnt, changes + 2u);
    // A VM's host is left as it was.
    EXPECT_EQ(rvmod_hostok(vmhost_), 0);
    EXPECT_EQ(vmhost_->statInfo.maxCpus, vmInfo.maxCpus);
    EXPECT_EQ(vmhost_->statInfo.maxMem, vmInfo.maxMem);
    EXPECT_EQ(vmhost_->rawLoad[kMem], vmMem);
    EXPECT_EQ(rvmod_can_ve_get_removed("vmhost"), 0) << "suspended";
    EXPECT_EQ(rvmod_can_reprovision(), 1);

    // The same figures again count no change; before the interval nothing is
    // asked at all.
    nextInterval();
    rvmod_update_inventory(2);
    EXPECT_EQ(updHostInfoCnt, changes + 2u);

    // Once the physical machine's own daemon has reported, its figures are
    // its daemon's.
    hostc_->flags |= HFLAG_INFO_APPLIED;
    world.rewrite(std::string(kWorld).replace(std::string(kWorld).find("ncpus=8"), 7, "ncpus=4"));
    nextInterval();
    rvmod_update_inventory(2);
    EXPECT_EQ(hostc_->statInfo.maxCpus, 8);
    EXPECT_EQ(rvmod_hostok(hostc_), 1);
}

TEST_F(Rvmod, AHostTypeTheClusterDoesNotKnowIsNumberZeroWithItsNameKept) {
    hostc_->typeNo = 5;
    _set_rv_hosttype(hostc_, "nosuchtype");
    EXPECT_EQ(hostc_->typeNo, 0);
    EXPECT_STREQ(hostc_->statInfo.hostType, "nosuchtype");
    // Only a host whose type is detected is given one.
    hostc_->flags &= ~HFLAG_DETECT_TYPE;
    _set_rv_hosttype(hostc_, "other");
    EXPECT_STREQ(hostc_->statInfo.hostType, "nosuchtype");
}

TEST_F(Rvmod, AHypervisorThatIsOffIsUnavailableUntilItIsOnAgain) {
    RvmodWorld world(kWorld);
    ASSERT_EQ(world.start(), 0);
    rvmod_update_inventory(0);
    ASSERT_EQ(rvmod_hostok(hostb_), 1);
    std::string off = kWorld;
    off.replace(off.find("state=on"), 8, "state=off");
    world.rewrite(off);
    nextInterval();
    rvmod_update_inventory(2);
    EXPECT_EQ(rvmod_hostok(hostb_), 0);
    EXPECT_EQ(hostb_->inactivityCount, retryLimit + hostInactivityLimit);
    world.rewrite(kWorld);
    nextInterval();
    rvmod_update_inventory(2);
    EXPECT_EQ(rvmod_hostok(hostb_), 1);
}

TEST_F(Rvmod, ATemplatesResourcesGoToItsHost) {
    RvmodWorld world(kWorld);
    ASSERT_EQ(world.start(), 0);
    rvmod_update_inventory(0);
    wmc_machine_t* m = wmc_getmachinebyid("hostb");
    ASSERT_NE(m, nullptr);
    const int bigmem = validResource("bigmem");
    ASSERT_GE(bigmem, 0);
    wmc_provisionableRes_t big = {const_cast<char*>("bigmem"), WMC_RES_BOOLEAN, nullptr};
    wmc_provisionableRes_t swp = {const_cast<char*>("swp"), WMC_RES_NUMERIC, const_cast<char*>("4096")};
    wmc_provisionableRes_t tmp = {const_cast<char*>("tmp"), WMC_RES_NUMERIC, const_cast<char*>("0")};
    wmc_provisionableRes_t unknown = {const_cast<char*>("nosuch"), WMC_RES_BOOLEAN, nullptr};
    wmc_provisionableRes_t* res[] = {&big, &swp, &tmp, &unknown};
    wmc_template_t t = {};
    t.name = const_cast<char*>("t1");
    t.nres = 4;
    t.res = res;
    const float tmpBefore = hostb_->rawLoad[kTmp];
    hostb_->resBitMaps[bigmem / 32] &= ~(1 << (bigmem % 32));
    ASSERT_EQ(rvmod_update_host_resources(m, nullptr, &t), 0);
    EXPECT_NE(hostb_->resBitMaps[bigmem / 32] & (1 << (bigmem % 32)), 0);
    EXPECT_EQ(hostb_->rawLoad[kSwp], 4096.0f);
    EXPECT_EQ(hostb_->rawLoad[kTmp], tmpBefore) << "only a value above 0 counts";
    // Without a machine record with a host name or a new template: -1.
    EXPECT_EQ(rvmod_update_host_resources(m, nullptr, nullptr), -1);
    EXPECT_EQ(rvmod_update_host_resources(nullptr, nullptr, &t), -1);
}

TEST_F(Rvmod, AJobVmHostIsNotRemovedWhileTheModuleRuns) {
    hostc_->flags = (hostc_->flags & ~HFLAG_VY_SERVER) | HFLAG_VY_JOBVM;
    hostc_->inactivityCount = 9;
    RvmodWorld world(kWorld);
    ASSERT_EQ(world.start(), 0);
    EXPECT_EQ(dynamicRemoveHost(hostc_), 44);
    EXPECT_EQ(hostc_->inactivityCount, 0) << "counted afresh";
    EXPECT_EQ(findHostbyHash(myClusterPtr, "hostc"), hostc_);
}

}  // namespace
}  // namespace daemontest
