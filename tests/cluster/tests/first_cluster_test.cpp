// The first cluster: three master candidates A, B and C (in that order of the
// master list), one daemon each in a network namespace of its own under its
// own host name, on a bridge, with one hosts file and one cluster file whose
// Parameters section compresses the timings. B and C, started first, know no
// master; A, started later, takes the master role, every host names it as
// the master and the same cluster, and A receives the static information of
// B and C; once their load reaches A, a load query lists all three. The
// master and a candidate check requirements, and a host outside the master
// list redirects the check to the master.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/fake_dok.h"
#include "tests/support/netns.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36400;

class FirstCluster : public DokCluster {
protected:
    // The three candidates (and the hosts given, outside the master list);
    // the log of hosta in production mode holds the static information it
    // receives (a level-2 debug line).
    void make(const std::vector<dok::test::DokHost>& outside = {}) {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates("198.18.0.");
        l.port = kPort;
        l.masterList = "hosta hostb hostc";
        std::vector<dok::test::DokServer> servers = {{"hosta", ""}, {"hostb", ""}, {"hostc", ""}};
        for (const auto& h : outside) {
            l.hosts.push_back(h);
            servers.push_back({h.name, ""});
        }
        l.clusterFile = dok::test::dokClusterFile(servers);
        l.conf = dok::test::kDokDebugLog;
        ASSERT_NO_FATAL_FAILURE(build(l));
        setConf("hosta", {"QAL_LOG_MASK=LOG_DEBUG2"});
    }

    // A request from the host's own address to its own daemon, with an
    // empty body or a requirement's text; its reply, or none when only a
    // hang would keep it away.
    std::optional<daemontest::RawReply> askDaemon(const std::string& host, int code,
                                                  const char* requirement = nullptr) {
        std::string body;
        if (requirement != nullptr) {
            std::string text = requirement;
            stringLen s = {text.data(), (int)text.size()};
            body = dok::test::encodeBody((xdrproc_t)xdr_stringLen, &s);
        }
        return request(host, host, code, body);
    }
    // The master the host's daemon names in its master information ("" for
    // master unknown).
    std::string masterInfoOf(const std::string& host) {
        auto r = askDaemon(host, DOK_GET_MASTINFO);
        return r.has_value() && r->hdr.opCode == DOKE_OK ? masterNamed(*r) : "";
    }
    std::string clusterNameOf(const std::string& host) {
        auto r = askDaemon(host, DOK_GET_CLUSNAME);
        return r.has_value() && r->hdr.opCode == DOKE_OK ? clusterNamed(*r) : "";
    }
};

TEST_F(FirstCluster, ThreeCandidatesElectTheFirstAndItReceivesTheOthersStaticInformation) {
    ASSERT_NO_FATAL_FAILURE(make());
    start("hostc");
    start("hostb");
    for (const char* host : {"hostb", "hostc"}) {
        std::optional<daemontest::RawReply> r;
        ASSERT_TRUE(dok::test::waitFor([&] { return (r = askDaemon(host, DOK_GET_MASTINFO)).has_value(); }))
            << host << " never answered:\n" << logOf(host);
        EXPECT_EQ(r->hdr.opCode, DOKE_MASTER_UNKNOWN) << host;
    }

    start("hosta", dok::test::DokStart::production());
    for (const std::string& host : dok::test::kDokCandidates) {
        EXPECT_TRUE(dok::test::waitFor([&] { return masterInfoOf(host) == "hosta"; }))
            << host << " names <" << masterInfoOf(host) << ">\n" << logOf(host);
        EXPECT_TRUE(dok::test::waitFor([&] { return clusterNameOf(host) == "c1"; })) << host;
    }
    for (const char* host : {"hostb", "hostc"}) {
        EXPECT_TRUE(waitForLog("hosta", std::string("updHostConf: host <") + host + "> ncpu <"))
            << "the static information of " << host << " never reached the master\n" << logOf("hosta");
    }
    EXPECT_NE(logOf("hosta").find("This is now the master host."), std::string::npos);
}

// A host that only the cluster's hosts file names (the system's name service
// of its namespace knows none) still logs, as in production, to the file of
// its name: the name is settled once the hosts file has been read.
TEST_F(FirstCluster, AHostOnlyTheHostsFileNamesLogsToTheFileOfItsName) {
    ASSERT_NO_FATAL_FAILURE(make());
    dok::test::writeFile("/etc/netns/" + cluster_->nsOf("hostb") + "/hosts", "127.0.0.1 localhost\n");
    start("hosta");
    start("hostb", dok::test::DokStart::production());
    const std::string file = logDirOf("hostb") + "/dok.log.hostb";
    EXPECT_TRUE(dok::test::waitFor([&] { return dok::test::readFile(file).find("Dok starting...") != std::string::npos; }))
        << file << "\n" << logOf("hostb");
    EXPECT_TRUE(dok::test::waitFor([&] { return masterInfoOf("hostb") == "hosta"; })) << logOf("hostb");
}

