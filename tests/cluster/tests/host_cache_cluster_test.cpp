// Dynamic hosts across master changes, and the requests that rewrite a
// host's files: two master candidates share one work directory, whose host
// cache names hostd and hoste (in the hosts file only, no daemon); both
// candidates know them from the start, the cluster file's own hosts leave
// the cache, and the candidate that takes over after the master is killed
// reads the cache again. dokadmin, run as root in a namespace, sets keys of
// a host's environment file and adds cluster administrators; a request from
// an ordinary port changes nothing.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "comm/wire/header.h"
#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36770;
const std::string kHeader = "HOSTNAME  MODEL   TYPE    RESOURCES       IPADDRESS\n";
const std::string kHostd = "hostd\t!\t!\t(bigmem )\t-\n";
const std::string kHoste = "hoste\t!\t!\t()\t198.18.77.5\n";

class HostCacheCluster : public DokCluster {
protected:
    std::string work() const { return dirOf("hosta") + "/shared-work"; }
    std::string cachePath() const { return work() + "/dok/hostcache"; }

    void buildCluster() {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", "198.18.77.1"}, {"hostb", "198.18.77.2"}};
        l.port = kPort;
        l.extraHostLines = "198.18.77.4 hostd\n198.18.77.5 hoste\n";
        ASSERT_NO_FATAL_FAILURE(build(l));
        for (const char* h : {"hosta", "hostb"})
            setConf(h, {"NUV_WORKDIR=" + work()});
        std::filesystem::create_directories(work() + "/dok");
        chmod((work() + "/dok").c_str(), 0700);
    }
    void startBoth() {
        ASSERT_NE(start("hostb"), nullptr);
        ASSERT_NE(start("hosta"), nullptr);
        ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
    }
    // Waits until "dokq hosts" on the host lists hostd and hoste; their rows.
    bool waitForCachedHosts(const std::string& host, Table* hosts, Answer* a) const {
        return waitForTable(
            host, {"hosts"}, [](Table& t) { return t.count("hostd") != 0 && t.count("hoste") != 0; }, hosts, a);
    }
};

TEST_F(HostCacheCluster, CachedHostsSurviveAMasterChange) {
    ASSERT_NO_FATAL_FAILURE(buildCluster());
    dok::test::writeFile(cachePath(), kHeader + kHostd + kHoste + "hostb\t!\t!\t()\t-\n");
    ASSERT_NO_FATAL_FAILURE(startBoth());

    Table hosts;
    Answer a;
    ASSERT_TRUE(waitForCachedHosts("hostb", &hosts, &a)) << a.out << a.err << "\n" << logOf("hosta");
    EXPECT_EQ(hosts["hostd"]["RESOURCES"], "bigmem") << a.out;
    EXPECT_EQ(hosts["hoste"]["RESOURCES"], "-") << a.out;
    // The cluster file's host left the cache at the first candidate's start.
    EXPECT_EQ(dok::test::readFile(cachePath()), kHeader + kHostd + kHoste);

    stop("hosta");
    ASSERT_TRUE(waitForMaster({"hostb"}, "hostb"));
    ASSERT_TRUE(waitForLog("hostb", "This is now the master host.")) << logOf("hostb");
    Table after;
    ASSERT_TRUE(waitForCachedHosts("hostb", &after, &a)) << a.out << a.err << "\n" << logOf("hostb");
    EXPECT_EQ(after["hostd"]["RESOURCES"], hosts["hostd"]["RESOURCES"]) << a.out;
    EXPECT_EQ(after["hoste"]["RESOURCES"], hosts["hoste"]["RESOURCES"]) << a.out;
    EXPECT_EQ(after["hoste"]["ADDRESS"], "198.18.77.5") << a.out;
}

