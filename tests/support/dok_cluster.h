// Real dok daemons on the hosts of a NetnsCluster: each host's environment
// file (etc/qal.conf), configuration (conf/: hosts, shared and cluster files)
// and log directory (log/) under the host's own directory; the daemon started
// in the foreground and out of debug mode, so that every check it makes
// holds; its log read and waited on; dokq run on a host. The system's name
// service in each host's namespace knows the hosts file's names too (ip netns
// exec mounts /etc/netns/<namespace>/hosts over /etc/hosts), as a site's
// does: the daemon names its log after its host before it reads its own
// hosts file, and writes no log file when it cannot.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace dok::test {

// Environment-file lines that make a daemon log every debug line of its
// communication and trace classes.
inline const std::vector<std::string> kDokDebugLog = {"QAL_LOG_MASK=LOG_DEBUG", "QAL_DEBUG_DOK=\"LC_COMM LC_TRACE\""};

// A shared file of cluster c1 whose one model lists the architecture this
// machine reports (the daemon detects its model from it), with one Boolean
// resource, bigmem.
inline std::string dokClusterShared(const std::string& arch) {
    return "Begin Cluster\nCLUSTERNAME\nc1\nEnd Cluster\n\n"
           "Begin HostType\nTYPENAME\nX86_64\nEnd HostType\n\n"
           "Begin HostModel\nMODELNAME  CPUFACTOR  ARCHITECTURE\nm1         10.0       (" +
           (arch.empty() ? std::string("unknown") : arch) +
           ")\nEnd HostModel\n\n"
           "Begin Resource\nRESOURCENAME  TYPE     INTERVAL  INCREASING  DESCRIPTION\n"
           "bigmem        Boolean  ()        ()          (big memory)\nEnd Resource\n";
}

// The cluster file of c1: root its administrator, compressed timings, the
// servers given (type and model detected, no resources).
inline std::string dokClusterFile(const std::vector<std::string>& servers) {
    std::string text = "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n\n"
                       "Begin Parameters\nEXINTERVAL = 1\nEDOK_POLL_INTERVAL = 0.5\nPROBE_TIMEOUT = 1\nEnd Parameters\n\n"
                       "Begin Host\nHOSTNAME  MODEL  TYPE  SERVER  RESOURCES\n";
    for (const std::string& s : servers)
        text += s + "  !  !  1  ()\n";
    return text + "End Host\n";
}

class DokCluster {
public:
    DokCluster(NetnsCluster& hosts, int port) : hosts_(hosts), port_(port) {}
    ~DokCluster() {
        std::error_code ec;
        for (const std::string& dir : systemDirs_)
            std::filesystem::remove_all(dir, ec);
    }
    DokCluster(const DokCluster&) = delete;
    DokCluster& operator=(const DokCluster&) = delete;

    static std::string dokPath() { return std::string(DOK_BUILD_DIR) + "/daemon/dok"; }
    static std::string dokqPath() { return std::string(DOK_BUILD_DIR) + "/tools/dokq"; }
    // The directory the daemons of the build serve from (dok and its siblings).
    static std::string buildServerDir() { return std::string(DOK_BUILD_DIR) + "/daemon"; }

    int port() const { return port_; }
    std::string etcOf(const std::string& host) const { return hosts_.dirOf(host) + "/etc"; }
    std::string confOf(const std::string& host) const { return hosts_.dirOf(host) + "/conf"; }
    std::string logDirOf(const std::string& host) const { return hosts_.dirOf(host) + "/log"; }

    // Writes the host's environment file: the master list, the port, its
    // directories (the server directory the build's unless given), then the
    // extra lines (KEY=value each).
    void configure(const std::string& host, const std::string& masterList, const std::vector<std::string>& extra = {},
                   const std::string& serverDir = "") const {
        std::string text = "QAL_ENABLE_NUV=n\nQAL_MASTER_LIST=\"" + masterList + "\"\nQAL_DOK_PORT=" +
                           std::to_string(port_) + "\nQAL_CONFDIR=" + confOf(host) + "\nQAL_SERVERDIR=" +
                           (serverDir.empty() ? buildServerDir() : serverDir) + "\nQAL_LOGDIR=" + logDirOf(host) + "\n";
        for (const std::string& line : extra)
            text += line + "\n";
        writeFile(etcOf(host) + "/qal.conf", text);
        std::filesystem::create_directories(logDirOf(host));
    }

    // A server directory of the host's own: the build's daemons linked into
    // it, for a test that adds a program of its own there.
    std::string ownServerDir(const std::string& host) const {
        const std::string dir = hosts_.dirOf(host) + "/sbin";
        std::filesystem::create_directories(dir);
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(buildServerDir(), ec))
            if (e.is_regular_file() && access(e.path().c_str(), X_OK) == 0)
                std::filesystem::create_symlink(e.path(), dir + "/" + e.path().filename().string(), ec);
        return dir;
    }

    // Writes the configuration files of the host: the hosts file (also the
    // one of the system's name service in its namespace), the shared file
    // and the cluster file of c1.
    void writeConfiguration(const std::string& host, const std::string& hostsText, const std::string& shared,
                            const std::string& clusterFile) {
        writeFile(confOf(host) + "/hosts", hostsText);
        const std::string systemDir = "/etc/netns/" + hosts_.nsOf(host);
        std::filesystem::create_directories(systemDir);
        systemDirs_.push_back(systemDir);
        writeFile(systemDir + "/hosts", "127.0.0.1 localhost\n" + hostsText);
        writeFile(confOf(host) + "/qal.shared", shared);
        writeFile(confOf(host) + "/qal.cluster.c1", clusterFile);
    }

    // Starts the host's daemon in the foreground with the environment given.
    ProgramRun* start(const std::string& host, const std::vector<std::string>& env = {}) {
        return hosts_.start(host, dokPath(), {"-D", "-d", etcOf(host)}, env);
    }

    // The host's daemon log ("" before it has one).
    std::string logOf(const std::string& host) const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logDirOf(host), ec))
            all += readFile(e.path().string());
        return all;
    }
    bool waitForLog(const std::string& host, const std::string& text) const {
        return waitFor([&] { return logOf(host).find(text) != std::string::npos; });
    }

    // One dokq run on the host: its status; what it printed in out.
    int dokq(const std::string& host, const std::vector<std::string>& words, std::string* out) const {
        auto q = hosts_.runOn(host, dokqPath(), words, {"QAL_ENVDIR=" + etcOf(host)});
        int status = q->waitExit();
        *out = q->out() + q->err();
        return status;
    }
    // Waits until dokq on the host names the master; false at the deadline.
    bool waitForMaster(const std::string& host, const std::string& master) const {
        std::string out;
        return waitFor([&] { return dokq(host, {"master"}, &out) == 0 && out.rfind(master + " ", 0) == 0; });
    }

private:
    NetnsCluster& hosts_;
    int port_;
    std::vector<std::string> systemDirs_;
};

}  // namespace dok::test
