// Machines outside the cluster whose reverse names, written by whoever holds
// their address block, say they are hosts of the cluster: the daemons ask a
// name server that answers so (the hosts' names' own addresses truthfully),
// and a name is a sender's only when the name's addresses hold the sender's
// address. Root of such a machine locks and shuts down no daemon, at the
// master or at another host, and every daemon keeps serving; a host whose
// name lists a second address of it is served from that address.
//
// Outsiders whose own names, their addresses confirming them, begin with a
// host's name or run a configured domain suffix into a label
// (hostb.evil.example, hostbcorp.example) are nobody's hosts either: the
// master judges by address. A host the master removes is refused at the
// other hosts within seconds. The cluster's own work goes on in the same
// set-up, with its names in the hosts file or only in DNS.
//
// An address a host's name stops listing, which the name server's holder
// may hand to anybody, is no longer the host's within a minute and a half.
// Strangers' datagrams, however many of them the master is asked about, take
// no question away from root's changes over a connection, and neither do
// strangers' own connections, from ordinary ports or privileged ones. A host
// of the cluster whose address has no reverse name is the cluster's at every
// host.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "comm/wire/header.h"
#include "tests/support/connection_flood.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/dokq_output.h"
#include "tests/support/forged_sender.h"
#include "tests/support/scripted_name_server.h"
#include "tests/support/silent_name_server.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36860;
const std::string kNet = "198.18.86.";
const std::string kNameServerAddr = kNet + "53";

// Outsiders and the host of the cluster each one's reverse name gives.
struct Outsider {
    std::string host;
    std::string address;
    std::string claims;
};
const std::vector<Outsider> kOutsiders = {
    {"outsider1", kNet + "150", "hostb"},
    {"outsider2", kNet + "151", "hosta"},
};
// Second addresses of the cluster's hosts, which the hosts file lists too.
struct SecondAddress {
    std::string host;
    std::string address;
    std::string target;  // the daemon that serves it
};
const std::vector<SecondAddress> kSecondAddresses = {
    {"hostb", kNet + "12", "hosta"},
    {"hosta", kNet + "11", "hostb"},
};

class ReverseNameCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kNet + "1"}, {"hostb", kNet + "2"}};
        l.port = kPort;
        for (const SecondAddress& s : kSecondAddresses)
            l.extraHostLines += s.address + " " + s.host + "\n";
        return l;
    }

    // The name server on a host of its own; the cluster's hosts and the
    // outsiders ask it. The outsiders, made after the hosts files were
    // written, are named by nobody but it; each has the cluster's files, so
    // that its tools find the daemons.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        std::map<std::string, std::string> reverse;
        std::map<std::string, std::vector<std::string>> forward = {{"hosta", {addressOf("hosta"), kNet + "11"}},
                                                                   {"hostb", {addressOf("hostb"), kNet + "12"}}};
        for (const Outsider& o : kOutsiders)
            reverse[o.address] = o.claims;
        for (const SecondAddress& s : kSecondAddresses)
            ASSERT_TRUE(cluster_->addAddresses(s.host, {s.address}));
        ASSERT_NO_FATAL_FAILURE(addHost("ns", kNameServerAddr));
        ASSERT_TRUE(cluster_->inHost("ns", [&] {
            server_ = std::make_unique<dok::test::ScriptedNameServer>(kNameServerAddr, reverse, forward);
        }));
        ASSERT_TRUE(server_->ok());
        const std::string hosts = dok::test::readFile(confOf("hosta") + "/hosts");
        for (const Outsider& o : kOutsiders) {
            ASSERT_NO_FATAL_FAILURE(addHost(o.host, o.address));
            configure(o.host, "hosta hostb");
            writeConfiguration(o.host, hosts + o.address + " " + o.host + "\n",
                               dok::test::readFile(confOf("hosta") + "/qal.shared"), dok::test::readFile(confOf("hosta") + "/qal.cluster.c1"));
        }
        for (const char* h : {"hosta", "hostb", "outsider1", "outsider2"})
            std::ofstream("/etc/netns/" + cluster_->nsOf(h) + "/resolv.conf")
                << dok::test::SilentNameServer::resolvConf(kNameServerAddr);
        ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb"}));
    }

    std::unique_ptr<dok::test::ScriptedNameServer> server_;
};

