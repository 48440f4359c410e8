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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "comm/wire/header.h"
#include "daemon/runtime/sender_names.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/join_proof.h"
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

    // A name only the system's name service of the host knows (its
    // /etc/hosts), not the cluster's hosts file: the daemon asks the
    // resolver, which answers at once without a name server.
    void knownToTheSystemOf(const std::string& host, const std::string& line) const {
        std::ofstream(std::string("/etc/netns/") + cluster_->nsOf(host) + "/hosts", std::ios::app) << line << "\n";
    }
    // Whether the silent server was asked within the event deadline.
    bool nameServerAsked() const {
        return silent_->queried((int)std::chrono::duration_cast<std::chrono::milliseconds>(dok::test::kEventDeadline).count());
    }

    std::unique_ptr<SilentNameServer> silent_;
};

// A look-up deadline far beyond kAnsweredWithin: a master that waited for
// the silent server on its main loop would answer nobody meanwhile. The
// daemon fits the resolver's own time-out to it, so the look-up still runs
// (a minute of the patient resolver's) through every step of a test on a
// loaded machine: none of them outlasts it.
const char kLongDeadline[] = "QAL_MASTER_NSLOOKUP_TIMEOUT=120000";

// The same cluster admitting joining hosts from 198.18.33.40-49.
class SilentNameServerJoins : public SilentNameServerCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l = SilentNameServerCluster::layout();
        l.clusterFile =
            dok::test::dokClusterFile({{"hosta", ""}, {"hostb", ""}}, "QAL_HOST_ADDR_RANGE = 198.18.33.40-49\n");
        return l;
    }
    // Sends the join of the name from the sender with the token the master
    // answered its first join with; the join sent, as it went.
    std::string proveAndJoin(RawSender& s, const std::string& name, int refCode) {
        const std::string body = dok::test::joinBody(name);
        auto asked = request(s, "hosta", DOK_ADD_HOST, body);
        const std::string token = asked ? dok::test::proofAsked(asked->hdr.opCode, asked->body) : "";
        EXPECT_FALSE(token.empty()) << "no proof asked for\n" << logTail("hosta");
        daemontest::RawHeader h;
        h.opCode = DOK_ADD_HOST;
        h.refCode = refCode;
        const std::string proven = daemontest::rawRequest(h, dok::test::withProof(body, token));
        s.send(proven, daemontest::ipv4Address(addressOf("hosta"), kPort));
        return proven;
    }
};

// The same cluster admitting floating clients from 198.18.34.*.
class SilentNameServerFloaters : public SilentNameServerCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l = SilentNameServerCluster::layout();
        l.clusterFile = dok::test::dokClusterFile({{"hosta", ""}, {"hostb", ""}},
                                                  "FLOAT_CLIENTS = 5\nFLOAT_CLIENTS_ADDR_RANGE = 198.18.34.*\n");
        return l;
    }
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

// Addresses of the range joining with names that the silent server holds
// keep no thread past their look-ups' deadline: each resolver call is given
// what is left of it (the default deadline here, far below the resolver's
// own time-out). And the master asks for the names of the addresses
// waiting in turn: a joiner whose name the system's name service knows is
// asked as soon as a thread is free, before the other addresses' further
// names, and admitted well within its look-up's deadline.
TEST_F(SilentNameServerJoins, AJoinerIsAdmittedWhileOtherAddressesNamesHoldTheNameServer) {
    ASSERT_NO_FATAL_FAILURE(silenceNameServerOf({"hosta"}, kPatientTimeout, kPatientAttempts));
    const std::string work = dirOf("hosta") + "/work";
    std::filesystem::create_directories(work + "/dok");
    std::filesystem::permissions(work + "/dok", std::filesystem::perms::owner_all);
    setConf("hosta", {"NUV_WORKDIR=" + work});
    knownToTheSystemOf("hosta", "198.18.33.45 goodjoiner.example");
    constexpr int kHolders = 4;  // as many as the master has threads for names
    for (int i = 1; i <= kHolders; i++)
        ASSERT_NO_FATAL_FAILURE(addHost("holder" + std::to_string(i), "198.18.33.4" + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(addHost("joiner", "198.18.33.45"));
    ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb"}));
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));

    std::vector<std::unique_ptr<RawSender>> holders;
    for (int i = 1; i <= kHolders; i++) {
        holders.push_back(senderIn("holder" + std::to_string(i), Port::Privileged));
        ASSERT_TRUE(holders.back() != nullptr && holders.back()->ok());
        for (int n = 1; n <= 3; n++)
            proveAndJoin(*holders.back(), "ghost" + std::to_string(i) + "-" + std::to_string(n) + ".evil.example",
                         800 + 10 * i + n);
    }
    ASSERT_TRUE(nameServerAsked()) << "the master never asked for the names\n" << logTail("hosta");

    auto joiner = senderIn("joiner", Port::Privileged);
    ASSERT_TRUE(joiner != nullptr && joiner->ok());
    const std::string proven = proveAndJoin(*joiner, "goodjoiner.example", 900);
    const auto start = std::chrono::steady_clock::now();
    std::optional<daemontest::RawReply> answered;
    // Sent again on each "try again", as a joining daemon does.
    const bool settled = dok::test::waitFor(
        [&] {
            for (auto r = joiner->receiveNow(); r.has_value(); r = joiner->receiveNow()) {
                answered = r;
                if (r->hdr.refCode == 900 && r->hdr.opCode != DOKE_NAME_PENDING)
                    return true;
            }
            joiner->send(proven, daemontest::ipv4Address(addressOf("hosta"), kPort));
            return false;
        },
        kWithinTheDeadline);
    ASSERT_TRUE(answered.has_value()) << logTail("hosta");
    EXPECT_TRUE(settled) << "still 'try again' after " << kWithinTheDeadline.count() << " s";
    EXPECT_EQ(answered->hdr.opCode, DOKE_OK) << logTail("hosta");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinTheDeadline);
    Answer hosts = ask("hosta", {"hosts"});
    EXPECT_NE(hosts.out.find("goodjoiner"), std::string::npos) << hosts.out << hosts.err;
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

