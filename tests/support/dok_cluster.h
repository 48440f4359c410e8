// The fixture of the cluster tests: real dok daemons on the hosts of a
// NetnsCluster. Per host an environment file (etc/qal.conf), configuration
// (conf/: hosts, shared and cluster files), log directory (log/) and, when a
// test puts programs there, a server directory of its own (server/); the
// system's name service of each host's namespace knows the hosts file's names
// too (ip netns exec mounts /etc/netns/<namespace>/hosts over /etc/hosts), as
// a site's does: a daemon in production mode names its log after its host
// before it reads its own hosts file. Daemons start in debug mode (-2) or as
// in production (-D), with the machine's load or a fixed load of their own;
// dokq runs on a host; raw requests go from any host's namespace; a host's
// log (its files and its standard error) is read and waited on. The cluster
// files put every load threshold out of reach, so that no host of a test
// ever turns busy on a loaded machine.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"
#include "daemon/load/host_model.h"
#include "daemon/tests/decision_request.h"
#include "daemon/tests/load_reply.h"
#include "daemon/tests/place_reply.h"
#include "daemon/tests/raw_request.h"
#include "tests/support/demo_config.h"
#include "tests/support/dokq_output.h"
#include "tests/support/forged_sender.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace dok::test {

// Environment-file lines that make a daemon log every debug line of its
// communication and trace classes.
inline const std::vector<std::string> kDokDebugLog = {"QAL_LOG_MASK=LOG_DEBUG", "QAL_DEBUG_DOK=\"LC_COMM LC_TRACE\""};

// The Resource row of the Boolean resource most tests give their hosts.
inline const std::string kBigmemResource = "bigmem        Boolean  ()        ()          (big memory)\n";

// The sections of a shared file after its Cluster section: the host type
// X86_64 and the types given (one name a line), the model m1 of the
// architecture this machine reports (the daemon detects its model from it)
// and the model lines given, and the Resource section of the rows given.
inline std::string dokSharedSections(const std::string& resources = kBigmemResource, const std::string& types = "",
                                     const std::string& models = "") {
    const std::string arch = getHostModel();
    return "Begin HostType\nTYPENAME\nX86_64\n" + types +
           "End HostType\n\n"
           "Begin HostModel\nMODELNAME  CPUFACTOR  ARCHITECTURE\nm1         10.0       (" +
           (arch.empty() ? std::string("unknown") : arch) + ")\n" + models +
           "End HostModel\n\n"
           "Begin Resource\nRESOURCENAME  TYPE     INTERVAL  INCREASING  DESCRIPTION\n" +
           resources + "End Resource\n";
}

// The shared file of the one cluster (c1 unless named) with those sections.
inline std::string dokSharedFile(const std::string& resources = kBigmemResource, const std::string& types = "",
                                 const std::string& models = "", const std::string& cluster = "c1") {
    return "Begin Cluster\nCLUSTERNAME\n" + cluster + "\nEnd Cluster\n\n" + dokSharedSections(resources, types, models);
}

// A server of a cluster file: its name and its resources (the words between
// the parentheses); type and model are detected.
struct DokServer {
    std::string name;
    std::string resources;
};

// The Host section of the servers, every load threshold far above any load.
inline std::string dokHostSection(const std::vector<DokServer>& servers) {
    std::string text = "Begin Host\nHOSTNAME  MODEL  TYPE  SERVER  r15s  r1m   r15m  ut   pg     ls    RESOURCES\n";
    for (const DokServer& s : servers)
        text += s.name + "  !  !  1  1000  1000  1000  1.0  100000  1000  (" + s.resources + ")\n";
    return text + "End Host\n";
}

// A cluster file: root its administrator, one-second exchanges and quick
// probes, then the parameters given ("NAME = value" lines), the servers'
// Host section and the sections given.
inline std::string dokClusterFile(const std::vector<DokServer>& servers, const std::string& parameters = "",
                                  const std::string& sections = "") {
    return "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n\n"
           "Begin Parameters\nEXINTERVAL = 1\nEDOK_POLL_INTERVAL = 0.5\nPROBE_TIMEOUT = 1\n" +
           parameters + "End Parameters\n\n" + dokHostSection(servers) + sections;
}

// A host of a test cluster.
struct DokHost {
    std::string name;
    std::string address;
};

// The three master candidates of most tests, in the order of the master
// list.
inline const std::vector<std::string> kDokCandidates = {"hosta", "hostb", "hostc"};
// Those candidates at subnet + "1", "2" and "3".
inline std::vector<DokHost> dokCandidates(const std::string& subnet) {
    return {{"hosta", subnet + "1"}, {"hostb", subnet + "2"}, {"hostc", subnet + "3"}};
}