TEST_F(HostCacheCluster, ANewMasterRefusesABadCacheAndKeepsServing) {
    ASSERT_NO_FATAL_FAILURE(buildCluster());
    // A line for a name nobody resolves, without an address: refused, the
    // line after it loads.
    dok::test::writeFile(cachePath(), kHeader + "nowhere\t!\t!\t()\t-\n" + kHostd);
    ASSERT_NO_FATAL_FAILURE(startBoth());
    stop("hosta");
    ASSERT_TRUE(waitForMaster({"hostb"}, "hostb"));
    EXPECT_TRUE(waitForLog("hostb", "Duplicate entry for nowhere")) << logOf("hostb");
    Table hosts;
    Answer a;
    EXPECT_TRUE(waitForTable(
        "hostb", {"hosts"}, [](Table& t) { return t.count("hostd") != 0; }, &hosts, &a))
        << a.out << a.err;
    EXPECT_EQ(hosts.count("nowhere"), 0u) << a.out;

    // The first candidate comes back and takes the role again; its cache has
    // a keyword line it cannot use.
    dok::test::writeFile(cachePath(), "HOSTNAME MODEL TYPE RESOURCES NOSUCH\nhostd ! ! () - x\n");
    ASSERT_NE(start("hosta"), nullptr);
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
    EXPECT_TRUE(waitForLog("hosta", "keyword line format error, ignoring the whole cache file.")) << logOf("hosta");
    EXPECT_EQ(ask("hostb", {"cluster"}).status, 0);
}

TEST_F(HostCacheCluster, RootRewritesTheEnvironmentFileAndTheAdministrators) {
    ASSERT_NO_FATAL_FAILURE(buildCluster());
    const std::string env = etcOf("hostb") + "/qal.conf";
    const std::string before = dok::test::readFile(env);
    // Both mask lines let the start-up line through, whichever counts.
    dok::test::writeFile(env, before + "QAL_LOG_MASK=LOG_INFO\n#QAL_LOG_MASK=LOG_ERR\nQAL_LOG_MASK=LOG_DEBUG\n", 0640);
    ASSERT_NO_FATAL_FAILURE(startBoth());

    Answer set = admin("hosta", {"setconf", "hostb", "QAL_FOO=bar", "QAL_LOG_MASK=LOG_DEBUG"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "OK\n");
    const std::string expected =
        before + "QAL_LOG_MASK=LOG_DEBUG\n#QAL_LOG_MASK=LOG_ERR\nQAL_LOG_MASK=LOG_DEBUG\nQAL_FOO=bar\n";
    EXPECT_EQ(dok::test::readFile(env), expected);
    struct stat st;
    ASSERT_EQ(stat(env.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);

    // From an ordinary port: refused, nothing changed.
    std::string k = "QAL_FOO", v = "changed";
    char* keys[] = {k.data()};
    char* values[] = {v.data()};
    qalUpdConf body{1, keys, values};
    char buf[512];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    ASSERT_TRUE(xdr_qalUpdConf(&xdrs, &body, &hdr));
    const std::string encoded(buf, xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    auto reply = request("hosta", "hostb", DOK_UPDATE_CONF, encoded);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, DOKE_DENIED);
    EXPECT_EQ(dok::test::readFile(env), expected);

    // The daemon's own check takes the edited file.
    auto check = cluster_->runOn("hostb", dokPath(), {"-C", "-d", etcOf("hostb")}, {});
    EXPECT_EQ(check->waitExit(), 0) << check->out() << check->err();
    EXPECT_NE((check->out() + check->err()).find("Checking Done."), std::string::npos) << check->out() << check->err();

    const std::string clusterFile = confOf("hosta") + "/qal.cluster.c1";
    const std::string clusterBefore = dok::test::readFile(clusterFile);
    Answer add = admin("hosta", {"addadmins", "hosta", "alice", "root", "bob"});
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "OK\n");
    std::string clusterExpected = clusterBefore;
    const std::string line = "ADMINISTRATORS = root\n";
    ASSERT_NE(clusterExpected.find(line), std::string::npos);
    clusterExpected.replace(clusterExpected.find(line), line.size(), "ADMINISTRATORS = root alice bob\n");
    EXPECT_EQ(dok::test::readFile(clusterFile), clusterExpected);
}

}  // namespace
