// The cluster file of the local cluster: where it is found, the replay of its
// raw lines, the walk over its sections and what fails it, the set-up of the
// local cluster and host after it, and the host attributes the name service
// asks for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/model/conf_open.h"
#include "daemon/model/live_conf_binding.h"
#include "daemon/model/load_index.h"
#include "liveconf/engine_state.h"
#include "comm/names/name_service.h"
#include "daemon/tests/cluster_file_fixture.h"

namespace {

using daemontest::ClusterFileModel;
using daemontest::LevelLog;
using daemontest::TempDir;
using daemontest::writeFile;

// Checks the reading of the local cluster's file from the search for it to the finished cluster
// and host. readCluster2() walks the sections, reports what it cannot use and leaves a checksum in
// the cluster; readCluster() and rereadCluster() also set up the local cluster and the local host.
// The tests steer this through parameters, the VIRTUAL_HOSTNAME variable and files written to
// temporary directories, then look at the model, the log and dok_CheckError. A problem may be only
// logged, may fail the read or may end the process, and the tests tell these outcomes apart.
class ClusterFile : public ClusterFileModel {};

// The search order is the live directory's nuv file, its qal file, the plain nuv directory and
// last the plain qal directory. The first cases offer several files at once, so a change in the
// order shows up as a different path.
TEST_F(ClusterFile, TheLiveDirectoryIsTriedFirstAndTheNameSearchAgrees) {
    TempDir live, qal;
    setParam(DP_QAL_CONFDIR, qal.path().c_str());
    const std::string text = admins() + hosts();
    struct Case {
        const char* name;
        const char* liveDir;  // "live" for the live directory, else the value itself
        std::vector<std::string> files;
        std::string expected;
    } cases[] = {
        {"a live nuv copy", "live", {live / "nuv.cluster.local", live / "qal.cluster.local", confDir() + "/nuv.cluster.local"},
         live / "nuv.cluster.local"},
        {"a live qal copy", "live", {live / "qal.cluster.local", confDir() + "/nuv.cluster.local"},
         live / "qal.cluster.local"},
        {"no live copy", "live", {confDir() + "/nuv.cluster.local", qal / "qal.cluster.local"},
         confDir() + "/nuv.cluster.local"},
        {"only the plain directory's", "live", {qal / "qal.cluster.local"}, qal / "qal.cluster.local"},
        {"an empty live directory setting", "", {confDir() + "/nuv.cluster.local"}, confDir() + "/nuv.cluster.local"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every place is emptied first, since a file left by an earlier case could win the search.
        for (const std::string& f : {live / "nuv.cluster.local", live / "qal.cluster.local",
                                     confDir() + "/nuv.cluster.local", qal / "qal.cluster.local"})
            unlink(f.c_str());
        for (const std::string& f : c.files)
            writeFile(f, text);
        setParam(DP_QAL_LIVE_CONFDIR, strcmp(c.liveDir, "live") == 0 ? live.path().c_str() : c.liveDir);
        EXPECT_EQ(reread(), 0);
        EXPECT_EQ(std::string(dok_whichFileRead), c.expected);
        char path[4097];
        // Opening by name must find the same file as the read did, so both have to follow one
        // order of candidates.
        FILE* fp = openClusterFile("local", path, nullptr);
        ASSERT_NE(fp, nullptr);
        fclose(fp);
        EXPECT_EQ(std::string(path), c.expected);
    }
    // An empty live directory names no place at all.
    EXPECT_EQ(dok::clusterFileCandidates("local").size(), 2u);
}

// An unset or unknown value means no thread, and only the unknown one warns. As "n" follows "y",
// its case also shows that a setting from an earlier read is cleared.
TEST_F(ClusterFile, TheLiveThreadSetting) {
    writeCluster(admins() + hosts());
    struct Case {
        const char* value;
        int thread;
        bool warned;
    } cases[] = {{nullptr, 0, false}, {"Y", 1, false}, {"y", 1, false}, {"n", 0, false}, {"maybe", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        setParam(DP_QAL_LIVE_CONF_THREAD, c.value);
        LevelLog log;
        ASSERT_EQ(reread(), 0);
        EXPECT_EQ(dok::lic::g.enableThread, c.thread);
        EXPECT_EQ(log.has("readCluster2: QAL_LIVE_CONF_THREAD got wrong configuration <maybe>, should be Y/N."),
                  c.warned);
    }
}

// The engine holds the file the daemon read, every character of it, with
// the Host and ResourceMap sections registered under the file's own name;
// with a live directory it says where it will save.
TEST_F(ClusterFile, TheEngineModelsTheFileAsRead) {
    // The text carries what a parser would normally drop or fold: comments, a blank line, tabs, a
    // continued line and a section without an End. The copy written back from the engine must
    // still equal it character for character.
    const std::string text = "# the cluster file\n\n" + admins() +
                             "Begin Host\nHOSTNAME\tMODEL TYPE \\\n  SERVER RESOURCES\n"
                             "hosta ! ! 1 (bigmem\tfast)   # this host\nhostb ! ! 1 ()\nEnd Host\n"
                             "Begin Unclosed\nA = b\n";
    std::string path = writeCluster(text);
    TempDir live, out;
    for (const char* dir : {"", live.path().c_str()}) {
        SCOPED_TRACE(dir);
        setParam(DP_QAL_LIVE_CONFDIR, dir);
        LevelLog log;
        ASSERT_EQ(reread(), 0);
        const std::string copy = out.path() + "/copy";
        ASSERT_EQ(LiC_writeLineList(copy.c_str(), LiC_getLineList(LIC_CLUSTER_FILE)), 0);
        EXPECT_EQ(dok::test::readFile(copy), text);
        // Both kinds are registered although the text has no ResourceMap section.
        for (int type : {LiC_OBJECT_HOST, LiC_OBJECT_RESOURCEMAP}) {
            LiC_operation* op = LiC_getObjectConf(type);
            ASSERT_NE(op, nullptr);
            EXPECT_EQ(std::string(op->fileName), "nuv.cluster.local");
            EXPECT_EQ(op->fileId, LIC_CLUSTER_FILE);
        }
        EXPECT_STREQ(LiC_getObjectConf(LiC_OBJECT_HOST)->sectionName, "Host");
        EXPECT_EQ(LiC_getAttrCmpFunc("HOSTNAME@Host"), &sameHost_);
        EXPECT_NE(LiC_findItem(LiC_OBJECT_HOST, "hostb"), nullptr);
        const std::string saying = std::string("LiC_dokInit: Live reconfiguration will save configuration file in <") +
                                   dir + ">.";
        EXPECT_EQ(log.has(saying), dir[0] != '\0') << log.all();
        // Without a live directory there is nowhere to save, which gives 2 here instead of 0.
        EXPECT_EQ(LiC_checkPersistFail(), dir[0] != '\0' ? 0 : 2);
        // The file as read is what later requests are checked against.
        EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);
    }
}

// The sum must match the one taken over the file itself, so the comments, the continued line and
// the ignored Bogus section all have to count, although the walk makes nothing of them.
TEST_F(ClusterFile, TheChecksumIsTheFilesOwn) {
    const std::string text = "# the cluster file\n" + admins() +
                             "Begin Bogus\nanything  at all\nEnd Bogus\n"
                             "Begin Host\nHOSTNAME MODEL TYPE \\\n  SERVER RESOURCES\n"
                             "hosta ! ! 1 ()   # this host\nEnd Host\n";
    std::string path = writeCluster(text);
    ASSERT_EQ(readCluster2(local_), 0);
    unsigned short sum = 0;
    ASSERT_EQ(configCheckSum(path.c_str(), &sum), 0);
    EXPECT_EQ(local_->checkSum, sum);
}

TEST_F(ClusterFile, ProblemsOfTheWalkAreReportedAndTheRestIsRead) {
    std::string path = writeCluster("stray line\n" + admins() +
                                    "Begin\nEnd\n"
                                    "Begin Bogus\nx\nEnd Bogus\n"
                                    "Begin Parameters\nEXINTERVAL = 0.0001\nEnd Parameters\n" +
                                    hosts());
    LevelLog log;
    EXPECT_EQ(readCluster2(local_), 0);
    EXPECT_EQ(dok_CheckError, -2);
    EXPECT_TRUE(log.has("getBeginLineWarning: line 1 at file " + path + ": section begin expected, ignore line."))
        << log.all();
    EXPECT_TRUE(log.has("readCluster2: " + path + "(5): Keyword expected after Begin. Ignoring section")) << log.all();
    EXPECT_TRUE(log.has("readCluster2 " + path + "(7): Invalid section name Bogus, ignoring section")) << log.all();
    EXPECT_TRUE(log.has("Invalid exchange interval")) << log.all();
    EXPECT_EQ(names(local_->servers), (std::vector<std::string>{"hosta", "hostb"}));
}

TEST_F(ClusterFile, WhatFailsTheReadAfterTheWholeFileWasRead) {
    // This unknown section stands last in every text. The complaint about its name proves that the
    // walk went on to the end after the failure.
    const std::string later = "Begin Later\nEnd Later\n";
    struct Case {
        const char* name;
        std::string text;
        // In the first case the line is 9, the last of the file: three lines of administrators,
        // four of Host and two of Later. Missing servers are thus noticed only after the walk.
        std::string expected;  // "<path>" stands for the file's path
    } cases[] = {
        {"no server", admins() + "Begin Host\nHOSTNAME MODEL TYPE SERVER RESOURCES\nhostc ! ! 0 ()\nEnd Host\n" + later,
         "readCluster2: <path>(9): No hosts configured for cluster local"},
        {"a failed Host section", admins() + hosts() + "Begin Host\nHOSTNAME MODEL\nEnd Host\n" + later,
         "keyword line: key TYPE is missing in section host"},
        {"a failed ResourceMap section", admins() + hosts() + "Begin ResourceMap\nEnd ResourceMap\n" + later,
         "Empty resourceMap, no keywords or resources defined."},
        {"a failed administrator section", "Begin ClusterAdmins\nADMINS\nroot\nEnd ClusterAdmins\n" + hosts() + later,
         "domanager: <path>(2): keyword line format error for section clusteradmins, ignoring section"},
        {"no administrator section", hosts() + later, "<path>: ClusterAdmins section missing or not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = writeCluster(c.text);
        // Without servers no master candidate is one: only an empty master
        // list lets the read reach the end of the file.
        setMasterList(strcmp(c.name, "no server") == 0 ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"hosta", "hostb"});
        std::string expected = c.expected;
        if (size_t at = expected.find("<path>"); at != std::string::npos)
            expected.replace(at, 6, path);
        LevelLog log;
        EXPECT_EQ(reread(), -1);
        EXPECT_TRUE(log.has(expected)) << log.all();
        EXPECT_TRUE(log.has("Invalid section name Later")) << log.all();
    }
}

// Mapping uidx to hosts takes it out of the load indices, so one fewer remains and didx moves into
// the first place after the built-in ones. A failed read must leave the indices as they were.
TEST_F(ClusterFile, TheLoadIndicesAreAdjustedOnlyAtTheEndOfAGoodFile) {
    const std::string map = "Begin ResourceMap\nRESOURCENAME LOCATION\nuidx ([hosta hostb])\nEnd ResourceMap\n";
    const int indices = allInfo.numIndx;
    writeCluster(admins() + map);  // no Host section: the read fails
    EXPECT_EQ(readCluster2(local_), -1);
    EXPECT_EQ(allInfo.numIndx, indices);
    // Drops whatever the failed read kept of the maps, since the same map is read again below.
    dok::resetResourceMaps();
    writeCluster(admins() + hosts() + map);
    ASSERT_EQ(reread(), 0);
    EXPECT_EQ(allInfo.numIndx, indices - 1);
    EXPECT_STREQ(li[dok::kBuiltInIndices].name, "didx");
}

// The administrator and host sections alone have to give a complete local cluster: its pointer,
// its index names, its manager and a host whose week is filled in.
TEST_F(ClusterFile, TheLocalClusterAndHostAreSetUp) {
    writeCluster(admins() + hosts());
    ASSERT_EQ(readCluster(0), 0);
    ASSERT_EQ(myClusterPtr, local_);
    ASSERT_NE(myHostPtr, nullptr);
    EXPECT_STREQ(myHostPtr->name, "hosta");
    EXPECT_EQ(local_->status, 0xc090001);
    // Its status words start clear but for the unavailable bit: the host has
    // no load until its first sample.
    EXPECT_EQ(myHostPtr->status[0], HOST_STAT_UNAVAIL);
    // The number of words grows with the indices: up to 31 of them only word 1 is looked at here,
    // from 32 on word 2 as well.
    for (int w = 1; w < allInfo.numIndx / 32 + 2; w++)
        EXPECT_EQ(myHostPtr->status[w], 0) << w;
    // Without a run window it is open the whole of every day.
    for (int day = 1; day <= 7; day++) {
        ASSERT_NE(myHostPtr->week[day], nullptr) << day;
        // The bounds lie outside the hours 0 to 24, so every time of day falls inside the window.
        EXPECT_EQ(myHostPtr->week[day]->begin, -1.0f);
        EXPECT_EQ(myHostPtr->week[day]->end, 25.0f);
        EXPECT_EQ(myHostPtr->week[day]->next, nullptr);
    }
    ASSERT_EQ(local_->numIndx, allInfo.numIndx);
    for (int i = 0; i < allInfo.numIndx; i++)
        EXPECT_STREQ(local_->loadIndexNames[i], li[i].name);
    EXPECT_STREQ(local_->managerName, "root");
    EXPECT_EQ(local_->managerId, 0);
    EXPECT_EQ(local_->nAdmins, 1);
    EXPECT_EQ(local_->admins, clusAdminNames);
}

// hostb has a window from 8 to 18 in the Host section. The default of -1 to 25 must fill only days
// that have none.
TEST_F(ClusterFile, ALocalHostWithItsOwnRunWindowKeepsIt) {
    env_.set("VIRTUAL_HOSTNAME", "hostb");
    writeCluster(admins() + hosts());
    ASSERT_EQ(readCluster(0), 0);
    ASSERT_NE(myHostPtr, nullptr);
    ASSERT_NE(myHostPtr->week[1], nullptr);
    EXPECT_EQ(myHostPtr->week[1]->begin, 8.0f);
    EXPECT_EQ(myHostPtr->week[1]->end, 18.0f);
}

// A host missing from the file fails even a check with -1. A client-only host ends the process in
// normal running, but a check reports it, returns 0 and still sets myHostPtr.
TEST_F(ClusterFile, ALocalHostMissingOrClientOnly) {
    // In this style the child process runs the test again from its start up to the statement that
    // dies, so the set-up before each EXPECT_EXIT is repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    writeCluster(admins() + hosts());
    env_.set("VIRTUAL_HOSTNAME", "hostz");
    nstest::dns().add("hostz", {"198.18.0.26"});
    {
        LevelLog log;
        EXPECT_EQ(readCluster(1), -1);
        EXPECT_TRUE(log.has("readCluster: Local host hostz not configured in Host section of file nuv.cluster.local"))
            << log.all();
    }
    // The pattern is matched against the child's standard error, so the child opens its own log
    // first. The middle part of the pattern lets other lines stand between the two messages.
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            rereadCluster(0);
        },
        testing::ExitedWithCode(255), "Local host hostz not configured(.|\n)*readCluster: DOK has exited");

