// Hosts outside the master list judging senders they do not know, with real
// daemons started as in production: a host whose master hangs keeps
// answering its own requests while strangers send datagrams and changes (the
// master is asked off the main loop, each question within its deadline), and
// a host that has no configuration yet tells root of another host to try
// again, never that the cluster has no master, and writes no error line for
// it.
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "comm/wire/header.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/forged_sender.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;

constexpr int kPort = 36117;
const std::string kNet = "198.18.117.";

// What hostb's answers to its own requests take at most while strangers
// send: far below what one question to a master that hangs held the main
// loop (20 seconds), far above what serving them takes.
constexpr auto kPromptly = std::chrono::seconds(10);

// hosta the only master candidate; hostb and hostc outside the master list,
// each knowing no more of the cluster than hosta and itself; three machines
// outside the cluster whose names the hosts file gives.
class StrangerVerdictCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kNet + "1"}, {"hostb", kNet + "2"}, {"hostc", kNet + "3"}};
        l.others = {{"outsider1", kNet + "11"}, {"outsider2", kNet + "12"}, {"outsider3", kNet + "13"}};
        l.port = kPort;
        l.masterList = "hosta";
        l.conf = {"QAL_LOG_MASK=LOG_INFO"};
        return l;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb", "hostc"}, DokStart::production()));
    }
    void TearDown() override {
        continueMaster();  // never left stopped, also when the test failed
        DokCluster::TearDown();
    }
    void stopMaster() {
        master_ = daemon("hosta")->pid();
        ASSERT_EQ(::kill(master_, SIGSTOP), 0);
    }
    void continueMaster() {
        if (master_ > 0)
            ::kill(master_, SIGCONT);
        master_ = -1;
    }
    static bool onlyTryAgain(const Answer& a) {
        return a.err == "dokadmin: 5 DOK is down; try later\n" ||
               a.err == "dokadmin: 101 Slave DOK configuration is not ready yet\n";
    }

    pid_t master_ = -1;
};

// The master stopped: each stranger's ping and an ordinary user's host
// registration from outside the cluster make hostb ask the master, which
// never answers (the same user's lock, which needs root or an
// administrator, is refused at once);
// hostb answers its own pings and queries at once meanwhile, and each
// stranger hears, once the question's deadline has passed, that no master
// could say. With the master back, the master's word is had and kept.
TEST_F(StrangerVerdictCluster, AHostWhoseMasterHangsKeepsAnsweringWhileStrangersSend) {
    ASSERT_NO_FATAL_FAILURE(stopMaster());
    std::vector<std::unique_ptr<RawSender>> strangers;
    for (const char* outsider : {"outsider1", "outsider2", "outsider3"}) {
        strangers.push_back(senderIn(outsider));
        ASSERT_TRUE(strangers.back() != nullptr && strangers.back()->ok());
        daemontest::RawHeader ping;
        ping.refCode = 4400;
        strangers.back()->send(daemontest::rawRequest(ping), daemontest::ipv4Address(addressOf("hostb"), kPort));
    }
    // A host registration asked by a user who is not root on a machine
    // outside the cluster, over a connection: any user of a cluster host may
    // ask one, so its answer waits for the master's word.
    std::optional<daemontest::RawReply> registration;
    std::jthread registrar([&] {
        daemontest::RawHeader h;
        h.opCode = DOK_REG_HOST;
        h.refCode = 4401;
        cluster_->inHost("outsider1", [&] {
            registration = dok::test::requestOverConnection(addressOf("outsider1"), false, addressOf("hostb"), kPort,
                                                    daemontest::rawRequest(h), waitCeiling());
        });
    });

    auto own = senderIn("hostb");
    ASSERT_TRUE(own != nullptr && own->ok());
    for (int code : {DOK_PING, DOK_GET_CLUSNAME, DOK_PING, DOK_GET_CLUSNAME}) {
        const auto asked = std::chrono::steady_clock::now();
        auto r = request(*own, "hostb", code, "", kPromptly);
        ASSERT_TRUE(r.has_value()) << "hostb did not answer request " << code << " within "
                                   << kPromptly.count() << " s while its master hangs\n" << logTail("hostb");
        EXPECT_EQ(r->hdr.opCode, DOKE_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, kPromptly);
    }
    // A lock from that user's port could not be served whatever the master
    // said: it is refused at once, and nobody is asked.
    const auto asked = std::chrono::steady_clock::now();
    auto refused = requestOverConnection("outsider1", "hostb", DOK_LOCK_HOST, "", false);
    ASSERT_TRUE(refused.has_value()) << logTail("hostb");
    EXPECT_EQ(refused->hdr.opCode, DOKE_DENIED);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kPromptly);

    for (auto& s : strangers) {
        auto r = s->receive();
        ASSERT_TRUE(r.has_value()) << "a stranger's ping is answered once the question's deadline has passed\n"
                                   << logTail("hostb");
        EXPECT_EQ(r->hdr.refCode, 4400);
        EXPECT_EQ(r->hdr.opCode, DOKE_MASTER_UNKNOWN);
    }
    registrar.join();
    ASSERT_TRUE(registration.has_value()) << logTail("hostb");
    EXPECT_EQ(registration->hdr.refCode, 4401);
    EXPECT_EQ(registration->hdr.opCode, DOKE_MASTER_UNKNOWN);
    // Four questions without an answer, one line.
    EXPECT_EQ(dok::test::countOf(logOf("hostb"), "askAboutSender: "), 1) << logTail("hostb");

    // With the master back its word comes: not a host of the cluster.
    continueMaster();
    std::optional<daemontest::RawReply> judged;
    EXPECT_TRUE(eventually([&] {
        judged = request(*strangers[0], "hostb", DOK_PING);
        return judged.has_value() && judged->hdr.opCode != DOKE_MASTER_UNKNOWN;
    })) << logTail("hostb");
    ASSERT_TRUE(judged.has_value());
    EXPECT_EQ(judged->hdr.opCode, DOKE_UNKNOWN_HOST);
}

// A host outside the master list restarted while its master is stopped has no
// configuration for as long as the test looks, as any such host has for the
// first seconds after its start: root of another host hears "try again"
// (101), not that no master can be located; and once the master is back, the
// same request is served.
TEST_F(StrangerVerdictCluster, AHostWithoutItsConfigurationTellsOtherHostsToTryAgain) {
    ASSERT_NO_FATAL_FAILURE(stopMaster());
    Answer restarted = admin("hostb", {"reconfig"});
    ASSERT_EQ(restarted.status, 0) << restarted.out << restarted.err;
    Answer a;
    EXPECT_TRUE(eventually([&] {
        a = admin("hostc", {"lock", "hostb"});
        return a.err != "dokadmin: 5 DOK is down; try later\n";
    })) << logTail("hostb");
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "dokadmin: 101 Slave DOK configuration is not ready yet\n") << logTail("hostb");
    EXPECT_EQ(logOf("hostb").find("No Master Information"), std::string::npos) << logTail("hostb");

    continueMaster();
    EXPECT_TRUE(eventually([&] {
        a = admin("hostc", {"lock", "hostb"});
        return !onlyTryAgain(a);
    })) << a.err << logTail("hostb");
    EXPECT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_EQ(a.out, "OK\n");
}

}  // namespace
