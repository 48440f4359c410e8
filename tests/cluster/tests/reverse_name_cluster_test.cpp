// Machines outside the cluster whose reverse names, written by whoever holds
// their address block, say they are hosts of the cluster: the daemons ask a
// name server that answers so (the hosts' names' own addresses truthfully),
// and a name is a sender's only when the name's addresses hold the sender's
// address. Root of such a machine locks and shuts down no daemon, at the
// master or at another host, and every daemon keeps serving; a host whose
// name lists a second address of it is served from that address.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "comm/wire/header.h"
#include "tests/support/dok_cluster.h"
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

}  // namespace
