// A restart never lets the daemon's port go: a user of the host who is not
// root, trying to bind the daemon port (UDP and TCP, above 1023) every few
// milliseconds while `dokadmin reconfig` restarts the daemon, never gets it,
// and the restarted daemon serves on. In place (-D) and detached alike.
#include <string>

#include "tests/support/dok_cluster.h"
#include "tests/support/port_taker.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;
using dok::test::PortTaker;

constexpr int kPort = 37160;

class RestartPortCluster : public DokCluster, public testing::WithParamInterface<bool> {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", "198.18.160.1"}};
        l.port = kPort;
        l.conf = {"QAL_LOG_MASK=LOG_INFO"};
        return l;
    }
    bool detached() const { return GetParam(); }
};

TEST_P(RestartPortCluster, AUserNeverTakesThePortWhileTheDaemonRestarts) {
    if (detached()) {
        // "dok -d <dir>", which detaches: the run ends once it has.
        auto run = cluster_->runOn("hosta", dokPath(), {"-d", etcOf("hosta")}, {});
        ASSERT_EQ(run->waitExit(), 0) << run->err();
        ASSERT_TRUE(eventually([&] { return ask("hosta", {"ping", "hosta"}).status == 0; })) << logTail("hosta");
    } else {
        ASSERT_NE(start("hosta", DokStart::production()), nullptr);
    }
    PortTaker user(*cluster_, "hosta", kPort);
    ASSERT_TRUE(user.ok());
    // The user is at it before the restart (the daemon holds both ports).
    ASSERT_TRUE(eventually([&] { return !user.told().empty(); }));
    ASSERT_EQ(user.told(), "R") << "the user took the port from the running daemon";

    Answer restarted = admin("hosta", {"reconfig"});
    EXPECT_EQ(restarted.out, "OK\n") << restarted.err;
    // The new daemon answers; or the user took a port, or the new daemon
    // ended for it.
    Answer ping;
    eventually([&] {
        if (user.tookAPort() || logOf("hosta").find("Fatal error") != std::string::npos)
            return true;
        if (dok::test::countOf(logOf("hosta"), "Dok starting...") < 2)
            return false;
        ping = ask("hosta", {"ping", "hosta"});
        return ping.status == 0;
    });
    const std::string told = user.finish();
    EXPECT_EQ(told.find('U'), std::string::npos) << "the user took the UDP port during the restart";
    EXPECT_EQ(told.find('T'), std::string::npos) << "the user took the TCP port during the restart";
    EXPECT_TRUE(!told.empty() && told.back() == 'E') << "the user did not try to the end: " << told;
    EXPECT_EQ(dok::test::countOf(logOf("hosta"), "Dok starting..."), 2) << logTail("hosta");
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err << "\n" << logTail("hosta");
    if (detached() && ping.status == 0) {
        Answer down = admin("hosta", {"shutdown"});
        EXPECT_EQ(down.out, "OK\n") << down.err;
        EXPECT_TRUE(eventually([&] { return cluster_->processesInside().empty(); })) << "a daemon outlived shutdown";
    }
}

INSTANTIATE_TEST_SUITE_P(InPlaceAndDetached, RestartPortCluster, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Detached" : "InPlace"; });

}  // namespace
