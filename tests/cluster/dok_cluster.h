// A cluster of real dok daemons for the cluster tests that give each host its
// own settings: the hosts in network namespaces (netns_cluster.h), per host a
// qal.conf with the common lines and the host's own, a server directory of its
// own (for the site's load programs a test writes there) and a log directory;
// one hosts file, shared file and cluster file for all; dokq asked on a host;
// the daemon log of a host read back.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dokq_output.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace clustertest {

using dok::test::NetnsCluster;

inline std::string dokPath() {
    return std::string(DOK_BUILD_DIR) + "/daemon/dok";
}
inline std::string dokqPath() {
    return std::string(DOK_BUILD_DIR) + "/tools/dokq";
}

// What one dokq run printed and how it ended.
struct Answer {
    int status = -1;
    std::string out;
    std::string err;
};

// A host of the cluster: its name, address and the lines of its own qal.conf
// beyond the common ones.
struct HostSpec {
    std::string name;
    std::string address;
    std::string conf;
};

class DokCluster : public testing::Test {
protected:
    void SetUp() override {
        std::string why = NetnsCluster::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        cluster_ = std::make_unique<NetnsCluster>();
        ASSERT_TRUE(cluster_->ok());
    }
    void TearDown() override { cluster_.reset(); }

    // Makes the hosts and writes every file: each host's qal.conf (port,
    // master list, its directories, then commonConf and its own lines), the
    // hosts file (with extraHosts lines, names no daemon runs on), the shared
    // file and the cluster file "qal.cluster.<clusterName>".
    void build(const std::vector<HostSpec>& hosts, const std::string& masterList, int port, const std::string& shared,
               const std::string& clusterName, const std::string& clusterFile, const std::string& commonConf = "",
               const std::string& extraHosts = "") {
        for (const HostSpec& h : hosts)
            ASSERT_TRUE(cluster_->addHost(h.name, h.address)) << h.name;
        for (const HostSpec& h : hosts) {
            const std::string dir = cluster_->dirOf(h.name);
            std::filesystem::create_directories(dir + "/log");
            std::filesystem::create_directories(dir + "/server");
            dok::test::writeFile(dir + "/etc/qal.conf", "QAL_ENABLE_NUV=n\nQAL_MASTER_LIST=\"" + masterList +
                                                            "\"\nQAL_DOK_PORT=" + std::to_string(port) +
                                                            "\nQAL_CONFDIR=" + dir + "/conf\nQAL_SERVERDIR=" + dir +
                                                            "/server\nQAL_LOGDIR=" + dir + "/log\n" + commonConf +
                                                            h.conf);
        }
        cluster_->writeEverywhere("conf/hosts", cluster_->hostsFile() + extraHosts);
        cluster_->writeEverywhere("conf/qal.shared", shared);
        cluster_->writeEverywhere("conf/qal.cluster." + clusterName, clusterFile);
    }

    std::string serverDir(const std::string& host) const { return cluster_->dirOf(host) + "/server"; }

    // Starts the host's daemon and waits until it has started: with "-2",
    // the debug mode (which skips the checks of who sends a control request),
    // for its start-up line on standard error; with "-D", in the foreground
    // as in production, for its answer to a ping from its host.
    dok::test::ProgramRun* start(const std::string& host, const std::vector<std::string>& env = {},
                                 const std::string& flag = "-2") {
        dok::test::ProgramRun* run = cluster_->start(host, dokPath(), {flag, "-d", cluster_->dirOf(host) + "/etc"}, env);
        daemons_[host] = run;
        if (flag == "-2")
            EXPECT_TRUE(run->waitForErr("Dok starting")) << run->err();
        else
            EXPECT_TRUE(dok::test::waitFor([&] { return ask(host, {"ping", host}).status == 0; })) << logOf(host);
        return run;
    }

    // One dokq run on the host.
    Answer ask(const std::string& host, const std::vector<std::string>& words) const {
        auto q = cluster_->runOn(host, dokqPath(), words, {"QAL_ENVDIR=" + cluster_->dirOf(host) + "/etc"});
        Answer a;
        a.status = q->waitExit();
        a.out = q->out();
        a.err = q->err();
        return a;
    }

    // Waits until every host names master as its master; false (with the
    // failure recorded) when one never does.
    bool waitForMaster(const std::vector<std::string>& hosts, const std::string& master) const {
        for (const std::string& host : hosts) {
            Answer a;
            if (!dok::test::waitFor([&] {
                    a = ask(host, {"master"});
                    return a.status == 0 && a.out.rfind(master + " ", 0) == 0;
                })) {
                ADD_FAILURE() << host << " never named " << master << ": " << a.out << a.err << "\n" << logOf(host);
                return false;
            }
        }
        return true;
    }

    // Asks until the table the dokq question prints satisfies ready; the last
    // table (and answer) stay for the caller's messages.
    using Table = std::map<std::string, std::map<std::string, std::string>>;
    bool waitForTable(const std::string& host, const std::vector<std::string>& words,
                      const std::function<bool(Table&)>& ready, Table* table, Answer* answer,
                      std::chrono::milliseconds deadline = dok::test::kEventDeadline) const {
        return dok::test::waitFor(
            [&] {
                *answer = ask(host, words);
                if (answer->status != 0)
                    return false;
                *table = dok::test::dokqTable(answer->out);
                return ready(*table);
            },
            deadline);
    }

    // The host's daemon log: what it wrote to standard error and its log files.
    std::string logOf(const std::string& host) const {
        std::string all;
        auto it = daemons_.find(host);
        if (it != daemons_.end())
            all += it->second->err();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(cluster_->dirOf(host) + "/log", ec))
            all += dok::test::readFile(e.path().string());
        return all;
    }

    std::unique_ptr<NetnsCluster> cluster_;
    std::map<std::string, dok::test::ProgramRun*> daemons_;
};

}  // namespace clustertest
