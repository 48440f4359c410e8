// Tests of the cluster file's RemoteClusters section: the status bits of
// listed and unlisted clusters, the cache interval, acceptance of work, the
// authentication methods and their programs, exact names, and the section's
// own errors.
#include <sys/stat.h>

#include <string>

#include "daemon/tests/cluster_section_fixture.h"

namespace daemontest {
namespace {

// Three clusters take part: the local one, c1, which the base set-up already leaves in the model,
// and c2, added here. The server directory parameter points into the test's own directory, where
// eauth.kerb is the one method program, so "kerb" is a method that can be accepted and other names
// have no program behind them.
class RemoteClusters : public ClusterSections {
protected:
    void SetUp() override {
        ClusterSections::SetUp();
        c1_ = dok::clusterByName("c1");
        ASSERT_NE(c1_, nullptr);
        c2_ = addCluster("c2", nullptr, "f", 1);
        ASSERT_NE(c2_, nullptr);
        serverDir_ = dir_ / "serverdir";
        // An empty file is enough: a method counts as available when <serverdir>/eauth.<method>
        // exists, and these tests never run it.
        writeFile(serverDir_ + "/eauth.kerb", "");
        setParam(DP_QAL_SERVERDIR, serverDir_.c_str());
    }
    // Lines are counted from the section's Begin line as 1, so the keyword line is 2 and the first
    // row is 3.
    std::string at(int line) const { return ClusterSections::at("doclusters", line); }

