// The fixture of the cluster tests that run the dok executable itself: three
// master candidates hosta, hostb and hostc (in that order of the master
// list), each a dok in a network namespace of its own under its own name,
// with one hosts file, one shared file (the detected model, the resources
// bigmem and licenses) and the cluster file a test gives; dokq run on any
// host; the daemons' logs. A daemon may be started seeing a load of its own
// (see NetnsCluster::startWithFixedLoad), so that what a test checks does
// not follow the load of the machine the tests run on.
#pragma once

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

namespace dok::test {

// What differs between the clusters of the tests.
struct CandidateLayout {
    std::string subnet;       // the hosts' addresses: subnet + "1", "2", "3"
    int port = 0;             // the daemons' port
    std::string clusterFile;  // the text of qal.cluster.c1
    std::string conf;         // lines added to every host's qal.conf
    // Hosts named in the hosts file that run no daemon: name, address.
    std::vector<std::pair<std::string, std::string>> others;
};

// The Host section of the three candidates; hosta alone has bigmem. The
// thresholds are far above any load, so that no host is ever busy.
inline std::string candidateHostSection() {
    return "Begin Host\n"
           "HOSTNAME  MODEL  TYPE  SERVER  r15s  r1m   r15m  ut   pg     ls    RESOURCES\n"
           "hosta     !      !     1       1000  1000  1000  1.0  100000 1000  (bigmem)\n"
           "hostb     !      !     1       1000  1000  1000  1.0  100000 1000  ()\n"
           "hostc     !      !     1       1000  1000  1000  1.0  100000 1000  ()\n"
           "End Host\n";
}

// The layout of the three candidates on subnet and port: a cluster file
// with the administrator, one-second exchanges, the parameters given (lines
// "NAME = value"), the Host section above and the sections given; the
// daemons log the traces of their communication.
inline CandidateLayout candidateLayout(const std::string& subnet, int port, const std::string& parameters,
                                        const std::string& sections = "") {
    CandidateLayout l;
    l.subnet = subnet;
    l.port = port;
    l.clusterFile = "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n\n"
                    "Begin Parameters\nEXINTERVAL = 1\nEDOK_POLL_INTERVAL = 0.5\nPROBE_TIMEOUT = 1\n" +
                    parameters + "End Parameters\n\n" + candidateHostSection() + sections;
    l.conf = "QAL_DEBUG_DOK=\"LC_TRACE LC_COMM\"\nQAL_LOG_MASK=LOG_DEBUG1\n";
    return l;
}

class CandidateCluster : public testing::Test {
protected:
    static constexpr const char* kCandidates[] = {"hosta", "hostb", "hostc"};

    virtual CandidateLayout layout() const = 0;

    void SetUp() override {
        std::string why = NetnsCluster::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        layout_ = layout();
        cluster_ = std::make_unique<NetnsCluster>();
        ASSERT_TRUE(cluster_->ok());
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(cluster_->addHost(kCandidates[i], addressOf(kCandidates[i]))) << kCandidates[i];
        for (const auto& [name, address] : layout_.others)
            ASSERT_TRUE(cluster_->addHost(name, address)) << name;
        for (const char* host : kCandidates) {
            const std::string dir = cluster_->dirOf(host);
            writeFile(dir + "/etc/qal.conf",
                      "QAL_ENABLE_NUV=n\nQAL_MASTER_LIST=\"hosta hostb hostc\"\nQAL_DOK_PORT=" +
                          std::to_string(layout_.port) + "\nQAL_CONFDIR=" + dir + "/conf\nQAL_SERVERDIR=" +
                          std::string(DOK_BUILD_DIR) + "/daemon\nQAL_LOGDIR=" + dir + "/log\n" + layout_.conf);
            std::filesystem::create_directories(dir + "/log");
        }
        cluster_->writeEverywhere("conf/hosts", cluster_->hostsFile());
        cluster_->writeEverywhere("conf/qal.shared", sharedFile());
        cluster_->writeEverywhere("conf/qal.cluster.c1", layout_.clusterFile);
    }
    void TearDown() override { cluster_.reset(); }