TEST_F(ReverseNameCluster, AReverseNameMakesNoOutsiderAHost) {
    for (const Outsider& o : kOutsiders) {
        SCOPED_TRACE(o.host + " says it is " + o.claims);
        // Its ping is answered once each daemon has looked its name up: as
        // a sender's without a name.
        for (const char* target : {"hosta", "hostb"}) {
            auto pinged = request(o.host, target, DOK_PING);
            ASSERT_TRUE(pinged.has_value()) << target << "\n" << logTail(target);
            EXPECT_EQ(pinged->hdr.opCode, DOKE_UNKNOWN_HOST) << target;
        }
        for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
                 {"lock", "hostb"}, {"lock", "hosta"}, {"shutdown", "hostb"}, {"shutdown", "hosta"}}) {
            Answer a = admin(o.host, words);
            EXPECT_NE(a.status, 0) << words[0] << " " << words[1] << ": " << a.out << a.err;
        }
    }
    EXPECT_GT(server_->answered(), 0) << "the name server was never asked";
    // Every daemon still serves, unlocked.
    Answer pinged = ask("hostb", {"ping", "hosta"});
    EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err << "\n" << logTail("hosta");
    pinged = ask("hosta", {"ping", "hostb"});
    EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err << "\n" << logTail("hostb");
    EXPECT_TRUE(waitForAvailable("hosta", {"hosta", "hostb"}));

    // A host's second address, which its name lists, is the host's.
    for (const SecondAddress& s : kSecondAddresses) {
        SCOPED_TRACE(s.address);
        auto sender = senderIn(s.host, Port::Ordinary, s.address);
        ASSERT_TRUE(sender != nullptr && sender->ok());
        auto pingedFrom = request(*sender, s.target, DOK_PING);
        ASSERT_TRUE(pingedFrom.has_value()) << logTail(s.target);
        EXPECT_EQ(pingedFrom->hdr.opCode, DOKE_OK) << logTail(s.target);
    }
}

// ---- Names that are not a host's own ------------------------------------------

constexpr int kForeignPort = 36870;
const std::string kForeignNet = "198.18.87.";
const std::string kForeignNameServer = kForeignNet + "53";
const std::string kStripped = "corp.example:.lab.example";

// An outsider, the host of the cluster its own name begins with, and what
// its root asks of that host's daemon (dokadmin's words).
struct Impostor {
    std::string host;
    std::string address;
    std::string name;  // its own, in its name server's zones
    std::vector<std::vector<std::string>> asks;
};
const std::vector<Impostor> kImpostors = {
    {"outsider1", kForeignNet + "99", "hostb.evil.example",
     {{"lock", "hostb"}, {"reconfig", "hostb"}, {"shutdown", "hostb"}}},
    {"outsider2", kForeignNet + "98", "hostbcorp.example",
     {{"lock", "hostb"}, {"reconfig", "hostb"}, {"shutdown", "hostb"}}},
    {"outsider3", kForeignNet + "97", "hostacorp.example",
     {{"lock", "hosta"}, {"livehost", "--host", "hosta", "d26"}, {"shutdown", "hosta"}}},
    {"outsider4", kForeignNet + "96", "hosta.evil.example",
     {{"lock", "hosta"}, {"livehost", "--host", "hosta", "d26"}, {"shutdown", "hosta"}}},
};
// A host the master adds at run time and removes; another name it could add.
const std::string kAdded = "d25";
const std::string kAddedAddr = kForeignNet + "25";
const std::string kOtherName = "d26";
// d25's second address, which the name server stops listing under d25 and
// hands to a machine of its own.
const std::string kReused = "reuser";
const std::string kReusedAddr = kForeignNet + "91";
// A host the master adds whose address has no reverse name.
const std::string kNoReverse = "d27";
const std::string kNoReverseAddr = kForeignNet + "27";
// Made-up senders whose names (their own zone's) confirm their addresses,
// on a range the hosts route nowhere.
constexpr int kStrangers = 60;
const std::string kStrangerNet = "198.19.87.";
std::string strangerAddr(int n) {
    return kStrangerNet + std::to_string(n + 1);
}
std::string strangerName(int n) {
    return "s" + std::to_string(n + 1) + ".evil.example";
}

