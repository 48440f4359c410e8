// The local host's topology tree: its shape and attributes from the
// hardware-locality library (synthetic machines, an XML export), the regular
// tree from processor counts when the library fails, the totals, the printed
// form without Cache and Group levels, and the tree's wire round trip.
#include <gtest/gtest.h>

#include "base/log_mask.h"
#include "base/mem_units.h"
#include "comm/tests/xdr_testing.h"
#include "comm/wire/topo_codec.h"
#include "daemon/tests/cpu_fixture.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using TopologyTree = CpuTest;

// Two packages, each with its NUMA node of 1 GiB, an L3, two L2 and L1d
// caches and a core of two processing units below each L2.
constexpr const char* kTwoPackages =
    "pack:2 [numa(memory=1073741824)] l3:1(size=8388608) l2:2(size=1048576) l1d:1(size=32768) core:1 pu:2";

// EXPECT_EQ does not stop the function, so after a failed initTop the caller still gets a Tree
// around whatever was left in t, which starts as null. The null check is up to the caller.
Tree built() {
    xtree* t = nullptr;
    EXPECT_EQ(initTop(&t), 0);
    return Tree(t);
}

// The description multiplies out to 2 packages x 2 L2 caches x 1 core x 2 units = 8 processing
// units. It places each NUMA node inside its package, while the tree puts the NUMA node above its
// Socket.
TEST_F(TopologyTree, TwoPackagesWithTheirNumaNodes) {
    synthetic(kTwoPackages);
    // Unit 0 gives memory in megabytes: the 1073741824 bytes of one node become 1024.0, and the
    // Host carries the sum of both nodes, 2048.0.
    dok::test::ScopedHook<int> unit(unifiedUnit, 0);
    Tree t = built();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(shape(t.get()),
              "Host0(NUMA0(Socket0(CacheL3(CacheL2(CacheL1(core0(PU0 PU1))) CacheL2(CacheL1(core1(PU2 PU3))))))"
              " NUMA1(Socket1(CacheL3(CacheL2(CacheL1(core2(PU4 PU5))) CacheL2(CacheL1(core3(PU6 PU7)))))))");
    // The value 2 goes with sockets that all have an operating-system index; the machine below
    // whose sockets have none gets 1.
    EXPECT_EQ(intAttr(t.get(), XATTR_SOCKET_INDEX_STATE), 2);
    EXPECT_EQ(intAttr(t.get(), XATTR_BIND_ENABLE), 1);
    EXPECT_EQ(floatAttr(t.get(), XATTR_NODE_MEMORY), 2048.0);
    // Children are counted from 0, so this is the second NUMA node. From here each step takes the
    // first child: Socket1, its L3, then the L2 and the L1 above core2.
    xtree* numa = xtree_nth_child(t.get(), 1);
    EXPECT_EQ(floatAttr(numa, XATTR_NODE_MEMORY), 1024.0);
    xtree* l3 = xtree_nth_child(xtree_nth_child(numa, 0), 0);
    EXPECT_EQ(intAttr(l3, XATTR_CACHE_SIZE), 8388608);
    EXPECT_EQ(intAttr(l3, XATTR_CACHE_LEVEL), 3);
    xtree* l1 = xtree_nth_child(xtree_nth_child(l3, 0), 0);
    EXPECT_EQ(intAttr(l1, XATTR_CACHE_SIZE), 32768);
    EXPECT_EQ(intAttr(l1, XATTR_CACHE_LEVEL), 1);
    EXPECT_EQ(intAttr(l1, XATTR_NODE_MEMORY), -1);
    int sockets = 0, cores = 0, threads = 0;
    EXPECT_EQ(getTotalPCT(t.get(), &sockets, &cores, &threads), 0);
    EXPECT_EQ(sockets, 2);
    EXPECT_EQ(cores, 4);
    EXPECT_EQ(threads, 8);
    EXPECT_EQ(getNodeNum(t.get(), XTREE_NUMA), 2);
    // The tree has ten Cache nodes (2 L3, 4 L2, 4 L1), but the count does not go below a node of
    // the wanted kind, so the L2 and L1 under each L3 are left out.
    EXPECT_EQ(getNodeNum(t.get(), XTREE_CACHE), 2) << "a Cache node is counted, not searched";
}

