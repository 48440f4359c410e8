// A master whose name server never answers for an attacker's addresses and
// names: datagrams from addresses outside the hosts file and selections
// naming hosts nobody knows cost their senders, never the cluster's other
// requests. The master's namespace asks only a silent name server, so a
// look-up made on its main loop would hold everybody for the resolver's
// time-out each time.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/dok_cluster.h"
#include "tests/support/silent_name_server.h"

namespace {

using dok::test::DokCluster;
using dok::test::SilentNameServer;

constexpr int kPort = 36330;
const char kNameServerAddr[] = "198.18.33.53";
// What a master held by the resolver would miss: each look-up of the silent
// server takes it 3 s twice.
constexpr auto kAnsweredWithin = std::chrono::seconds(10);

class SilentNameServerCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", "198.18.33.1"}, {"hostb", "198.18.33.2"}};
        l.port = kPort;
        return l;
    }
};

TEST_F(SilentNameServerCluster, UnknownSendersAndNamesCostNobodyElse) {
    // Hosts made after the hosts files were written: nobody knows them.
    ASSERT_NO_FATAL_FAILURE(addHost("ns", kNameServerAddr));
    const std::vector<std::string> intruders = {"intruder1", "intruder2", "intruder3", "intruder4"};
    for (size_t i = 0; i < intruders.size(); i++)
        ASSERT_NO_FATAL_FAILURE(addHost(intruders[i], "198.18.33." + std::to_string(61 + i)));
    std::unique_ptr<SilentNameServer> silent;
    ASSERT_TRUE(cluster_->inHost("ns", [&] { silent = std::make_unique<SilentNameServer>(kNameServerAddr); }));
    ASSERT_TRUE(silent->ok());
    std::ofstream(std::string("/etc/netns/") + cluster_->nsOf("hosta") + "/resolv.conf")
        << SilentNameServer::resolvConf(kNameServerAddr);
    ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb"}));
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));

    // A selection naming hosts nobody knows is judged without asking.
    auto start = std::chrono::steady_clock::now();
    Answer load = ask("hostb", {"load", "select[hname=='q1.evil.example' || hname=='q2.evil.example' || "
                                        "hname=='q3.evil.example']"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnsweredWithin) << load.out << load.err;
    EXPECT_NE(load.err.find("Not enough host(s)"), std::string::npos)
        << "no host is named so: " << load.out << load.err;

    // Every intruder pings the master; then a host of the cluster does.
    std::vector<std::unique_ptr<RawSender>> senders;
    for (const std::string& intruder : intruders) {
        senders.push_back(senderIn(intruder));
        ASSERT_TRUE(senders.back() != nullptr && senders.back()->ok());
        daemontest::RawHeader ping;
        ping.refCode = 4242;
        senders.back()->send(daemontest::rawRequest(ping), daemontest::ipv4Address(addressOf("hosta"), kPort));
    }
    start = std::chrono::steady_clock::now();
    Answer pinged = ask("hostb", {"ping", "hosta"});
    EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err << "\n" << logTail("hosta");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnsweredWithin) << logTail("hosta");

    // Each intruder hears, once the master has given up on its name, that it
    // is unknown.
    for (auto& s : senders) {
        auto r = s->receive();
        ASSERT_TRUE(r.has_value()) << logTail("hosta");
        EXPECT_EQ(r->hdr.refCode, 4242);
        EXPECT_EQ(r->hdr.opCode, DOKE_UNKNOWN_HOST);
    }
}

}  // namespace