TEST_F(FirstCluster, ALoadQueryOnAClusterHostListsEveryHostWithItsLoad) {
    ASSERT_NO_FATAL_FAILURE(make());
    // The master lists a host as available once its load has arrived.
    ASSERT_NO_FATAL_FAILURE(startAll(dok::test::kDokCandidates));
    std::string out;
    Table hosts = loadTable("hostb", &out);
    for (const std::string& host : dok::test::kDokCandidates) {
        SCOPED_TRACE(host);
        ASSERT_EQ(hosts.count(host), 1u) << out;
        auto& row = hosts[host];
        ASSERT_EQ(row.count("r1m"), 1u) << out;
        EXPECT_GE(std::stod(row["r1m"]), 0.0) << out;
        EXPECT_GE(std::stod(row["ut"]), 0.0) << out;
        EXPECT_LE(std::stod(row["ut"]), 1.0) << out;
        EXPECT_GT(std::stod(row["mem"]), 0.0) << out;
    }
}

// A fourth host, hostd, serves in the cluster but is outside the master
// list: it learns the master from its announcements and sends the
// requirement checks it gets on to it.
TEST_F(FirstCluster, TheMasterAndACandidateCheckARequirementAndAHostOutsideTheMasterListRedirects) {
    ASSERT_NO_FATAL_FAILURE(make({{"hostd", "198.18.0.4"}}));
    start("hostc");
    start("hostb");
    start("hosta");
    start("hostd");
    for (const char* host : {"hosta", "hostb", "hostd"})
        ASSERT_TRUE(dok::test::waitFor([&] { return masterInfoOf(host) == "hosta"; }))
            << host << " names <" << masterInfoOf(host) << ">\n" << logOf(host);

    // The master and another candidate answer themselves; hostd's answer
    // comes from the master.
    for (const char* host : {"hosta", "hostb", "hostd"}) {
        SCOPED_TRACE(host);
        Answer a = ask(host, {"check", "select[mem>0]"});
        EXPECT_EQ(std::make_pair(a.status, a.out + a.err), std::make_pair(0, std::string("OK\n"))) << logOf(host);
    }
    auto redirected = askDaemon("hostd", DOK_CHK_RESREQ, "select[mem>0]");
    ASSERT_TRUE(redirected.has_value());
    EXPECT_EQ(redirected->hdr.opCode, DOKE_WRONG_MASTER);
    EXPECT_EQ(masterNamed(*redirected), "hosta");

    // A bad requirement: the daemon's code, and the library's error dokq
    // prints for it, wherever it is asked.
    struct Case {
        const char* requirement;
        int code;
        int error;
    } cases[] = {
        {"select[nosuch>0]", DOKE_UNKNOWN_RESNAME, KXE_UNKNOWN_RESOURCE},
        {"select[type==nosuch]", DOKE_UNKNOWN_RESVALUE, KXE_UNKNOWN_RESOURCE_VALUE},
        {"select[mem>", DOKE_BAD_RESREQ, KXE_BAD_RESREQ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requirement);
        kxerrno = c.error;
        const std::string printed = "dokq: " + std::to_string(c.error) + " " + kx_sysmsg() + "\n";
        for (const char* host : {"hosta", "hostb"}) {
            auto r = askDaemon(host, DOK_CHK_RESREQ, c.requirement);
            ASSERT_TRUE(r.has_value()) << host;
            EXPECT_EQ(r->hdr.opCode, c.code) << host;
            EXPECT_EQ(r->body, "") << host;
        }
        for (const char* host : {"hosta", "hostb", "hostd"}) {
            Answer a = ask(host, {"check", c.requirement});
            EXPECT_EQ(std::make_pair(a.status, a.out + a.err), std::make_pair(1, printed)) << host;
        }
    }
}

// With IPv6 on, the daemon's one socket is an IPv6 socket that takes IPv4
// as well: the harness sees it open (a start waits for that) and the daemon
// answers as any other.
TEST_F(FirstCluster, ADaemonWithIPv6OnStartsAndAnswers) {
    ASSERT_NO_FATAL_FAILURE(make());
    setConf("hosta", {"QAL_ENABLE_SUPPORT_IPV6=Y"});
    // IPv6 counts only where the host's name has an IPv6 address it can bind.
    const std::string v6 = "2001:db8::1";
    bool added = false;
    ASSERT_TRUE(cluster_->inHost("hosta", [&] { added = dok::test::addLoopbackAddress(v6); }));
    ASSERT_TRUE(added);
    for (const std::string& hosts : {confOf("hosta") + "/hosts", "/etc/netns/" + cluster_->nsOf("hosta") + "/hosts"})
        dok::test::writeFile(hosts, dok::test::readFile(hosts) + v6 + " hosta\n");
    dok::test::ProgramRun* run = start("hosta", dok::test::DokStart::production());
    ASSERT_NE(run, nullptr);
    char port[8];
    snprintf(port, sizeof port, ":%04X ", kPort);
    EXPECT_NE(dok::test::readFile("/proc/" + std::to_string(run->pid()) + "/net/udp6").find(port), std::string::npos)
        << "no IPv6 socket on the port";
    EXPECT_EQ(ask("hosta", {"ping", "hosta"}).status, 0) << logTail("hosta");
}

}  // namespace