// Unit 3 scales the same machine to gigabytes: two nodes of 1073741824 bytes make 2.0 on the Host
// and 1.0 on a NUMA node. The unit has to be set before the tree is built, since the attributes
// are stored already scaled.
TEST_F(TopologyTree, NodeMemoryInTheUnitOfLimits) {
    synthetic(kTwoPackages);
    dok::test::ScopedHook<int> unit(unifiedUnit, 3);  // G
    Tree t = built();
    EXPECT_EQ(floatAttr(t.get(), XATTR_NODE_MEMORY), 2.0);
    EXPECT_EQ(floatAttr(xtree_nth_child(t.get(), 0), XATTR_NODE_MEMORY), 1.0);
}

// An XML export of a two-socket machine whose sockets carry no
// operating-system index, with one NUMA node on the machine.
constexpr const char* kUnindexedSockets = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE topology SYSTEM "hwloc2.dtd">
<topology version="2.0">
  <object type="Machine" os_index="0" cpuset="0x00000003" complete_cpuset="0x00000003" allowed_cpuset="0x00000003" nodeset="0x00000001" complete_nodeset="0x00000001" allowed_nodeset="0x00000001">
    <object type="NUMANode" os_index="0" cpuset="0x00000003" complete_cpuset="0x00000003" nodeset="0x00000001" complete_nodeset="0x00000001" local_memory="1073741824"/>
    <object type="Package" cpuset="0x00000001" complete_cpuset="0x00000001" nodeset="0x00000001" complete_nodeset="0x00000001">
      <object type="Core" os_index="0" cpuset="0x00000001" complete_cpuset="0x00000001" nodeset="0x00000001" complete_nodeset="0x00000001">
        <object type="PU" os_index="0" cpuset="0x00000001" complete_cpuset="0x00000001" nodeset="0x00000001" complete_nodeset="0x00000001"/>
      </object>
    </object>
    <object type="Package" cpuset="0x00000002" complete_cpuset="0x00000002" nodeset="0x00000001" complete_nodeset="0x00000001">
      <object type="Core" os_index="1" cpuset="0x00000002" complete_cpuset="0x00000002" nodeset="0x00000001" complete_nodeset="0x00000001">
        <object type="PU" os_index="1" cpuset="0x00000002" complete_cpuset="0x00000002" nodeset="0x00000001" complete_nodeset="0x00000001"/>
      </object>
    </object>
  </object>
</topology>)";

TEST_F(TopologyTree, SocketsWithoutIndexMarkTheHost) {
    proc.write("/topology.xml", kUnindexedSockets);
    // A named string keeps the text behind c_str() alive until the tree has been built; a
    // temporary would end with its own statement.
    std::string path = proc.path("/topology.xml");
    xmlFile(path.c_str());
    Tree t = built();
    ASSERT_NE(t, nullptr);
    // The one NUMA node hangs on the machine: it holds every socket.
    EXPECT_EQ(shape(t.get()), "Host0(NUMA0(Socket-1(core0(PU0)) Socket-1(core1(PU1))))");
    // A socket without an index is shown as -1, and the Host is marked 1 instead of 2, so a reader
    // can tell that socket numbers cannot be used on this host.
    EXPECT_EQ(intAttr(t.get(), XATTR_SOCKET_INDEX_STATE), 1);
    EXPECT_EQ(floatAttr(t.get(), XATTR_NODE_MEMORY), 1024.0);
}

TEST_F(TopologyTree, WalkIsTracedUnderTheTopologyClass) {
    synthetic(kTwoPackages);
    // The class is switched on only around the build and off again at once, because the array is
    // global and would otherwise make later tests trace as well.
    logclassArray[LC2_TOPOLOGY] = '1';
    dok::test::LogCapture log;
    Tree t = built();
    logclassArray[LC2_TOPOLOGY] = '0';
    // Units are numbered from 0, so id 7 is the last of the eight and shows that the walk reached
    // the end of the tree. Only the presence of the lines is checked, not their order.
    for (const char* line : {"addTopNodes: HWLOC_OBJ_MACHINE, depth 0", "setTopAttrs: HWLOC_OBJ_MACHINE, id 0",
                             "addTopNodes: HWLOC_OBJ_NODE, depth 1", "setTopAttrs: HWLOC_OBJ_SOCKET, id 1",
                             "addTopNodes: HWLOC_OBJ_CACHE, depth 3", "addTopNodes: HWLOC_OBJ_PU, depth 6",
                             "setTopAttrs: HWLOC_OBJ_PU, id 7"})
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
}

