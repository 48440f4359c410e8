// The first cluster: three master candidates A, B and C (in that order of the
// master list), one daemon each in a network namespace of its own under its
// own host name, on a bridge, with one hosts file and one cluster file whose
// Parameters section compresses the timings. B and C, started first, know no
// master; A, started later, takes the master role, every host names it as
// the master and the same cluster, and A receives the static information of
// B and C; once their load reaches A, a load query lists all three. The
// master and a candidate check requirements, and a host outside the master
// list redirects the check to the master.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dok::test::NetnsCluster;

constexpr int kPort = 36400;
const char* const kHosts[][2] = {{"hosta", "198.18.0.1"}, {"hostb", "198.18.0.2"}, {"hostc", "198.18.0.3"}};

const char kShared[] =
    "Begin Cluster\nCLUSTERNAME\nc1\nEnd Cluster\n\n"
    "Begin HostType\nTYPENAME\nLINUX64\nEnd HostType\n\n"
    "Begin HostModel\nMODELNAME  CPUFACTOR  ARCHITECTURE\nm1         10.0       (a1)\nEnd HostModel\n\n"
    "Begin Resource\nRESOURCENAME  TYPE     INTERVAL  INCREASING  DESCRIPTION\n"
    "bigmem        Boolean  ()        ()          (big memory)\nEnd Resource\n";

// Type and model are detected: the master takes them from each host's
// static information.
const char kClusterFile[] =
    "Begin Parameters\nEXINTERVAL = 1\nEDOK_POLL_INTERVAL = 0.5\nPROBE_TIMEOUT = 1\nEnd Parameters\n\n"
    "Begin Host\nHOSTNAME  MODEL  TYPE  SERVER  RESOURCES\n"
    "hosta     !      !     1       ()\n"
    "hostb     !      !     1       ()\n"
    "hostc     !      !     1       ()\n"
    "End Host\n";

std::string nodePath() {
    return std::string(DOK_BUILD_DIR) + "/tests/cluster/dok_node";
}
std::string dokqPath() {
    return std::string(DOK_BUILD_DIR) + "/tools/dokq";
}

// One host of "dokq load": its status word and values by index name.
struct LoadLine {
    unsigned status = 0;
    std::map<std::string, double> values;
};

// The hosts of dokq load's output by name; empty when it is not that output.
std::map<std::string, LoadLine> parseLoad(const std::string& out) {
    std::map<std::string, LoadLine> hosts;
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> columns;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (columns.empty()) {
            if (w.size() < 2 || w[0] != "HOST_NAME" || w[1] != "STATUS")
                return {};
            columns = w;
            continue;
        }
        if (w.size() != columns.size())
            return {};
        LoadLine& h = hosts[w[0]];
        h.status = (unsigned)std::stoul(w[1], nullptr, 16);
        for (size_t i = 2; i < w.size(); i++)
            h.values[columns[i]] = std::stod(w[i]);
    }
    return hosts;
}

// A reply: its code and body.
struct Reply {
    int code;
    std::string body;
};

class FirstCluster : public testing::Test {
protected:
    void SetUp() override {
        std::string why = NetnsCluster::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        cluster_ = std::make_unique<NetnsCluster>();
        ASSERT_TRUE(cluster_->ok());
        for (const auto& h : kHosts)
            ASSERT_TRUE(cluster_->addHost(h[0], h[1])) << h[0];
        for (const auto& h : kHosts) {
            std::string dir = cluster_->dirOf(h[0]);
            dok::test::writeFile(dir + "/qal.conf", "QAL_ENABLE_NUV=n\nQAL_MASTER_LIST=\"hosta hostb hostc\"\n"
                                                    "QAL_DOK_PORT=" + std::to_string(kPort) +
                                                        "\nQAL_CONFDIR=" + dir + "\nQAL_SERVERDIR=" + dir + "\n");
        }
        cluster_->writeEverywhere("hosts", cluster_->hostsFile());
        cluster_->writeEverywhere("qal.shared", kShared);
        cluster_->writeEverywhere("qal.cluster.c1", kClusterFile);
    }
    void TearDown() override { cluster_.reset(); }

    void start(const std::string& host) {
        auto* run = cluster_->start(host, nodePath(), {cluster_->dirOf(host)}, {});
        ASSERT_NE(run, nullptr);
        ASSERT_GT(run->pid(), 0);
    }