// hosta the master, hostb an ordinary host (outside the master list), each
// with a second address that its qualified name lists, and the outsiders;
// the parameter: whether the cluster's names are in DNS only.
class ForeignNameCluster : public DokCluster, public testing::WithParamInterface<bool> {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kForeignNet + "1"}, {"hostb", kForeignNet + "2"}};
        l.port = kForeignPort;
        l.masterList = "hosta";
        l.conf = {"QAL_STRIP_DOMAIN=" + kStripped};
        return l;
    }
    std::string liveDir() const { return dirOf("hosta") + "/live"; }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        const bool dnsOnly = GetParam();
        std::filesystem::create_directories(liveDir());
        setConf("hosta", {"QAL_LIVE_CONFDIR=" + liveDir()});
        ASSERT_TRUE(cluster_->addAddresses("hosta", {kForeignNet + "11"}));
        ASSERT_TRUE(cluster_->addAddresses("hostb", {kForeignNet + "12"}));
        std::map<std::string, std::string> reverse = {
            {kForeignNet + "1", "hosta"},
            {kForeignNet + "2", "hostb"},
            {kForeignNet + "11", "hosta.lab.example"},
            {kForeignNet + "12", "hostb.corp.example"},
            {kAddedAddr, kAdded},
            {kReusedAddr, kAdded},
        };
        std::map<std::string, std::vector<std::string>> forward = {
            {"hosta", {kForeignNet + "1", kForeignNet + "11"}},
            {"hostb", {kForeignNet + "2", kForeignNet + "12"}},
            {"hosta.lab.example", {kForeignNet + "1", kForeignNet + "11"}},
            {"hostb.corp.example", {kForeignNet + "2", kForeignNet + "12"}},
            {kAdded, {kAddedAddr, kReusedAddr}},
            {kOtherName, {kForeignNet + "26"}},
            {kNoReverse, {kNoReverseAddr}},
        };
        for (const Impostor& o : kImpostors) {
            reverse[o.address] = o.name;
            forward[o.name] = {o.address};
        }
        for (int n = 0; n < kStrangers; n++) {
            reverse[strangerAddr(n)] = strangerName(n);
            forward[strangerName(n)] = {strangerAddr(n)};
        }
        ASSERT_NO_FATAL_FAILURE(addHost("ns", kForeignNameServer));
        ASSERT_TRUE(cluster_->inHost("ns", [&] {
            server_ = std::make_unique<dok::test::ScriptedNameServer>(kForeignNameServer, reverse, forward);
        }));
        ASSERT_TRUE(server_->ok());
        const std::string shared = dok::test::readFile(confOf("hosta") + "/qal.shared");
        const std::string clusterFile = dok::test::readFile(confOf("hosta") + "/qal.cluster.c1");
        const std::string hosts = dnsOnly ? "" : dok::test::readFile(confOf("hosta") + "/hosts");
        if (dnsOnly)
            for (const char* h : {"hosta", "hostb"})
                writeConfiguration(h, hosts, shared, clusterFile);
        std::vector<std::string> everyone = {"hosta", "hostb"};
        std::vector<std::pair<std::string, std::string>> machines = {
            {kAdded, kAddedAddr}, {kReused, kReusedAddr}, {kNoReverse, kNoReverseAddr}};
        for (const Impostor& o : kImpostors)
            machines.emplace_back(o.host, o.address);
        for (const auto& [host, address] : machines) {
            ASSERT_NO_FATAL_FAILURE(addHost(host, address));
            configure(host, "hosta", {"QAL_STRIP_DOMAIN=" + kStripped});
            writeConfiguration(host, hosts + address + " " + host + "\n", shared, clusterFile);
            everyone.push_back(host);
        }
        for (const std::string& h : everyone)
            std::ofstream("/etc/netns/" + cluster_->nsOf(h) + "/resolv.conf")
                << dok::test::SilentNameServer::resolvConf(kForeignNameServer);
        ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb"}));
    }
    // dokadmin's answer on the host, as expected (the failure recorded if not).
    void expectAnswer(const std::string& host, const std::vector<std::string>& words, const std::string& out,
                      const std::string& err, const std::string& daemonHost) {
        Answer a = admin(host, words);
        std::string what = host + ":";
        for (const std::string& w : words)
            what += " " + w;
        EXPECT_EQ(a.out + a.err, out + err) << what << "\n" << logTail(daemonHost);
        EXPECT_EQ(a.status, err.empty() ? 0 : 1) << what;
    }

    // Root on the master and on the ordinary host lock and unlock each
    // other, and each host's second address, which its qualified name lists
    // (the suffix configured with and without its leading dot), is the
    // host's.
    void expectHostsServeEachOther() {
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"hosta", "hostb"},
                                                                                       {"hostb", "hosta"}}) {
            expectAnswer(from, {"lock", to}, "OK\n", "", to);
            expectAnswer(from, {"unlock", to}, "OK\n", "", to);
        }
        for (const auto& [host, address, target] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"hostb", kForeignNet + "12", "hosta"}, {"hosta", kForeignNet + "11", "hostb"}}) {
            SCOPED_TRACE(address);
            auto sender = senderIn(host, Port::Ordinary, address);
            ASSERT_TRUE(sender != nullptr && sender->ok());
            auto pinged = request(*sender, target, DOK_PING);
            ASSERT_TRUE(pinged.has_value()) << logTail(target);
            EXPECT_EQ(pinged->hdr.opCode, DOKE_OK) << logTail(target);
        }
    }

    void strangersConnectWhileRootChanges(bool privileged, int perSecond);

    std::unique_ptr<dok::test::ScriptedNameServer> server_;
};

