// A daemon started detached with a relative environment directory ("dok -d
// etc" from the directory above it) works in the temporary directory once
// it runs: its restarts still read the environment directory it was started
// with, never "<temporary directory>/etc", which any user may make. After
// `dokadmin reconfig` the new daemon answers, a qal.conf a user planted
// there is not read, and what its programs inherit names the directory in
// full.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 37171;

class RelativeEnvDirCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", "198.18.171.1"}};
        l.port = kPort;
        l.conf = {"QAL_LOG_MASK=LOG_INFO"};
        return l;
    }
    // Whether a process of the host runs the build's dok.
    bool daemonRuns(const std::string& host, pid_t* pid = nullptr) const {
        for (const auto& [p, h] : cluster_->processesInside()) {
            std::error_code ec;
            if (h == host && std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == dokPath()) {
                if (pid != nullptr)
                    *pid = p;
                return true;
            }
        }
        return false;
    }
    // The value of the variable in the environment the process was started
    // with ("" when unset).
    static std::string environmentOf(pid_t pid, const std::string& name) {
        const std::string all = dok::test::readFile("/proc/" + std::to_string(pid) + "/environ");
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find('\0', at);
            const std::string one = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (one.rfind(name + "=", 0) == 0)
                return one.substr(name.size() + 1);
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return "";
    }
};

TEST_F(RelativeEnvDirCluster, ARestartReadsTheDirectoryItWasStartedWithNotOneInTheTemporaryDirectory) {
    // The temporary directory is one anybody may write, as /tmp is.
    dok::test::TempDir tmp(01777);
    setConf("hosta", {"QAL_TMPDIR=" + tmp.path()});
    const std::string plantedLog = dirOf("hosta") + "/planted-log";
    std::filesystem::create_directories(plantedLog);

    auto run = cluster_->runOn("hosta", dokPath(), {"-d", "etc"}, {}, dirOf("hosta"));
    ASSERT_EQ(run->waitExit(), 0) << run->err();
    ASSERT_TRUE(eventually([&] { return ask("hosta", {"ping", "hosta"}).status == 0; })) << logTail("hosta");
    pid_t pid = 0;

    // Restarts, the second with a qal.conf a user (uid 65534) made in the
    // temporary directory where the relative name would lead, logging
    // elsewhere.
    for (int restart = 1; restart <= 2; restart++) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        if (restart == 2) {
            const std::string text = tmp / "planted.text";
            dok::test::writeFile(text, dok::test::readFile(etcOf("hosta") + "/qal.conf") + "QAL_LOGDIR=" +
                                           plantedLog + "\n");
            dok::test::ProgramRun user("/usr/bin/setpriv",
                                       {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                        "mkdir \"$1/etc\" && cp \"$2\" \"$1/etc/qal.conf\"", "sh", tmp.path(), text},
                                       {"PATH=/usr/bin:/bin"});
            ASSERT_EQ(user.waitExit(), 0) << user.err();
        }
        Answer restarted = admin("hosta", {"reconfig"});
        EXPECT_EQ(restarted.out, "OK\n") << restarted.err;
        Answer ping;
        ASSERT_TRUE(eventually([&] {
            if (!daemonRuns("hosta") || !dok::test::namesIn(plantedLog).empty())
                return true;
            if (dok::test::countOf(logOf("hosta"), "Dok starting...") < restart + 1)
                return false;
            ping = ask("hosta", {"ping", "hosta"});
            return ping.status == 0;
        })) << logTail("hosta");
        EXPECT_EQ(dok::test::namesIn(plantedLog), std::set<std::string>{})
            << "the restarted daemon read the user's qal.conf";
        ASSERT_TRUE(daemonRuns("hosta", &pid)) << "the restarted daemon ended\n" << logTail("hosta");
        EXPECT_EQ(ping.status, 0) << ping.out << ping.err << "\n" << logTail("hosta");
        // What the old daemon handed the new one, as every program it
        // starts inherits it.
        EXPECT_EQ(environmentOf(pid, "QAL_ENVDIR"), etcOf("hosta"));
    }
    Answer down = admin("hosta", {"shutdown"});
    EXPECT_EQ(down.out, "OK\n") << down.err;
    EXPECT_TRUE(eventually([&] { return !daemonRuns("hosta"); })) << "a daemon outlived shutdown";
}

}  // namespace