// What a test's cluster is made of; build() makes it.
struct DokLayout {
    std::vector<DokHost> hosts;  // the daemons' hosts, configured alike
    int port = 0;                // the daemons' port
    std::string masterList;      // "" for every host of hosts in order
    std::string clusterName = "c1";
    std::string shared;          // the shared file; "" for dokSharedFile() of the cluster
    std::string clusterFile;     // qal.cluster.<clusterName>; "" for dokClusterFile() of hosts
    std::vector<std::string> conf;  // lines added to every host's qal.conf
    bool ownServerDirs = false;     // a server/ directory per host rather than the build's
    bool events = false;            // the daemons post their events to a file of the host (eventsOf)
    // Hosts the hosts file names that run no daemon, each in a namespace of
    // its own (a client, a floating client, a stranger to the cluster).
    std::vector<DokHost> others;
    std::string extraHostLines;  // hosts-file lines of names that have no namespace
    // Hosts of the cluster whose machines are down: in the hosts file, and
    // after the daemons' hosts in the cluster file made when clusterFile is
    // ""; no namespace, nobody answering for their addresses.
    std::vector<DokHost> down;
};

// How a daemon starts.
struct DokStart {
    std::string flag = "-2";  // "-2": debug mode, logging to stderr; "-D": as in production
    std::vector<std::string> env;
    std::string loadavg;  // non-empty: the /proc/loadavg the daemon reads, in a process table of its own
    std::string program;  // "" for the build's dok; a bare name is looked for on env's PATH
    std::string workDir;  // the directory it is started from; "" for the test's own

    // In debug mode with the environment given.
    static DokStart withEnv(std::vector<std::string> env) {
        DokStart s;
        s.env = std::move(env);
        return s;
    }
    // As in production, with the environment given.
    static DokStart production(std::vector<std::string> env = {}) {
        DokStart s = withEnv(std::move(env));
        s.flag = "-D";
        return s;
    }
    // In debug mode, seeing the load averages given.
    static DokStart fixedLoad(std::string loadavg) {
        DokStart s;
        s.loadavg = std::move(loadavg);
        return s;
    }
};

// What one dokq run printed and how it ended.
struct DokqAnswer {
    int status = -1;
    std::string out;
    std::string err;
};

// The UDP sockets on the port in the network namespace of the process, as
// its kernel tables list them (tables: "/net/udp", "/net/udp6"): each row
// split into its columns, 1 the local address, 4 the queues
// ("tx_queue:rx_queue", hexadecimal), 9 the inode, 12 the drops. None when
// no table can be read.
inline std::vector<std::vector<std::string>> udpRowsOnPort(pid_t pid, int port,
                                                           const std::vector<const char*>& tables = {"/net/udp"}) {
    char suffix[8];
    snprintf(suffix, sizeof suffix, ":%04X", port);
    std::vector<std::vector<std::string>> rows;
    for (const char* table : tables) {
        std::istringstream lines(readFile("/proc/" + std::to_string(pid) + table));
        std::string line;
        std::getline(lines, line);  // the column names
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::vector<std::string> columns;
            for (std::string word; words >> word;)
                columns.push_back(word);
            if (columns.size() > 1 && columns[1].size() > 5 && columns[1].compare(columns[1].size() - 5, 5, suffix) == 0)
                rows.push_back(std::move(columns));
        }
    }
    return rows;
}

class DokCluster : public testing::Test {
protected:
    using Table = std::map<std::string, std::map<std::string, std::string>>;
    using Answer = DokqAnswer;
    using RawSender = daemontest::RawSender;
    using Port = RawSender::Port;

    static constexpr unsigned kUnavailable = 0x10000;  // the status bit of a host that is not heard

    // The cluster SetUp builds; a test of no hosts here builds its own.
    virtual DokLayout layout() const { return {}; }