    clusterNode* c1_ = nullptr;
    clusterNode* c2_ = nullptr;
    std::string serverDir_;
};

TEST_F(RemoteClusters, ListedClustersTakePartWithTheirSettings) {
    // A value other than the ones in the rows, so that an interval overwritten by the reading can
    // be told from one left alone.
    c1_->cacheInterval = 120;  // as a Parameters section read before leaves it
    c2_->cacheInterval = 120;
    logclass = LC_TRACE;
    LevelLog log;
    EXPECT_EQ(readRemote("CLUSTERNAME EQUIV CACHE_INTERVAL RECV_FROM\n"
                         "c1 y -5 N\n"
                         "local n 300 y\n"),
              0);
    // The mask holds the import bit as well, so RECV_FROM "N" must leave it clear; the export bit
    // is set all the same.
    EXPECT_EQ(c1_->status & (CLUST_ACTIVE | CLUST_EQUIV | CLUST_EXPORT_WORK | CLUST_IMPORT_WORK),
              CLUST_ACTIVE | CLUST_EQUIV | CLUST_EXPORT_WORK);
    EXPECT_EQ(c1_->cacheInterval, 60) << "a negative interval becomes 60";
    // The row says "n" for EQUIV, and the mask would show the bit if it were set; the small "y"
    // under RECV_FROM is enough for the import bit.
    EXPECT_EQ(local_->status & (CLUST_ACTIVE | CLUST_EQUIV | CLUST_IMPORT_WORK | CLUST_EXPORT_WORK),
              CLUST_ACTIVE | CLUST_IMPORT_WORK | CLUST_EXPORT_WORK);
    EXPECT_EQ(local_->cacheInterval, 300);
    EXPECT_EQ(c2_->status & CLUST_ACTIVE, 0) << "not listed: out of the exchange";
    EXPECT_EQ(c2_->cacheInterval, 120);
    EXPECT_EQ(fendrelMode, 1) << "a cluster other than the local one is listed";
    EXPECT_EQ(dok_CheckError, 0);
    EXPECT_TRUE(log.has("doclusters: cluster c1 is equivalent to local cluster status="));
    EXPECT_TRUE(log.has("doclusters: interactive jobs from cluster c1 are rejected"));

    // Without the columns: work accepted, the interval left as it was.
    EXPECT_EQ(readRemote("CLUSTERNAME\nc2\n"), 0);
    // This second reading lists c2 alone. A missing RECV_FROM column counts as accepting work, and
    // c2 still has the 120 given at the start of the test.
    EXPECT_EQ(c2_->status & (CLUST_ACTIVE | CLUST_IMPORT_WORK | CLUST_EXPORT_WORK),
              CLUST_ACTIVE | CLUST_IMPORT_WORK | CLUST_EXPORT_WORK);
    EXPECT_EQ(c2_->cacheInterval, 120);
    EXPECT_EQ(c1_->status & CLUST_ACTIVE, 0) << "each reading starts from no cluster";
}

TEST_F(RemoteClusters, OnlyTheLocalClusterListedKeepsSingleClusterMode) {
    EXPECT_EQ(readRemote("CLUSTERNAME\nlocal\n"), 0);
    // The mode depends on which clusters are listed, not on how many exist: c1 and c2 are known
    // here, yet the mode stays 0.
    EXPECT_EQ(fendrelMode, 0);
    EXPECT_NE(local_->status & CLUST_ACTIVE, 0);
}

TEST_F(RemoteClusters, ClusterNamesCompareExactly) {
    LevelLog log;
    EXPECT_EQ(readRemote("CLUSTERNAME\nC1\nc2\n"), 0);
    EXPECT_EQ(log.levelOf(at(3) + "Invalid cluster name C1, ignoring"), LOG_ERR) << log.all();
    // An unknown name marks the configuration as faulty although the reading itself returned 0.
    EXPECT_EQ(dok_CheckError, -2);
    EXPECT_EQ(c1_->status & CLUST_ACTIVE, 0);
    EXPECT_NE(c2_->status & CLUST_ACTIVE, 0) << "the bad row costs only itself";
}

TEST_F(RemoteClusters, AuthenticationMethodsAndTheirPrograms) {
    // Both classes are turned on before the reading, because the messages about the chosen methods
    // are looked for in its log.
    logclass = LC_MULTI | LC_TRACE;
    LevelLog log;
    EXPECT_EQ(readRemote("CLUSTERNAME AUTH\nlocal kerb\nc1 kerb\nc2 -\n"), 0);
    EXPECT_STREQ(local_->authMethod, "kerb");
    EXPECT_STREQ(local_->localAuthMethod, "kerb");
    EXPECT_STREQ(c1_->authMethod, "kerb");
    // The local method is kept on the local cluster only; a remote cluster's row sets just
    // authMethod.
    EXPECT_EQ(c1_->localAuthMethod, nullptr);
    // A "-" gives an empty string and not a null pointer, which tells "use the default" from a
    // method that was dropped.
    EXPECT_STREQ(c2_->authMethod, "");
    EXPECT_EQ(dok_CheckError, 0);
    EXPECT_TRUE(log.has("doclusters: authentication method <kerb> is used for local cluster ")) << log.all();
    EXPECT_TRUE(log.has("doclusters: authentication method <kerb> is prefer for cluster <c1>"));
    EXPECT_TRUE(log.has("doclusters: default authentication method is prefer for cluster <c2>"));
}

TEST_F(RemoteClusters, AMethodWithoutItsProgramIsDroppedAndTheRowKept) {
    // A method may not name a file outside the server directory, even one
    // that exists there: <serverdir>/eauth.sub/../kerb is <serverdir>/kerb.
    ASSERT_EQ(mkdir((serverDir_ + "/eauth.sub").c_str(), 0755), 0);
    writeFile(serverDir_ + "/kerb", "");
    // The first name has no file at all, the second leads through the directory made above to a
    // file that exists, and the third has two dots without leaving the directory.
    for (const std::string method : {"nope", "sub/../kerb", "a..b"}) {
        SCOPED_TRACE(method);
        // Cleared in each pass, so the -2 below comes from this method and not from the one
        // before.
        dok_CheckError = 0;
        LevelLog log;
        EXPECT_EQ(readRemote("CLUSTERNAME AUTH\nlocal " + method + "\n"), 0);
        EXPECT_EQ(log.levelOf("doclusters: Eauth <" + serverDir_ + "/eauth." + method +
                              "> corresponding to method <" + method + "> missing: ignoring"),
                  LOG_WARNING)
            << log.all();
        EXPECT_EQ(dok_CheckError, -2);
        // A dropped method leaves null in both fields, unlike the empty string that "-" leaves.
        EXPECT_EQ(local_->authMethod, nullptr);
        EXPECT_EQ(local_->localAuthMethod, nullptr);
        EXPECT_EQ(local_->status & (CLUST_ACTIVE | CLUST_EXPORT_WORK), CLUST_ACTIVE | CLUST_EXPORT_WORK);
    }
}

TEST_F(RemoteClusters, TheSectionsOwnErrorsCostTheRestOfIt) {
    struct Case {
        std::string text;  // from the Begin line
        // The line the reader had reached when it gave up. In the fourth case Begin is 1, the
        // keywords 2, "c2 y" 3 and the short row "c1" 4, so the message names 4.
        int line;
        std::string message;  // after "doclusters: <path>(<line>): "
    } cases[] = {
        {"Begin RemoteClusters\nCLUSTERNAME = c1\nEnd RemoteClusters\n", 2,
         "horizontal format for section remoteclusters not implemented yet, ignoring section. "},
        {"Begin RemoteClusters\nCLUSTERNAME COLOUR\nc1 red\nEnd RemoteClusters\n", 2,
         "keyword line format error for section remotecluters, ignoring section"},
        {"Begin RemoteClusters\nEQUIV\ny\nEnd RemoteClusters\n", 2,
         "key CLUSTERNAME is missing in section remoteclusters, ignoring section"},
        {"Begin RemoteClusters\nCLUSTERNAME EQUIV\nc2 y\nc1\nc1 y\nEnd RemoteClusters\n", 4,
         "values do not match keys for section remotecluters, ignoring section"},
        {"Begin RemoteClusters\n", 1, "Premature EOF in section remotecluster"},
        {"Begin RemoteClusters\nCLUSTERNAME\nc2\n", 3, "Premature EOF in section remotecluster"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LevelLog log;
        // These texts carry their own Begin line and some lack the End line, so they go to the
        // section reader directly instead of through readRemote.
        EXPECT_EQ(readSection(c.text, doclusters), -1);
        EXPECT_EQ(log.levelOf(at(c.line) + c.message), LOG_ERR) << log.all();
        // In the fourth case a complete row "c1 y" follows the short one; reading on would make c1
        // active.
        EXPECT_EQ(c1_->status & CLUST_ACTIVE, 0) << "nothing after the fault is read";
    }
    EXPECT_EQ(readRemote(""), 0) << "an empty section is no error";
}

}  // namespace
}  // namespace daemontest
