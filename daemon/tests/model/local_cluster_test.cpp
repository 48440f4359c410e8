// The local cluster's name: the search of every cluster's file, in the
// shared file's order, for a Host section row naming this host, what it
// reports while it searches, and its fatal end.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/model/shared_sections.h"
#include "daemon/tests/cluster_file_fixture.h"

namespace {

using daemontest::ClusterFileModel;
using daemontest::LevelLog;

// The model holds the clusters c1, local and c2 in that order, and the tests decide which of their
// files exist and which hosts they list. setMyClusterName takes this host's name from
// VIRTUAL_HOSTNAME, leaves its answer in the global myClusterName and marks reported problems in
// dok_CheckError. The first matching file wins; later files can still add a complaint about a
// second listing, but their other problems stay unreported.
class LocalCluster : public ClusterFileModel {
protected:
    void SetUp() override {
        ClusterFileModel::SetUp();
        // The shared file gave c1; the fixture added local; c2 comes last.
        ASSERT_NE(addCluster("c2", nullptr, "f", 1), nullptr);
        // A global that outlives the test, so it is cleared both before and after.
        jxServersSet = 0;
    }
    void TearDown() override {
        jxServersSet = 0;
        ClusterFileModel::TearDown();
    }
    std::string path(const std::string& cluster) const { return confDir() + "/nuv.cluster." + cluster; }
    static std::string hostSection(const std::string& rows) {
        return "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n" + rows + "End Host\n";
    }
};

TEST_F(LocalCluster, TheFirstFileInTheSharedFilesOrderThatListsThisHost) {
    // Both hosts are listed, so the same file matches whether the case runs as hosta or hostb.
    const std::string listed = hostSection("hostb ! ! ()\nhosta ! ! ()\n");
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // cluster -> its file (absent: no file)
        // With 1, the missing file of c1 is passed over without the "Cannot open" message that the
        // first case expects.
        int serversSet;
        const char* me;
        std::string cluster;
        std::vector<std::string> logged;     // "<c1>" and the like stand for a cluster's path
        std::vector<std::string> notLogged;
        // In these cases -2 goes with an expected message and 0 with none: a skipped section or
        // row sets it even when the search then succeeds.
        int checkError;
    } cases[] = {
        {"listed twice",
         {{"local", listed}, {"c2", hostSection("hosta ! ! ()\n")}},
         0,
         "hosta",
         "local",
         {"setMyClusterName: Cannot open '<c1>'",
          "setMyClusterName: <c2>(3): local host hosta defined in more than one cluster file. Previous definition was "
          "in nuv.cluster.local, ignoring current definition"},
         {},
         -2},
        {"a cluster naming its servers silences a missing file", {{"local", listed}}, 1, "hosta", "local", {},
         {"Cannot open"}, 0},
        {"a missing file after the match is silent", {{"c1", listed}}, 0, "hosta", "c1", {}, {"Cannot open"}, 0},
        {"a horizontal section is skipped and the search goes on",
         {{"c1", "Begin Host\nHOSTNAME = hosta\nEnd Host\n" + listed}},
         0,
         "hosta",
         "c1",
         {"setMyClusterName: <c1>(2): horizontal host section not implemented yet, use vertical format: section "
          "ignored"},
         {},
         -2},
        {"an unresolvable row is reported and skipped",
         {{"local", hostSection("nohost ! ! ()\nhostb ! ! ()\n") + hostSection("hostb ! ! ()\n")},
          {"c2", listed}},
         0,
         "hostb",
         "local",
         {"setMyClusterName: <local>(3): Invalid hostname nohost in section host, host ignored",
          "<c2>(3): local host hostb defined in more than one cluster file"},
         {},
         -2},
        {"the old spelling of a missing name column",
         {{"c1", "Begin Host\nMODEL TYPE RESOURCES\n! ! ()\nEnd Host\n"}, {"local", listed}},
         0,
         "hosta",
         "local",
         {"setMyClusterName: <c1>(2): key HOSTNAME_ is missing in section host, section ignored"},
         {},
         -2},
        {"problems after the match are silent",
         {{"c1", listed}, {"local", "Begin\nEnd\nBegin Host\nBOGUS\nEnd Host\n" + hostSection("nohost ! ! ()\n")}},
         0,
         "hosta",
         "c1",
         {},
         {"Section name expected", "keyword line format error", "Invalid hostname"},
         0},
        {"a qualified name of this host", {{"c1", listed}}, 0, "hosta.dok.test", "c1", {}, {}, 0},
    };
    // The last case runs under this name although the file lists plain hosta, so the name has to
    // resolve.
    nstest::dns().add("hosta.dok.test", {"198.18.0.1"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by the case before could match first; one that does not exist is no error
        // here.
        for (const char* cluster : {"c1", "local", "c2"})
            unlink(path(cluster).c_str());
        for (const auto& [cluster, text] : c.files)
            writeCluster(text, "nuv.cluster." + cluster);
        jxServersSet = c.serversSet;
        env_.set("VIRTUAL_HOSTNAME", c.me);
        // Cleared so that a name found by the previous case cannot pass for this one's.
        myClusterName[0] = '\0';
        dok_CheckError = 0;
        LevelLog log;
        setMyClusterName();
        EXPECT_STREQ(myClusterName, c.cluster.c_str());
        // Replaces the first occurrence of each mark, so <c2>(3) becomes the full path of c2's
        // file followed by (3). The notLogged texts contain no marks and are searched for as they
        // are.
        auto withPaths = [this](std::string text) {
            for (const char* cluster : {"c1", "local", "c2"}) {
                std::string mark = std::string("<") + cluster + ">";
                if (size_t at = text.find(mark); at != std::string::npos)
                    text.replace(at, mark.size(), path(cluster));
            }
            return text;
        };
        for (const std::string& line : c.logged)
            EXPECT_TRUE(log.has(withPaths(line))) << withPaths(line) << "\n" << log.all();
        for (const std::string& line : c.notLogged)
            EXPECT_FALSE(log.has(line)) << line << "\n" << log.all();
        EXPECT_EQ(dok_CheckError, c.checkError);
    }
}

TEST_F(LocalCluster, NoFileListingThisHostEndsTheDaemon) {
    // In this style the child process runs the test again from its start, including the file
    // written below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    writeCluster(hostSection("hostb ! ! ()\n"));
    // The pattern is matched against the child's standard error, so the child opens the log before
    // the search. The (.|\n)* allows other lines between the reason and the final message, and
    // returning instead of exiting with 255 fails the test.
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            setMyClusterName();
        },
        testing::ExitedWithCode(255),
        "setMyClusterName: unable to find the cluster file containing local host hosta(.|\n)*"
        "setMyClusterName: DOK has exited");
}

}  // namespace