    std::string addressOf(const std::string& host) const {
        for (int i = 0; i < 3; i++)
            if (host == kCandidates[i])
                return layout_.subnet + std::to_string(i + 1);
        return cluster_->addressOf(host);
    }

    static std::string dokPath() { return std::string(DOK_BUILD_DIR) + "/daemon/dok"; }
    static std::string dokqPath() { return std::string(DOK_BUILD_DIR) + "/tools/dokq"; }

    // Starts the host's daemon, with the machine's load or with loadavg as
    // the load it sees, and waits for its first log line.
    ProgramRun* start(const std::string& host, const std::string& loadavg = "") {
        const std::vector<std::string> args = {"-2", "-d", cluster_->dirOf(host) + "/etc"};
        ProgramRun* run = loadavg.empty() ? cluster_->start(host, dokPath(), args, {})
                                          : cluster_->startWithFixedLoad(host, loadavg, dokPath(), args, {});
        daemons_[host] = run;
        EXPECT_TRUE(run->waitForErr("Dok starting")) << host << ": " << run->err();
        return run;
    }

    // Starts hostc, hostb, then hosta, and waits until every one names
    // hosta its master and a load query lists the three as available.
    void startCandidates(const std::string& loadavg = "") {
        for (const char* host : {"hostc", "hostb", "hosta"})
            start(host, loadavg);
        for (const char* host : kCandidates) {
            std::string out;
            ASSERT_TRUE(waitFor([&] { return dokq(host, {"master"}, &out) == 0 && out.rfind("hosta ", 0) == 0; }))
                << host << ": " << out << "\n" << daemons_[host]->err();
        }
        std::string out;
        ASSERT_TRUE(waitFor([&] {
            auto rows = loadTable("hostb", &out);
            if (rows.size() != 3)
                return false;
            for (auto& [name, row] : rows)
                if (std::stoul(row["STATUS"], nullptr, 16) & 0x10000)
                    return false;
            return true;
        })) << out << "\n" << logOf("hosta");
    }

    // One dokq run on the host: its status, what it printed (stdout, then
    // stderr).
    int dokq(const std::string& host, const std::vector<std::string>& words, std::string* out) {
        auto q = cluster_->runOn(host, dokqPath(), words, {"QAL_ENVDIR=" + cluster_->dirOf(host) + "/etc"});
        int status = q->waitExit();
        *out = q->out() + q->err();
        return status;
    }

    // What "dokq load" prints on the host, by host and column; empty when
    // it failed.
    std::map<std::string, std::map<std::string, std::string>> loadTable(const std::string& host, std::string* out) {
        if (dokq(host, {"load"}, out) != 0)
            return {};
        return dokqTable(*out);
    }

    // The daemon log of the host and what its daemon wrote to stderr.
    std::string logOf(const std::string& host) const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(cluster_->dirOf(host) + "/log", ec))
            all += readFile(e.path().string());
        auto it = daemons_.find(host);
        if (it != daemons_.end() && it->second != nullptr)
            all += it->second->err();
        return all;
    }

    // The end of the host's log, for a failure's message.
    std::string logTail(const std::string& host, size_t bytes = 20000) const {
        const std::string all = logOf(host);
        return "--- " + host + "\n" + (all.size() > bytes ? all.substr(all.size() - bytes) : all);
    }

    static std::string sharedFile() {
        const std::string arch = getHostModel();
        return "Begin Cluster\nCLUSTERNAME\nc1\nEnd Cluster\n\n"
               "Begin HostType\nTYPENAME\nX86_64\nEnd HostType\n\n"
               "Begin HostModel\nMODELNAME  CPUFACTOR  ARCHITECTURE\nm1         10.0       (" +
               (arch.empty() ? std::string("unknown") : arch) +
               ")\nEnd HostModel\n\n"
               "Begin Resource\nRESOURCENAME  TYPE     INTERVAL  INCREASING  DESCRIPTION\n"
               "bigmem        Boolean  ()        ()          (big memory)\n"
               "licenses      Numeric  ()        N           (floating licences)\nEnd Resource\n";
    }

    CandidateLayout layout_;
    std::unique_ptr<NetnsCluster> cluster_;
    std::map<std::string, ProgramRun*> daemons_;
};

}  // namespace dok::test
