// The local cluster's name for programs without the daemon: the first
// cluster whose cluster file lists this host, names compared whole.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "base/errors.h"
#include "base/params.h"
#include "base/seams.h"
#include "conf/env_file.h"
#include "conf/my_cluster_name.h"
#include "conf/shared_reader.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/official_names.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

using dok::test::LogCapture;
using dok::test::ScopedHook;
using dok::test::TempDir;
using dok::test::writeFile;

namespace {

// Writes small cluster files to a temporary directory and checks which name
// dok::lib::myClusterName picks for the host hosta, and what it logs on the way. The fixture runs
// initenv_, then points QAL_CONFDIR at that directory, and it replaces the local host name and the
// official-name lookup, so the results do not depend on the machine. Each test passes an array of
// cluster names in search order. The answer is compared by pointer, since it is the caller's own
// array element.
const std::map<std::string, std::string> kOfficialNames = {
    {"hosta", "hosta"}, {"HOSTA", "hosta"}, {"alias-a", "hosta"},
    {"hosta.example.com", "hosta.example.com"}, {"hostb", "hostb"},
};

const char* myHost() {
    return "hosta";
}

std::string hostSection(const std::string& rows) {
    return "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n" + rows + "End Host\n";
}

class MyClusterName : public ::testing::Test {
protected:
    void SetUp() override {
        dok::test::useTestEnvDir();
        ASSERT_EQ(initenv_(nullptr, nullptr), 0);
        // Copied because the next call replaces the row's value; an unset row is remembered as an
        // empty string.
        savedConfDir = genParams_[GP_QAL_CONFDIR].value != nullptr ? genParams_[GP_QAL_CONFDIR].value : "";
        ASSERT_EQ(setConfParam("QAL_CONFDIR", dir.path().c_str()), 0);
        info.numIndx = 0;
    }
    void TearDown() override { setConfParam("QAL_CONFDIR", savedConfDir.c_str()); }
    void cluster(const std::string& name, const std::string& text) { writeFile(dir / ("qal.cluster." + name), text); }

    TempDir dir;
    std::string savedConfDir;
    kxInfo info{};
    // Members are built before SetUp runs, so this lookup and the host name hook are already in
    // place when initenv_ is called.
    dok::test::ScopedOfficialNames resolver{kOfficialNames};
    ScopedHook<const char* (*)(void)> host{kxLogHostNameHook, myHost};
};

}  // namespace

TEST_F(MyClusterName, TheFirstClusterListingThisHost) {
    // alias-a matches because its official name is hosta; the text in the file need not equal the
    // local name.
    cluster("c1", hostSection("hostb m t -\nalias-a m t -\n"));
    // Would be reported if it were read.
    cluster("c2", "Begin\n" + hostSection("HOSTA m t -\n"));
    char c1[] = "c1", c2[] = "c2";
    char* clusters[] = {c1, c2};
    LogCapture log;
    EXPECT_EQ(dok::lib::myClusterName(clusters, 2, &info), c1);
    EXPECT_FALSE(log.contains("Section name expected after Begin"));
}

TEST_F(MyClusterName, NamesAreComparedWhole) {
    // hosta.example.com is its own official name, so c1 does not match although the name begins
    // with hosta. HOSTA in c2 resolves to hosta and does.
    cluster("c1", hostSection("hosta.example.com m t -\n"));
    cluster("c2", hostSection("unknown m t -\nHOSTA m t -\n"));
    char c0[] = "missing", c1[] = "c1", c2[] = "c2";
    char* clusters[] = {c0, c1, c2};
    LogCapture log;
    // Cleared so that the code checked below must come from this call. It stays set although c2 is
    // found, so kxerrno alone does not mean failure.
    kxerrno = KXE_NO_ERROR;
    EXPECT_EQ(dok::lib::myClusterName(clusters, 3, &info), c2);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
    EXPECT_TRUE(log.contains("getmyclustername: Can't open file <" + (dir / "qal.cluster.missing") + ">, ignored."));
    EXPECT_TRUE(log.contains("getmyclustername: " + (dir / "qal.cluster.c2") +
                             "(3): Invalid hostname unknown in section host, host ignored"));
}

TEST_F(MyClusterName, NoClusterListsThisHost) {
    cluster("c1", hostSection("hostb m t -\n") + "Begin Host\nMODEL TYPE\nm t\nEnd Host\n" +
                      "Begin Host\nHOSTNAME MODEL\nhosta\nEnd Host\n");
    // A name that would make a path too long for the buffer is not tried.
    std::string longName(300, 'x');
    char c1[] = "c1";
    char* clusters[] = {c1, longName.data()};
    LogCapture log;
    EXPECT_EQ(dok::lib::myClusterName(clusters, 2, &info), nullptr);
    std::string path = dir / "qal.cluster.c1";
    EXPECT_TRUE(log.contains("getmyclustername: " + path + "(6): key HOSTNAME is missing in section host, section ignored"));
    EXPECT_TRUE(log.contains("getmyclustername: " + path +
                             "(11): values do not match keys for section Host, section ignored"));
    EXPECT_TRUE(log.contains("getmyclustername: unable to find the cluster file containing local host hosta"));
    EXPECT_TRUE(log.contains("Can't open file <"));
}

TEST_F(MyClusterName, LoadIndexColumnsAreKnownFromTheResources) {
    // A title naming a load index is valid only with the index rows of info.
    cluster("c1", "Begin Host\nHOSTNAME MODEL TYPE RESOURCES r1m\nhosta m t - 2.0\nEnd Host\n");
    char c1[] = "c1";
    char* clusters[] = {c1};
    EXPECT_EQ(dok::lib::myClusterName(clusters, 1, &info), nullptr);
    resItem rows[1] = {};
    strcpy(rows[0].name, "r1m");
    rows[0].valueType = 1;
    rows[0].flags = 0x2;
    info.nRes = 1;
    // The rows live on this function's stack, so info may be used with them only until the test
    // ends.
    info.resItems = rows;
    info.numIndx = 1;
    EXPECT_EQ(dok::lib::myClusterName(clusters, 1, &info), c1);
    // A null info is accepted and has the same effect as one without index rows: the r1m title is
    // not known and the host is not found.
    EXPECT_EQ(dok::lib::myClusterName(clusters, 1, nullptr), nullptr);
}