TEST_F(TopologyTree, LibraryFailureGivesTheRegularTreeOfTheCounts) {
    if (configuredCpus() < 3)
        GTEST_SKIP() << "needs 3 configured processors";
    FakeCpuid cpu;
    cpu.intelLegacy(1, 1);
    // Sixteen processors with i / 8 as physical id make two sockets of 8 threads each (0 to 7 and
    // 8 to 15). With 4 cores to a socket that is 8 cores in all and 2 threads on each.
    auto apic = countsFromCpuinfo(cpuinfoText(16, [](int i) {
        return "physical id\t: " + std::to_string(i / 8) + "\ncpu cores\t: 4";
    }));
    Tree t = built();
    ASSERT_NE(t, nullptr);
    // In the regular tree core numbers start again at 0 in each Socket, while PU numbers run on
    // across the host: Socket1 begins with core0 and PU8. The library's tree above numbers its
    // cores straight through. There are no NUMA or Cache levels here.
    EXPECT_EQ(shape(t.get()),
              "Host0(Socket0(core0(PU0 PU1) core1(PU2 PU3) core2(PU4 PU5) core3(PU6 PU7))"
              " Socket1(core0(PU8 PU9) core1(PU10 PU11) core2(PU12 PU13) core3(PU14 PU15)))");
    EXPECT_EQ(t->attrs.count, 0) << "no memory or other attribute";
    int sockets = 0, cores = 0, threads = 0;
    EXPECT_EQ(getTotalPCT(t.get(), &sockets, &cores, &threads), 0);
    EXPECT_EQ(sockets, 2);
    EXPECT_EQ(cores, 8);
    EXPECT_EQ(threads, 16);
}

// A null output pointer is answered with 1, not with the -1 that the totals functions use for bad
// input.
TEST_F(TopologyTree, NoPlaceForTheTree) {
    EXPECT_EQ(initTop(nullptr), 1);
}

// With no Socket or core in the tree, each processing unit counts as a core and a socket of its
// own, so 4 units give 4, 4 and 4.
TEST_F(TopologyTree, TotalsOfATreeOfProcessingUnitsOnly) {
    Tree host = dok::test::treeNode(XTREE_HOST);
    for (int i = 0; i < 4; i++)
        dok::test::addNode(host.get(), XTREE_PU, i);
    int sockets = 0, cores = 0, threads = 0;
    EXPECT_EQ(getTotalPCT(host.get(), &sockets, &cores, &threads), 0);
    EXPECT_EQ(sockets, 4);
    EXPECT_EQ(cores, 4);
    EXPECT_EQ(threads, 4);
    EXPECT_EQ(getTotalPCT(host.get(), nullptr, nullptr, &threads), 0) << "null outputs are skipped";
    EXPECT_EQ(getTotalPCT(nullptr, &sockets, &cores, &threads), -1);
    // A node with nothing below it is an error, not a host with totals of zero.
    xtree empty;
    xtree_init(&empty);
    EXPECT_EQ(getTotalPCT(&empty, &sockets, &cores, &threads), -1);
}

// Zero means not known and is filled in from the counts that are. Known cores give one socket and
// one thread per core, so {0, 3, 0} becomes {1, 3, 3}. If only threads or only sockets are known,
// that number is used for all three. Nothing known is an error and leaves the zeros.
TEST_F(TopologyTree, RecalculatedTotals) {
    const struct {
        int in[3];
        int rc;
        int out[3];
    } cases[] = {
        {{0, 0, 0}, -1, {0, 0, 0}}, {{0, 0, 4}, 0, {4, 4, 4}}, {{2, 0, 0}, 0, {2, 2, 2}},
        {{0, 3, 0}, 0, {1, 3, 3}},  {{2, 8, 0}, 0, {2, 8, 8}}, {{0, 4, 8}, 0, {1, 4, 8}},
        {{2, 8, 16}, 0, {2, 8, 16}},
    };
    for (const auto& c : cases) {
        int s = c.in[0], k = c.in[1], t = c.in[2];
        EXPECT_EQ(reCalcTotalPCT(&s, &k, &t), c.rc) << c.in[0] << c.in[1] << c.in[2];
        EXPECT_EQ(s, c.out[0]);
        EXPECT_EQ(k, c.out[1]);
        EXPECT_EQ(t, c.out[2]);
    }
    // Each count is read as well as written here, so a null pointer is refused, whereas
    // getTotalPCT skips null outputs.
    int s = 1, k = 1;
    EXPECT_EQ(reCalcTotalPCT(&s, &k, nullptr), -1);
}

// Host > Group > Socket > L2 > core > PU PU.
Tree groupedHost() {
    Tree host = dok::test::treeNode(XTREE_HOST);
    xtree_new_attr(host.get(), XATTR_NODE_MEMORY, XDATA_FLOAT, 2048.0);
    xtree* node = host.get();
    // addNode returns the new node, so each pass hangs the next level under the last one. After
    // the loop node is the core, which then receives both processing units.
    for (int kind : {XTREE_GROUP, XTREE_SOCKET, XTREE_CACHE, XTREE_CORE})
        node = dok::test::addNode(node, kind);
    for (int i = 0; i < 2; i++)
        dok::test::addNode(node, XTREE_PU, i);
    return host;
}