// A joining host that proved its address names itself as it likes: the
// master asks a name server about the name off its main loop only. While
// the silent server holds the look-up, everybody else is served and the
// join is answered "try again" (DOKE_NAME_PENDING), as are the joins of
// more such names from the same address than the master asks at once; a
// join from another address whose name the resolver knows is admitted once
// its look-up has answered.
TEST_F(SilentNameServerJoins, AJoinsNameLookUpHoldsNobodyElseUp) {
    ASSERT_NO_FATAL_FAILURE(silenceNameServerOf({"hosta"}, kPatientTimeout, kPatientAttempts));
    // The master's work directory, where it records the hosts that joined.
    const std::string work = dirOf("hosta") + "/work";
    std::filesystem::create_directories(work + "/dok");
    std::filesystem::permissions(work + "/dok", std::filesystem::perms::owner_all);
    setConf("hosta", {kLongDeadline, "NUV_WORKDIR=" + work});
    knownToTheSystemOf("hosta", "198.18.33.42 goodjoiner.example");
    ASSERT_NO_FATAL_FAILURE(addHost("joiner1", "198.18.33.41"));
    ASSERT_NO_FATAL_FAILURE(addHost("joiner2", "198.18.33.42"));
    ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb"}));
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));

    auto silentJoin = senderIn("joiner1", Port::Privileged);
    ASSERT_TRUE(silentJoin != nullptr && silentJoin->ok());
    const std::string proven = proveAndJoin(*silentJoin, "ghost.evil.example", 777);
    ASSERT_TRUE(nameServerAsked()) << "the master never asked for the name\n" << logTail("hosta");
    const auto start = std::chrono::steady_clock::now();
    Answer pinged = ask("hostb", {"ping", "hosta"});
    EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err << "\n" << logTail("hosta");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnsweredWithin) << logTail("hosta");
    const int within = (int)std::chrono::duration_cast<std::chrono::milliseconds>(kAnsweredWithin).count();
    auto pending = silentJoin->receiveWithin(within);
    ASSERT_TRUE(pending.has_value()) << logTail("hosta");
    EXPECT_EQ(pending->hdr.refCode, 777);
    EXPECT_EQ(pending->hdr.opCode, DOKE_NAME_PENDING);
    // Sent again, it is still waiting, not admitted.
    silentJoin->send(proven, daemontest::ipv4Address(addressOf("hosta"), kPort));
    auto again = silentJoin->receiveWithin(within);
    ASSERT_TRUE(again.has_value()) << logTail("hosta");
    EXPECT_EQ(again->hdr.opCode, DOKE_NAME_PENDING);
    for (int i = 2; i <= 8; i++) {
        proveAndJoin(*silentJoin, "ghost" + std::to_string(i) + ".evil.example", 780 + i);
        auto waiting = silentJoin->receiveWithin(within);
        ASSERT_TRUE(waiting.has_value()) << logTail("hosta");
        EXPECT_EQ(waiting->hdr.opCode, DOKE_NAME_PENDING);
    }

    auto goodJoin = senderIn("joiner2", Port::Privileged);
    ASSERT_TRUE(goodJoin != nullptr && goodJoin->ok());
    std::string goodProven = proveAndJoin(*goodJoin, "goodjoiner.example", 778);
    std::optional<daemontest::RawReply> admitted;
    for (int tries = 0; tries < 100; tries++) {
        admitted = goodJoin->receiveWithin(within);
        if (!admitted.has_value() || admitted->hdr.opCode != DOKE_NAME_PENDING)
            break;
        goodJoin->send(goodProven, daemontest::ipv4Address(addressOf("hosta"), kPort));
    }
    ASSERT_TRUE(admitted.has_value()) << logTail("hosta");
    EXPECT_EQ(admitted->hdr.opCode, DOKE_OK) << logTail("hosta");
    Answer hosts = ask("hosta", {"hosts"});
    EXPECT_NE(hosts.out.find("goodjoiner"), std::string::npos) << hosts.out << hosts.err;
    EXPECT_EQ(hosts.out.find("ghost"), std::string::npos) << hosts.out;
}

