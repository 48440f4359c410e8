// Liveness across a cluster of real daemons: three master candidates A, B and
// C, each a dok in a network namespace of its own, with one-second exchanges
// and the default limits. A host that stops answering is
// declared unavailable once and comes back with its next vector; when the
// master dies the next surviving candidate takes over, and a master that
// comes back takes its role again. Events go to a program that appends its
// arguments to a file of the host.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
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

constexpr int kPort = 36500;
const char* const kHosts[][2] = {{"hosta", "198.18.9.1"}, {"hostb", "198.18.9.2"}, {"hostc", "198.18.9.3"}};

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
    "hostc     !      !     1       ()\n"
    "End Host\n";

class LivenessCluster : public testing::Test {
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
                                     std::string(DOK_BUILD_DIR) + "/daemon\nQAL_LOGDIR=" + dir +
                                     "/log\nQAL_EVENT_RECEIVER=test\nQAL_EVENT_PROGRAM=" + dir + "/genevent\n");
            std::filesystem::create_directories(dir + "/log");
            dok::test::writeFile(dir + "/genevent", "#!/bin/sh\necho \"$@\" >> " + dir + "/events\n", 0755);
        }
        cluster_->writeEverywhere("conf/hosts", cluster_->hostsFile());
        cluster_->writeEverywhere("conf/qal.shared", sharedFile());
        cluster_->writeEverywhere("conf/qal.cluster.c1", kClusterFile);
    }
    void TearDown() override { cluster_.reset(); }

    dok::test::ProgramRun* start(const std::string& host) {
        auto* run = cluster_->start(host, dokPath(), {"-2", "-d", cluster_->dirOf(host) + "/etc"}, {});
        daemons_[host] = run;
        EXPECT_TRUE(run->waitForErr("Dok starting")) << run->err();
        return run;
    }
    void kill(const std::string& host) {
        cluster_->stop(host);
        daemons_.erase(host);
    }

    // One dokq run on the host: its status, what it printed.
    int ask(const std::string& host, const std::vector<std::string>& words, std::string* out) {
        auto q = cluster_->runOn(host, dokqPath(), words, {"QAL_ENVDIR=" + cluster_->dirOf(host) + "/etc"});
        int status = q->waitExit();
        *out = q->out() + q->err();
        return status;
    }
    // The master the host's daemon names ("" when none).
    std::string masterOf(const std::string& host) {
        std::string out;
        if (ask(host, {"master"}, &out) != 0)
            return "";
        return out.substr(0, out.find(' '));
    }
    bool allName(const std::vector<std::string>& hosts, const std::string& master) {
        for (const std::string& h : hosts)
            if (masterOf(h) != master)
                return false;
        return true;
    }

    // The events the host posted, "<number> <host>" each, in order.
    std::vector<std::string> eventsOf(const std::string& host) const {
        std::vector<std::string> out;
        std::istringstream lines(dok::test::readFile(cluster_->dirOf(host) + "/events"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string receiver, clusterName, number, subject;
            words >> receiver >> clusterName >> number >> subject;
            out.push_back(number + " " + subject);
        }
        return out;
    }
    static int count(const std::vector<std::string>& events, const std::string& event) {
        int n = 0;
        for (const std::string& e : events)
            n += e == event ? 1 : 0;
        return n;
    }

    std::string errOf(const std::string& host) const {
        auto it = daemons_.find(host);
        return it != daemons_.end() ? it->second->err() : "";
    }

    // Starts C, B and A and waits until every host names A.
    void startAll() {
        for (const char* host : {"hostc", "hostb", "hosta"})
            start(host);
        for (const auto& h : kHosts) {
            const std::string host = h[0];
            ASSERT_TRUE(dok::test::waitFor([&] { return masterOf(host) == "hosta"; }))
                << host << " names <" << masterOf(host) << ">\n" << errOf(host);
        }
    }

    std::unique_ptr<NetnsCluster> cluster_;
    std::map<std::string, dok::test::ProgramRun*> daemons_;
};

