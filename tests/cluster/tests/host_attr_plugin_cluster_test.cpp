// The host-attribute plug-in in a running master: dok with the stand-in
// plug-in (libdoksim.so, found through QAL_LIBDIR and QAL_DOKSIM_PLUGIN) and
// two Host entries carrying the resource "vnode", on which no daemon runs.
// Once the daemon has taken the master role, its host query shows the
// plug-in's figures for both virtual nodes and its load query their load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/load/host_model.h"
#include "tests/cluster/dok_cluster.h"

namespace {

using clustertest::Answer;
using clustertest::DokCluster;

constexpr int kPort = 36850;

std::string sharedFile() {
    const std::string arch = getHostModel();
    return "Begin Cluster\nCLUSTERNAME\nc1\nEnd Cluster\n\n"
           "Begin HostType\nTYPENAME\nX86_64\nVNTYPE\nEnd HostType\n\n"
           "Begin HostModel\nMODELNAME  CPUFACTOR  ARCHITECTURE\nm1         10.0       (" +
           (arch.empty() ? std::string("unknown") : arch) +
           ")\nvm2        20.0       (vmarch)\nEnd HostModel\n\n"
           "Begin Resource\nRESOURCENAME  TYPE     INTERVAL  INCREASING  DESCRIPTION\n"
           "vnode         Boolean  ()        ()          (virtual node)\nEnd Resource\n";
}

const char kClusterFile[] =
    "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n\n"
    "Begin Parameters\nEXINTERVAL = 1\nEDOK_POLL_INTERVAL = 0.5\nPROBE_TIMEOUT = 1\nEnd Parameters\n\n"
    "Begin Host\nHOSTNAME  MODEL  TYPE  SERVER  RESOURCES\n"
    "hosta     !      !     1       ()\n"
    "vn1       !      !     1       (vnode)\n"
    "vn2       !      !     1       (vnode)\n"
    "End Host\n";

// The plug-in's records: name, processors, cores, threads, memory, swap,
// temporary space, disks, type, model, NUMA nodes, then the eleven loads
// (r15s r1m r15m ut pg io ls it tmp swp mem).
const char kRecords[] =
    "vn1 2 4 2 65536 8192 1024 1 VNTYPE vm2 2 0.5 1.5 2.5 0.25 3 4 5 6 7000 8000 9000\n"
    "vn2 1 6 1 32768 4096 512 2 VNTYPE vm2 1 0.75 1.75 2.75 0.5 13 14 15 16 17000 18000 19000\n";

class HostAttrPluginCluster : public DokCluster {};

TEST_F(HostAttrPluginCluster, TheMasterShowsThePluginsFiguresAndLoadOfItsVirtualNodes) {
    build({{"hosta", "198.18.11.1",
            "QAL_LIBDIR=" + std::string(DOK_BUILD_DIR) + "/platform/doksim\nQAL_DOKSIM_PLUGIN=libdoksim\n"}},
          "hosta", kPort, sharedFile(), "c1", kClusterFile, "", "198.18.11.21 vn1\n198.18.11.22 vn2\n");
    const std::string records = cluster_->dirOf("hosta") + "/records";
    dok::test::writeFile(records, kRecords);
    ASSERT_NE(start("hosta", {"DOKSIM_RECORDS=" + records}), nullptr);
    ASSERT_TRUE(waitForMaster({"hosta"}, "hosta"));

    Table hosts;
    Answer a;
    ASSERT_TRUE(waitForTable(
        "hosta", {"hosts"},
        [](Table& t) { return t.count("vn1") == 1 && t.count("vn2") == 1 && t["vn1"]["MAXMEM"] == "65536" &&
                              t["vn2"]["MAXMEM"] == "32768"; },
        &hosts, &a))
        << a.out << a.err << "\n" << logOf("hosta");
    EXPECT_NE(logOf("hosta").find("loadSimPlugin: loading dok simulation plugin, version doksim 1.0"),
              std::string::npos);
    struct Row {
        const char* host;
        const char* ncpus;  // cores: processors x cores per processor
        const char* mem;
        const char* swap;
        const char* tmp;
        const char* disks;
    } rows[] = {{"vn1", "8", "65536", "8192", "1024", "1"}, {"vn2", "6", "32768", "4096", "512", "2"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.host);
        auto& h = hosts[r.host];
        EXPECT_EQ(h["TYPE"], "VNTYPE") << a.out;
        EXPECT_EQ(h["MODEL"], "vm2") << a.out;
        EXPECT_EQ(h["CPUF"], "20") << a.out;
        EXPECT_EQ(h["NCPUS"], r.ncpus) << a.out;
        EXPECT_EQ(h["MAXMEM"], r.mem) << a.out;
        EXPECT_EQ(h["MAXSWAP"], r.swap) << a.out;
        EXPECT_EQ(h["MAXTMP"], r.tmp) << a.out;
        EXPECT_EQ(h["NDISKS"], r.disks) << a.out;
        EXPECT_EQ(h["TREE"], "yes") << a.out;
        EXPECT_NE(h["RESOURCES"].find("vnode"), std::string::npos) << a.out;
    }

    Table load;
    ASSERT_TRUE(waitForTable(
        "hosta", {"load"},
        [](Table& t) { return t.count("vn1") == 1 && t.count("vn2") == 1 && t["vn1"]["mem"] == "9000" &&
                              t["vn2"]["mem"] == "19000"; },
        &load, &a))
        << a.out << a.err << "\n" << logOf("hosta");
    EXPECT_EQ(load["vn1"]["r1m"], "1.5") << a.out;
    EXPECT_EQ(load["vn1"]["swp"], "8000") << a.out;
    EXPECT_EQ(load["vn2"]["r1m"], "1.75") << a.out;
    EXPECT_EQ(load["vn2"]["mem"], "19000") << a.out;
    EXPECT_EQ(load["vn2"]["swp"], "18000") << a.out;
}

}  // namespace
