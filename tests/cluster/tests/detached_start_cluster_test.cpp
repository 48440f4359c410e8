// A detached start ("dok -d <dir>", as the pages tell an operator) ends when
// the daemon is ready, with status 0, or when it has failed, with its status
// and its fatal line on standard error: never at once, before anyone knows.
// On each road a start takes: a master candidate (hosta), a host outside the
// master list (hostb), and one that takes its configuration from the master
// (hostc, QAL_GET_CONF=DOK), whose start does not wait for the master.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"
#include "tests/support/port_taker.h"

namespace {

using dok::test::DokCluster;
using dok::test::PortTaker;

constexpr int kPort = 37170;

class DetachedStartCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", "198.18.170.1"}, {"hostb", "198.18.170.2"}, {"hostc", "198.18.170.3"}};
        l.port = kPort;
        l.masterList = "hosta";
        l.conf = {"QAL_LOG_MASK=LOG_INFO"};
        return l;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        setConf("hostc", {"QAL_GET_CONF=DOK"});
    }
    // "dok -d <dir>" begun on the host.
    std::unique_ptr<dok::test::ProgramRun> startDetached(const std::string& host) const {
        return cluster_->runOn(host, dokPath(), {"-d", etcOf(host)}, {});
    }
    // A user of the host holding the port, UDP and TCP; null (a failure
    // recorded) when the user did not get it.
    std::unique_ptr<PortTaker> userHoldingThePort(const std::string& host) const {
        auto user = std::make_unique<PortTaker>(*cluster_, host, kPort);
        EXPECT_TRUE(user->ok()) << host;
        const bool holds = user->ok() && eventually([&] {
            const std::string& told = user->told();
            return told.find('U') != std::string::npos && told.find('T') != std::string::npos;
        });
        EXPECT_TRUE(holds) << host << ": the user did not get the port: " << user->told();
        return holds ? std::move(user) : nullptr;
    }
};

TEST_F(DetachedStartCluster, AStartWhosePortAUserHoldsEndsNonZeroAndSaysWhy) {
    const std::vector<std::string> hosts = {"hosta", "hostb", "hostc"};
    std::map<std::string, std::unique_ptr<PortTaker>> users;
    for (const std::string& h : hosts) {
        users[h] = userHoldingThePort(h);
        ASSERT_NE(users[h], nullptr);
    }
    // All at once: each start tries its port for about ten seconds.
    std::map<std::string, std::unique_ptr<dok::test::ProgramRun>> runs;
    for (const std::string& h : hosts)
        runs[h] = startDetached(h);
    for (const std::string& h : hosts) {
        SCOPED_TRACE(h);
        const int status = runs[h]->waitExit();
        const std::string err = runs[h]->err();
        EXPECT_EQ(status, 255) << err << logTail(h);
        EXPECT_NE(err.find("initSock: chanServSocketExt_(). A socket operation has failed on the configured UDP port <" +
                           std::to_string(kPort) + "> on host <" + h +
                           ">. Reason: <Address already in use>. Fatal error."),
                  std::string::npos)
            << err;
        // The host that waits for the master opens its sockets in that wait,
        // which ends under "main".
        const std::string exited = std::string(h == "hostc" ? "main" : "initSock") +
                                   ": DOK has exited due to a fatal error.\n";
        EXPECT_NE(err.find(exited), std::string::npos) << err;
    }
    for (auto& [h, user] : users)
        user->finish();
    EXPECT_TRUE(eventually([&] { return cluster_->processesInside().empty(); })) << "a daemon lives on";
}

TEST_F(DetachedStartCluster, AStartThatWorksEndsOnceTheDaemonServes) {
    // The host that waits for the master's configuration, while no master
    // runs: its start ends once it holds its port, which no user gets then.
    {
        auto run = startDetached("hostc");
        EXPECT_EQ(run->waitExit(), 0) << run->err() << logTail("hostc");
        EXPECT_EQ(run->err(), "");
        PortTaker user(*cluster_, "hostc", kPort);
        ASSERT_TRUE(user.ok());
        ASSERT_TRUE(eventually([&] { return !user.told().empty(); }));
        EXPECT_EQ(user.finish(), "RE") << "a user got the port of the daemon whose start went well";
        // It is still waiting, and a shutdown ends the wait.
        Answer down = admin("hostc", {"shutdown"});
        EXPECT_EQ(down.out, "OK\n") << down.err << logTail("hostc");
        EXPECT_TRUE(eventually([&] { return cluster_->processesInside().empty(); })) << "hostc's daemon lives on";
    }
    // The master candidate, while a user holds the TCP port for a while: the
    // daemon binds UDP and tries TCP again every five seconds; its start
    // ends once it has the port, and its daemon answers a ping asked once,
    // the moment the start has ended.
    {
        PortTaker user(*cluster_, "hosta", kPort, false);
        ASSERT_TRUE(user.ok());
        ASSERT_TRUE(eventually([&] { return user.told().find('T') != std::string::npos; })) << user.told();
        auto run = startDetached("hosta");
        ASSERT_TRUE(eventually([&] { return udpPortOpen("hosta", user.pid()); })) << logTail("hosta");
        EXPECT_FALSE(dok::test::processEnded(run->pid())) << "the start ended while the daemon had no TCP port";
        user.finish();
        EXPECT_EQ(run->waitExit(), 0) << run->err() << logTail("hosta");
        EXPECT_EQ(run->err(), "");
        Answer ping = ask("hosta", {"ping", "hosta"});
        EXPECT_EQ(ping.status, 0) << ping.out << ping.err << "\n" << logTail("hosta");
        EXPECT_EQ(ping.out, "hosta\n");
    }
    // A host outside the master list: its start ends with 0 and its daemon
    // answers a ping asked once, at that moment.
    {
        auto run = startDetached("hostb");
        ASSERT_EQ(run->waitExit(), 0) << run->err() << logTail("hostb");
        EXPECT_EQ(run->err(), "");
        Answer ping = ask("hostb", {"ping", "hostb"});
        EXPECT_EQ(ping.status, 0) << ping.out << ping.err << "\n" << logTail("hostb");
        EXPECT_EQ(ping.out, "hostb\n");
    }
    for (const char* h : {"hostb", "hosta"}) {
        Answer down = admin(h, {"shutdown"});
        EXPECT_EQ(down.out, "OK\n") << h << ": " << down.err;
    }
    EXPECT_TRUE(eventually([&] { return cluster_->processesInside().empty(); })) << "a daemon outlived shutdown";
}

}  // namespace