TEST_P(ForeignNameCluster, AnOutsidersOwnNameMakesItNoHostAndTheClustersWorkGoesOn) {
    // Root of each outsider is refused whatever it asks, and every daemon
    // keeps running.
    for (const Impostor& o : kImpostors) {
        SCOPED_TRACE(o.host + ", named " + o.name);
        for (const std::vector<std::string>& words : o.asks) {
            Answer a = admin(o.host, words);
            EXPECT_NE(a.status, 0) << words[0] << ": " << a.out << a.err;
        }
    }
    EXPECT_GT(server_->answered(), 0) << "the name server was never asked";
    EXPECT_TRUE(waitForAvailable("hostb", {"hosta", "hostb"}));
    Answer listed = ask("hosta", {"hosts"});
    EXPECT_EQ(dok::test::dokqTable(listed.out).count(kOtherName), 0u) << listed.out;

    ASSERT_NO_FATAL_FAILURE(expectHostsServeEachOther());

    // A host the master adds is the cluster's at the ordinary host, which
    // asks the master; once the master has removed it, within seconds no
    // longer.
    Answer added = admin("hosta", {"livehost", kAdded});
    EXPECT_EQ(added.status, 0) << added.out << added.err << logTail("hosta");
    EXPECT_EQ(added.out.rfind(kAdded + " ", 0), 0u) << added.out;
    expectAnswer(kAdded, {"lock", "hostb"}, "OK\n", "", "hostb");
    expectAnswer(kAdded, {"unlock", "hostb"}, "OK\n", "", "hostb");
    expectAnswer("hosta", {"rmhost", kAdded}, "OK\n", "", "hosta");
    const auto removed = std::chrono::steady_clock::now();
    auto sinceRemoval = [&removed] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removed)
            .count();
    };
    Answer a;
    // Until then the request is served (hostb is not locked), or told to
    // come again while the master looks the address up. The last request
    // served is timed by its start, so that the tool's own time is not
    // counted.
    long long lastServed = -1;
    EXPECT_TRUE(eventually([&] {
        const long long started = sinceRemoval();
        a = admin(kAdded, {"unlock", "hostb"});
        if (a.err == "dokadmin: 18 Host was not locked\n")
            lastServed = started;
        return a.err != "dokadmin: 18 Host was not locked\n" && a.err.find("try again") == std::string::npos;
    })) << logTail("hostb");
    EXPECT_EQ(a.err, "dokadmin: 57 Request from a non-QAL host rejected\n");
    // The master's yes, asked before the removal, is kept 5 seconds
    // (docs/senders.md), in whole seconds of the clock: nothing sent 6
    // seconds after the removal is served.
    EXPECT_LE(lastServed, 6000) << "the removed host was served " << lastServed << " ms after its removal";

    // Root on each host restarts the other's daemon, which serves again.
    expectAnswer("hosta", {"reconfig", "hostb"}, "OK\n", "", "hostb");
    EXPECT_TRUE(waitForLog("hostb", "Restarting DOK")) << logTail("hostb");
    expectAnswer("hostb", {"reconfig", "hosta"}, "OK\n", "", "hosta");
    EXPECT_TRUE(waitForLog("hosta", "Restarting DOK")) << logTail("hosta");
    EXPECT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
    EXPECT_TRUE(waitForAvailable("hostb", {"hosta", "hostb"}));
}

