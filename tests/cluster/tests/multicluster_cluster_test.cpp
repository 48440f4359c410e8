// Two clusters of real daemons, each in network namespaces of their own
// under one shared file: c1 with its master a1 and c2 with its master a2,
// each cluster file listing the other cluster as remote. A master asks the
// other cluster's configured candidate who its master is and opens the
// channel to the master named; the two exchange their descriptions and ask
// each other for host and load information.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "daemon/load/host_model.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dok::test::NetnsCluster;

constexpr int kPort = 36470;

std::string dokPath() {
    return std::string(DOK_BUILD_DIR) + "/daemon/dok";
}
std::string dokqPath() {
    return std::string(DOK_BUILD_DIR) + "/tools/dokq";
}

std::string sharedSections() {
    const std::string arch = getHostModel();
    return "Begin HostType\nTYPENAME\nX86_64\nEnd HostType\n\n"
           "Begin HostModel\nMODELNAME  CPUFACTOR  ARCHITECTURE\nm1         10.0       (" +
           (arch.empty() ? std::string("unknown") : arch) +
           ")\nEnd HostModel\n\n"
           "Begin Resource\nRESOURCENAME  TYPE     INTERVAL  INCREASING  DESCRIPTION\n"
           "bigmem        Boolean  ()        ()          (big memory)\nEnd Resource\n";
}

class MultiCluster : public testing::Test {
protected:
    void SetUp() override {
        std::string why = NetnsCluster::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        cluster_ = std::make_unique<NetnsCluster>();
        ASSERT_TRUE(cluster_->ok());
        ASSERT_TRUE(cluster_->addHost("a1", "198.18.40.1"));
        ASSERT_TRUE(cluster_->addHost("a2", "198.18.40.2"));
        const std::string params = "EXINTERVAL = 1\nEDOK_POLL_INTERVAL = 0.5\nPROBE_TIMEOUT = 1\n";
        cluster_->writeClusters({{"c1", {"a1"}, {"c2"}, params}, {"c2", {"a2"}, {"c1"}, params}}, kPort,
                                std::string(DOK_BUILD_DIR) + "/daemon", sharedSections(),
                                "QAL_DEBUG_DOK=\"LC_MULTI LC_COMM LC_TRACE\"\nQAL_LOG_MASK=LOG_DEBUG\n");
    }
    void TearDown() override { cluster_.reset(); }

    // Starts the host's daemon, which logs to its standard error.
    dok::test::ProgramRun* start(const std::string& host) {
        runs_[host] = cluster_->start(host, dokPath(), {"-2", "-d", cluster_->dirOf(host) + "/etc"}, {});
        return runs_[host];
    }

    // What the host's daemon logged.
    std::string logOf(const std::string& host) const {
        auto it = runs_.find(host);
        return it != runs_.end() && it->second != nullptr ? it->second->err() : "";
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

    std::unique_ptr<NetnsCluster> cluster_;
    std::map<std::string, dok::test::ProgramRun*> runs_;
};

TEST_F(MultiCluster, TheMastersFindEachOtherExchangeTheirDescriptionsAndAskForData) {
    for (const char* host : {"a1", "a2"}) {
        auto* run = start(host);
        ASSERT_NE(run, nullptr);
        ASSERT_TRUE(run->waitForErr("Dok starting")) << run->err();
    }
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
        EXPECT_TRUE(dok::test::waitFor([&] {
            auto q = cluster_->runOn(s.me, dokqPath(), {"clusterinfo"},
                                     {"QAL_ENVDIR=" + cluster_->dirOf(s.me) + "/etc"});
            const int status = q->waitExit();
            out = q->out() + q->err();
            return status == 0 && out.find(line) != std::string::npos;
        })) << out;
    }
}

}  // namespace