// The master's count of a stopped host: event 1 once, its status unavailable
// in the load query; after it goes on, its next vector makes it available.
TEST_F(LivenessCluster, AStoppedHostIsDeclaredUnavailableOnceAndComesBack) {
    startAll();
    std::string out;
    auto statusOfC = [&]() -> std::string {
        if (ask("hosta", {"load"}, &out) != 0)
            return "";
        auto rows = dok::test::dokqTable(out);
        return rows.count("hostc") != 0 ? rows["hostc"]["STATUS"] : "";
    };
    auto available = [&] {
        std::string s = statusOfC();
        return !s.empty() && (std::stoul(s, nullptr, 16) & 0x10000) == 0;
    };
    ASSERT_TRUE(dok::test::waitFor(available)) << out;
    ASSERT_EQ(::kill(daemons_["hostc"]->pid(), SIGSTOP), 0);
    EXPECT_TRUE(dok::test::waitFor([&] { return count(eventsOf("hosta"), "1 hostc") == 1; }))
        << errOf("hosta");
    EXPECT_TRUE(dok::test::waitFor([&] {
        std::string s = statusOfC();
        return !s.empty() && (std::stoul(s, nullptr, 16) & 0x10000) != 0;
    })) << out;
    ASSERT_EQ(::kill(daemons_["hostc"]->pid(), SIGCONT), 0);
    EXPECT_TRUE(dok::test::waitFor(available)) << out << "\n" << errOf("hosta");
    EXPECT_EQ(count(eventsOf("hosta"), "1 hostc"), 1) << "posted once";
    EXPECT_EQ(masterOf("hostc"), "hosta");
}

// A dies: B, candidate 1, probes it from its eighth silent exchange and takes
// over (event 5 on B); C, finding B alive, never does. A restarted takes the
// role back: B gives in (event 6) and every host follows A.
TEST_F(LivenessCluster, TheNextCandidateTakesOverFromADeadMasterAndGivesInWhenItReturns) {
    startAll();
    kill("hosta");
    ASSERT_TRUE(daemons_["hostb"]->waitForErr("This is now the master host.")) << errOf("hostb");
    // Its probe of A failed first. (The exchange at which a candidate probes
    // and takes over is shown by the unit tests of the counting.)
    const std::string logB = errOf("hostb");
    const size_t probed = logB.find("probeMasterTcp: Attempting to probe last known master hosta");
    EXPECT_NE(probed, std::string::npos) << logB;
    EXPECT_LT(probed, logB.find("This is now the master host.")) << logB;
    EXPECT_TRUE(dok::test::waitFor([&] { return count(eventsOf("hostb"), "5 hostb") == 1; })) << errOf("hostb");
    EXPECT_TRUE(dok::test::waitFor([&] { return allName({"hostb", "hostc"}, "hostb"); }))
        << errOf("hostb") << "\n" << errOf("hostc");
    EXPECT_EQ(errOf("hostc").find("This is now the master host."), std::string::npos) << errOf("hostc");

    start("hosta");
    EXPECT_TRUE(dok::test::waitFor([&] { return allName({"hosta", "hostb", "hostc"}, "hosta"); }))
        << errOf("hosta") << "\n" << errOf("hostb");
    EXPECT_TRUE(daemons_["hostb"]->waitForErr("Give in master to <hosta>")) << errOf("hostb");
    EXPECT_TRUE(dok::test::waitFor([&] { return count(eventsOf("hostb"), "6 hostb") == 1; })) << errOf("hostb");
    EXPECT_EQ(errOf("hostc").find("This is now the master host."), std::string::npos) << errOf("hostc");
}

// A and B die: C probes the master and then B, the candidate above it, and
// takes over.
TEST_F(LivenessCluster, TheLastCandidateTakesOverWhenTheTwoAboveItAreDead) {
    startAll();
    kill("hosta");
    kill("hostb");
    ASSERT_TRUE(daemons_["hostc"]->waitForErr("This is now the master host.")) << errOf("hostc");
    const std::string log = errOf("hostc");
    EXPECT_NE(log.find("probeMasterTcp: Attempting to probe last known master hosta"), std::string::npos) << log;
    EXPECT_NE(log.find("isHighestCandidate: Attempting to probe master candidate hostb"), std::string::npos) << log;
    EXPECT_EQ(log.find("isHighestCandidate: Attempting to probe master candidate hosta"), std::string::npos)
        << "the lost master is not asked again\n" << log;
    EXPECT_TRUE(dok::test::waitFor([&] { return masterOf("hostc") == "hostc"; })) << log;
}

}  // namespace
