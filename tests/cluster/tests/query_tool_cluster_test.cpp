// The query tool against one real daemon: dok on the single-host demo
// configuration in a network namespace of its own, and dokq run inside that
// namespace once the daemon has taken the master role. The datagram answers
// (ping, cluster name, master, cluster list) and the library's error line
// are checked always; the answers that travel over the daemon's channel
// (tables, cluster and host information) once the daemon accepts channels.
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

const std::string kHost = "qhost";
const std::string kAddr = "198.18.6.1";
const int kPort = 36150;

class QueryToolCluster : public DokCluster {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(buildDemo({kHost, kAddr}, kPort));
        start(kHost);
        // The daemon answers once it has taken the master role.
        Answer ping;
        ASSERT_TRUE(dok::test::waitFor([&] { return (ping = ask({"ping"})).status == 0; }))
            << ping.err << "\n" << logOf(kHost);
    }

    Answer ask(const std::vector<std::string>& words) const { return DokCluster::ask(kHost, words); }
};

TEST_F(QueryToolCluster, TheDatagramAnswersAreOneStableLineEach) {
    struct Case {
        std::vector<std::string> words;
        std::string line;
    };
    const Case cases[] = {
        {{"ping"}, kHost},
        {{"ping", kHost}, kHost},
        {{"cluster"}, "demo"},
        {{"master"}, kHost + " " + kAddr + " " + std::to_string(kPort)},
        // The local cluster alone: no remote clusters are configured.
        {{"clusters"}, "demo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        Answer a = ask(c.words);
        EXPECT_EQ(a.status, 0) << a.err << "\n" << logOf(kHost);
        EXPECT_EQ(a.out, c.line + "\n");
        EXPECT_EQ(a.err, "");
    }
}

// More tasks than the host can take: the master places what it can, the
// tool lists it and says on standard error what was left, and the answer is
// still a success.
TEST_F(QueryToolCluster, APlacementShortOfItsTasksSaysSoOnStandardError) {
    // A host is placed on only once its load is known.
    ASSERT_TRUE(waitForAvailable(kHost, {kHost}));
    Answer a = ask({"place", "30000"});
    EXPECT_EQ(a.status, 0) << a.err << "\n" << logOf(kHost);
    std::smatch placed;
    ASSERT_TRUE(std::regex_match(a.out, placed, std::regex("HOST_NAME TASKS\n" + kHost + " ([0-9]+)\n"))) << a.out;
    const int n = std::stoi(placed[1]);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 30000);
    EXPECT_EQ(a.err, "dokq: placed " + std::to_string(n) + " of 30000 tasks: not enough eligible hosts for the rest\n");
}

TEST_F(QueryToolCluster, AFailureIsTheLibrarysErrorNumberAndTextOnOneLine) {
    // A host the name service does not know; and a requirement longer than
    // the library takes, refused before anything is sent.
    const std::vector<std::vector<std::string>> cases = {{"ping", "nosuchhost"},
                                                         {"hosts", std::string(600, 'x')},
                                                         {"clusterinfo", std::string(600, 'x')}};
    const std::regex line("dokq: [1-9][0-9]* [^\n]+\n");
    for (const auto& words : cases) {
        SCOPED_TRACE(words[0]);
        Answer a = ask(words);
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.out, "");
        EXPECT_TRUE(std::regex_match(a.err, line)) << a.err;
    }
    // A wrong command line prints the usage, a bad number with its own line
    // first, and sends nothing.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"nosuchquestion"}, {"place", "0"}, {"place", "x", "r1m<5"}}) {
        Answer usage = ask(words);
        EXPECT_EQ(usage.status, 2) << words[0];
        EXPECT_NE(usage.err.find("Usage: dokq"), std::string::npos) << words[0] << ": " << usage.err;
    }
}

// On a host whose own name neither the cluster's hosts file nor the resolver
// knows, the tool says that, rather than a library error without a number.
TEST_F(QueryToolCluster, AHostWhoseOwnNameIsUnknownIsToldSo) {
    ASSERT_NO_FATAL_FAILURE(addHost("nameless", "198.18.6.9"));
    dok::test::writeFile(etcOf("nameless") + "/qal.conf", dok::test::readFile(etcOf(kHost) + "/qal.conf"));
    const std::string line = "dokq: the name of this host, nameless, is unknown: neither " + confOf(kHost) +
                             "/hosts nor the resolver knows it\n";
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"ping"}, {"load"}, {"place", "1"}, {"cluster"}, {"master"}}) {
        SCOPED_TRACE(words[0]);
        Answer a = DokCluster::ask("nameless", words);
        EXPECT_EQ(a.status, 1) << a.out;
        EXPECT_EQ(a.err, line);
    }
}

TEST_F(QueryToolCluster, TheChannelAnswersListTheTablesTheClusterAndTheHost) {
    Answer info = ask({"info"});
    ASSERT_EQ(info.status, 0) << info.err << "\n" << logOf(kHost);
    std::istringstream lines(info.out);
    std::string resources, types, models;
    std::getline(lines, resources);
    std::getline(lines, types);
    std::getline(lines, models);
    EXPECT_EQ(resources.rfind("RESOURCES ", 0), 0u) << info.out;
    EXPECT_NE((resources + " ").find(" r1m "), std::string::npos) << info.out;
    EXPECT_NE((resources + " ").find(" demo_res "), std::string::npos) << info.out;
    EXPECT_EQ(types.rfind("TYPES ", 0), 0u) << info.out;
    EXPECT_EQ(models.rfind("MODELS ", 0), 0u) << info.out;

    Answer ci = ask({"clusterinfo"});
    ASSERT_EQ(ci.status, 0) << ci.err << "\n" << logOf(kHost);
    auto clusters = dok::test::dokqTable(ci.out);
    ASSERT_EQ(clusters.size(), 1u) << ci.out;
    ASSERT_EQ(clusters.count("demo"), 1u) << ci.out;
    auto& demo = clusters["demo"];
    EXPECT_EQ(std::stoi(demo["STATUS"]) & 0x3, 1) << ci.out;
    EXPECT_EQ(demo["MASTER_NAME"], kHost) << ci.out;
    EXPECT_EQ(demo["SERVERS"], "1") << ci.out;
    EXPECT_EQ(demo["CLIENTS"], "0") << ci.out;

    // The host's static information reaches the master's table (here its own).
    Table hosts;
    Answer h;
    ASSERT_TRUE(dok::test::waitFor([&] {
        h = ask({"hosts"});
        hosts = dok::test::dokqTable(h.out);
        return h.status == 0 && hosts.count(kHost) == 1 && hosts[kHost]["VERSION"] == "26";
    })) << h.out << h.err << "\n" << logOf(kHost);
    auto& me = hosts[kHost];
    EXPECT_GT(std::stoi(me["NCPUS"]), 0) << h.out;
    EXPECT_GT(std::stoi(me["MAXMEM"]), 0) << h.out;
    EXPECT_EQ(me["TREE"], "yes") << h.out;
    EXPECT_EQ(me["SERVER"], "1") << h.out;
    EXPECT_EQ(me["ADDRESS"], kAddr) << h.out;
    EXPECT_NE((me["RESOURCES"] + ",").find("demo_res,"), std::string::npos) << h.out;
}

}  // namespace
