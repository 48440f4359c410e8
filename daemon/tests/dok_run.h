// Running the dok executable from a configuration of the test's own: an
// environment directory that is also the configuration directory, holding the
// environment file(s), a shared file, the cluster file of its cluster c1
// (this host its one server) and a hosts file that names this host (and
// "otherhost", which is not this host), so that no outside name service
// decides a test. Also the runs of dok and dokmodel_dump on the fixture
// configurations under daemon/tests/data.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace daemontest {

inline std::string dokPath() {
    return std::string(DOK_BUILD_DIR) + "/daemon/dok";
}

inline std::string dumpPath() {
    return std::string(DOK_BUILD_DIR) + "/daemon/dokmodel_dump";
}

inline std::string localHostName() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// A shared file every section of which is valid, with the type X86_64.
inline const char kGoodShared[] =
    "Begin Cluster\nCLUSTERNAME\nc1\nEnd Cluster\n\n"
    "Begin HostType\nTYPENAME\nX86_64\nEnd HostType\n\n"
    "Begin HostModel\nMODELNAME  CPUFACTOR  ARCHITECTURE\nm1         10.0       (a1 a2)\nEnd HostModel\n\n"
    "Begin Resource\nRESOURCENAME  TYPE     INTERVAL  INCREASING  DESCRIPTION\n"
    "bigmem        Boolean  ()        ()          (big memory)\nEnd Resource\n";

// The cluster file of c1 with this host as its one server, its type and
// model detected.
inline std::string goodCluster() {
    return "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n\n"
           "Begin Host\nHOSTNAME  MODEL  TYPE  SERVER  RESOURCES\n" +
           localHostName() + "  !  !  1  (bigmem)\nEnd Host\n";
}

class DokSetup {
public:
    // Plain mode (the QAL_ keys govern) unless platform is true.
    explicit DokSetup(bool platform = false) : platform_(platform) {
        const std::string& d = dir_.path();
        set("QAL_CONFDIR", d);
        set("QAL_SERVERDIR", d);
        if (platform) {
            set("NUV_CONFDIR", d);
            set("NUV_SERVERDIR", d);
            set("NUV_MASTER_LIST", localHostName());
            set("NUV_LOGDIR", d);
        } else {
            set("QAL_ENABLE_NUV", "n");
            set("QAL_MASTER_LIST", localHostName());
            set("QAL_LOGDIR", d);
        }
        shared_ = kGoodShared;
        cluster_ = goodCluster();
    }

    const std::string& dir() const { return dir_.path(); }
    void set(const std::string& key, const std::string& value) { keys_[key] = value; }
    void erase(const std::string& key) { keys_.erase(key); }
    void setShared(const std::string& text) { shared_ = text; }
    void setCluster(const std::string& text) { cluster_ = text; }

    // Writes the configuration files without starting anything: a directory
    // a test points at but expects the daemon not to read.
    void prepare() { write(); }

    // Starts dok with the words given and "-d <dir>" after them (unless they
    // name a directory themselves) and the environment PATH plus extra.
    std::unique_ptr<dok::test::ProgramRun> start(std::vector<std::string> args,
                                                 const std::vector<std::string>& extraEnv = {}) {
        write();
        bool hasDir = false;
        for (const std::string& a : args)
            hasDir = hasDir || a == "-d";
        if (!hasDir) {
            args.push_back("-d");
            args.push_back(dir());
        }
        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return std::make_unique<dok::test::ProgramRun>(dokPath(), args, env);
    }

    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    // Runs dok to its end.
    Result run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
        auto p = start(args, extraEnv);
        int status = p->waitExit();
        return {status, p->out(), p->err()};
    }

    // The daemon log written in the directory ("" when there is none).
    std::string logText() const {
        return dok::test::readFile(dir() + "/dok.log." + localHostName());
    }

private:
    void write() {
        std::string qal, nuv;
        for (const auto& [key, value] : keys_) {
            std::string line = key + "=\"" + value + "\"\n";
            (platform_ && key.rfind("NUV_", 0) == 0 ? nuv : qal) += line;
        }
        dok::test::writeFile(dir() + "/qal.conf", qal);
        if (platform_)
            dok::test::writeFile(dir() + "/nuv.conf", nuv);
        dok::test::writeFile(dir() + (platform_ ? "/nuv.shared" : "/qal.shared"), shared_);
        dok::test::writeFile(dir() + (platform_ ? "/nuv.cluster.c1" : "/qal.cluster.c1"), cluster_);
        dok::test::writeFile(dir() + "/hosts", "127.0.0.1 " + localHostName() + "\n198.18.0.7 otherhost\n");
    }

    bool platform_;
    dok::test::TempDir dir_{0755, "dok-conf"};
    std::map<std::string, std::string> keys_;
    std::string shared_;
    std::string cluster_;
};

// A fixture configuration of daemon/tests/data: its directory, and runs of
// dok and dokmodel_dump on it with that directory as the environment,
// configuration and server directory and `host` as the local host.
struct Fixture {
    std::string name;

    std::string dir() const { return std::string(DOK_TEST_DATA) + "/" + name; }
    std::vector<std::string> env(const std::string& host, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> e = {"PATH=/usr/bin:/bin",         "QAL_CONFDIR=" + dir(), "QAL_SERVERDIR=" + dir(),
                                      "NUV_CONFDIR=" + dir(),       "NUV_SERVERDIR=" + dir(),
                                      "VIRTUAL_HOSTNAME=" + host};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
    // Runs dok with the words and "-d <dir>" to its end.
    DokSetup::Result dok(std::vector<std::string> args, const std::string& host,
                         const std::vector<std::string>& extraEnv = {}) const {
        args.push_back("-d");
        args.push_back(dir());
        dok::test::ProgramRun p(dokPath(), args, env(host, extraEnv));
        int status = p.waitExit();
        return {status, p.out(), p.err()};
    }
    // The dump of the model as this host builds it (check mode with -C).
    DokSetup::Result dump(const std::string& host, const std::vector<std::string>& extraEnv = {},
                          bool checkMode = false) const {
        std::vector<std::string> args;
        if (checkMode)
            args.push_back("-C");
        args.push_back(dir());
        dok::test::ProgramRun p(dumpPath(), args, env(host, extraEnv));
        int status = p.waitExit();
        return {status, p.out(), p.err()};
    }
};

}  // namespace daemontest
