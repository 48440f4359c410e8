// Tests of the master's removal of an expired dynamic host at the exchange:
// the host leaves the shared-resource instances, and the list of instance
// names the master packs for hosts outside the master list is built anew
// without it; a master candidate is never removed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "comm/wire/announce_msg.h"
#include "daemon/core/heartbeat.h"
#include "daemon/core/liveness.h"
#include "daemon/master/min_sdok_conf.h"
#include "daemon/membership/removal.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/shared_inst_list.h"
#include "daemon/runtime/dok_params.h"
#include "tests/support/temp_dir.h"
#include "daemon/tests/exchange_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using daemontest::ExchangeModel;
using dok::test::ScopedHook;

std::vector<std::string> listedNames() {
    std::vector<std::string> out;
    for (sdokNameLink* l = packSharedResInst(); l != nullptr; l = l->next)
        out.emplace_back(l->name);
    return out;
}

bool hostInList(clusterNode* cluster, const char* name) {
    for (hostNode* h = cluster->servers; h != nullptr; h = h->next)
        if (strcmp(h->name, name) == 0)
            return true;
    return false;
}

class DynamicRemoval : public ExchangeModel {
protected:
    void SetUp() override {
        ExchangeModel::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        dok::resetLiveness();
        freeTmpSharedResInst();
        masterMe = 1;
        lastHuxActiveTime = lastBraxActiveTime = lastZarlActiveTime = kx_time();
        for (hostNode* h = local_->servers; h != nullptr; h = h->next) {
            h->status[0] = 0;
            h->inactivityCount = 0;
        }
        // hostb, a dynamic host, has stayed away for 40 exchanges.
        peerNode_->flags = HFLAG_DYNAMIC_SERVER;
        peerNode_->status[0] = HOST_STAT_UNAVAIL;
        peerNode_->inactivityCount = 40;
    }
    void TearDown() override {
        ExchangeModel::TearDown();
    }
    ScopedHook<short> retry_{retryLimit, (short)2};
    ScopedHook<int> timeout_{dynamicHostTimeout, 10};
    ScopedHook<int> keep_{keepDynamicHost, 0};
    ScopedHook<float> exch_{exchIntvl, 15.0f};
    ScopedHook<int> hux_{huxInactivityLimit, 1000};
};

// The name list was built while hostb held an instance of its own; the
// removal frees the instance's node and the list, so that the next record
// packed for a host lists only what is left.
TEST_F(DynamicRemoval, ARemovedHostLeavesTheSharedInstancesAndTheNameList) {
    ASSERT_NE(mapResource("lic", "[hostb]"), nullptr);
    ASSERT_NE(mapResource("dstr", "[hostb hostc]"), nullptr);
    const int nodes = sharedInstanceCount;
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"dstr", "lic"}));

    dok::test::LogCapture log(LC_TRACE);
    sendLoad();  // 41: removed
    sendLoad();  // its node freed
    ASSERT_FALSE(hostInList(local_, "hostb")) << log.text();
    peerNode_ = nullptr;
    EXPECT_EQ(local_->numServers, 2);
    EXPECT_EQ(sharedInstanceCount, nodes - 1) << "the node held by hostb alone went";
    for (sharedResourceInstance* s = sharedResourceHead; s != nullptr; s = s->next) {
        EXPECT_STRNE(s->resName, "lic");
        for (int i = 0; i < s->numHosts; i++)
            EXPECT_STRNE(s->hosts[i]->name, "hostb");
    }
    // hostc now holds dstr alone of two servers: still listed.
    EXPECT_EQ(listedNames(), std::vector<std::string>{"dstr"});
    hostNode* hostc = nullptr;
    for (hostNode* h = local_->servers; h != nullptr; h = h->next)
        if (strcmp(h->name, "hostc") == 0)
            hostc = h;
    ASSERT_NE(hostc, nullptr);
    minSDokConfData data;
    ASSERT_EQ(packMinSDokConfData(&data, hostc), 0);
    ASSERT_NE(data.sharedResNames, nullptr);
    EXPECT_STREQ(data.sharedResNames->name, "dstr");
    EXPECT_EQ(data.sharedResNames->next, nullptr);
}

