// Removed hosts and the candidates that take over: hosta and hostb are the
// candidates and share the live-configuration and work directories, as the
// removal page asks. The names of the hosts that come and go (hostd, hoste,
// hostg) are in the cluster's hosts file only, not in the candidates' system
// name service, so that only the daemon's own name cache knows them there.
// A name removed is added again and survives a take-over; a removed host
// whose daemon runs joins again; a candidate that missed the removal notice
// drops the host when it takes over, as the files say.
#include <filesystem>
#include <set>
#include <string>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;

constexpr int kPort = 36105;
const std::string kNet = "198.18.105.";

class RemovalCluster : public DokCluster {
protected:
    std::string liveDir() const { return dirOf("hosta") + "/live"; }
    std::string work() const { return dirOf("hosta") + "/shared-work"; }

    // hoste is a host of the cluster file without a daemon; hostg a name
    // without a daemon, added live; hostd joins (its address is in the
    // range).
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kNet + "1"}, {"hostb", kNet + "2"}, {"hostd", kNet + "4"}};
        l.others = {{"hoste", kNet + "5"}, {"hostg", kNet + "7"}};
        l.port = kPort;
        l.masterList = "hosta hostb";
        l.clusterFile = dok::test::dokClusterFile({{"hosta", ""}, {"hostb", ""}, {"hoste", ""}},
                                                  "QAL_HOST_ADDR_RANGE = " + kNet + "4\n"
                                                  "HOST_INACTIVITY_LIMIT = 3\nRETRY_LIMIT = 1\n",
                                                  "Begin ResourceMap\nRESOURCENAME LOCATION\nEnd ResourceMap\n");
        return l;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        for (const char* h : {"hosta", "hostb"}) {
            setConf(h, {"NUV_WORKDIR=" + work(), "QAL_LIVE_CONFDIR=" + liveDir()});
            // The system's name service of the candidates knows the
            // candidates alone.
            dok::test::writeFile("/etc/netns/" + cluster_->nsOf(h) + "/hosts",
                                 "127.0.0.1 localhost\n" + addressOf("hosta") + " hosta\n" + addressOf("hostb") +
                                     " hostb\n");
        }
        setConf("hostd", {"QAL_DYNAMIC_HOST_WAIT_TIME=1"});
        std::filesystem::create_directories(work() + "/dok");
        std::filesystem::permissions(work() + "/dok", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(liveDir());
        ASSERT_NE(start("hostb", DokStart::production()), nullptr);
        ASSERT_NE(start("hosta", DokStart::production()), nullptr);
        ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
    }

    // Waits until "dokq hosts" on the host lists exactly the names.
    bool lists(const std::string& host, const std::set<std::string>& names) const {
        Table t;
        Answer a;
        const bool ok = waitForTable(
            host, {"hosts"},
            [&](Table& table) {
                std::set<std::string> listed;
                for (const auto& row : table)
                    listed.insert(row.first);
                return listed == names;
            },
            &t, &a);
        if (!ok)
            ADD_FAILURE() << host << " never listed exactly the hosts: " << a.out << a.err << logTail(host);
        return ok;
    }
    void expectDone(const Answer& a, const std::string& what) const {
        EXPECT_EQ(a.status, 0) << what << ": " << a.out << a.err << logTail("hosta");
    }
};

TEST_F(RemovalCluster, ARemovedNameComesBackAndACandidateThatMissedTheNoticeFollowsTheFiles) {
    // A name removed may be added again at once.
    expectDone(admin("hosta", {"livehost", "hostg"}), "livehost hostg");
    ASSERT_TRUE(lists("hosta", {"hosta", "hostb", "hoste", "hostg"}));
    expectDone(admin("hosta", {"rmhost", "hostg"}), "rmhost hostg");
    ASSERT_TRUE(lists("hosta", {"hosta", "hostb", "hoste"}));
    expectDone(admin("hosta", {"livehost", "hostg"}), "livehost hostg again");

    // hostb does not hear that hoste was removed: the master's notice finds
    // no connection before its time-out.
    ASSERT_TRUE(cluster_->setLinkUp("hostb", false));
    expectDone(admin("hosta", {"rmhost", "hoste"}), "rmhost hoste");
    EXPECT_TRUE(waitForLog("hosta", "sendNoticeOverConnection: the removal notice to " + addressOf("hostb")))
        << logTail("hosta");
    ASSERT_TRUE(cluster_->setLinkUp("hostb", true));
    ASSERT_TRUE(lists("hosta", {"hosta", "hostb", "hostg"}));

    // The master goes: hostb takes over with the hosts the files hold.
    stop("hosta");
    ASSERT_TRUE(waitForMaster({"hostb"}, "hostb"));
    EXPECT_TRUE(lists("hostb", {"hosta", "hostb", "hostg"}));
    EXPECT_TRUE(waitForLog("hostb", "host hoste is in neither the cluster file nor the host cache"))
        << logTail("hostb");
}

// Root on a host removes that very host: the master answers on the
// connection of the host it removes. From hostd, joined and running its
// daemon, and from hoste, a host of the cluster file without one, the tool
// reports the removal, the host is gone and the master serves on, its
// daemon's standard error free of a sanitizer's report.
TEST_F(RemovalCluster, RootOfAHostRemovesItsOwnHost) {
    ASSERT_NE(start("hostd", DokStart::production()), nullptr);
    ASSERT_TRUE(lists("hosta", {"hosta", "hostb", "hostd", "hoste"}));
    std::set<std::string> left = {"hosta", "hostb", "hostd", "hoste"};
    for (const std::string host : {"hostd", "hoste"}) {
        SCOPED_TRACE(host);
        // hoste has no files of its own: the tool reads hostd's, which name
        // the same master list and port.
        auto tool = cluster_->runOn(host, dokadminPath(), {"rmhost", host}, {"QAL_ENVDIR=" + etcOf("hostd")});
        EXPECT_EQ(tool->waitExit(), 0) << tool->err() << logTail("hosta");
        EXPECT_EQ(tool->out() + tool->err(), "OK\n");
        left.erase(host);
        EXPECT_TRUE(lists("hosta", left));
        EXPECT_EQ(masterOf("hostb"), "hosta") << logTail("hosta");
        EXPECT_EQ(logOf("hosta").find("Sanitizer"), std::string::npos) << logTail("hosta");
        EXPECT_EQ(logOf("hosta").find("Error sending dynamic removed host acknowledgement"), std::string::npos)
            << logTail("hosta");
    }
    EXPECT_EQ(ask("hostb", {"ping", "hosta"}).status, 0) << logTail("hosta");
}

TEST_F(RemovalCluster, ARemovedHostWhoseDaemonRunsJoinsAgain) {
    ASSERT_NE(start("hostd", DokStart::production()), nullptr);
    ASSERT_TRUE(lists("hosta", {"hosta", "hostb", "hostd", "hoste"}));
    expectDone(admin("hosta", {"rmhost", "hostd"}), "rmhost hostd");
    // The removal took it out of the master's table.
    EXPECT_TRUE(lists("hosta", {"hosta", "hostb", "hoste"})) << logTail("hosta");
    // The master no longer announces itself to hostd, which asks to join
    // again once its master has been silent long enough.
    EXPECT_TRUE(lists("hosta", {"hosta", "hostb", "hostd", "hoste"})) << logTail("hostd");
}

}  // namespace
