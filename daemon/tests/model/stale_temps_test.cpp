// Which cluster file the daemon reads and edits (the live copy first), and
// the temporary files a rewrite killed half-way leaves: reading the cluster
// file, and the removal every host's start runs (its real start is in
// core/startup_test.cpp), remove those of its own files' names once they are
// stale, and leave every other name, a fresh one, a link and a directory
// alone; a check run removes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/toolkit.h"
#include "daemon/model/conf_open.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/local_cluster.h"
#include "daemon/tests/cluster_file_fixture.h"
#include "tests/support/params.h"

namespace daemontest {
namespace {

class StaleTemps : public ClusterFileModel {
protected:
    void SetUp() override {
        ClusterFileModel::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        live_ = dir_ / "live";
        etc_ = dir_ / "etc";
        ASSERT_EQ(mkdir(live_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(etc_.c_str(), 0755), 0);
        setParam(DP_QAL_LIVE_CONFDIR, live_.c_str());
        dok::setText(&env_dir, etc_.c_str());
        writeCluster(admins() + hosts());
    }
    void TearDown() override {
        dok::setText(&env_dir, nullptr);
        ClusterFileModel::TearDown();
    }
    // A file, a link or a directory at path, last changed long ago unless
    // fresh.
    static void plant(const std::string& path, bool fresh = false, mode_t kind = S_IFREG) {
        if (kind == S_IFDIR)
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        else if (kind == S_IFLNK)
            ASSERT_EQ(symlink("nuv.cluster.local", path.c_str()), 0);
        else
            writeFile(path, "half a file");
        if (fresh)
            return;
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    static bool exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    std::string live_, etc_;
};

TEST_F(StaleTemps, TheFileInUseIsTheFirstThatOpensTheLiveCopyFirst) {
    EXPECT_EQ(dok::clusterFileInUse("local").path, confDir() + "/nuv.cluster.local");
    writeFile(live_ + "/qal.cluster.local", admins() + hosts());
    EXPECT_EQ(dok::clusterFileInUse("local").path, live_ + "/qal.cluster.local");
    EXPECT_STREQ(dok::clusterFileInUse("local").prefix, "qal");
    writeFile(live_ + "/nuv.cluster.local", admins() + hosts());
    EXPECT_EQ(dok::clusterFileInUse("local").path, live_ + "/nuv.cluster.local");
    EXPECT_EQ(dok::clusterFileInUse("../local").path, "");
    EXPECT_EQ(dok::clusterFileInUse("nosuch").path, "");
}

TEST_F(StaleTemps, ReadingTheClusterFileRemovesTheStaleTemporariesOfItsOwnFilesOnly) {
    const std::string conf = confDir();
    const std::set<std::string> stale = {
        conf + "/nuv.cluster.local.tmp.AbC123",      // the cluster file's
        conf + "/.nuv.cluster.local.tmp.x0x0x0",     // the working copy's
        conf + "/.nuv.cluster.local.bak.tmp.Zz9Zz9",  // the backup's
        live_ + "/qal.cluster.local.tmp.aaaaaa",     // the live copy's
        live_ + "/qal.cluster.local.bak.tmp.BBBBBB",  // the live backup's
    };
    const std::set<std::string> kept = {
        conf + "/nuv.cluster.other.tmp.AAAAAA",  // another cluster's
        conf + "/notes.tmp.AAAAAA",              // nobody's file of ours
        conf + "/nuv.cluster.local.tmp.AAAAA",   // five letters
        conf + "/nuv.cluster.local.tmp.AAAAAAA",  // seven
        conf + "/nuv.cluster.local.tmp.AA-AAA",  // not a letter or digit
        conf + "/nuv.cluster.local.put",         // no temporary's name
        etc_ + "/qal.shared.tmp.AAAAAA",         // a file the daemon does not rewrite
        etc_ + "/qal.conf.tmp.QQ11qq",           // every host's start removes it, not the reading
    };
    for (const std::string& p : stale)
        plant(p);
    for (const std::string& p : kept)
        plant(p);
    const std::string fresh = conf + "/nuv.cluster.local.tmp.FRESH1";
    const std::string link = conf + "/nuv.cluster.local.tmp.LINKED";
    const std::string dir = live_ + "/nuv.cluster.local.tmp.DIRDIR";
    plant(fresh, true);
    plant(link, false, S_IFLNK);
    plant(dir, false, S_IFDIR);

    // A check run leaves everything.
    dok_CheckMode = 1;
    ASSERT_EQ(reread(), 0);
    for (const std::string& p : stale)
        EXPECT_TRUE(exists(p)) << p;

    // Outside a check the reading removes the stale ones.
    dok_CheckMode = 0;
    ASSERT_EQ(reread(), 0);
    for (const std::string& p : stale)
        EXPECT_FALSE(exists(p)) << p;
    for (const std::string& p : kept)
        EXPECT_TRUE(exists(p)) << p;
    for (const std::string& p : {fresh, link, dir})
        EXPECT_TRUE(exists(p)) << p;
    EXPECT_EQ(dok::test::readFile(conf + "/nuv.cluster.local"), admins() + hosts());
}

// The environment file and the host cache are rewritten by any host's
// daemon: the removal that every host's start runs takes their stale
// temporaries, wherever the host cache lies by the settings.
TEST_F(StaleTemps, TheHostsRemovalTakesTheEnvironmentFilesAndHostCachesStaleTemporaries) {
    const std::string work = dir_ / "work";
    const std::string share = dir_ / "share";
    struct Case {
        const char* what;
        int row;
        std::string value;
        std::string cacheDir;
    } cases[] = {
        {"NUV_WORKDIR set", DP_NUV_WORKDIR, work, work + "/dok"},
        {"KXB_SHAREDIR and the cluster's name", DP_KXB_SHAREDIR, share, share + "/local/logdir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        snprintf(myClusterName, sizeof myClusterName, "%s", "local");
        dok::test::ParamRow row(dokParams, c.row, c.value.c_str());
        ASSERT_EQ(system(("mkdir -p " + c.cacheDir).c_str()), 0);
        const std::set<std::string> stale = {etc_ + "/qal.conf.tmp.QQ11qq", etc_ + "/nuv.conf.tmp.Ab12Cd",
                                             c.cacheDir + "/hostcache.tmp.x1Y2z3"};
        const std::set<std::string> kept = {etc_ + "/qal.shared.tmp.AAAAAA", c.cacheDir + "/hostcache.tmp.FRESH1",
                                            c.cacheDir + "/hostcache.bak.tmp.AAAAAA"};
        for (const std::string& p : stale)
            plant(p);
        for (const std::string& p : kept)
            plant(p, p.find("FRESH") != std::string::npos);
        EXPECT_EQ(dok::removeStaleHostTemps(etc_.c_str()), (int)stale.size());
        for (const std::string& p : stale)
            EXPECT_FALSE(exists(p)) << p;
        for (const std::string& p : kept)
            EXPECT_TRUE(exists(p)) << p;
    }
}

}  // namespace
}  // namespace daemontest
