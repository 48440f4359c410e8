// Two clusters of real daemons, each in network namespaces of their own
// under one shared file: c1 with its master a1 and c2 with its master a2,
// each cluster file listing the other cluster as remote. A master asks the
// other cluster's configured candidate who its master is and opens the
// channel to the master named; the two exchange their descriptions and ask
// each other for host and load information.
#include <regex>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36470;

class MultiCluster : public DokCluster {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(addHost("a1", "198.18.40.1"));
        ASSERT_NO_FATAL_FAILURE(addHost("a2", "198.18.40.2"));
        writeClusters({{"c1", {"a1"}, {"c2"}, ""}, {"c2", {"a2"}, {"c1"}, ""}}, kPort, dok::test::dokSharedSections(),
                      {"QAL_DEBUG_DOK=\"LC_MULTI LC_COMM LC_TRACE\"", "QAL_LOG_MASK=LOG_DEBUG"});
    }

    bool logHas(const std::string& host, const std::string& part) const {
        return logOf(host).find(part) != std::string::npos;
    }
    // Waits until the host's log matches the expression; the first match.
    std::string awaitMatch(const std::string& host, const std::string& expression) const {
        std::smatch m;
        const std::regex re(expression);
        std::string text;
        dok::test::waitFor([&] {
            text = logOf(host);
            return std::regex_search(text, m, re);
        });
        return m.empty() ? "" : m.str(0);
    }
};

TEST_F(MultiCluster, TheMastersFindEachOtherExchangeTheirDescriptionsAndAskForData) {
    for (const char* host : {"a1", "a2"})
        ASSERT_NE(start(host), nullptr);
    struct Side {
        const char* me;
        const char* other;
        const char* otherCluster;
        const char* otherAddr;
    } sides[] = {{"a1", "a2", "c2", "198.18.40.2"}, {"a2", "a1", "c1", "198.18.40.1"}};
    for (const Side& s : sides) {
        SCOPED_TRACE(s.me);
        const std::string other = s.otherCluster;
        // Both sides send their description and store the other's, which
        // names the peer's master by its resolved name.
        EXPECT_FALSE(awaitMatch(s.me, "rcvClustInfo: Received info from cluster <" + other + "> master <" +
                                          std::string(s.other) + ">")
                         .empty())
            << logOf(s.me);
        // Then host and load information is asked for on the channel.
        const std::string hinfo =
            awaitMatch(s.me, "reqInfo: type=HINFO, To=" + other + " on channel <[0-9]+>");
        EXPECT_FALSE(hinfo.empty()) << logOf(s.me);
        EXPECT_FALSE(awaitMatch(s.me, "reqInfo: type=LINFO, To=" + other + " on channel <[0-9]+>").empty())
            << logOf(s.me);
        EXPECT_TRUE(logHas(s.me, "sendClustInfo: Sending on channel <")) << logOf(s.me);
    }
    // The side whose question was answered first opened the channel, and
    // that channel was completed; the other side, described by then, asks
    // no more (or finds the master known when its answer comes).
    bool opened = false;
    for (const Side& s : sides) {
        std::smatch m;
        const std::string log = logOf(s.me);
        if (!std::regex_search(log, m, std::regex("Opened channel ([0-9]+) to cluster " + std::string(s.otherCluster) +
                                                  " master <" + s.other + ">")))
            continue;
        opened = true;
        // It asked the other cluster's candidate who the master is.
        EXPECT_TRUE(logHas(s.me, "findClusterMasters: Sending request to DOK on host " + std::string(s.otherAddr) +
                                     " in cluster " + s.otherCluster))
            << log;
        EXPECT_TRUE(logHas(s.me, "clusterIO: Established connection with cluster <" + std::string(s.otherCluster) +
                                     "> on channel <" + m.str(1) + ">"))
            << log;
    }
    EXPECT_TRUE(opened) << logOf("a1") << "\n----\n" << logOf("a2");

    // Each master describes the other cluster as available (its description
    // received), accepting work from it and accepted by it (its description
    // carried that bit), with the master by the name it resolved and one
    // server.
    for (const Side& s : sides) {
        SCOPED_TRACE(s.me);
        const std::string line = std::string(s.otherCluster) + " 13 " + s.other + " 1 0\n";
        std::string out;
        EXPECT_TRUE(dok::test::waitFor(
            [&] { return dokq(s.me, {"clusterinfo"}, &out) == 0 && out.find(line) != std::string::npos; }))
            << out;
    }
}

}  // namespace
