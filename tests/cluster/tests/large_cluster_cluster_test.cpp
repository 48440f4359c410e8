// A master of 10,000 simulated hosts (tests/support/sim_cluster.h) answers
// every query of dokq and the client library whole, however large the
// answer: the load of every host and the placement of many tasks, which no
// datagram holds, the hosts' static information, a shared resource of every
// host, the cluster information and the tables. A load query asked by
// datagram is told to ask over TCP, and the library does so at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "comm/client/comm_init.h"
#include "comm/wire/header.h"
#include "conf/env_file.h"
#include "daemon/tests/decision_request.h"
#include "daemon/tests/raw_request.h"
#include "tests/support/env_guard.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/sim_cluster.h"

namespace {

using namespace dok::test::sim;
using dok::test::NetnsCluster;

constexpr int kHosts = 10000;
constexpr int kPort = 36190;
constexpr int kExchange = 3;

// The lines of a text.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class LargeCluster : public testing::Test {
protected:
    void SetUp() override {
        const std::string why = NetnsCluster::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    // One dokq run on the master's host with the master's configuration.
    struct Answer {
        int status = -1;
        std::string out;
        std::string err;
    };
    Answer dokq(NetnsCluster& cluster, const std::string& dir, const std::vector<std::string>& words) {
        auto run = cluster.runOn(kMaster, std::string(DOK_BUILD_DIR) + "/tools/dokq", words,
                                 {"QAL_ENVDIR=" + dir + "/etc"});
        Answer a;
        a.status = run->waitExit();
        a.out = run->out();
        a.err = run->err();
        return a;
    }
};

TEST_F(LargeCluster, EveryQueryAnswersTenThousandHostsWhole) {
    NetnsCluster cluster;
    std::string why;
    ASSERT_TRUE(makeNamespaces(cluster, kHosts, &why)) << why;
    const std::string dir = cluster.dirOf(kMaster);
    ConfExtras extras;
    // One instance of a shared resource on every host: its answer names
    // them all.
    extras.resources = "licence  Numeric  ()  N  (licences every host shares)\n";
    extras.sections = "\nBegin ResourceMap\nRESOURCENAME  LOCATION\nlicence  (100@[all])\nEnd ResourceMap\n";
    writeConfiguration(dir, kHosts, kPort, kExchange, extras);
    Hosts hosts;
    ASSERT_TRUE(hosts.setUp(kHosts, kPort, kExchange));
    bool bound = false;
    ASSERT_TRUE(cluster.inHost(kSimNs, [&] { bound = hosts.bindSocket(); }));
    ASSERT_TRUE(bound) << "the simulated hosts' socket";
    HostsLife life(hosts);
    MasterLog log;
    dok::test::ProgramRun* master = startMaster(cluster, dir, &log, &why);
    ASSERT_NE(master, nullptr) << why;
    const pid_t pid = master->pid();

    // Once the master serves (its announcements reach the hosts), the
    // library of this process, in the hosts' namespace, asks in host 0's
    // name until every host is available: static information held, load
    // received.
    ASSERT_TRUE(dok::test::waitFor([&] { return hosts.announcements.load() > 0 || !alive(pid); },
                                   std::chrono::seconds(600)));
    dok::test::EnvGuard env;
    env.set("QAL_ENVDIR", dir + "/etc");
    int listed = 0;
    int available = 0;
    ASSERT_TRUE(cluster.inHost(kSimNs, [&] {
        dok::commInit_();
        ASSERT_GE(initenv_(nullptr, nullptr), 0);
        ASSERT_TRUE(dok::test::waitFor(
            [&] { return !alive(pid) || (loadQuery(hostName(0), &listed, &available) >= 0 && available == kHosts + 1); },
            std::chrono::seconds(600)))
            << "listed " << listed << ", available " << available << "\n"
            << log.from(0).substr(0, 4000);
        ASSERT_TRUE(alive(pid)) << log.from(0);

        // By datagram, as a client that does not know how large the answer
        // is: the library is told to ask over TCP and gets it whole.
        listed = 0;
        ASSERT_GE(loadQuery(hostName(0), &listed, &available, 0), 0);
        EXPECT_EQ(listed, kHosts + 1);
        // What a client of the protocol alone hears: a header that says so.
        daemontest::RawSender raw(addrText(hostAddr(1)));
        ASSERT_TRUE(raw.ok());
        daemontest::Request r;
        r.names = {hostName(1)};
        r.numHosts = 99999;
        raw.send(daemontest::rawRequest({DOK_LOAD_REQ, 77}, r.encode()), daemontest::ipv4Address(kMasterAddr, kPort));
        auto told = raw.receive();
        ASSERT_TRUE(told.has_value()) << "a datagram query is always answered";
        EXPECT_EQ(told->hdr.opCode, DOKE_REPLY_TOO_LARGE);
        EXPECT_EQ(told->hdr.refCode, 77);
    }));

    // dokq on the master's host: one line per host (and the column names).
    struct Case {
        std::vector<std::string> words;
        size_t lines;
        const char* holds;  // text the answer holds
    } cases[] = {
        {{"load"}, kHosts + 2, "\nh09999 0x"},
        {{"hosts"}, kHosts + 2, "\nh09999 X86_64 "},
        {{"resources"}, 2, ",h09999"},
        {{"clusterinfo"}, 2, " 10001 0\n"},
        {{"info"}, 3, " licence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        Answer a = dokq(cluster, dir, c.words);
        ASSERT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(linesOf(a.out).size(), c.lines);
        EXPECT_NE(a.out.find(c.holds), std::string::npos) << a.out.substr(0, 2000);
    }
    // Forty thousand tasks, placed on thousands of hosts: every one placed
    // and told.
    Answer placed = dokq(cluster, dir, {"place", "-i", "40000"});
    ASSERT_EQ(placed.status, 0) << placed.err;
    EXPECT_EQ(placed.err, "") << "every task placed";
    std::vector<std::string> rows = linesOf(placed.out);
    ASSERT_GT(rows.size(), 1000u);
    long tasks = 0;
    for (size_t i = 1; i < rows.size(); i++)
        tasks += atol(rows[i].c_str() + rows[i].find(' ') + 1);
    EXPECT_EQ(tasks, 40000);
    EXPECT_TRUE(alive(pid)) << log.from(0);
}

}  // namespace
