// The files on disk say what the running master holds: candidates hosta and
// hostb share a live-configuration directory and a work directory (the host
// cache); after each membership step (a live-added host, a join, the removal
// of both, new administrators) the master is restarted, and the hosts it
// lists after the restart are those it listed before. The administrators
// land in the live copy the master reads, and stay there when live
// reconfiguration writes it next. An ordinary user's dokadmin changes no
// file.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;

constexpr int kPort = 36810;
const std::string kNet = "198.18.81.";

class FilesAgreeCluster : public DokCluster {
protected:
    std::string liveDir() const { return dirOf("hosta") + "/live"; }
    std::string livePath() const { return liveDir() + "/qal.cluster.c1"; }
    std::string work() const { return dirOf("hosta") + "/shared-work"; }
    std::string cachePath() const { return work() + "/dok/hostcache"; }

    // The candidates in the cluster file; hostd outside it in the address
    // range, so that it joins; hostg a name without a daemon, added live.
    void buildCluster() {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kNet + "1"}, {"hostb", kNet + "2"}, {"hostd", kNet + "4"}};
        l.others = {{"hostg", kNet + "7"}};
        l.port = kPort;
        l.masterList = "hosta hostb";
        l.clusterFile = dok::test::dokClusterFile({{"hosta", ""}, {"hostb", ""}},
                                                  "QAL_HOST_ADDR_RANGE = " + kNet + "4-5\n",
                                                  "Begin ResourceMap\nRESOURCENAME LOCATION\nEnd ResourceMap\n");
        ASSERT_NO_FATAL_FAILURE(build(l));
        for (const char* h : {"hosta", "hostb"})
            setConf(h, {"NUV_WORKDIR=" + work(), "QAL_LIVE_CONFDIR=" + liveDir()});
        setConf("hostd", {"QAL_DYNAMIC_HOST_WAIT_TIME=1"});
        std::filesystem::create_directories(work() + "/dok");
        chmod((work() + "/dok").c_str(), 0700);
        std::filesystem::create_directories(liveDir());
    }
    dok::test::ProgramRun* startHost(const std::string& host) { return start(host, DokStart::production()); }

    // The names "dokq hosts" on hosta lists once it lists exactly names.
    bool hostaLists(const std::set<std::string>& names) const {
        Table t;
        Answer a;
        const bool ok = waitForTable(
            "hosta", {"hosts"},
            [&](Table& table) {
                std::set<std::string> listed;
                for (const auto& row : table)
                    listed.insert(row.first);
                return listed == names;
            },
            &t, &a);
        if (!ok)
            ADD_FAILURE() << "hosta never listed exactly the hosts: " << a.out << a.err;
        return ok;
    }
    // The master killed and started again; it takes its role back and lists
    // what it listed before.
    void restartMaster(const std::set<std::string>& before) {
        stop("hosta");
        ASSERT_NE(startHost("hosta"), nullptr);
        ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta")) << logTail("hosta");
        EXPECT_TRUE(hostaLists(before)) << logTail("hosta");
    }
    // The files an administration request may change, as they stand.
    std::vector<std::string> files() const {
        return {dok::test::readFile(etcOf("hosta") + "/qal.conf"), dok::test::readFile(livePath()),
                dok::test::readFile(confOf("hosta") + "/qal.cluster.c1"), dok::test::readFile(cachePath())};
    }
};

TEST_F(FilesAgreeCluster, AfterEachMembershipStepARestartedMasterListsTheSameHosts) {
    ASSERT_NO_FATAL_FAILURE(buildCluster());
    ASSERT_NE(startHost("hostb"), nullptr);
    ASSERT_NE(startHost("hosta"), nullptr);
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));

    // A live-added host.
    Answer live = admin("hosta", {"livehost", "hostg", "resources=bigmem"});
    ASSERT_EQ(live.status, 0) << live.err << logTail("hosta");
    ASSERT_TRUE(hostaLists({"hosta", "hostb", "hostg"}));
    ASSERT_NO_FATAL_FAILURE(restartMaster({"hosta", "hostb", "hostg"}));

    // A joined host.
    ASSERT_NE(startHost("hostd"), nullptr);
    ASSERT_TRUE(hostaLists({"hosta", "hostb", "hostd", "hostg"})) << logTail("hostd");
    ASSERT_NO_FATAL_FAILURE(restartMaster({"hosta", "hostb", "hostd", "hostg"}));

    // Both removed; hostd's daemon is stopped first, or it would join again.
    stop("hostd");
    for (const char* gone : {"hostd", "hostg"}) {
        Answer rm = admin("hosta", {"rmhost", gone});
        EXPECT_EQ(rm.status, 0) << gone << ": " << rm.err << logTail("hosta");
    }
    ASSERT_TRUE(hostaLists({"hosta", "hostb"}));
    EXPECT_EQ(dok::test::readFile(livePath()).find("hostg"), std::string::npos) << dok::test::readFile(livePath());
    ASSERT_NO_FATAL_FAILURE(restartMaster({"hosta", "hostb"}));

    // New administrators land in the file the master reads, and a later
    // live-added host keeps them there.
    Answer admins = admin("hosta", {"addadmins", "hosta", "alice"});
    ASSERT_EQ(admins.status, 0) << admins.err << logTail("hosta");
    EXPECT_NE(dok::test::readFile(livePath()).find("alice"), std::string::npos) << dok::test::readFile(livePath());
    ASSERT_NO_FATAL_FAILURE(restartMaster({"hosta", "hostb"}));
    live = admin("hosta", {"livehost", "hostg"});
    ASSERT_EQ(live.status, 0) << live.err << logTail("hosta");
    EXPECT_NE(dok::test::readFile(livePath()).find("alice"), std::string::npos) << dok::test::readFile(livePath());
    ASSERT_NO_FATAL_FAILURE(restartMaster({"hosta", "hostb", "hostg"}));

    // An ordinary user's every dokadmin command is refused, the files as
    // they were.
    const std::vector<std::string> before = files();
    const std::vector<std::vector<std::string>> commands = {
        {"setconf", "hosta", "QAL_LOG_MASK=LOG_DEBUG"},
        {"addadmins", "hosta", "mallory"},
        {"rmhost", "hostg"},
        {"livehost", "hostd"},
    };
    for (const std::vector<std::string>& words : commands) {
        std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", dokadminPath()};
        args.insert(args.end(), words.begin(), words.end());
        Answer a = runTool("hosta", "/usr/bin/setpriv", args);
        EXPECT_EQ(a.status, 1) << words[0] << ": " << a.out << a.err;
        EXPECT_EQ(a.err.rfind("dokadmin: ", 0), 0u) << words[0] << ": " << a.err;
        EXPECT_EQ(files(), before) << words[0];
    }
    EXPECT_TRUE(hostaLists({"hosta", "hostb", "hostg"}));
}

}  // namespace