// Root of an outsider, which runs no daemon, asks the master to remove,
// announce to or add a host: the master list names the master alone, which
// tells the outsider at once, when it asks who the master is, that its
// machine is no host of the cluster, where the tool used to wait out its
// time-outs (20 s twice) and say the daemon was down. Nothing changes.
TEST_P(ForeignNameCluster, AnOutsiderAskingWhoTheMasterIsIsToldAtOnceItIsNoHost) {
    // Below the tool's own wait for an answer, 20 s: the answer came.
    constexpr auto kBeforeTheToolGivesUp = std::chrono::seconds(15);
    const Impostor& o = kImpostors[0];
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"rmhost", "hostb"}, {"announce", "hostb"}, {"livehost", kOtherName}}) {
        SCOPED_TRACE(words[0]);
        const auto asked = std::chrono::steady_clock::now();
        Answer a = admin(o.host, words);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(a.out + a.err, "dokadmin: 57 Request from a non-QAL host rejected\n") << logTail("hosta");
        EXPECT_EQ(a.status, 1);
        EXPECT_LT(took, kBeforeTheToolGivesUp)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    EXPECT_TRUE(waitForLog("hosta", "dispatchUdpRequest: Received request <5> from non-")) << logTail("hosta");
    Answer listed = ask("hosta", {"hosts"});
    const auto hosts = dok::test::dokqTable(listed.out);
    EXPECT_EQ(hosts.count("hostb"), 1u) << listed.out;
    EXPECT_EQ(hosts.count(kOtherName), 0u) << listed.out;
}

