// A master whose name server never answers for an attacker's addresses and
// names: datagrams from addresses outside the hosts file and selections
// naming hosts nobody knows cost their senders, never the cluster's other
// requests. The master's namespace asks only a silent name server, so a
// look-up made on its main loop would hold everybody for the resolver's
// time-out each time.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

// What a look-up of the silent server takes a resolver that gives up only
// after 30 s twice: far beyond the daemon's default deadline of 5 s.
constexpr int kPatientTimeout = 30;
constexpr int kPatientAttempts = 2;
// Within the default deadline and a margin, well before the resolver gives up.
constexpr auto kWithinTheDeadline = std::chrono::seconds(20);

class SilentNameServerCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", "198.18.33.1"}, {"hostb", "198.18.33.2"}};
        l.port = kPort;
        return l;
    }

    // Starts the silent server on a host of its own; the hosts named ask
    // only it, each query given up after the seconds and attempts given.
    void silenceNameServerOf(const std::vector<std::string>& hosts, int timeoutSeconds = 3, int attempts = 2) {
        ASSERT_NO_FATAL_FAILURE(addHost("ns", kNameServerAddr));
        ASSERT_TRUE(cluster_->inHost("ns", [&] { silent_ = std::make_unique<SilentNameServer>(kNameServerAddr); }));
        ASSERT_TRUE(silent_->ok());
        for (const std::string& h : hosts)
            std::ofstream(std::string("/etc/netns/") + cluster_->nsOf(h) + "/resolv.conf")
                << SilentNameServer::resolvConf(kNameServerAddr, timeoutSeconds, attempts);
    }

    std::unique_ptr<SilentNameServer> silent_;
};

TEST_F(SilentNameServerCluster, UnknownSendersAndNamesCostNobodyElse) {
    // Hosts made after the hosts files were written: nobody knows them.
    ASSERT_NO_FATAL_FAILURE(silenceNameServerOf({"hosta"}));
    const std::vector<std::string> intruders = {"intruder1", "intruder2", "intruder3", "intruder4"};
    for (size_t i = 0; i < intruders.size(); i++)
        ASSERT_NO_FATAL_FAILURE(addHost(intruders[i], "198.18.33." + std::to_string(61 + i)));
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

// A host that is not the master judges a sender nobody knows by the name
// its background look-up found, never by a look-up of its own on the main
// loop: the sender hears its refusal once the deadline has passed, and the
// cluster's hosts are served meanwhile and after.
TEST_F(SilentNameServerCluster, ANonMasterRefusesAnUnknownSenderWithinTheDeadline) {
    ASSERT_NO_FATAL_FAILURE(silenceNameServerOf({"hostb"}, kPatientTimeout, kPatientAttempts));
    ASSERT_NO_FATAL_FAILURE(addHost("intruder", "198.18.33.71"));
    ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb"}));
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));

    auto sender = senderIn("intruder");
    ASSERT_TRUE(sender != nullptr && sender->ok());
    daemontest::RawHeader ping;
    ping.refCode = 4343;
    const auto start = std::chrono::steady_clock::now();
    sender->send(daemontest::rawRequest(ping), daemontest::ipv4Address(addressOf("hostb"), kPort));
    auto refused = sender->receiveWithin(
        (int)std::chrono::duration_cast<std::chrono::milliseconds>(kWithinTheDeadline).count());
    ASSERT_TRUE(refused.has_value()) << "no answer within the deadline\n" << logTail("hostb");
    EXPECT_EQ(refused->hdr.refCode, 4343);
    EXPECT_NE(refused->hdr.opCode, 0) << "an unknown sender is refused";

    Answer pinged = ask("hosta", {"ping", "hostb"});
    EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err << "\n" << logTail("hostb");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinTheDeadline) << logTail("hostb");
}

// A name the master has to look up for a request (here an administrator's
// new host) gets the default deadline: the request is refused once it has
// passed, not when the resolver gives up.
TEST_F(SilentNameServerCluster, TheMastersOwnLookUpsEndByTheDefaultDeadline) {
    ASSERT_NO_FATAL_FAILURE(silenceNameServerOf({"hosta"}, kPatientTimeout, kPatientAttempts));
    const std::string liveDir = dirOf("hosta") + "/live";
    std::filesystem::create_directories(liveDir);
    setConf("hosta", {"QAL_LIVE_CONFDIR=" + liveDir});
    ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb"}));
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));

    const auto start = std::chrono::steady_clock::now();
    Answer added = admin("hosta", {"livehost", "ghost.evil.example"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinTheDeadline) << added.out << added.err;
    EXPECT_NE(added.status, 0) << added.out << added.err;
    EXPECT_NE((added.out + added.err).find("not a valid host name"), std::string::npos) << added.out << added.err;

    Answer pinged = ask("hostb", {"ping", "hosta"});
    EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err << "\n" << logTail("hosta");
}

}  // namespace
