// Live reconfiguration across real daemons: an administrator on the master
// host adds hostg with "dokadmin livehost"; every host lists it, the live
// directory the two candidates share holds the cluster file with hostg's row
// and a backup of the file as first read, hostg's daemon joins, and the
// candidate that takes over after the master is killed lists hostg from the
// live copy without writing it. Requests that must be refused change
// nothing; a hand edit of the live copy disables the changes.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;

constexpr int kPort = 36790;

struct FileState {
    std::string text;
    time_t mtime = 0;
};

FileState stateOf(const std::string& path) {
    FileState s;
    s.text = dok::test::readFile(path);
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        s.mtime = st.st_mtime;
    return s;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LiveHostCluster : public DokCluster {
protected:
    std::string liveDir() const { return dirOf("hosta") + "/live"; }
    std::string livePath() const { return liveDir() + "/qal.cluster.c1"; }
    std::string ordinaryPath() const { return confOf("hosta") + "/qal.cluster.c1"; }

    void buildCluster(bool withLiveDir) {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", "198.18.79.1"}, {"hostb", "198.18.79.2"}};
        l.others = {{"hostg", "198.18.79.7"}};
        l.port = kPort;
        ASSERT_NO_FATAL_FAILURE(build(l));
        if (withLiveDir)
            for (const char* h : {"hosta", "hostb"})
                setConf(h, {"QAL_LIVE_CONFDIR=" + liveDir()});
        // hostg is configured like the others but is in no cluster file: it
        // joins once the master has it.
        configure("hostg", "hosta hostb");
        writeConfiguration("hostg", dok::test::readFile(confOf("hosta") + "/hosts"),
                           dok::test::readFile(confOf("hosta") + "/qal.shared"),
                           dok::test::readFile(ordinaryPath()));
        // The ordinary file is older than anything the test writes, so that
        // a copy that keeps its times is told from one that does not.
        struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
        utimes(ordinaryPath().c_str(), old);
    }
    void startCandidates() {
        ASSERT_NE(start("hostb", DokStart::production()), nullptr);
        ASSERT_NE(start("hosta", DokStart::production()), nullptr);
        ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
    }
    bool listsHost(const std::string& on, const std::string& host, Answer* a) const {
        Table t;
        return waitForTable(on, {"hosts"}, [&](Table& rows) { return rows.count(host) != 0; }, &t, a);
    }
    // The refusal dokadmin prints: status 1, one line on standard error.
    void expectRefusal(const Answer& a, const std::string& line) const {
        EXPECT_EQ(a.status, 1) << a.out << a.err;
        EXPECT_EQ(a.err, line + "\n");
        EXPECT_EQ(a.out, "");
    }
};

TEST_F(LiveHostCluster, ACreatedHostStaysInTheLiveCopyAndOutlivesTheMaster) {
    ASSERT_NO_FATAL_FAILURE(buildCluster(true));
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    const FileState ordinary = stateOf(ordinaryPath());

    Answer created = admin("hosta", {"livehost", "hostg", "resources=bigmem"});
    ASSERT_EQ(created.status, 0) << created.err << "\n" << logOf("hosta");
    EXPECT_EQ(created.out.rfind("hostg ", 0), 0u) << created.out;
    EXPECT_EQ(std::count(created.out.begin(), created.out.end(), '\n'), 1) << created.out;
    Answer a;
    for (const char* on : {"hosta", "hostb"}) {
        EXPECT_TRUE(listsHost(on, "hostg", &a)) << on << ": " << a.out << a.err;
        Table load = loadTable(on);
        EXPECT_EQ(load.count("hostg"), 1u) << on;
    }

    // The live copy: the ordinary file and one new row after the last host row.
    const FileState live = stateOf(livePath());
    std::vector<std::string> before = linesOf(ordinary.text), after = linesOf(live.text);
    ASSERT_EQ(after.size(), before.size() + 1) << live.text;
    size_t at = 0;
    while (at < before.size() && before[at] == after[at])
        at++;
    ASSERT_LT(at, after.size());
    EXPECT_EQ(after[at].rfind("hostg", 0), 0u) << live.text;
    EXPECT_NE(after[at].find("bigmem"), std::string::npos) << live.text;
    EXPECT_EQ(before[at - 1].rfind("hostb", 0), 0u) << "after the last host row:\n" << live.text;
    after.erase(after.begin() + (long)at);
    EXPECT_EQ(after, before);
    const FileState backup = stateOf(livePath() + ".bak");
    EXPECT_EQ(backup.text, ordinary.text);
    EXPECT_EQ(backup.mtime, ordinary.mtime);

    // hostg's daemon, started now, is a member and reports its load.
    ASSERT_NE(start("hostg", DokStart::production()), nullptr);
    EXPECT_TRUE(waitForAvailable("hostb", {"hosta", "hostb", "hostg"})) << logOf("hostg");

    // Requests that are refused change nothing.
    expectRefusal(admin("hosta", {"livehost", "hostg"}), "dokadmin: status -1: Host <hostg> already exists");
    expectRefusal(admin("hosta", {"livehost", "nosuch.invalid"}),
                  "dokadmin: status -1: <nosuch.invalid> is not a valid host name");
    expectRefusal(admin("hosta", {"livehost", "hosth", "type=a\nb"}), "dokadmin: status -1: Invalid value for <type>");
    // Run on a host that is not the master, the refusal names the host to run it on.
    expectRefusal(admin("hostb", {"livehost", "hosth"}),
                  "dokadmin: status -1: Permission denied: run livehost on the master host, hosta (this host is hostb)");
    expectRefusal(admin("hosta", {"livehost", "--host", "hostb", "hosth"}),
                  "dokadmin: status -1: Dok encounter with an error during handling the request");
    EXPECT_EQ(stateOf(livePath()).text, live.text);

    // The master goes: hostb takes over, rebuilds its model from the live
    // copy (it read the ordinary file at its start) and writes nothing.
    stop("hosta");
    ASSERT_TRUE(waitForMaster({"hostb"}, "hostb"));
    EXPECT_TRUE(listsHost("hostb", "hostg", &a)) << a.out << a.err << "\n" << logOf("hostb");
    const FileState kept = stateOf(livePath());
    EXPECT_EQ(kept.text, live.text);
    EXPECT_EQ(kept.mtime, live.mtime);

    // hosta comes back, reads the live copy and takes the role again.
    ASSERT_NE(start("hosta", DokStart::production()), nullptr);
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
    EXPECT_TRUE(listsHost("hosta", "hostg", &a)) << a.out << a.err;

    // Somebody edits the live copy by hand: no change is made any more.
    struct timeval later[2] = {{live.mtime + 100, 0}, {live.mtime + 100, 0}};
    ASSERT_EQ(utimes(livePath().c_str(), later), 0);
    expectRefusal(admin("hosta", {"livehost", "hosth"}),
                  "dokadmin: status 8: Live reconfiguration disabled due to manual change in configuration file <" +
                      livePath() + ">. You must run kxadmin dokrestart or kxadmin reconfig to use twconf.");
    EXPECT_EQ(stateOf(livePath()).text, live.text);
}

// An administrator on the master host whose tools name their host by a name
// the cluster does not know (VIRTUAL_HOSTNAME, as a host known by another
// name): the master, which judges the requester by the connection's
// address, adds the host, and the answer says so with the host's line; a
// request refused leaves the file as it was.
TEST_F(LiveHostCluster, AHostAddedIsReportedAsAdded) {
    ASSERT_NO_FATAL_FAILURE(buildCluster(true));
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    auto asOther = [&](const std::vector<std::string>& words) {
        auto run = cluster_->runOn("hosta", dokadminPath(), words,
                                   {"QAL_ENVDIR=" + etcOf("hosta"), "VIRTUAL_HOSTNAME=elsewhere"});
        Answer a;
        a.status = run->waitExit();
        a.out = run->out();
        a.err = run->err();
        return a;
    };
    Answer created = asOther({"livehost", "--host", "hosta", "hostg"});
    const std::string live = dok::test::readFile(livePath());
    ASSERT_NE(live.find("\nhostg\t"), std::string::npos) << live;
    EXPECT_EQ(created.status, 0) << created.err << "\n" << logOf("hosta");
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(created.out.rfind("hostg ", 0), 0u) << created.out;
    expectRefusal(asOther({"livehost", "--host", "hosta", "hostg"}), "dokadmin: status -1: Host <hostg> already exists");
    EXPECT_EQ(dok::test::readFile(livePath()), live);
}

TEST_F(LiveHostCluster, WithoutALiveDirectoryNothingIsAdded) {
    ASSERT_NO_FATAL_FAILURE(buildCluster(false));
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    expectRefusal(admin("hosta", {"livehost", "hostg"}),
                  "dokadmin: status 2: Live reconfiguration disabled because QAL_LIVE_CONFDIR parameter is not "
                  "defined in qal.conf. You must configure QAL_LIVE_CONFDIR and run kxadmin dokrestart or kxadmin "
                  "reconfig to use twconf.");
    Answer a = ask("hosta", {"hosts"});
    EXPECT_EQ(dok::test::dokqTable(a.out).count("hostg"), 0u) << a.out;
}

}  // namespace