    env_.set("VIRTUAL_HOSTNAME", "hostc");
    const std::string clientOnly =
        "readCluster: Local host hostc is configured as client-only; DOK will not run on a client-only host";
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            rereadCluster(0);
        },
        testing::ExitedWithCode(255), clientOnly + "(.|\n)*readCluster: DOK has exited");
    // A check goes on, and reports it.
    dok_CheckError = 0;
    LevelLog log;
    EXPECT_EQ(rereadCluster(1), 0);
    EXPECT_TRUE(log.has(clientOnly)) << log.all();
    EXPECT_STREQ(myHostPtr->name, "hostc");
    EXPECT_EQ(dok_CheckError, -2);
}

// Both runs see the same cache. As hostb the file stays untouched; as hosta, the first candidate,
// the line of hostb goes, because the cluster file defines that host. hostd is known only from the
// cache and stays in both runs.
TEST_F(ClusterFile, OnlyTheFirstCandidateRemovesCachedHostsButEveryHostForgetsThem) {
    writeCluster(admins() + hosts());
    // The cache names hostb, which the cluster file defines, and a dynamic
    // host known by its address.
    const std::string header = "HOSTNAME  MODEL   TYPE    RESOURCES       IPADDRESS\n";
    const std::string hostd = "hostd\t!\t!\t(bigmem )\t198.18.0.4\n";
    const std::string work = dir_ / "work";
    setParam(DP_NUV_WORKDIR, work.c_str());
    for (const char* me : {"hostb", "hosta"}) {
        SCOPED_TRACE(me);
        env_.set("VIRTUAL_HOSTNAME", me);
        // The cache's file name is kept between reads, so it is dropped before each run and once
        // more after the last, when the temporary directory is about to go.
        dok::resetHostCacheFileName();
        writeFile(work + "/dok/hostcache", header + "hostb\t!\t!\t()\t-\n" + hostd);
        ASSERT_EQ(rereadCluster(0), 0);
        EXPECT_NE(findHostbyList(local_->servers, "hostd"), nullptr) << "a cached host is a host of the model";
        EXPECT_EQ(dok::test::readFile(work + "/dok/hostcache"),
                  strcmp(me, "hosta") == 0 ? header + hostd : header + "hostb\t!\t!\t()\t-\n" + hostd);
        // The list of names to remove is emptied on both hosts, also on the one that leaves the
        // file alone.
        EXPECT_EQ(hostCacheNamesToRemove, nullptr);
    }
    dok::resetHostCacheFileName();
}

// A server gives 1, a client 2, an unknown name 8 and a null name 0.
TEST_F(ClusterFile, TheNameServiceLearnsTheKindOfEveryName) {
    writeCluster(admins() + hosts());
    ASSERT_EQ(readCluster2(local_), 0);
    EXPECT_EQ(getHostAttribDok("hosta", 60), 1);
    EXPECT_EQ(getHostAttribDok("hostc", 60), 2);
    EXPECT_EQ(getHostAttribDok("hostz", 60), 8);
    EXPECT_EQ(getHostAttribDok(nullptr, 60), 0);
    // Names compare exactly.
    EXPECT_EQ(getHostAttribDok("HOSTA", 60), 8);
    // Off the master candidates the model is not consulted: the server hosta and the unknown hostz
    // both get the client's answer, 2.
    isMasterCandidate = 0;
    for (const char* name : {"hosta", "hostc", "hostz"})
        EXPECT_EQ(getHostAttribDok(name, 60), 2) << name;
}

}  // namespace