// d25, added with two addresses its name lists, loses the second to a
// machine of the name server's choosing, whose own name that server gives
// it; hostb's name (DNS only) stops listing hostb's second address. Each is
// refused as the host it was within a minute and a half, the master saying
// so, while d25 and hostb are served from the addresses their names list.
TEST_P(ForeignNameCluster, AnAddressTheHostsNameNoLongerListsIsNoLongerTheHosts) {
    const bool dnsOnly = GetParam();
    Answer added = admin("hosta", {"livehost", kAdded});
    ASSERT_EQ(added.status, 0) << added.out << added.err << logTail("hosta");
    // While d25's name lists it, the address is d25's at the master.
    expectAnswer(kReused, {"lock", "hosta"}, "OK\n", "", "hosta");
    expectAnswer(kReused, {"unlock", "hosta"}, "OK\n", "", "hosta");
    const std::string second = kForeignNet + "12";
    auto fromSecond = senderIn("hostb", Port::Ordinary, second);
    ASSERT_TRUE(fromSecond != nullptr && fromSecond->ok());
    auto pinged = request(*fromSecond, "hosta", DOK_PING);
    ASSERT_TRUE(pinged.has_value()) << logTail("hosta");
    EXPECT_EQ(pinged->hdr.opCode, DOKE_OK) << logTail("hosta");

    server_->relist(kAdded, {kAddedAddr});
    server_->rename(kReusedAddr, "reuser.evil.example");
    server_->relist("reuser.evil.example", {kReusedAddr});
    for (const char* name : {"hostb", "hostb.corp.example"})
        server_->relist(name, {kForeignNet + "2"});
    server_->rename(second, "b12.evil.example");
    server_->relist("b12.evil.example", {second});
    const auto changed = std::chrono::steady_clock::now();
    auto secondsSince = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - changed).count();
    };

    // Root of the machine that has d25's old address: served while the
    // master still takes the address for d25's (hosta is not locked: 18), or
    // told to come again while it looks the address up.
    Answer a;
    EXPECT_TRUE(dok::test::waitFor(
        [&] {
            a = admin(kReused, {"unlock", "hosta"});
            return a.err != "dokadmin: 18 Host was not locked\n" && a.err.find("try again") == std::string::npos;
        },
        waitCeiling(std::chrono::seconds(150))))
        << logTail("hosta");
    const auto took = secondsSince();
    EXPECT_EQ(a.err, "dokadmin: 57 Request from a non-QAL host rejected\n") << a.out << logTail("hosta");
    EXPECT_LE(took, 90) << "d25's old address was d25's " << took << " s after its name stopped listing it";
    EXPECT_NE(logOf("hosta").find("checkHostAddresses: " + kReusedAddr + " is no longer an address of host <" +
                                  kAdded + ">"),
              std::string::npos)
        << logTail("hosta");
    // hostb's second address: the master's host table (DNS only) or its
    // look-up of the address's name (hosts file) took it for hostb's. A
    // stranger's ping is refused, or not answered at all (a served one is
    // answered at once).
    EXPECT_TRUE(dok::test::waitFor(
        [&] {
            pinged = request(*fromSecond, "hosta", DOK_PING, "", std::chrono::seconds(5));
            return !pinged.has_value() || pinged->hdr.opCode != DOKE_OK;
        },
        waitCeiling(std::chrono::seconds(150))))
        << logTail("hosta");
    EXPECT_LE(secondsSince(), 90) << "hostb's old address was hostb's " << secondsSince()
                                  << " s after its name stopped listing it";
    if (dnsOnly) {
        // A ping that went unanswered within its few seconds may have been
        // sent before the master gave the address up: the line is waited for.
        EXPECT_TRUE(waitForLog("hosta", "checkHostAddresses: " + second + " is no longer an address of host <hostb>"))
            << logTail("hosta");
    }

    // The hosts themselves, from the addresses their names list.
    expectAnswer(kAdded, {"lock", "hosta"}, "OK\n", "", "hosta");
    expectAnswer(kAdded, {"unlock", "hosta"}, "OK\n", "", "hosta");
    expectAnswer("hostb", {"lock", "hosta"}, "OK\n", "", "hosta");
    expectAnswer("hostb", {"unlock", "hosta"}, "OK\n", "", "hosta");
    EXPECT_TRUE(waitForAvailable("hosta", {"hosta", "hostb"}, true));
}

// d27, added at the master, has no reverse name: root of it changes hostb,
// which asks the master about its address, as it does hosta.
TEST_P(ForeignNameCluster, AHostWhoseAddressHasNoNameIsTheClustersAtEveryHost) {
    Answer added = admin("hosta", {"livehost", kNoReverse});
    ASSERT_EQ(added.status, 0) << added.out << added.err << logTail("hosta");
    for (const char* target : {"hosta", "hostb"}) {
        expectAnswer(kNoReverse, {"lock", target}, "OK\n", "", target);
        expectAnswer(kNoReverse, {"unlock", target}, "OK\n", "", target);
    }
    // An outsider is still refused there.
    Answer a = admin(kReused, {"lock", "hostb"});
    EXPECT_NE(a.status, 0) << a.out << a.err;
}

