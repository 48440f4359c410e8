// Hosts that join and leave a running cluster of real daemons: candidates
// hosta and hostb share one work directory (the host cache); hostd, hoste and
// hostf run daemons but are absent from the cluster file. hostd and hoste lie
// in the address range and join; hostf lies outside it and is refused. The
// master changes hands and back, an administrator removes hoste, and with
// the cluster file following membership a join and a removal edit the file
// the candidates share. A removed host whose daemon still runs joins again.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "daemon/tests/raw_request.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/fake_dok.h"
#include "tests/support/join_proof.h"

namespace {

using daemontest::RawHeader;
using daemontest::RawSender;
using dok::test::DokCluster;

constexpr int kPort = 36780;
const std::string kNet = "198.18.78.";
const std::string kHeader = "HOSTNAME  MODEL   TYPE    RESOURCES       IPADDRESS\n";

class MembershipCluster : public DokCluster {
protected:
    std::string work() const { return dirOf("hosta") + "/shared-work"; }
    std::string cachePath() const { return work() + "/dok/hostcache"; }
    std::string sharedConf() const { return dirOf("hosta") + "/shared-conf"; }

    // The lines of the host's log that hold the text, for a failure's message.
    std::string linesWith(const std::string& host, const std::string& text) const {
        std::istringstream in(logOf(host));
        std::string out = "--- " + host + " (" + text + ")\n";
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos && line.find("announceMaster") == std::string::npos)
                out += line + "\n";
        return out.size() > 30000 ? out.substr(out.size() - 30000) : out;
    }

    // The candidates in the cluster file, the three others outside it.
    void buildCluster(const std::string& sharedResources = dok::test::kBigmemResource, const std::string& range = "4-5",
                      const std::vector<dok::test::DokHost>& others = {}, const std::string& hostLines = "") {
        dok::test::DokLayout l;
        l.others = others;
        l.extraHostLines = hostLines;
        l.hosts = {{"hosta", kNet + "1"}, {"hostb", kNet + "2"}, {"hostd", kNet + "4"},
                   {"hoste", kNet + "5"}, {"hostf", kNet + "6"}};
        l.port = kPort;
        l.masterList = "hosta hostb";
        l.shared = dok::test::dokSharedFile(sharedResources);
        l.clusterFile = dok::test::dokClusterFile({{"hosta", ""}, {"hostb", ""}},
                                                  "QAL_HOST_ADDR_RANGE = " + kNet + range + "\n",
                                                  "Begin ResourceMap\nRESOURCENAME LOCATION\nEnd ResourceMap\n");
        ASSERT_NO_FATAL_FAILURE(build(l));
        for (const char* h : {"hosta", "hostb"})
            setConf(h, {"NUV_WORKDIR=" + work()});
        for (const char* h : {"hostd", "hoste", "hostf"})
            setConf(h, {"QAL_DYNAMIC_HOST_WAIT_TIME=1"});
        std::filesystem::create_directories(work() + "/dok");
        chmod((work() + "/dok").c_str(), 0700);
    }
    // The daemons run as in production: in debug mode an administrator's
    // request would pass without its checks.
    dok::test::ProgramRun* startHost(const std::string& host) { return start(host, dok::test::DokStart::production()); }
    void startCandidates() {
        ASSERT_NE(startHost("hostb"), nullptr);
        ASSERT_NE(startHost("hosta"), nullptr);
        ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
    }
    // Whether "dokq hosts" on the host lists exactly the names.
    bool waitForHosts(const std::string& host, const std::vector<std::string>& names) const {
        Table t;
        Answer a;
        const bool ok = waitForTable(
            host, {"hosts"},
            [&](Table& table) {
                if (table.size() != names.size())
                    return false;
                for (const std::string& n : names)
                    if (table.count(n) == 0)
                        return false;
                return true;
            },
            &t, &a);
        if (!ok)
            ADD_FAILURE() << host << " never listed exactly the hosts: " << a.out << a.err;
        return ok;
    }
    std::vector<std::string> cachedNames() const {
        std::vector<std::string> names;
        std::istringstream in(dok::test::readFile(cachePath()));
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line))
            names.push_back(line.substr(0, line.find('\t')));
        return names;
    }
    // The code of a raw removal request over a connection from hostb (an
    // ordinary port or a privileged one) to the master.
    int rawRemoval(bool privileged, const std::string& name, int version = NUV_XDR_VERSION) {
        std::string n = name;
        qalRemoveHost body{n.data()};
        RawHeader h;
        h.opCode = DOK_DYN_REMOVE_HOST;
        h.version = version;
        std::optional<daemontest::RawReply> r;
        EXPECT_TRUE(cluster_->inHost("hostb", [&] {
            r = dok::test::requestOverConnection(
                kNet + "2", privileged, kNet + "1", kPort,
                daemontest::rawRequest(h, dok::test::authBody(0, "root") +
                                              dok::test::encodeBody((xdrproc_t)xdr_qalRemoveHost, &body)),
                waitCeiling());
        }));
        return r.has_value() ? r->hdr.opCode : -1;
    }
};