// A dynamic host that is a master candidate stays, however long it is away;
// so does a kept one, which is marked once.
TEST_F(DynamicRemoval, ACandidateIsNeverRemovedAndAKeptHostIsMarkedOnce) {
    setMasterList({"hosta", "hostb"});
    dok::test::LogCapture log(LC_TRACE);
    for (int x = 41; x <= 60; x++)
        sendLoad();
    EXPECT_FALSE(log.contains("Removed host")) << log.text();
    EXPECT_TRUE(hostInList(local_, "hostb"));
    EXPECT_EQ(peerNode_->status[0] & HOST_STAT_EXPIRED, 0);

    setMasterList({"hosta"});
    keepDynamicHost = 1;
    numExpiredDynamicHost = 0;
    for (int x = 61; x <= 70; x++)
        sendLoad();
    int removed = 0;
    for (const auto& l : log.lines())
        removed += l.text.find("sendLoad: Removed host hostb") != std::string::npos ? 1 : 0;
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(hostInList(local_, "hostb"));
    EXPECT_NE(peerNode_->status[0] & HOST_STAT_EXPIRED, 0);
    EXPECT_EQ(numExpiredDynamicHost, 1);
}

// The hosts one exchange removes leave the host cache together; the other
// lines stay.
TEST_F(DynamicRemoval, TheExchangeDropsTheCacheLinesOfTheHostsItRemoves) {
    const std::string work = dir_ / "work";
    mkdir(work.c_str(), 0755);
    mkdir((work + "/dok").c_str(), 0700);
    setParam(DP_NUV_WORKDIR, work.c_str());
    dok::resetHostCacheFileName();
    const std::string header = "HOSTNAME  MODEL   TYPE    RESOURCES       IPADDRESS\n";
    const std::string path = work + "/dok/hostcache";
    dok::test::writeFile(path, header + "hostb\t!\t!\t()\t-\nhostz\t!\t!\t()\t-\nhostc\t!\t!\t()\t-\n");
    hostNode* hostc = nullptr;
    for (hostNode* h = local_->servers; h != nullptr; h = h->next)
        if (strcmp(h->name, "hostc") == 0)
            hostc = h;
    ASSERT_NE(hostc, nullptr);
    hostc->flags = HFLAG_DYNAMIC_SERVER;
    hostc->inactivityCount = 40;
    sendLoad();  // 41: both removed
    sendLoad();  // their nodes freed
    peerNode_ = nullptr;
    EXPECT_FALSE(hostInList(local_, "hostb"));
    EXPECT_FALSE(hostInList(local_, "hostc"));
    EXPECT_EQ(dok::test::readFile(path), header + "hostz\t!\t!\t()\t-\n");
    dok::resetHostCacheFileName();
}

// The list is ordered again after a removal; a failure of that is logged and
// the counting goes on.
TEST_F(DynamicRemoval, AFailedReorderingAfterARemovalIsLoggedAndTheCountingGoesOn) {
    setMasterList({"hostx"});  // no server is a candidate: ordering fails
    hostNode* hostc = nullptr;
    for (hostNode* h = local_->servers; h != nullptr; h = h->next)
        if (strcmp(h->name, "hostc") == 0)
            hostc = h;
    ASSERT_NE(hostc, nullptr);
    dok::test::LogCapture log;
    sendLoad();  // 41: removed
    sendLoad();  // its node freed, the list ordered
    peerNode_ = nullptr;
    EXPECT_TRUE(log.contains("sendLoad: adjHostListOrder() failed.")) << log.text();
    const int count = hostc->inactivityCount;
    sendLoad();
    EXPECT_EQ(hostc->inactivityCount, count + 1);
}

}  // namespace