TEST_F(TopologyTree, PrintedWithoutCacheAndGroupLevels) {
    dok::test::ScopedHook<int> unit(unifiedUnit, 0);
    Tree tree = groupedHost();
    // printTopology takes no argument and prints the global topHost. The tree is released to it,
    // since Tree would otherwise free the nodes at the end of the test while topHost still pointed
    // at them.
    topHost = tree.release();
    testing::internal::CaptureStdout();
    printTopology();
    std::string out = testing::internal::GetCapturedStdout();
    // Unfiltered, the Group would push the Socket a level down.
    EXPECT_EQ(out, "Host[2048M] \n    Socket\n        core(0 1)\n");
    ASSERT_NE(topHost, nullptr);
    EXPECT_EQ(getNodeNum(topHost, XTREE_GROUP), 1) << "the tree itself keeps its levels";
}

TEST_F(TopologyTree, RoundTripOnTheWire) {
    synthetic(kTwoPackages);
    Tree t = built();
    std::string bytes = xdrtest::encode([&](XDR* x) { return xtree_xdr(x, t.get()); }, 1 << 16);
    ASSERT_NE(bytes, "<encode failed>");
    // The computed size must match the encoded length to the byte, as a buffer sized from it would
    // otherwise be too small or send extra bytes.
    EXPECT_EQ(static_cast<int>(bytes.size()), xtree_xdrsize(t.get()));
    // The type 0 is only a starting value; decoding must replace it and add the children for the
    // comparison with the original to give 0.
    Tree back = dok::test::treeNode(0);
    ASSERT_TRUE(xdrtest::decode(bytes, [&](XDR* x) { return xtree_xdr(x, back.get()); }));
    EXPECT_EQ(xtree_compare(back.get(), t.get()), 0);
    EXPECT_EQ(shape(back.get()), shape(t.get()));
}

// No machine is described, so the results depend on where the test runs and only lower limits are
// checked. Memory above zero also means that the library worked, because the regular tree made
// from counts has no attributes.
TEST_F(TopologyTree, TheRealMachine) {
    Tree t = built();
    ASSERT_NE(t, nullptr);
    int threads = 0;
    EXPECT_EQ(getTotalPCT(t.get(), nullptr, nullptr, &threads), 0);
    EXPECT_GE(threads, 1);
    EXPECT_GT(floatAttr(t.get(), XATTR_NODE_MEMORY), 0.0);
}

TEST_F(TopologyTree, FindingAndSpreading) {
    synthetic(kTwoPackages);
    Tree t = built();
    // The second Socket among its siblings is found below the second NUMA
    // node; no Socket sits second among its parent's children.
    xtree* socket = findTopNode(t.get(), 0, XTREE_SOCKET);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->index, 0);
    // The number asked for is a place among siblings, not the node's own index. Socket1 exists,
    // but it is the first child of NUMA1, so place 1 finds no Socket.
    EXPECT_EQ(findTopNode(t.get(), 1, XTREE_SOCKET), nullptr);
    EXPECT_NE(findTopNode(t.get(), 0, XTREE_CORE), nullptr);
    // PU1 is the second child of core0, so here the place and the index agree.
    xtree* pu = findTopNode(t.get(), 1, XTREE_PU);
    ASSERT_NE(pu, nullptr);
    EXPECT_EQ(pu->index, 1);
    xtree* numa = findTopNode(t.get(), 0, XTREE_NUMA);
    ASSERT_NE(numa, nullptr);
    EXPECT_EQ(numa->index, 0);
    // The amount is set on each NUMA node as it stands, not divided among them: 512 gives 512.0 on
    // both, not 256.0.
    spreadNodeMemory(t.get(), 512.0f);
    EXPECT_EQ(floatAttr(xtree_nth_child(t.get(), 0), XATTR_NODE_MEMORY), 512.0);
    EXPECT_EQ(floatAttr(xtree_nth_child(t.get(), 1), XATTR_NODE_MEMORY), 512.0);
    EXPECT_EQ(floatAttr(t.get(), XATTR_NODE_MEMORY), 2048.0) << "the Host keeps its own";
    EXPECT_EQ(setMemAttr(t.get(), 4096), 0);
    EXPECT_EQ(getMaxMem4Top(), 0u);
}

}  // namespace
}  // namespace daemontest