TEST_F(MembershipCluster, HostsJoinMoveWithTheMasterAndAreRemoved) {
    ASSERT_NO_FATAL_FAILURE(buildCluster());
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    for (const char* h : {"hostd", "hoste"})
        ASSERT_NE(startHost(h), nullptr);
    // hostf may end before it would answer a ping: it is only started.
    ASSERT_NE(start("hostf"), nullptr);

    // hostf is outside the range: refused, and it ends.
    EXPECT_TRUE(waitForLog("hosta", "addHostReq: Received request <DOK_ADD_HOST> from non-QAL host " + kNet + "6"))
        << logTail("hosta");
    EXPECT_TRUE(waitForLog("hostf",
                           "hostf: outside of defined NUV_HOST_ADDR_RANGE range - add request rejected by master dok. "
                           "Exiting"))
        << logTail("hostf");
    EXPECT_GE(daemon("hostf")->waitExit(), 0) << "its process ends\n" << logTail("hostf");

    const std::vector<std::string> members = {"hosta", "hostb", "hostd", "hoste"};
    for (const char* h : {"hosta", "hostb", "hostd", "hoste"})
        ASSERT_TRUE(waitForHosts(h, members)) << logTail("hosta") << logTail(h);
    ASSERT_TRUE(waitForAvailable("hostb", members)) << logTail("hosta");
    ASSERT_TRUE(waitForAvailable("hostd", members));
    EXPECT_EQ(cachedNames().size(), 2u) << dok::test::readFile(cachePath());
    EXPECT_EQ(dok::test::readFile(cachePath()).rfind(kHeader, 0), 0u);

    // The master goes: hostb takes over, reads the cache, and the dynamic
    // hosts report to it.
    stop("hosta");
    ASSERT_TRUE(waitForMaster({"hostb", "hostd", "hoste"}, "hostb"));
    Table load;
    Answer a;
    EXPECT_TRUE(waitForTable(
        "hostd", {"load"},
        [](Table& t) {
            return t.count("hoste") != 0 && t.count("hostd") != 0 && (statusOf(t["hoste"]) & kUnavailable) == 0 &&
                   (statusOf(t["hostd"]) & kUnavailable) == 0;
        },
        &load, &a))
        << a.out << a.err << logTail("hostb");

    // hosta comes back and takes the role again; root removes hoste, whose
    // daemon is stopped first: a removed host whose daemon still runs joins
    // again when it next looks for its master (see the test below).
    ASSERT_NE(startHost("hosta"), nullptr);
    ASSERT_TRUE(waitForMaster({"hosta", "hostb", "hostd"}, "hosta"));
    ASSERT_TRUE(waitForHosts("hosta", members)) << logTail("hosta");
    stop("hoste");
    Answer rm = admin("hostb", {"rmhost", "hoste"});
    EXPECT_EQ(rm.status, 0) << rm.err << logTail("hosta");
    EXPECT_EQ(rm.out, "OK\n");
    const std::vector<std::string> left = {"hosta", "hostb", "hostd"};
    for (const char* h : {"hosta", "hostb", "hostd"})
        EXPECT_TRUE(waitForHosts(h, left)) << linesWith("hosta", "hoste") << linesWith("hoste", "");
    EXPECT_EQ(cachedNames(), std::vector<std::string>{"hostd"});
    Answer again = admin("hostb", {"rmhost", "hoste"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err.rfind("dokadmin: 16 ", 0), 0u) << again.err;
    // The master and a candidate stay.
    for (const char* held : {"hosta", "hostb"}) {
        Answer refused = admin("hostb", {"rmhost", held});
        EXPECT_EQ(refused.status, 1) << held;
        EXPECT_EQ(refused.err.rfind("dokadmin: 14 ", 0), 0u) << held << ": " << refused.err;
    }
    EXPECT_TRUE(waitForLog("hosta", "dynRmvHostReq: Host hosta is not removed: it is this host")) << logTail("hosta");

    // Refusals of the request itself.
    EXPECT_EQ(rawRemoval(false, "hostd"), DOKE_DENIED);
    EXPECT_EQ(rawRemoval(true, "hostd", 25), DOKE_BAD_DATA);
    EXPECT_TRUE(waitForLog("hosta", "dynRmvHostReq: Permission denied for a request from")) << logTail("hosta");

    // hostb forgot hoste too: as master it does not list it.
    stop("hosta");
    ASSERT_TRUE(waitForMaster({"hostb"}, "hostb"));
    EXPECT_TRUE(waitForHosts("hostb", left)) << logTail("hostb");
}

// A host removed while its daemon runs is not told: the master stops
// announcing itself to it, and when it looks for its master again it joins
// anew, as any host in the range may; its cache line comes back.
TEST_F(MembershipCluster, ARemovedHostWhoseDaemonStillRunsJoinsAgain) {
    ASSERT_NO_FATAL_FAILURE(buildCluster());
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    ASSERT_NE(startHost("hostd"), nullptr);
    ASSERT_TRUE(waitForHosts("hosta", {"hosta", "hostb", "hostd"})) << logTail("hosta") << logTail("hostd");
    ASSERT_EQ(cachedNames(), std::vector<std::string>{"hostd"});
    Answer rm = admin("hosta", {"rmhost", "hostd"});
    ASSERT_EQ(rm.status, 0) << rm.err << logTail("hosta");
    EXPECT_TRUE(cachedNames().empty()) << "the cache line went before the reply";
    Table t;
    Answer a;
    EXPECT_TRUE(waitForTable(
        "hosta", {"hosts"}, [](Table& table) { return table.count("hostd") != 0; }, &t, &a,
        std::chrono::seconds(600)))
        << a.out << a.err << linesWith("hostd", "") << logTail("hosta");
    EXPECT_EQ(cachedNames(), std::vector<std::string>{"hostd"});
}

// The cluster file follows membership: hostd's Host line and its resource-map
// instance come with its join and go with its removal; the backup holds the
// file before the change.
TEST_F(MembershipCluster, TheSharedClusterFileFollowsAJoinAndARemoval) {
    ASSERT_NO_FATAL_FAILURE(
        buildCluster(dok::test::kBigmemResource + "licA          Numeric  ()        N           (licences)\n"));
    // The candidates share one configuration directory.
    std::filesystem::create_directories(sharedConf());
    for (const char* f : {"qal.shared", "qal.cluster.c1", "hosts"})
        std::filesystem::copy_file(confOf("hosta") + "/" + f, sharedConf() + "/" + f,
                                   std::filesystem::copy_options::overwrite_existing);
    for (const char* h : {"hosta", "hostb"})
        setConf(h, {"QAL_CONFDIR=" + sharedConf(), "QAL_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y"});
    setConf("hostd", {"QAL_LOCAL_RESOURCES=\"[resource bigmem] [resourcemap 4*licA]\""});
    const std::string file = sharedConf() + "/qal.cluster.c1";
    const std::string original = dok::test::readFile(file);
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    ASSERT_NE(startHost("hostd"), nullptr);
    ASSERT_TRUE(waitForHosts("hosta", {"hosta", "hostb", "hostd"})) << logTail("hosta") << logTail("hostd");

    const std::string joined = dok::test::readFile(file);
    const size_t endHost = original.find("End Host");
    const size_t endMap = original.find("End ResourceMap");
    ASSERT_NE(endMap, std::string::npos);
    const std::string hostLine = joined.substr(endHost, joined.find("End Host") - endHost);
    EXPECT_EQ(hostLine.rfind("hostd ", 0), 0u) << joined;
    std::string expected = original;
    expected.insert(endMap, "licA 4@[hostd]\n");
    expected.insert(endHost, hostLine);
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(dok::test::readFile(sharedConf() + "/.qal.cluster.c1.bak"), original);
    EXPECT_TRUE(cachedNames().empty()) << dok::test::readFile(cachePath());

    Answer rm = admin("hosta", {"rmhost", "hostd"});
    EXPECT_EQ(rm.status, 0) << rm.err << logTail("hosta");
    EXPECT_EQ(dok::test::readFile(file), original);
}

// Root on a host outside the cluster forges joins from hoste's address, in
// the range, under hoste's own name (hoste runs no daemon): the master
// answers hoste's address, asking for the proof of it, which the forger
// never receives, and admits nothing. hostd's daemon, which does receive
// the answer, joins.
TEST_F(MembershipCluster, AForgedJoinIsNotAdmittedAJoiningDaemonIs) {
    ASSERT_NO_FATAL_FAILURE(buildCluster(dok::test::kBigmemResource, "4-5", {{"hostx", kNet + "9"}}));
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    // The answers to the forged address arrive in hoste's namespace, where
    // the test listens on the privileged port the forger claims.
    auto atE = senderIn("hoste", Port::Privileged);
    ASSERT_TRUE(atE && atE->ok());
    // Without the proof field (as older daemons send), with an empty one and
    // with a made-up token.
    const std::vector<const char*> proofs = {nullptr, "", "00112233445566778899aabbccddeeff"};
    for (const char* proof : proofs) {
        forge("hostx", kNet + "5", atE->port(), "hosta", DOK_ADD_HOST, dok::test::joinBody("hoste", proof));
        auto reply = atE->receive();
        ASSERT_TRUE(reply.has_value()) << "no answer\n" << logTail("hosta");
        EXPECT_EQ(reply->hdr.opCode, DOKE_PROVE_ADDRESS) << (proof != nullptr ? proof : "no proof field");
    }
    EXPECT_TRUE(waitForLog("hosta", "addHostReq: Refused to admit host <hoste> from " + kNet +
                                        "5:" + std::to_string(atE->port()) + ": a join without a proof of its address"))
        << logTail("hosta");
    ASSERT_NE(startHost("hostd"), nullptr);
    ASSERT_TRUE(waitForHosts("hosta", {"hosta", "hostb", "hostd"})) << logTail("hosta") << logTail("hostd");
    EXPECT_EQ(cachedNames(), std::vector<std::string>{"hostd"}) << dok::test::readFile(cachePath());
}

// The master killed in the middle of a storm of joins: the cache it leaves
// holds whole lines only, and the candidate that takes over reads every one.
TEST_F(MembershipCluster, AMasterKilledDuringAJoinStormLeavesACacheTheNextOneReads) {
    constexpr int kStorm = 50;
    std::vector<std::string> addrs;
    std::string hostLines;
    for (int i = 0; i < kStorm; i++) {
        addrs.push_back(kNet + std::to_string(100 + i));
        hostLines += addrs.back() + " s" + std::to_string(100 + i) + "\n";
    }
    ASSERT_NO_FATAL_FAILURE(
        buildCluster(dok::test::kBigmemResource, "100-149", {{"storm", addrs[0]}}, hostLines));
    ASSERT_TRUE(cluster_->addAddresses("storm", std::vector<std::string>(addrs.begin() + 1, addrs.end())));
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    ASSERT_TRUE(cluster_->inHost("storm", [&] {
        std::vector<std::unique_ptr<RawSender>> senders;
        std::vector<std::string> bodies;
        const struct sockaddr_storage master = daemontest::ipv4Address(kNet + "1", kPort);
        RawHeader h;
        h.opCode = DOK_ADD_HOST;
        for (int i = 0; i < kStorm; i++) {
            // Each from its own address and the daemon port, as joining
            // daemons ask.
            senders.push_back(std::make_unique<RawSender>(addrs[(size_t)i], RawSender::Port::Daemon, kPort));
            bodies.push_back(dok::test::joinBody("s" + std::to_string(100 + i)));
            h.refCode = i + 1;
            senders.back()->send(daemontest::rawRequest(h, bodies.back()), master);
        }
        // Each sends its join again with the token the master asked for.
        for (int i = 0; i < kStorm; i++) {
            auto asked = senders[(size_t)i]->receive();
            const std::string token = asked.has_value() ? dok::test::proofAsked(asked->hdr.opCode, asked->body) : "";
            EXPECT_FALSE(token.empty()) << i;
            h.refCode = i + 1;
            senders[(size_t)i]->send(daemontest::rawRequest(h, dok::test::withProof(bodies[(size_t)i], token)), master);
        }
        // The first replies: the master is writing the cache now.
        for (int i = 0; i < 5; i++)
            senders[(size_t)i]->receive();
    }));
    stop("hosta");
    ASSERT_TRUE(waitForMaster({"hostb"}, "hostb"));
    const std::vector<std::string> cached = cachedNames();
    ASSERT_GE(cached.size(), 5u) << dok::test::readFile(cachePath());
    Table hosts;
    Answer a;
    EXPECT_TRUE(waitForTable(
        "hostb", {"hosts"},
        [&](Table& t) {
            for (const std::string& name : cached)
                if (t.count(name) == 0)
                    return false;
            return true;
        },
        &hosts, &a))
        << dok::test::readFile(cachePath()) << a.out << logTail("hostb");
}

}  // namespace