    // What a test may wait for events in all, from its start: well inside
    // CTest's limit for one case, so that a test whose waits keep running
    // to their ceiling fails on what it waited for rather than being killed
    // at that limit. Only hangs spend it: a loaded machine's slowest run
    // takes a fraction of it.
    static constexpr std::chrono::seconds kTestBudget{1200};
    // The ceiling of a wait begun now: its deadline (the event deadline
    // unless a longer one is given), or what is left of the test's budget
    // when that is less (nothing once it is spent: the wait looks once).
    std::chrono::milliseconds waitCeiling(std::chrono::milliseconds deadline = kEventDeadline) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budgetEnd_ -
                                                                                std::chrono::steady_clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), deadline);
    }
    // Waits for the event within the ceiling.
    bool eventually(const std::function<bool()>& ready) const { return waitFor(ready, waitCeiling()); }

    void SetUp() override {
        std::string why = NetnsCluster::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        cluster_ = std::make_unique<NetnsCluster>();
        ASSERT_TRUE(cluster_->ok());
        const DokLayout l = layout();
        if (!l.hosts.empty()) {
            ASSERT_NO_FATAL_FAILURE(build(l));
        }
    }
    void TearDown() override {
        keepLogsOfAFailure();
        stopRemoteExecutionStandIn();
        daemons_.clear();
        cluster_.reset();
        std::error_code ec;
        for (const std::string& dir : systemDirs_)
            std::filesystem::remove_all(dir, ec);
    }

    // A failed test's daemon logs (each host's log files and what its
    // daemons wrote to standard error), kept as <host>.log in a directory
    // per test under the one DOK_KEEP_FAILED_CLUSTERS names: the host
    // directories go with the test.
    void keepLogsOfAFailure() const {
        const char* keep = getenv("DOK_KEEP_FAILED_CLUSTERS");
        if (keep == nullptr || *keep == '\0' || !HasFailure() || cluster_ == nullptr)
            return;
        const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
        const std::string dir = std::string(keep) + "/" + t->test_suite_name() + "." + t->name() + "." +
                                std::to_string(getpid());
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        for (const std::string& host : cluster_->hostNames())
            writeFile(dir + "/" + host + ".log", logOf(host));
        std::cout << "[ NOTE     ] the daemons' logs are kept in " << dir << "\n";
    }

    static std::string buildPath(const std::string& relative) { return std::string(DOK_BUILD_DIR) + "/" + relative; }
    static std::string dokPath() { return buildPath("daemon/dok"); }
    static std::string dokqPath() { return buildPath("tools/dokq"); }
    static std::string dokadminPath() { return buildPath("tools/dokadmin"); }
    // The directory the daemons of the build serve from.
    static std::string buildServerDir() { return buildPath("daemon"); }

    std::string dirOf(const std::string& host) const { return cluster_->dirOf(host); }
    std::string etcOf(const std::string& host) const { return dirOf(host) + "/etc"; }
    std::string confOf(const std::string& host) const { return dirOf(host) + "/conf"; }
    std::string logDirOf(const std::string& host) const { return dirOf(host) + "/log"; }
    std::string addressOf(const std::string& host) const { return cluster_->addressOf(host); }
    // The host's own server directory (made by ownServerDir).
    std::string serverDir(const std::string& host) const { return dirOf(host) + "/server"; }

    // ---- The cluster's files ----

    // Makes the layout's hosts (and its others) and writes every file.
    void build(const DokLayout& layout) {
        port_ = layout.port;
        std::vector<DokServer> servers;
        std::string masterList;
        for (const DokHost& h : layout.hosts) {
            ASSERT_TRUE(cluster_->addHost(h.name, h.address)) << h.name;
            servers.push_back({h.name, ""});
            masterList += (masterList.empty() ? "" : " ") + h.name;
        }
        for (const DokHost& h : layout.others)
            ASSERT_TRUE(cluster_->addHost(h.name, h.address)) << h.name;
        std::string hosts = cluster_->hostsFile() + layout.extraHostLines;
        for (const DokHost& h : layout.down) {
            servers.push_back({h.name, ""});
            hosts += h.address + " " + h.name + "\n";
        }
        for (const DokHost& h : layout.hosts) {
            configure(h.name, layout.masterList.empty() ? masterList : layout.masterList, layout.conf,
                      layout.ownServerDirs ? ownServerDir(h.name) : "");
            writeConfiguration(h.name, hosts,
                               layout.shared.empty() ? dokSharedFile(kBigmemResource, "", "", layout.clusterName)
                                                     : layout.shared,
                               layout.clusterFile.empty() ? dokClusterFile(servers) : layout.clusterFile,
                               layout.clusterName);
            if (layout.events) {
                writeScript(dirOf(h.name) + "/event_program", "echo \"$@\" >> " + dirOf(h.name) + "/events\n");
                setConf(h.name, {"QAL_EVENT_RECEIVER=test", "QAL_EVENT_PROGRAM=" + dirOf(h.name) + "/event_program"});
            }
        }
    }

    // The demo configuration of the source tree (etc/demo filled in) on a
    // host of its own.
    void buildDemo(const DokHost& host, int port) {
        port_ = port;
        ASSERT_NO_FATAL_FAILURE(addHost(host.name, host.address));
        ASSERT_TRUE(writeDemoConfiguration(DOK_SOURCE_DIR, dirOf(host.name), buildServerDir(),
                                           {host.name, host.address, port, getHostModel()}));
    }

    // A host in a namespace of its own, configured by the test.
    void addHost(const std::string& host, const std::string& address) {
        ASSERT_TRUE(cluster_->addHost(host, address)) << host;
    }

    // Writes the host's environment file: the master list, the port, its
    // directories (the server directory the build's unless given), then the
    // extra lines (KEY=value each).
    void configure(const std::string& host, const std::string& masterList, const std::vector<std::string>& extra = {},
                   const std::string& serverDir = "") const {
        std::string text = "QAL_ENABLE_NUV=n\nQAL_MASTER_LIST=\"" + masterList + "\"\nQAL_DOK_PORT=" +
                           std::to_string(port_) + "\nQAL_CONFDIR=" + confOf(host) + "\nQAL_SERVERDIR=" +
                           (serverDir.empty() ? buildServerDir() : serverDir) + "\nQAL_LOGDIR=" + logDirOf(host) + "\n";
        writeFile(etcOf(host) + "/qal.conf", text);
        setConf(host, extra);
        std::filesystem::create_directories(logDirOf(host));
    }
    // Sets lines (KEY=value each) of the host's environment file: a line of
    // the same key is replaced, so that no file holds a key twice.
    void setConf(const std::string& host, const std::vector<std::string>& lines) const {
        std::vector<std::string> kept;
        std::istringstream old(readFile(etcOf(host) + "/qal.conf"));
        for (std::string line; std::getline(old, line);) {
            bool replaced = false;
            for (const std::string& l : lines)
                replaced = replaced || line.rfind(l.substr(0, l.find('=') + 1), 0) == 0;
            if (!replaced)
                kept.push_back(line);
        }
        kept.insert(kept.end(), lines.begin(), lines.end());
        std::string text;
        for (const std::string& line : kept)
            text += line + "\n";
        writeFile(etcOf(host) + "/qal.conf", text);
    }

    // The host's own server directory, empty, for the programs a test puts
    // there.
    std::string ownServerDir(const std::string& host) const {
        std::filesystem::create_directories(serverDir(host));
        return serverDir(host);
    }

    // Writes the configuration files of the host: the hosts file (also the
    // one of the system's name service in its namespace), the shared file
    // and the cluster's file.
    void writeConfiguration(const std::string& host, const std::string& hostsText, const std::string& shared,
                            const std::string& clusterFile, const std::string& clusterName = "c1") {
        writeFile(confOf(host) + "/hosts", hostsText);
        const std::string systemDir = "/etc/netns/" + cluster_->nsOf(host);
        std::filesystem::create_directories(systemDir);
        systemDirs_.push_back(systemDir);
        writeFile(systemDir + "/hosts", "127.0.0.1 localhost\n" + hostsText);
        writeFile(confOf(host) + "/qal.shared", shared);
        writeFile(confOf(host) + "/qal.cluster." + clusterName, clusterFile);
    }

    // ---- Several clusters sharing one shared file ----
    // One cluster of such a set: its name, its hosts (every one a server and
    // a master candidate, in this order, made before), the remote clusters
    // its cluster file lists (equivalent to it), and extra lines of its
    // Parameters section ("KEY = value\n").
    struct ClusterSpec {
        std::string name;
        std::vector<std::string> hosts;
        std::vector<std::string> remotes;
        std::string parameters;
    };
    // Writes the clusters' files for every host of them: its own cluster's
    // hosts the master list, the extra environment lines; one hosts file
    // naming every host; the shared file listing the clusters with their
    // hosts as servers, then sharedSections; a cluster file per cluster with
    // its RemoteClusters section.
    void writeClusters(const std::vector<ClusterSpec>& clusters, int port, const std::string& sharedSections,
                       const std::vector<std::string>& extra = {}) {
        port_ = port;
        std::string shared = "Begin Cluster\nCLUSTERNAME  SERVERS\n";
        for (const ClusterSpec& c : clusters)
            shared += c.name + "  (" + joined(c.hosts) + ")\n";
        shared += "End Cluster\n\n" + sharedSections;
        for (const ClusterSpec& c : clusters) {
            std::vector<DokServer> servers;
            for (const std::string& h : c.hosts)
                servers.push_back({h, ""});
            std::string sections;
            if (!c.remotes.empty()) {
                sections = "\nBegin RemoteClusters\nCLUSTERNAME  EQUIV\n";
                for (const std::string& r : c.remotes)
                    sections += r + "  y\n";
                sections += "End RemoteClusters\n";
            }
            const std::string file = dokClusterFile(servers, c.parameters, sections);
            for (const ClusterSpec& each : clusters)
                for (const std::string& h : each.hosts)
                    writeFile(confOf(h) + "/qal.cluster." + c.name, file);
            for (const std::string& h : c.hosts) {
                configure(h, joined(c.hosts), extra);
                writeConfiguration(h, cluster_->hostsFile(), shared, file, c.name);
            }
        }
    }

    // ---- Daemons ----

    // Starts the host's daemon and waits until it has started: in debug mode
    // for its start-up line on standard error; then until its port is open
    // in the host's namespace (a question asked earlier would wait for the
    // client library's time-out); as in production, also for its answer to a
    // ping from its host.
    ProgramRun* start(const std::string& host, const DokStart& how = {}) {
        const std::string program = how.program.empty() ? dokPath() : how.program;
        const std::vector<std::string> args = {how.flag, "-d", etcOf(host)};
        ProgramRun* run = how.loadavg.empty() ? cluster_->start(host, program, args, how.env, how.workDir)
                                              : cluster_->startWithFixedLoad(host, how.loadavg, program, args, how.env,
                                                                             how.workDir);
        daemons_[host] = run;
        if (how.flag == "-2") {
            EXPECT_TRUE(eventually([&] { return run->err().find("Dok starting") != std::string::npos; }))
                << host << ": " << run->err();
        }
        EXPECT_TRUE(eventually([&] { return udpPortOpen(host, run->pid()); })) << host << "\n" << logOf(host);
        if (how.flag != "-2") {
            EXPECT_TRUE(eventually([&] { return ask(host, {"ping", host}).status == 0; })) << host << "\n" << logOf(host);
        }
        return run;
    }
    // Ends the host's daemon (SIGKILL) and reaps it; what it wrote stays in
    // the host's log.
    void stop(const std::string& host) {
        if (ProgramRun* run = daemon(host))
            ended_[host] += run->err();
        cluster_->stop(host);
        daemons_.erase(host);
    }
    // The host's daemon, or null.
    ProgramRun* daemon(const std::string& host) const {
        auto it = daemons_.find(host);
        return it != daemons_.end() ? it->second : nullptr;
    }

    // Starts the hosts from the last to the first (the first, the first
    // candidate, takes the master role from the others), waits until every
    // one names the first its master and a load query on the second lists
    // every one as available.
    void startAll(const std::vector<std::string>& hosts, const DokStart& how = {}) {
        for (auto it = hosts.rbegin(); it != hosts.rend(); ++it)
            ASSERT_NE(start(*it, how), nullptr);
        ASSERT_TRUE(waitForMaster(hosts, hosts.front()));
        ASSERT_TRUE(waitForAvailable(hosts[hosts.size() > 1 ? 1 : 0], hosts));
    }

    // ---- dokq ----

    // One dokq run on the host.
    Answer ask(const std::string& host, const std::vector<std::string>& words) const {
        return runTool(host, dokqPath(), words);
    }
    // One dokadmin run on the host (the tests run as root, so its requests
    // leave a privileged port).
    Answer admin(const std::string& host, const std::vector<std::string>& words) const {
        return runTool(host, dokadminPath(), words);
    }
    // One run of a client tool on the host with the host's environment file.
    Answer runTool(const std::string& host, const std::string& path, const std::vector<std::string>& words) const {
        auto q = cluster_->runOn(host, path, words, {"QAL_ENVDIR=" + etcOf(host)});
        Answer a;
        a.status = q->waitExit();
        a.out = q->out();
        a.err = q->err();
        return a;
    }
    // The same as nobody (user and group 65534, no other groups): a user of
    // the host who is not root.
    Answer runToolAsNobody(const std::string& host, const std::string& path,
                           const std::vector<std::string>& words) const {
        std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", path};
        args.insert(args.end(), words.begin(), words.end());
        auto q = cluster_->runOn(host, "/usr/bin/setpriv", args, {"QAL_ENVDIR=" + etcOf(host)});
        Answer a;
        a.status = q->waitExit();
        a.out = q->out();
        a.err = q->err();
        return a;
    }
    // The same: its status, what it printed (stdout, then stderr) in out.
    int dokq(const std::string& host, const std::vector<std::string>& words, std::string* out) const {
        Answer a = ask(host, words);
        *out = a.out + a.err;
        return a.status;
    }
    // What "dokq load" prints on the host, by host and column; empty when it
    // failed.
    Table loadTable(const std::string& host, std::string* out = nullptr) const {
        std::string text;
        if (dokq(host, {"load"}, out != nullptr ? out : &text) != 0)
            return {};
        return dokqTable(out != nullptr ? *out : text);
    }
    // The master the host's daemon names ("" when none).
    std::string masterOf(const std::string& host) const {
        Answer a = ask(host, {"master"});
        return a.status == 0 ? a.out.substr(0, a.out.find(' ')) : "";
    }
    // Whether every host names master as its master now.
    bool allName(const std::vector<std::string>& hosts, const std::string& master) const {
        for (const std::string& h : hosts)
            if (masterOf(h) != master)
                return false;
        return true;
    }
    // Waits until every host names master as its master; false (with the
    // failure recorded) when one never does.
    bool waitForMaster(const std::vector<std::string>& hosts, const std::string& master) const {
        for (const std::string& host : hosts) {
            Answer a;
            if (!eventually([&] {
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
    bool waitForTable(const std::string& host, const std::vector<std::string>& words,
                      const std::function<bool(Table&)>& ready, Table* table, Answer* answer,
                      std::chrono::milliseconds deadline = kEventDeadline) const {
        return waitFor(
            [&] {
                *answer = ask(host, words);
                if (answer->status != 0)
                    return false;
                *table = dokqTable(answer->out);
                return ready(*table);
            },
            waitCeiling(deadline));
    }
    // The status word of a row of "dokq load" (0 when it has none).
    static unsigned statusOf(const std::map<std::string, std::string>& row) {
        auto it = row.find("STATUS");
        return it == row.end() || it->second.empty() ? 0u : (unsigned)std::stoul(it->second, nullptr, 16);
    }
    // Waits until the load query on the host lists exactly the hosts (with
    // othersToo, the hosts and any others, in any state), every one
    // available; false (with the failure recorded) when it never does.
    bool waitForAvailable(const std::string& host, const std::vector<std::string>& hosts,
                          bool othersToo = false) const {
        Table rows;
        Answer a;
        const bool all = waitForTable(
            host, {"load"},
            [&](Table& t) {
                if (!othersToo && t.size() != hosts.size())
                    return false;
                for (const std::string& h : hosts)
                    if (t.count(h) == 0 || t[h]["STATUS"].empty() || (statusOf(t[h]) & kUnavailable) != 0)
                        return false;
                return true;
            },
            &rows, &a);
        if (!all)
            ADD_FAILURE() << "not every host available: " << a.out << a.err << "\n" << logOf(hosts.front());
        return all;
    }

    // Waits until "dokq hosts" on the host lists exactly the hosts, each with
    // the static information it sent (the version of its daemon); the last
    // table (and answer) stay for the caller.
    bool waitForHostInfo(const std::string& host, const std::vector<std::string>& hosts, Table* table,
                         Answer* answer) const {
        return waitForTable(
            host, {"hosts"},
            [&](Table& t) {
                if (t.size() != hosts.size())
                    return false;
                for (const std::string& h : hosts)
                    if (t.count(h) == 0 || t[h]["VERSION"] != "26")
                        return false;
                return true;
            },
            table, answer);
    }

    // ---- Logs ----

    // The host's daemon log: its log files, what its daemons stopped before
    // and its daemon wrote to stderr.
    std::string logOf(const std::string& host) const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logDirOf(host), ec))
            all += readFile(e.path().string());
        auto it = ended_.find(host);
        if (it != ended_.end())
            all += it->second;
        if (ProgramRun* run = daemon(host))
            all += run->err();
        return all;
    }
    // The end of the host's log, for a failure's message.
    std::string logTail(const std::string& host, size_t bytes = 20000) const {
        const std::string all = logOf(host);
        return "--- " + host + "\n" + (all.size() > bytes ? all.substr(all.size() - bytes) : all);
    }
    bool waitForLog(const std::string& host, const std::string& text) const {
        return eventually([&] { return logOf(host).find(text) != std::string::npos; });
    }

    // ---- Events ----

    // The events the host's daemons posted (with DokLayout::events), "<number>
    // <cluster> <subject>" each, in order.
    std::vector<std::string> eventsOf(const std::string& host) const {
        std::vector<std::string> out;
        std::istringstream lines(readFile(dirOf(host) + "/events"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string receiver, clusterName, number, subject;
            words >> receiver >> clusterName >> number >> subject;
            out.push_back(number + " " + clusterName + " " + subject);
        }
        return out;
    }
    // How many times the host posted the event.
    int eventCount(const std::string& host, const std::string& event) const {
        const std::vector<std::string> events = eventsOf(host);
        return (int)std::count(events.begin(), events.end(), event);
    }

    // ---- Raw requests ----

    // A socket in the host's namespace on its address (or the one given)
    // and the kind of port.
    std::unique_ptr<RawSender> senderIn(const std::string& host, Port kind = Port::Ordinary,
                                        const std::string& address = "") const {
        std::unique_ptr<RawSender> s;
        EXPECT_TRUE(cluster_->inHost(host, [&] {
            s = std::make_unique<RawSender>(address.empty() ? addressOf(host) : address, kind, port_);
        }));
        EXPECT_TRUE(s != nullptr && s->ok()) << "no socket in " << host;
        return s;
    }
    // Sends a request of the code with the body to the daemon of the host
    // target; its reply, waited for within the time given, or none. Late
    // replies to earlier requests are skipped within the same time: they
    // never draw the wait out.
    std::optional<daemontest::RawReply> request(RawSender& s, const std::string& target, int code,
                                                const std::string& body = "",
                                                std::chrono::milliseconds within = kEventDeadline) {
        daemontest::RawHeader h;
        h.opCode = code;
        h.refCode = ++refCode_ & 0x7fff;
        s.send(daemontest::rawRequest(h, body), daemontest::ipv4Address(addressOf(target), port_));
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto r = s.receiveWithin((int)left.count());
            if (!r.has_value())
                return std::nullopt;
            if (r->hdr.refCode == h.refCode)
                return r;
        }
    }
    // The same from an ordinary port of the host's namespace.
    std::optional<daemontest::RawReply> request(const std::string& from, const std::string& target, int code,
                                                const std::string& body = "",
                                                std::chrono::milliseconds within = kEventDeadline) {
        auto s = senderIn(from);
        if (s == nullptr || !s->ok())
            return std::nullopt;
        return request(*s, target, code, body, within);
    }
    // A request of the code with the body over a connection from the host
    // (from a privileged port unless asked otherwise) to the daemon of the
    // host target: its reply, or none.
    std::optional<daemontest::RawReply> requestOverConnection(const std::string& from, const std::string& target,
                                                              int code, const std::string& body = "",
                                                              bool privileged = true) {
        daemontest::RawHeader h;
        h.opCode = code;
        h.refCode = ++refCode_ & 0x7fff;
        std::optional<daemontest::RawReply> r;
        EXPECT_TRUE(cluster_->inHost(from, [&] {
            r = dok::test::requestOverConnection(addressOf(from), privileged, addressOf(target), port_,
                                                 daemontest::rawRequest(h, body), waitCeiling());
        }));
        return r;
    }
    // Sends from the host outsider a datagram of the code with the body to
    // the daemon of target, forged as from the address and port given.
    void forge(const std::string& outsider, const std::string& address, int port, const std::string& target, int code,
               const std::string& body = "") {
        daemontest::RawHeader h;
        h.opCode = code;
        h.refCode = ++refCode_ & 0x7fff;
        forgeMessage(outsider, address, port, target, daemontest::rawRequest(h, body));
    }
    // The same with a whole message (header and body) as the test made it.
    void forgeMessage(const std::string& outsider, const std::string& address, int port, const std::string& target,
                      const std::string& message) {
        EXPECT_TRUE(cluster_->inHost(outsider, [&] {
            ForgedSender s(address, port);
            if (s.ok())
                s.send(message, daemontest::ipv4Address(addressOf(target), port_));
        }));
    }
    // A placement asked of the master between two load queries, all three
    // from one socket in the host's namespace with no process started in
    // between: the raise a placement puts on the chosen host shrinks with
    // that host's next load reports, so the answers come as close together
    // as the daemon allows. None, with the reason in *why, when a reply did
    // not come or did not decode.
    struct PlacedBetweenLoads {
        daemontest::Placed placed;
        daemontest::Load before;
        daemontest::Load after;
    };
    std::optional<PlacedBetweenLoads> placeBetweenLoads(const std::string& from, const std::string& master,
                                                        daemontest::Request place, std::string* why) {
        auto s = senderIn(from);
        if (s == nullptr || !s->ok()) {
            *why = "no socket in " + from;
            return std::nullopt;
        }
        daemontest::Request load;
        load.names = {from};
        load.numHosts = 99999;
        // A reply that never comes ends the attempt: the next request would
        // only wait out its own deadline as well.
        auto beforeReply = request(*s, master, DOK_LOAD_REQ, load.encode());
        if (!beforeReply) {
            *why = "no reply from the master to the load query before the placement";
            return std::nullopt;
        }
        auto placedReply = request(*s, master, DOK_PLACEMENT, place.encode());
        if (!placedReply) {
            *why = "no reply from the master to the placement";
            return std::nullopt;
        }
        auto afterReply = request(*s, master, DOK_LOAD_REQ, load.encode());
        if (!afterReply) {
            *why = "no reply from the master to the load query after the placement";
            return std::nullopt;
        }
        auto before = daemontest::decodeLoad(beforeReply->body, beforeReply->hdr);
        auto placed = daemontest::decodePlace(placedReply->body, placedReply->hdr);
        auto after = daemontest::decodeLoad(afterReply->body, afterReply->hdr);
        if (!before || !placed || !after) {
            *why = "a reply did not decode (placement reply code " + std::to_string(placedReply->hdr.opCode) + ")";
            return std::nullopt;
        }
        return PlacedBetweenLoads{*placed, *before, *after};
    }

    // ---- The remote-execution server's heartbeat ----

    // Stands in, on the hosts given, for the remote-execution server that runs
    // on no host here: its heartbeat (the service-available request of that
    // server) goes to each host's daemon from the host's own address and a
    // privileged port, at once and then every few seconds until the test
    // ends. Without it each daemon marks its host 0x100000 after 180
    // exchanges, and a placement that heeds the bit finds no host: a test
    // that places would fail once a loaded machine draws it out past that.
    void standInForRemoteExecution(const std::vector<std::string>& hosts) {
        stopRemoteExecutionStandIn();
        std::vector<std::pair<std::shared_ptr<RawSender>, struct sockaddr_storage>> to;
        for (const std::string& host : hosts) {
            std::shared_ptr<RawSender> s = senderIn(host, Port::Privileged);
            ASSERT_TRUE(s != nullptr && s->ok()) << host;
            to.emplace_back(s, daemontest::ipv4Address(addressOf(host), port_));
        }
        heartbeatStop_ = false;
        heartbeat_ = std::thread([this, to] {
            daemontest::RawHeader h;
            h.opCode = DOK_SERV_AVAIL;
            const std::string body("\0\0\0\1", 4);  // the service: the remote-execution server
            std::unique_lock<std::mutex> lock(heartbeatMutex_);
            do {
                for (const auto& [sender, address] : to)
                    sender->send(daemontest::rawRequest(h, body), address);
            } while (!heartbeatWake_.wait_for(lock, std::chrono::seconds(5), [this] { return heartbeatStop_; }));
        });
    }
    void stopRemoteExecutionStandIn() {
        if (!heartbeat_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(heartbeatMutex_);
            heartbeatStop_ = true;
        }
        heartbeatWake_.notify_all();
        heartbeat_.join();
    }

    // The master information a reply carries (all zero when it does not
    // decode).
    static masterInfo masterInfoIn(const daemontest::RawReply& r) {
        std::string copy = r.body;
        masterInfo info = {};
        XDR xdrs;
        xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        if (!xdr_masterInfo(&xdrs, &info, &hdr))
            info = {};
        xdr_destroy(&xdrs);
        return info;
    }
    // The master's name a master-information reply carries ("" when it does
    // not decode).
    static std::string masterNamed(const daemontest::RawReply& r) { return masterInfoIn(r).masterName; }
    // The cluster's name a cluster-name reply carries ("" when it does not
    // decode).
    static std::string clusterNamed(const daemontest::RawReply& r) {
        std::string copy = r.body;
        char name[KX_NAMELEN + 1] = "";
        char* p = name;
        XDR xdrs;
        xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
        bool ok = xdr_string(&xdrs, &p, KX_NAMELEN);
        xdr_destroy(&xdrs);
        return ok ? name : "";
    }

    std::unique_ptr<NetnsCluster> cluster_;
    std::map<std::string, ProgramRun*> daemons_;
    int port_ = 0;

    // Whether the process has entered the host's network namespace and a UDP
    // socket on the daemons' port is open there, of either family: with IPv6
    // on, the daemon's one socket is an IPv6 socket.
    bool udpPortOpen(const std::string& host, pid_t pid) const {
        struct stat mine, hosts;
        const std::string proc = "/proc/" + std::to_string(pid);
        if (stat((proc + "/ns/net").c_str(), &mine) != 0 ||
            stat(("/run/netns/" + cluster_->nsOf(host)).c_str(), &hosts) != 0 || mine.st_ino != hosts.st_ino ||
            mine.st_dev != hosts.st_dev)
            return false;
        return !udpRowsOnPort(pid, port_, {"/net/udp", "/net/udp6"}).empty();
    }

private:
    static std::string joined(const std::vector<std::string>& words) {
        std::string out;
        for (const std::string& w : words)
            out += (out.empty() ? "" : " ") + w;
        return out;
    }

    std::vector<std::string> systemDirs_;
    std::map<std::string, std::string> ended_;
    std::thread heartbeat_;  // the remote-execution server's stand-in
    std::mutex heartbeatMutex_;
    std::condition_variable heartbeatWake_;
    bool heartbeatStop_ = false;  // what the stopped daemons wrote to stderr
    int refCode_ = 100;
    std::chrono::steady_clock::time_point budgetEnd_ = std::chrono::steady_clock::now() + kTestBudget;
};

}  // namespace dok::test
