// Host information across a cluster of real daemons: three master candidates,
// each a dok in a network namespace of its own, elect the first; "dokq hosts"
// on another host then lists every host with the static information each sent
// to the master (processors, memory, daemon version, topology tree), the
// proof that it travelled from the master's request to the host's answer and
// on with the load updates.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/load/host_model.h"
#include "tests/support/dokq_output.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dok::test::NetnsCluster;

constexpr int kPort = 36450;
const char* const kHosts[][2] = {{"hosta", "198.18.7.1"}, {"hostb", "198.18.7.2"}, {"hostc", "198.18.7.3"}};

std::string dokPath() {
    return std::string(DOK_BUILD_DIR) + "/daemon/dok";
}
std::string dokqPath() {
    return std::string(DOK_BUILD_DIR) + "/tools/dokq";
}

std::string sharedFile() {
    const std::string arch = getHostModel();
    return "Begin Cluster\nCLUSTERNAME\nc1\nEnd Cluster\n\n"
           "Begin HostType\nTYPENAME\nX86_64\nEnd HostType\n\n"
           "Begin HostModel\nMODELNAME  CPUFACTOR  ARCHITECTURE\nm1         10.0       (" +
           (arch.empty() ? std::string("unknown") : arch) +
           ")\nEnd HostModel\n\n"
           "Begin Resource\nRESOURCENAME  TYPE     INTERVAL  INCREASING  DESCRIPTION\n"
           "bigmem        Boolean  ()        ()          (big memory)\nEnd Resource\n";
}

const char kClusterFile[] =
    "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n\n"
    "Begin Parameters\nEXINTERVAL = 1\nEDOK_POLL_INTERVAL = 0.5\nPROBE_TIMEOUT = 1\nEnd Parameters\n\n"
    "Begin Host\nHOSTNAME  MODEL  TYPE  SERVER  RESOURCES\n"
    "hosta     !      !     1       ()\n"
    "hostb     !      !     1       ()\n"
    "hostc     !      !     1       (bigmem)\n"
    "End Host\n";

class HostsCluster : public testing::Test {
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
            const std::string dir = cluster_->dirOf(h[0]);
            dok::test::writeFile(dir + "/etc/qal.conf",
                                 "QAL_ENABLE_NUV=n\nQAL_MASTER_LIST=\"hosta hostb hostc\"\nQAL_DOK_PORT=" +
                                     std::to_string(kPort) + "\nQAL_CONFDIR=" + dir + "/conf\nQAL_SERVERDIR=" +
                                     std::string(DOK_BUILD_DIR) + "/daemon\nQAL_LOGDIR=" + dir + "/log\n");
            std::filesystem::create_directories(dir + "/log");
        }
        cluster_->writeEverywhere("conf/hosts", cluster_->hostsFile());
        cluster_->writeEverywhere("conf/qal.shared", sharedFile());
        cluster_->writeEverywhere("conf/qal.cluster.c1", kClusterFile);
    }
    void TearDown() override { cluster_.reset(); }

    dok::test::ProgramRun* start(const std::string& host) {
        return cluster_->start(host, dokPath(), {"-2", "-d", cluster_->dirOf(host) + "/etc"}, {});
    }

    // One dokq run on the host: its status, what it printed.
    int ask(const std::string& host, const std::vector<std::string>& words, std::string* out) {
        auto q = cluster_->runOn(host, dokqPath(), words, {"QAL_ENVDIR=" + cluster_->dirOf(host) + "/etc"});
        int status = q->waitExit();
        *out = q->out() + q->err();
        return status;
    }

    // The daemon log of the host.
    std::string logOf(const std::string& host) const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(cluster_->dirOf(host) + "/log", ec))
            all += dok::test::readFile(e.path().string());
        return all;
    }

    std::unique_ptr<NetnsCluster> cluster_;
};

TEST_F(HostsCluster, AHostQueryListsEveryHostWithTheStaticInformationItSent) {
    std::map<std::string, dok::test::ProgramRun*> daemons;
    for (const char* host : {"hostc", "hostb", "hosta"}) {
        daemons[host] = start(host);
        ASSERT_TRUE(daemons[host]->waitForErr("Dok starting")) << daemons[host]->err();
    }
    for (const auto& h : kHosts) {
        const std::string host = h[0];
        std::string out;
        EXPECT_TRUE(dok::test::waitFor([&] { return ask(host, {"master"}, &out) == 0 && out.rfind("hosta ", 0) == 0; }))
            << host << ": " << out << "\n" << daemons[host]->err();
    }
    // The load of every host reaches the master: a load query lists all three.
    std::string load;
    EXPECT_TRUE(dok::test::waitFor([&] {
        return ask("hostb", {"load"}, &load) == 0 && dok::test::dokqTable(load).size() == 3;
    })) << load << "\n" << logOf("hosta");
    std::string out;
    std::map<std::string, std::map<std::string, std::string>> hosts;
    const bool complete = dok::test::waitFor([&] {
        if (ask("hostb", {"hosts"}, &out) != 0)
            return false;
        hosts = dok::test::dokqTable(out);
        if (hosts.size() != 3)
            return false;
        for (auto& [name, row] : hosts)
            if (row["VERSION"] != "26")
                return false;
        return true;
    });
    ASSERT_TRUE(complete) << out << "\n" << daemons["hosta"]->err();
    for (const auto& h : kHosts) {
        SCOPED_TRACE(h[0]);
        auto& row = hosts[h[0]];
        EXPECT_GT(std::stoi(row["NCPUS"]), 0) << out;
        EXPECT_GT(std::stoi(row["MAXMEM"]), 0) << out;
        EXPECT_EQ(row["TREE"], "yes") << out;
        EXPECT_EQ(row["ADDRESS"], h[1]) << out;
    }
    EXPECT_NE(hosts["hostc"]["RESOURCES"].find("bigmem"), std::string::npos) << out;
}

}  // namespace