// An administrator's new host whose name the silent server holds: the
// master serves everybody meanwhile, and the tool, having asked again for
// a while, says that the name is still being looked up; a name the
// resolver knows is added through the tool as ever.
TEST_F(SilentNameServerCluster, AHostToAddWhoseNameIsLookedUpHoldsNobodyElseUp) {
    ASSERT_NO_FATAL_FAILURE(silenceNameServerOf({"hosta"}, kPatientTimeout, kPatientAttempts));
    const std::string liveDir = dirOf("hosta") + "/live";
    std::filesystem::create_directories(liveDir);
    setConf("hosta", {"QAL_LIVE_CONFDIR=" + liveDir, kLongDeadline});
    knownToTheSystemOf("hosta", "198.18.33.43 goodhost.example");
    ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb"}));
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));

    auto adding = cluster_->runOn("hosta", dokadminPath(), {"livehost", "ghost.evil.example"},
                                  {"QAL_ENVDIR=" + etcOf("hosta")});
    ASSERT_TRUE(adding != nullptr);
    ASSERT_TRUE(nameServerAsked()) << "the master never asked for the name\n" << logTail("hosta");
    const auto start = std::chrono::steady_clock::now();
    Answer pinged = ask("hostb", {"ping", "hosta"});
    EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err << "\n" << logTail("hosta");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnsweredWithin) << logTail("hosta");
    EXPECT_NE(adding->waitExit(), 0) << adding->out() << adding->err();
    EXPECT_NE(adding->err().find("looking up a name the request gives; try again"), std::string::npos)
        << adding->out() << adding->err();

    Answer added = admin("hosta", {"livehost", "goodhost.example"});
    EXPECT_EQ(added.status, 0) << added.out << added.err << "\n" << logTail("hosta");
    EXPECT_NE(added.out.find("goodhost"), std::string::npos) << added.out << added.err;
}

// A floating client of the configured range is looked up and served while
// senders outside it, each address new, flood the master with more
// datagrams than it has room to look up, their names held by the silent
// server: the range has room and a thread of its own.
TEST_F(SilentNameServerFloaters, AFloatingClientIsServedWhileForgedSendersFlood) {
    ASSERT_NO_FATAL_FAILURE(silenceNameServerOf({"hosta"}, kPatientTimeout, kPatientAttempts));
    const std::string floaterAddr = "198.18.34.5";
    ASSERT_NO_FATAL_FAILURE(addHost("outsider", "198.18.33.90"));
    ASSERT_NO_FATAL_FAILURE(addHost("floater", floaterAddr));
    knownToTheSystemOf("hosta", floaterAddr + " floater.example");
    ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb"}));
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));

    for (int i = 0; i < dok::kSenderLookupsPending + dok::kLookupThreads; i++)
        forge("outsider", "198.19." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 40000, "hosta",
              DOK_PING);
    ASSERT_TRUE(nameServerAsked()) << "the master never asked for the senders\n" << logTail("hosta");

    auto floater = senderIn("floater");
    ASSERT_TRUE(floater != nullptr && floater->ok());
    daemontest::RawHeader ping;
    ping.refCode = 5151;
    const auto start = std::chrono::steady_clock::now();
    floater->send(daemontest::rawRequest(ping), daemontest::ipv4Address(addressOf("hosta"), kPort));
    auto r = floater->receiveWithin(
        (int)std::chrono::duration_cast<std::chrono::milliseconds>(kWithinTheDeadline).count());
    if (!r.has_value()) {
        // What the master logged of the floater, wherever it is in a log
        // the flood made long.
        std::string ofFloater;
        std::istringstream lines(logOf("hosta"));
        for (std::string line; std::getline(lines, line);)
            if (line.find(floaterAddr) != std::string::npos || line.find("floater") != std::string::npos)
                ofFloater += line + "\n";
        FAIL() << "no answer within the deadline\nthe master's lines of the floater:\n"
               << ofFloater << logTail("hosta", 6000);
    }
    EXPECT_EQ(r->hdr.refCode, 5151);
    EXPECT_EQ(r->hdr.opCode, DOKE_OK) << logTail("hosta");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnsweredWithin);
    Answer hosts = ask("hosta", {"hosts"});
    EXPECT_NE(hosts.out.find("floater"), std::string::npos) << hosts.out << hosts.err;
}

}  // namespace