// 60 made-up senders, each address named in its own zone, ping hostb 100
// times a second: hostb asks the master about each, a few a second. Root of
// d25, which hostb knows only from the master's word, locks and unlocks
// hostb meanwhile: every change is served.
TEST_P(ForeignNameCluster, StrangersDatagramsTakeNoQuestionARootsChangeNeeds) {
    Answer added = admin("hosta", {"livehost", kAdded});
    ASSERT_EQ(added.status, 0) << added.out << added.err << logTail("hosta");
    // The replies to the made-up senders go nowhere, as a gateway would take them.
    ASSERT_EQ(std::system(("ip -n " + cluster_->nsOf("hostb") + " route add blackhole " + kStrangerNet + "0/24").c_str()),
              0);
    std::unique_ptr<dok::test::ForgedFlood> flood;
    ASSERT_TRUE(cluster_->inHost(kImpostors[0].host, [&] { flood = std::make_unique<dok::test::ForgedFlood>(); }));
    ASSERT_TRUE(flood != nullptr && flood->ok());
    daemontest::RawHeader ping;
    ping.opCode = DOK_PING;
    const std::string bytes = daemontest::rawRequest(ping);
    const struct sockaddr_storage to = daemontest::ipv4Address(addressOf("hostb"), kForeignPort);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // 100 pings a second, the senders in turn.
    std::thread flooding([&] {
        struct in_addr first;
        inet_pton(AF_INET, strangerAddr(0).c_str(), &first);
        for (int n = 0; !stop; n++) {
            const uint32_t from = ntohl(first.s_addr) + (uint32_t)(n % kStrangers);
            if (flood->send(from, (uint16_t)(3000 + n % kStrangers), to, bytes))
                sent++;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The master is asked about the strangers before root's first change.
    const bool asked = waitForLog("hosta", "validateHostReq: <s");
    constexpr int kTries = 20;
    int served = 0;
    std::string failures;
    for (int i = 0; i < kTries && asked; i++) {
        Answer a = admin(kAdded, {i % 2 == 0 ? "lock" : "unlock", "hostb"});
        if (a.status == 0 && a.out == "OK\n")
            served++;
        else
            failures += a.out + a.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    stop = true;
    flooding.join();
    ASSERT_TRUE(asked) << "the master was never asked about a stranger\n" << logTail("hosta");
    std::cout << "root's changes served during the flood: " << served << " of " << kTries << "; pings sent "
              << sent.load() << "\n";
    EXPECT_EQ(served, kTries) << failures << logTail("hostb");
}

// Outsiders whose own zones call their names aliases of the cluster's hosts
// and give, in the same answer, the outsider's address as the host's: a
// name server that answers so for a zone of its own, or a resolver that
// passes such an answer on. The host's own name, as each daemon resolves it
// itself (the hosts file, or the name server asked about that name), does
// not list the outsider's address: root of the outsider locks, configures
// and restarts nothing, whichever host its zone names and wherever it asks.
TEST_P(ForeignNameCluster, AnOutsiderWhoseZoneCallsItsNameAHostsAliasChangesNothing) {
    struct Alias {
        std::string host;
        std::string address;
        std::string name;    // its own, whose zone calls it an alias of claims
        std::string claims;
    };
    const std::vector<Alias> aliases = {
        {"aliasb", kForeignNet + "95", "x.evil.example", "hostb"},
        {"aliasa", kForeignNet + "94", "y.evil.example", "hosta"},
    };
    const std::string shared = dok::test::readFile(confOf("hosta") + "/qal.shared");
    const std::string clusterFile = dok::test::readFile(confOf("hosta") + "/qal.cluster.c1");
    const std::string hosts = GetParam() ? "" : dok::test::readFile(confOf("hosta") + "/hosts");
    for (const Alias& o : aliases) {
        server_->rename(o.address, o.name);
        server_->alias(o.name, o.claims, {o.address});
        ASSERT_NO_FATAL_FAILURE(addHost(o.host, o.address));
        configure(o.host, "hosta", {"QAL_STRIP_DOMAIN=" + kStripped});
        writeConfiguration(o.host, hosts + o.address + " " + o.host + "\n", shared, clusterFile);
        std::ofstream("/etc/netns/" + cluster_->nsOf(o.host) + "/resolv.conf")
            << dok::test::SilentNameServer::resolvConf(kForeignNameServer);
    }
    const std::map<std::string, std::string> confBefore = {{"hosta", dok::test::readFile(etcOf("hosta") + "/qal.conf")},
                                                           {"hostb", dok::test::readFile(etcOf("hostb") + "/qal.conf")}};
    // dokadmin's final answer: "try again" while the daemon looks names up.
    auto finalAnswer = [&](const std::string& host, const std::vector<std::string>& words) {
        Answer a;
        EXPECT_TRUE(eventually([&] {
            a = admin(host, words);
            return a.err.find("try again") == std::string::npos;
        })) << a.out << a.err;
        return a;
    };
    for (const Alias& o : aliases) {
        SCOPED_TRACE(o.host + ", whose zone says " + o.name + " is " + o.claims);
        for (const std::string to : {"hostb", "hosta"}) {
            for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
                     {"lock", to}, {"setconf", to, "QAL_SET_BY_" + o.host + "=yes"}, {"reconfig", to}}) {
                const Answer a = finalAnswer(o.host, words);
                EXPECT_NE(a.status, 0) << words[0] << " " << to << ": " << a.out << a.err << "\n" << logTail(to);
            }
        }
    }
    // Nothing changed: no environment file written, no daemon restarted,
    // neither host locked (root of each locks the other), and the hosts'
    // second addresses, which their qualified names list, are still the
    // hosts'.
    for (const auto& [host, before] : confBefore)
        EXPECT_EQ(dok::test::readFile(etcOf(host) + "/qal.conf"), before) << host;
    for (const char* host : {"hosta", "hostb"})
        EXPECT_EQ(logOf(host).find("Restarting DOK"), std::string::npos) << host << "\n" << logTail(host);
    ASSERT_NO_FATAL_FAILURE(expectHostsServeEachOther());
}

// The 60 made-up senders' addresses, each named in its own zone, held by one
// outsider: they connect to hostb, the given number of times a second, from
// ordinary ports (any user's) or privileged ones (root's), each connection
// with a bare lock request. The daemons run in debug mode, whose handlers
// let any port in: each of those requests costs a question, as a change any
// user may ask does outside it. Root of d25, which hostb knows only from the
// master's word, locks and unlocks hostb at .8 s of each second, as late in
// the second as the strangers' requests may have taken its questions: at
// least 36 of its 40 changes are served.
void ForeignNameCluster::strangersConnectWhileRootChanges(bool privileged, int perSecond) {
    Answer added = admin("hosta", {"livehost", kAdded});
    ASSERT_EQ(added.status, 0) << added.out << added.err << logTail("hosta");
    const std::string outsider = kImpostors[0].host;
    std::vector<std::string> from;
    for (int n = 0; n < kStrangers; n++)
        from.push_back(strangerAddr(n));
    ASSERT_TRUE(cluster_->addAddresses(outsider, from));
    daemontest::RawHeader lock;
    lock.opCode = DOK_LOCK_HOST;
    std::unique_ptr<dok::test::ConnectionFlood> flood;
    ASSERT_TRUE(cluster_->inHost(outsider, [&] {
        flood = std::make_unique<dok::test::ConnectionFlood>(from, privileged, addressOf("hostb"), kForeignPort,
                                                             daemontest::rawRequest(lock), perSecond);
    }));
    // hostb has answered every stranger once before root's first change.
    const bool answered = eventually([&] { return flood->answered() >= kStrangers; });
    constexpr int kTries = 40;
    int served = 0;
    std::string failures;
    for (int i = 0; i < kTries && answered; i++) {
        const auto now = std::chrono::system_clock::now();
        const auto second = std::chrono::floor<std::chrono::seconds>(now);
        auto at = second + std::chrono::milliseconds(800);
        if (at <= now)
            at += std::chrono::seconds(1);
        std::this_thread::sleep_until(at);
        Answer a = admin(kAdded, {i % 2 == 0 ? "lock" : "unlock", "hostb"});
        // A change refused before leaves the lock as it was: the next one is
        // served all the same, answered with the lock's state.
        if (a.out == "OK\n" || a.err == "dokadmin: 17 Host already locked\n" ||
            a.err == "dokadmin: 18 Host was not locked\n")
            served++;
        else
            failures += a.out + a.err;
    }
    flood->stop();
    ASSERT_TRUE(answered) << "hostb answered " << flood->answered() << " of the strangers' connections\n"
                          << logTail("hostb");
    std::cout << "root's changes served while strangers connected " << perSecond << " times a second from "
              << (privileged ? "privileged" : "ordinary") << " ports: " << served << " of " << kTries
              << "; connections " << flood->opened() << " (" << flood->failed() << " not made), answers by code "
              << flood->answersText() << "\n";
    EXPECT_GE(served, 36) << failures << logTail("hostb");
}

TEST_P(ForeignNameCluster, StrangersConnectionsFromOrdinaryPortsTakeNoQuestionARootsChangeNeeds) {
    strangersConnectWhileRootChanges(false, 30);
}

TEST_P(ForeignNameCluster, StrangersConnectionsFromPrivilegedPortsTakeNoQuestionARootsChangeNeeds) {
    strangersConnectWhileRootChanges(true, 100);
}

INSTANTIATE_TEST_SUITE_P(NamesFrom, ForeignNameCluster, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "DnsOnly" : "HostsFile"; });

}  // namespace
