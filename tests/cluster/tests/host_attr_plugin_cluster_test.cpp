// The host-attribute plug-in in a running master: dok with the stand-in
// plug-in (libdoksim.so, found through QAL_LIBDIR and QAL_DOKSIM_PLUGIN) and
// two Host entries carrying the resource "vnode", on which no daemon runs.
// Once the daemon has taken the master role, its host query shows the
// plug-in's figures for both virtual nodes and its load query their load.
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36850;

// The plug-in's records: name, processors, cores, threads, memory, swap,
// temporary space, disks, type, model, NUMA nodes, then the eleven loads
// (r15s r1m r15m ut pg io ls it tmp swp mem).
const char kRecords[] =
    "vn1 2 4 2 65536 8192 1024 1 VNTYPE vm2 2 0.5 1.5 2.5 0.25 3 4 5 6 7000 8000 9000\n"
    "vn2 1 6 1 32768 4096 512 2 VNTYPE vm2 1 0.75 1.75 2.75 0.5 13 14 15 16 17000 18000 19000\n";

class HostAttrPluginCluster : public DokCluster {};

TEST_F(HostAttrPluginCluster, TheMasterShowsThePluginsFiguresAndLoadOfItsVirtualNodes) {
    dok::test::DokLayout l;
    l.hosts = {{"hosta", "198.18.11.1"}};
    l.port = kPort;
    l.shared = dok::test::dokSharedFile("vnode         Boolean  ()        ()          (virtual node)\n", "VNTYPE\n",
                                        "vm2        20.0       (vmarch)\n");
    l.clusterFile = dok::test::dokClusterFile({{"hosta", ""}, {"vn1", "vnode"}, {"vn2", "vnode"}});
    l.conf = {"QAL_LIBDIR=" + buildPath("platform/doksim"), "QAL_DOKSIM_PLUGIN=libdoksim"};
    l.extraHostLines = "198.18.11.21 vn1\n198.18.11.22 vn2\n";
    ASSERT_NO_FATAL_FAILURE(build(l));
    const std::string records = dirOf("hosta") + "/records";
    dok::test::writeFile(records, kRecords);
    ASSERT_NE(start("hosta", dok::test::DokStart::withEnv({"DOKSIM_RECORDS=" + records})), nullptr);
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
