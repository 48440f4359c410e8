// Removals of every kind of host on a running master, each followed by the
// master's periodic work (its announcements to every host and the
// exchange's count of the others), under the sanitizers: this host (the
// master) and a master candidate are refused and stay; a joined host and a
// host of the cluster file leave, and nothing that held their nodes (a
// client channel, the previous master) still does; a floating client and a
// name the cluster lacks are no servers to remove.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "comm/wire/admin_msg.h"
#include "daemon/core/heartbeat.h"
#include "daemon/core/liveness.h"
#include "daemon/master/announce.h"
#include "daemon/master/channel_maps.h"
#include "daemon/membership/cluster_file_edit.h"
#include "daemon/membership/removal.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/local_cluster.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/tests/auth_fixture.h"
#include "daemon/tests/pair_arrays.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

using Port = RawSender::Port;

const std::string kJoinerAddr = "198.18.0.4";

class HostRemoval : public AuthFixture {
protected:
    void SetUp() override {
        AuthFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(dok::test::addLoopbackAddress(kJoinerAddr));
        nstest::dns().add("hostd", {kJoinerAddr});
        nstest::dns().reverse[kJoinerAddr] = "hostd";
        work_ = dir_ / "work";
        mkdir(work_.c_str(), 0755);
        dokRows_.set(DP_NUV_WORKDIR, work_.c_str());
        strcpy(myClusterName, "c1");
        dok::resetHostCacheFileName();
        dok::resetClusterFileChange();
        setDynamicHostAddrRange("198.18.0.4-20");
        keepDynamicHost = 0;
        // hoste, a host of the cluster file outside the master list; hostf a
        // floating client.
        ASSERT_NE(server("hoste", "198.18.0.5"), nullptr);
        ASSERT_NE(server("hostf", "198.18.0.6", HENTRY_CLIENT), nullptr);
        // This host holds the master role as initNewMaster leaves it.
        local_->masterPtr = myHostPtr;
        local_->masterKnown = 1;
        dok::resetLiveness();
        lastHuxActiveTime = lastBraxActiveTime = lastZarlActiveTime = kx_time();
    }
    void TearDown() override {
        if (local_ != nullptr) {
            local_->masterPtr = nullptr;
            local_->prevMasterPtr = nullptr;
        }
        setDynamicHostAddrRange(nullptr);
        myClusterName[0] = '\0';
        AuthFixture::TearDown();
    }

    // The body of request 54 (root's authentication first) or 23.
    static std::string removeBody(const std::string& name, int code = DOK_DYN_REMOVE_HOST) {
        std::string n = name;
        qalRemoveHost body{n.data()};
        return (code == DOK_DYN_REMOVE_HOST ? Block{}.bytes() : std::string()) +
               dok::test::encodeBody((xdrproc_t)xdr_qalRemoveHost, &body);
    }
    int join(const std::string& name) {
        RawSender from(kJoinerAddr, Port::Privileged);
        return joinReply(from, dok::test::joinBody(name));
    }
    bool isServer(const char* name) const { return findHostbyList(local_->servers, name) != nullptr; }
    // What the master does every period with every host it holds: the
    // announcement to all of them and the exchange's count of the others.
    void periodicWork() {
        announceMaster(local_, 0, 1);
        dok::countExchangeLiveness();
        announceMaster(local_, 0, 0);
    }

    std::string work_;
    dok::test::ScopedHook<int> hux_{huxInactivityLimit, 1000};
};

TEST_F(HostRemoval, EveryKindOfHostIsRemovedOrRefusedAndThePeriodicWorkGoesOn) {
    ASSERT_EQ(join("hostd"), DOKE_OK);
    ASSERT_TRUE(isServer("hostd"));
    hostNode* hoste = findHostbyList(local_->servers, "hoste");
    ASSERT_NE(hoste, nullptr);
    // hoste was the master before this host and holds a client channel.
    local_->prevMasterPtr = hoste;
    const int channel = DOK_CHANNEL_MAP_SIZE - 1;
    auto* rec = static_cast<clientMapEntry*>(calloc(1, sizeof(clientMapEntry)));
    ASSERT_NE(rec, nullptr);
    rec->chanfd = channel;
    rec->fromHost = hoste;
    clientMap[channel] = rec;

    RawSender root(kLocalAddr, Port::Privileged);
    RawSender candidate(kPeerAddr, Port::Privileged);
    struct Case {
        const char* what;
        RawSender* sender;
        int code;  // of the request
        std::string name;
        int reply;
        bool stays;
        const char* refusal;  // the log line's reason
    } cases[] = {
        {"this host, the master", &root, DOK_DYN_REMOVE_HOST, "hosta", DOKE_DENIED, true, "it is this host"},
        {"a master candidate", &root, DOK_DYN_REMOVE_HOST, "hostb", DOKE_DENIED, true, "it is a master candidate"},
        {"the receiving host, named by a candidate's notice", &candidate, DOK_REMOVE_HOST, "hosta", DOKE_DENIED, true,
         "it is this host"},
        {"a joined host", &root, DOK_DYN_REMOVE_HOST, "hostd", DOKE_OK, false, nullptr},
        {"a host of the cluster file", &root, DOK_DYN_REMOVE_HOST, "hoste", DOKE_OK, false, nullptr},
        {"a floating client", &root, DOK_DYN_REMOVE_HOST, "hostf", DOKE_UNKNOWN_HOST, false, nullptr},
        {"a name the cluster lacks", &root, DOK_DYN_REMOVE_HOST, "hostz", DOKE_UNKNOWN_HOST, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::test::LogCapture log;
        EXPECT_EQ(replyTo(*c.sender, header(c.code), removeBody(c.name, c.code)), c.reply);
        EXPECT_EQ(isServer(c.name.c_str()), c.stays);
        if (c.refusal != nullptr) {
            EXPECT_TRUE(log.contains("Host " + c.name + " is not removed: " + c.refusal)) << log.text();
        }
        periodicWork();
        EXPECT_EQ(local_->masterPtr, myHostPtr);
    }
    EXPECT_EQ(local_->prevMasterPtr, nullptr) << "the previous master's node left";
    EXPECT_EQ(clientMap[channel], nullptr) << "the removed host's channel was closed with its record";
    EXPECT_NE(findClientbyHash(local_, "hostf"), nullptr) << "the floating client stays one";
}

// Whoever calls the removal, the nodes the master role and this daemon hold
// are refused and stay; a host kept expired that an administrator removes
// leaves the count of expired hosts.
TEST_F(HostRemoval, AnExpiredKeptHostThatIsRemovedLeavesTheCount) {
    ASSERT_EQ(join("hostd"), DOKE_OK);
    hostNode* d = findHostbyList(local_->servers, "hostd");
    ASSERT_NE(d, nullptr);
    keepDynamicHost = 1;
    numExpiredDynamicHost = 0;
    ASSERT_EQ(dynamicRemoveHost(d), DOKE_OK);
    EXPECT_EQ(numExpiredDynamicHost, 1);
    keepDynamicHost = 0;
    RawSender root(kLocalAddr, Port::Privileged);
    EXPECT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST), removeBody("hostd")), DOKE_OK);
    EXPECT_FALSE(isServer("hostd"));
    EXPECT_EQ(numExpiredDynamicHost, 0);
    for (hostNode* held : {myHostPtr, peerNode_}) {
        int left = 0;
        EXPECT_EQ(dynamicRemoveHost(held, &left), DOKE_DENIED) << held->name;
        EXPECT_EQ(left, 0);
    }
    periodicWork();
}

}  // namespace
}  // namespace daemontest