    // One request from the host's own address to its own daemon, from inside
    // its namespace, with an empty body or a requirement's text; the reply
    // within a second, or none.
    std::optional<Reply> ask(const std::string& host, int code, const char* requirement = nullptr) {
        int fd = -1;
        const std::string address = cluster_->addressOf(host);
        EXPECT_TRUE(cluster_->inHost(host, [&] { fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
        if (fd < 0)
            return std::nullopt;
        struct sockaddr_in self = {};
        self.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &self.sin_addr);
        std::optional<Reply> reply;
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&self), sizeof self) == 0) {
            NUVHeader hdr;
            initNUVHeader_(&hdr);
            hdr.opCode = (int16_t)code;
            hdr.refCode = 321;
            char buf[8192];
            XDR xdrs;
            xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
            std::string text = requirement != nullptr ? requirement : "";
            stringLen body = {text.data(), (int)text.size()};
            bool encoded = xdr_encodeMsg_NUV(&xdrs, requirement != nullptr ? &body : nullptr, &hdr,
                                             (xdrproc_t)xdr_stringLen, 0, nullptr);
            int len = (int)xdr_getpos(&xdrs);
            xdr_destroy(&xdrs);
            struct sockaddr_in to = self;
            to.sin_port = htons(kPort);
            struct pollfd p = {fd, POLLIN, 0};
            if (encoded && sendto(fd, buf, (size_t)len, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) == len &&
                poll(&p, 1, 1000) == 1) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0) {
                    xdrmem_create(&xdrs, buf, (u_int)n, XDR_DECODE);
                    NUVHeader back;
                    initNUVHeader_(&back);
                    if (xdr_NUVHeader(&xdrs, &back) && back.refCode == 321) {
                        size_t at = xdr_getpos(&xdrs);
                        reply = Reply{back.opCode, std::string(buf + at, (size_t)n - at)};
                    }
                    xdr_destroy(&xdrs);
                }
            }
        }
        close(fd);
        return reply;
    }

    // Asks until the daemon answers (it may still be starting); the reply, or
    // none at the event deadline.
    std::optional<Reply> askUntilAnswered(const std::string& host, int code) {
        std::optional<Reply> r;
        dok::test::waitFor([&] { return (r = ask(host, code)).has_value(); });
        return r;
    }

    // The master the host's daemon names ("" for master unknown).
    std::string masterOf(const std::string& host) {
        auto r = ask(host, DOK_GET_MASTINFO);
        return r.has_value() && r->code == DOKE_OK ? masterNamed(*r) : "";
    }
    // The master's name a reply's body carries ("" when it does not decode).
    static std::string masterNamed(const Reply& r) {
        Reply copy = r;
        masterInfo info = {};
        XDR xdrs;
        xdrmem_create(&xdrs, copy.body.data(), (u_int)copy.body.size(), XDR_DECODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        bool ok = xdr_masterInfo(&xdrs, &info, &hdr);
        xdr_destroy(&xdrs);
        return ok ? info.masterName : "";
    }

    std::string clusterNameOf(const std::string& host) {
        auto r = ask(host, DOK_GET_CLUSNAME);
        if (!r.has_value() || r->code != DOKE_OK)
            return "";
        char name[KX_NAMELEN + 1] = "";
        char* p = name;
        XDR xdrs;
        xdrmem_create(&xdrs, r->body.data(), (u_int)r->body.size(), XDR_DECODE);
        bool ok = xdr_string(&xdrs, &p, KX_NAMELEN);
        xdr_destroy(&xdrs);
        return ok ? name : "";
    }

    // What "dokq load" prints on the host, or why it failed.
    std::string dokqLoad(const std::string& host) {
        auto run = cluster_->runOn(host, dokqPath(), {"load"}, {"QAL_ENVDIR=" + cluster_->dirOf(host)});
        if (run == nullptr)
            return "dokq did not start";
        const int status = run->waitExit();
        return status == 0 ? run->out() : "dokq exited " + std::to_string(status) + ": " + run->err();
    }

    // What "dokq check <requirement>" prints on the host (stdout, then
    // stderr) and its exit status.
    std::pair<int, std::string> dokqCheck(const std::string& host, const std::string& requirement) {
        auto run = cluster_->runOn(host, dokqPath(), {"check", requirement}, {"QAL_ENVDIR=" + cluster_->dirOf(host)});
        if (run == nullptr)
            return {-1, "dokq did not start"};
        const int status = run->waitExit();
        return {status, run->out() + run->err()};
    }

    // The daemon log of the host.
    std::string logOf(const std::string& host) const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(cluster_->dirOf(host), ec))
            if (e.path().filename().string().rfind("dok.log", 0) == 0)
                all += dok::test::readFile(e.path().string());
        return all;
    }

    std::unique_ptr<NetnsCluster> cluster_;
};

