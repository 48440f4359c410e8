// A master whose UDP send buffer fills with datagrams to hosts no machine
// answers for still announces itself to every host that lives: what the
// socket cannot take waits in the master's send queue and leaves as the
// socket drains, and what the queue cannot hold is counted and said in one
// line a round, not one line a host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/netns_cluster.h"
#include "tests/support/sim_cluster.h"
#include "tests/support/wait.h"

namespace {

using namespace dok::test::sim;
using dok::test::NetnsCluster;

constexpr int kPort = 36250;
constexpr int kExchange = 3;
// Hosts with no machine, listed ahead of the live one: their announcements
// overfill the socket's default send buffer many times over.
constexpr int kAbsent = 1000;

// Lines of the log that hold the text.
int linesWith(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

class MasterRounds : public testing::Test {
protected:
    void SetUp() override {
        const std::string why = NetnsCluster::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};

TEST_F(MasterRounds, AFullSendBufferLosesNoAnnouncementToALiveHost) {
    struct Case {
        const char* name;
        const char* env;
        bool liveHearsTakeOver;  // the live host hears the start-up round
        bool roundLine;          // one line says how many were dropped
    } cases[] = {
        {"the queue holds the round", "QAL_DOK_SNDBUF=262144\n", true, false},
        {"the queue holds 100", "QAL_DOK_SNDBUF=262144\nQAL_DOK_ROUND_QUEUE=100\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetnsCluster cluster;
        std::string why;
        ASSERT_TRUE(makeNamespaces(cluster, 1, &why)) << why;
        ASSERT_TRUE(routeToNoMachine(cluster, &why)) << why;
        const std::string dir = cluster.dirOf(kMaster);
        ConfExtras extras;
        extras.absent = kAbsent;
        extras.env = c.env;
        writeConfiguration(dir, 1, kPort, kExchange, extras);
        Hosts hosts;
        ASSERT_TRUE(hosts.setUp(1, kPort, kExchange));
        bool bound = false;
        ASSERT_TRUE(cluster.inHost(kSimNs, [&] { bound = hosts.bindSocket(); }));
        ASSERT_TRUE(bound) << "the live host's socket";
        HostsLife life(hosts);
        MasterLog log;
        dok::test::ProgramRun* master = startMaster(cluster, dir, &log, &why);
        ASSERT_NE(master, nullptr) << why;
        const pid_t pid = master->pid();

        // The live host, listed last, hears the master: the start-up round
        // when the queue held it, else a later round.
        ASSERT_TRUE(dok::test::waitFor([&] { return hosts.announcements.load() > 0 || !alive(pid); }))
            << log.from(0).substr(0, 4000);
        ASSERT_TRUE(alive(pid)) << log.from(0);
        const std::string text = log.from(0);
        if (c.liveHearsTakeOver) {
            EXPECT_GE(hosts.takeOvers[0].load(), 1) << "the start-up announcement reached the live host";
        }
        EXPECT_EQ(linesWith(text, "Failed to send request"), 0) << "no line a host";
        const std::string dropped = "datagrams to hosts were dropped since the last round: ";
        if (!c.roundLine) {
            EXPECT_EQ(linesWith(text, dropped), 0) << text.substr(0, 4000);
            continue;
        }
        // The start-up round: one line with the count, which is most of the
        // hosts (a socket of 512 KB takes one or two hundred of them at once).
        const size_t at = text.find(dropped);
        ASSERT_NE(at, std::string::npos) << text.substr(0, 4000);
        EXPECT_GT(atol(text.c_str() + at + dropped.size()), kAbsent / 2) << text.substr(at, 300);
        EXPECT_NE(text.find("at its bound of 100 (QAL_DOK_ROUND_QUEUE)", at), std::string::npos)
            << text.substr(at, 300);
    }
}

}  // namespace
