// A master whose cluster lists many hosts no machine answers for still
// announces itself to every host that lives: its datagrams to those hosts,
// which wait for a next hop that never answers, keep to their share of the
// send buffer, what would pass it is counted and said in one line a round,
// not one line a host, and what the socket cannot take waits in the
// master's send queue and leaves as the socket drains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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

class MasterRounds : public testing::Test {
protected:
    void SetUp() override {
        const std::string why = NetnsCluster::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};

// One master whose cluster file the extras shape, beside `live` simulated
// hosts; everything ends with the run.
struct RoundsRun {
    NetnsCluster cluster;
    Hosts hosts;
    std::unique_ptr<HostsLife> life;
    MasterLog log;
    pid_t pid = -1;

    // Starts it all; false with the reason in *why.
    bool start(int live, const ConfExtras& extras, std::string* why) {
        if (!makeNamespaces(cluster, live, why) || !routeToNoMachine(cluster, why))
            return false;
        const std::string dir = cluster.dirOf(kMaster);
        writeConfiguration(dir, live, kPort, kExchange, extras);
        bool bound = false;
        if (!hosts.setUp(live, kPort, kExchange) || !cluster.inHost(kSimNs, [&] { bound = hosts.bindSocket(); }) ||
            !bound) {
            *why = "the live hosts' socket";
            return false;
        }
        life = std::make_unique<HostsLife>(hosts);
        dok::test::ProgramRun* master = startMaster(cluster, dir, &log, why);
        if (master == nullptr)
            return false;
        pid = master->pid();
        return true;
    }
};

TEST_F(MasterRounds, AFullSendBufferLosesNoAnnouncementToALiveHost) {
    struct Case {
        const char* name;
        const char* env;
        bool liveHearsTakeOver;  // the live host hears the start-up round
        const char* bound;       // the queue's bound the round's line names
    } cases[] = {
        {"the queue's default bound", "QAL_DOK_SNDBUF=262144\n", true, "4096"},
        {"the queue holds 100", "QAL_DOK_SNDBUF=262144\nQAL_DOK_ROUND_QUEUE=100\n", true, "100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfExtras extras;
        extras.absent = kAbsent;
        extras.env = c.env;
        RoundsRun run;
        std::string why;
        ASSERT_TRUE(run.start(1, extras, &why)) << why;
        Hosts& hosts = run.hosts;
        const MasterLog& log = run.log;
        const pid_t pid = run.pid;

        // The live host, listed last, hears the master: the start-up round
        // when the queue held it, else a later round.
        ASSERT_TRUE(dok::test::waitFor([&] { return hosts.announcements.load() > 0 || !alive(pid); }))
            << log.from(0).substr(0, 4000);
        ASSERT_TRUE(alive(pid)) << log.from(0);
        if (c.liveHearsTakeOver) {
            EXPECT_GE(hosts.takeOvers[0].load(), 1) << "the start-up announcement reached the live host";
        }
        // The master writes the round's line once the round is over, which
        // may be after the live host heard its announcement.
        const std::string dropped = "datagrams to hosts were dropped since the last round: ";
        ASSERT_TRUE(dok::test::waitFor([&] { return log.from(0).find(dropped) != std::string::npos; }))
            << log.from(0).substr(0, 4000);
        const std::string text = log.from(0);
        EXPECT_EQ(dok::test::countOf(text, "Failed to send request"), 0) << "no line a host";
        // The start-up round: one line with the count, which is most of the
        // hosts (an eighth of a socket of 512 KB holds fewer than a hundred
        // of them), past the share rather than at the queue's bound.
        const size_t at = text.find(dropped);
        ASSERT_NE(at, std::string::npos) << text.substr(0, 4000);
        const size_t count = text.rfind(": ", at - 2);
        ASSERT_NE(count, std::string::npos);
        EXPECT_GT(atol(text.c_str() + count + 2), kAbsent / 2) << text.substr(count, 300);
        EXPECT_NE(text.find("at its bound of " + std::string(c.bound) + " (QAL_DOK_ROUND_QUEUE)", at),
                  std::string::npos)
            << text.substr(at, 300);
        EXPECT_NE(text.find("went to hosts whose next hop does not answer, past the share", at), std::string::npos)
            << text.substr(at, 300);
    }
}

// A send buffer of 16 KB on a master of a hundred hosts with no machine:
// its start-up round to them keeps to the share of the buffer what waits
// for a next hop holds, the rest dropped, so that a live host listed first
// and one listed after them both hear it at once (they waited while the
// neighbours of those before them were given up, a few a second); what the
// master owes the first host afterwards (the answer to its question who
// the master is, or to its load update that asks for an announcement) is
// answered. The master says once that its buffer is too small.
TEST_F(MasterRounds, ALiveHostIsAnsweredAheadOfTheRoundToSilentHosts) {
    constexpr int kBehind = 100;
    constexpr int kFirst = 0, kLast = 1;
    struct Case {
        const char* name;
        bool question;  // else a load update asking for an announcement
    } cases[] = {
        {"a question who the master is", true},
        {"a load update that asks for the master's announcement", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfExtras extras;
        extras.absent = kBehind;
        extras.ahead = 1;
        extras.env = "QAL_DOK_SNDBUF=16384\n";
        RoundsRun run;
        std::string why;
        ASSERT_TRUE(run.start(2, extras, &why)) << why;
        Hosts& hosts = run.hosts;
        const MasterLog& log = run.log;
        const pid_t pid = run.pid;

        // Both hosts heard the start-up round, the silent hosts' datagrams
        // past the share dropped in it rather than given up one by one.
        ASSERT_TRUE(dok::test::waitFor([&] { return hosts.numConfigured.load() > 1 || !alive(pid); }))
            << log.from(0).substr(0, 4000);
        ASSERT_TRUE(alive(pid)) << log.from(0);
        EXPECT_GE(hosts.heardBy[kLast].load(), 1);
        // The master writes the round's line once the round is over, which
        // may be after the hosts heard it.
        const std::string pastShare = "went to hosts whose next hop does not answer, past the share";
        EXPECT_TRUE(dok::test::waitFor([&] { return log.from(0).find(pastShare) != std::string::npos; }))
            << log.from(0).substr(0, 4000);
        const int heard = hosts.heardBy[kFirst].load();
        if (c.question) {
            const std::string q = whoIsMasterQuestion(hostName(kFirst), 77);
            ASSERT_FALSE(q.empty());
            hosts.sendFrom(kFirst, q.data(), q.size());
        } else {
            hosts.sendLoad(kFirst, kLoadAsksForAnnouncement);
        }
        ASSERT_TRUE(dok::test::waitFor([&] { return hosts.heardBy[kFirst].load() > heard || !alive(pid); }))
            << "the first host was not answered";
        const std::string needs = "announceMaster: the UDP send buffer of 16384 bytes is too small for a round to "
                                  "the cluster's " +
                                  std::to_string(kBehind + 3) + " hosts, which needs " +
                                  std::to_string((kBehind + 3) * 4096);
        EXPECT_EQ(dok::test::countOf(log.from(0), needs), 1) << log.from(0).substr(0, 4000);
    }
}

}  // namespace