TEST_F(FirstCluster, ThreeCandidatesElectTheFirstAndItReceivesTheOthersStaticInformation) {
    start("hostc");
    start("hostb");
    for (const char* host : {"hostb", "hostc"}) {
        auto r = askUntilAnswered(host, DOK_GET_MASTINFO);
        ASSERT_TRUE(r.has_value()) << host << " never answered:\n" << logOf(host);
        EXPECT_EQ(r->code, DOKE_MASTER_UNKNOWN) << host;
    }

    start("hosta");
    for (const auto& h : kHosts) {
        const std::string host = h[0];
        EXPECT_TRUE(dok::test::waitFor([&] { return masterOf(host) == "hosta"; }))
            << host << " names <" << masterOf(host) << ">\n" << logOf(host);
        EXPECT_TRUE(dok::test::waitFor([&] { return clusterNameOf(host) == "c1"; })) << host;
    }
    for (const char* host : {"hostb", "hostc"}) {
        std::string line = std::string("updHostConf: host <") + host + "> ncpu <";
        EXPECT_TRUE(dok::test::waitFor([&] { return logOf("hosta").find(line) != std::string::npos; }))
            << "the static information of " << host << " never reached the master\n" << logOf("hosta");
    }
    EXPECT_NE(logOf("hosta").find("This is now the master host."), std::string::npos);
}

TEST_F(FirstCluster, ALoadQueryOnAClusterHostListsEveryHostWithItsLoad) {
    start("hostc");
    start("hostb");
    start("hosta");
    for (const auto& h : kHosts) {
        const std::string host = h[0];
        ASSERT_TRUE(dok::test::waitFor([&] { return masterOf(host) == "hosta"; }))
            << host << " names <" << masterOf(host) << ">\n" << logOf(host);
    }
    // The master lists a host as available once its load has arrived.
    std::string out;
    std::map<std::string, LoadLine> hosts;
    const bool allAvailable = dok::test::waitFor([&] {
        out = dokqLoad("hostb");
        hosts = parseLoad(out);
        if (hosts.size() != 3)
            return false;
        for (const auto& [name, line] : hosts)
            if (line.status & 0x10000)
                return false;
        return true;
    });
    ASSERT_TRUE(allAvailable) << out << "\n" << logOf("hosta");
    for (const auto& h : kHosts) {
        SCOPED_TRACE(h[0]);
        ASSERT_EQ(hosts.count(h[0]), 1u) << out;
        const LoadLine& line = hosts[h[0]];
        ASSERT_EQ(line.values.count("r1m"), 1u) << out;
        EXPECT_GE(line.values.at("r1m"), 0.0) << out;
        EXPECT_GE(line.values.at("ut"), 0.0) << out;
        EXPECT_LE(line.values.at("ut"), 1.0) << out;
        EXPECT_GT(line.values.at("mem"), 0.0) << out;
    }
}

// A fourth host, hostd, serves in the cluster but is outside the master
// list: it learns the master from its announcements and sends the
// requirement checks it gets on to it.
TEST_F(FirstCluster, TheMasterAndACandidateCheckARequirementAndAHostOutsideTheMasterListRedirects) {
    ASSERT_TRUE(cluster_->addHost("hostd", "198.18.0.4"));
    const std::string dirD = cluster_->dirOf("hostd");
    dok::test::writeFile(dirD + "/qal.conf", "QAL_ENABLE_NUV=n\nQAL_MASTER_LIST=\"hosta hostb hostc\"\n"
                                             "QAL_DOK_PORT=" + std::to_string(kPort) +
                                                 "\nQAL_CONFDIR=" + dirD + "\nQAL_SERVERDIR=" + dirD + "\n");
    std::string clusterFile = kClusterFile;
    const std::string lastHost = "hostc     !      !     1       ()\n";
    clusterFile.insert(clusterFile.find(lastHost) + lastHost.size(), "hostd     !      !     1       ()\n");
    cluster_->writeEverywhere("hosts", cluster_->hostsFile());
    cluster_->writeEverywhere("qal.shared", kShared);
    cluster_->writeEverywhere("qal.cluster.c1", clusterFile);
    start("hostc");
    start("hostb");
    start("hosta");
    start("hostd");
    for (const char* host : {"hosta", "hostb", "hostd"})
        ASSERT_TRUE(dok::test::waitFor([&] { return masterOf(host) == "hosta"; }))
            << host << " names <" << masterOf(host) << ">\n" << logOf(host);

    // The master and another candidate answer themselves; hostd's answer
    // comes from the master.
    for (const char* host : {"hosta", "hostb", "hostd"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(dokqCheck(host, "select[mem>0]"), std::make_pair(0, std::string("OK\n"))) << logOf(host);
    }
    auto redirected = ask("hostd", DOK_CHK_RESREQ, "select[mem>0]");
    ASSERT_TRUE(redirected.has_value());
    EXPECT_EQ(redirected->code, DOKE_WRONG_MASTER);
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
            auto r = ask(host, DOK_CHK_RESREQ, c.requirement);
            ASSERT_TRUE(r.has_value()) << host;
            EXPECT_EQ(r->code, c.code) << host;
            EXPECT_EQ(r->body, "") << host;
        }
        for (const char* host : {"hosta", "hostb", "hostd"})
            EXPECT_EQ(dokqCheck(host, c.requirement), std::make_pair(1, printed)) << host;
    }
}

}  // namespace
