// The topology tree: arrays and attributes, copies (duplicate, filter, trim),
// counting, search, comparison with the memory tolerance, and the printed form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/mem_units.h"
#include "base/topology.h"
#include "tests/support/topology.h"

namespace {

using dok::test::addNode;
using dok::test::Tree;
using dok::test::treeNode;
using dok::test::treeShape;

// Host with two cores holding PUs 0,1 and 2,3.
Tree twoCoreHost(float memory) {
    Tree host = treeNode(XTREE_HOST);
    xtree_new_attr(host.get(), XATTR_NODE_MEMORY, XDATA_FLOAT, (double)memory);
    for (int c = 0; c < 2; c++) {
        xtree* core = addNode(host.get(), XTREE_CORE, c);
        addNode(core, XTREE_PU, 2 * c);
        addNode(core, XTREE_PU, 2 * c + 1);
    }
    return host;
}

std::string printed(xtree* t, int depth, xtree_print_opt o) {
    testing::internal::CaptureStdout();
    xtree_print(t, depth, &o);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(Topology, NodesArraysAndAttributes) {
    Tree t = treeNode(0);
    EXPECT_EQ(t->type, 0);
    EXPECT_EQ(t->index, 0);
    EXPECT_EQ(t->attrs.count, 0);
    EXPECT_EQ(xtree_nth_child(t.get(), 0), nullptr);
    EXPECT_EQ(xtree_nth_attr(t.get(), -1), nullptr);

    // A second value under the same key replaces the first; a string is owned
    // and released when replaced (the leak checker would notice otherwise).
    ASSERT_EQ(xtree_new_attr(t.get(), XATTR_NODE_MEMORY, XDATA_FLOAT, 1024.0), 0);
    ASSERT_EQ(xtree_new_attr(t.get(), XATTR_NODE_MEMORY, XDATA_FLOAT, 2048.5), 0);
    EXPECT_EQ(t->attrs.count, 1);
    EXPECT_FLOAT_EQ(xnode_get_mem(t.get()), 2048.5f);
    char name[] = "first";
    ASSERT_EQ(xtree_new_attr(t.get(), XATTR_NAME, XDATA_STRING, name), 0);
    name[0] = 'X';  // the attribute holds its own copy
    EXPECT_STREQ(xtree_get_attr(t.get(), XATTR_NAME)->data.v.s, "first");
    ASSERT_EQ(xtree_new_attr(t.get(), XATTR_NAME, XDATA_STRING, "second"), 0);
    ASSERT_EQ(xtree_new_attr(t.get(), XATTR_NAME, XDATA_INT, 7), 0);
    EXPECT_EQ(xtree_get_attr(t.get(), XATTR_NAME)->data.v.i, 7);
    ASSERT_EQ(xtree_new_attr(t.get(), 10, XDATA_LONG64, (int64_t)1 << 40), 0);
    EXPECT_EQ(xtree_get_attr(t.get(), 10)->data.v.l, (int64_t)1 << 40);
    ASSERT_EQ(xtree_new_attr(t.get(), XATTR_FLAGS, XDATA_UINT, -1), 0);
    EXPECT_EQ(xtree_get_attr(t.get(), XATTR_FLAGS)->data.v.u, 0xffffffffu);
    EXPECT_EQ(t->attrs.count, 4);
    EXPECT_EQ(xtree_get_attr(t.get(), XATTR_CACHE_SIZE), nullptr);
    EXPECT_EQ(xtree_nth_attr(t.get(), 3)->key, XATTR_FLAGS);

    // Memory other than a float reads as 0.
    Tree m = treeNode(XTREE_NUMA);
    xtree_new_attr(m.get(), XATTR_NODE_MEMORY, XDATA_INT, 5);
    EXPECT_EQ(xnode_get_mem(m.get()), 0.0f);

    // The sixth child grows the array from 5 to 10 slots; destroying the root
    // frees every descendant.
    for (int i = 0; i < 5; i++)
        addNode(t.get(), XTREE_CORE, i);
    EXPECT_EQ(t->children.capacity, 5);
    xtree* sixth = addNode(t.get(), XTREE_CORE, 5);
    addNode(sixth, XTREE_PU, 9);
    EXPECT_EQ(t->children.capacity, 10);
    EXPECT_EQ(xtree_nth_child(t.get(), 5), sixth);
    EXPECT_EQ(xtree_nth_child(t.get(), 6), nullptr);

    // An existing node joins as the last child, owned by the parent.
    Tree loose = treeNode(XTREE_CORE, 42);
    ASSERT_EQ(xtree_add_child(t.get(), loose.release()), 0);
    EXPECT_EQ(xtree_nth_child(t.get(), 6)->index, 42);

    struct Name {
        const char* got;
        const char* want;
    } names[] = {
        {xtree_objType2Name(1), "Cluster"}, {xtree_objType2Name(6), "core"},
        {xtree_objType2Name(7), "PU"},      {xtree_objType2Name(8), "Group"},
        {xtree_objType2Name(9), "UNKNOWN"}, {xtree_objType2Name(0), "UNKNOWN"},
        {xtree_attrKey2Name(0), "UNKNOWN"}, {xtree_attrKey2Name(4), "Node Memory"},
        {xtree_attrKey2Name(6), "L"},       {xtree_attrKey2Name(8), "Node in-use"},
        {xtree_attrKey2Name(10), "UNKNOWN"},
    };
    for (const Name& n : names)
        EXPECT_STREQ(n.got, n.want);
}

int refuseSecond(void* item) {
    static int calls = 0;
    *static_cast<int*>(item) = 1;
    return ++calls % 2 == 0 ? -5 : 0;
}

TEST(Topology, ArrayInitRefusalLeavesSlotUncounted) {
    xarray a;
    xarray_init(&a, 2, sizeof(int), refuseSecond, nullptr);
    void* item = nullptr;
    EXPECT_EQ(xarray_new_obj(&a, &item), 0);
    EXPECT_EQ(xarray_new_obj(&a, &item), -5);
    EXPECT_EQ(a.count, 1);
    int v = 9;
    EXPECT_EQ(xarray_add_obj(&a, &v), 0);  // no init run
    EXPECT_EQ(static_cast<int*>(a.items)[1], 9);
    EXPECT_EQ(xarray_add_obj(&a, &v), 0);
    EXPECT_EQ(a.capacity, 4);
    xarray_fini(&a);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.items, nullptr);
    xarray_fini(nullptr);
}

TEST(Topology, DuplicateIsDeepAndEqual) {
    Tree host = twoCoreHost(4096);
    xtree_new_attr(xtree_nth_child(host.get(), 0), XATTR_NAME, XDATA_STRING, "c0");
    Tree copy(xtree_duplicate(host.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(treeShape(copy.get()), treeShape(host.get()));
    EXPECT_EQ(xtree_compare(host.get(), copy.get()), 0);
    xattr* a = xtree_get_attr(xtree_nth_child(copy.get(), 0), XATTR_NAME);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->data.v.s, "c0");
    EXPECT_NE(a->data.v.s, xtree_get_attr(xtree_nth_child(host.get(), 0), XATTR_NAME)->data.v.s);
    host.reset();  // the copy stands alone
    EXPECT_STREQ(a->data.v.s, "c0");
    EXPECT_EQ(xtree_duplicate(nullptr), nullptr);
}

TEST(Topology, FilterKeepsNumaSocketCoreAndPu) {
    Tree host = treeNode(XTREE_HOST);
    xtree* numa = addNode(host.get(), XTREE_NUMA, 0);
    xtree* sock = addNode(numa, XTREE_SOCKET, 0);
    xtree* cache = addNode(sock, XTREE_CACHE, 0);
    xtree* core = addNode(cache, XTREE_CORE, 0);
    addNode(core, XTREE_PU, 0);
    Tree f(xtree_filter(host.get()));
    EXPECT_EQ(treeShape(f.get()), "Host0(NUMA0(Socket0(core0(PU0))))");

    // A Group between the Host and its NUMA nodes is left out; its NUMA nodes
    // hang under the Host copy, in order, after the earlier siblings.
    Tree g = treeNode(XTREE_HOST);
    addNode(g.get(), XTREE_NUMA, 5);
    xtree* group = addNode(g.get(), XTREE_GROUP, 0);
    addNode(group, XTREE_NUMA, 0);
    xtree* n1 = addNode(group, XTREE_NUMA, 1);
    addNode(addNode(n1, XTREE_CACHE, 0), XTREE_CORE, 3);
    Tree gf(xtree_filter(g.get()));
    EXPECT_EQ(treeShape(gf.get()), "Host0(NUMA5 NUMA0 NUMA1(core3))");
}

TEST(Topology, TrimKeepsListedProcessingUnits) {
    Tree host = twoCoreHost(1024);
    struct Case {
        std::vector<unsigned short> cpus;
        int count;
        const char* want;
    } cases[] = {
        {{2}, 1, "Host0(core1(PU2))"},
        {{3, 0}, 2, "Host0(core0(PU0) core1(PU3))"},
        {{}, XTREE_ALL_CPUS, "Host0(core0(PU0 PU1) core1(PU2 PU3))"},
        {{7}, 1, "Host0"},  // the root stays even when nothing else does
        {{}, 0, "Host0"},
    };
    for (const Case& c : cases) {
        Tree t(xtree_trim(host.get(), c.cpus.data(), c.count));
        ASSERT_TRUE(t);
        EXPECT_EQ(treeShape(t.get()), c.want);
        // Attributes travel with the kept nodes, and the root's only once.
        EXPECT_EQ(t->attrs.count, 1);
        EXPECT_FLOAT_EQ(xnode_get_mem(t.get()), 1024);
    }
    EXPECT_EQ(inCpuList(5, nullptr, XTREE_ALL_CPUS), 1);
    EXPECT_EQ(inCpuList(5, nullptr, 3), 0);
}

TEST(Topology, CountAndSearch) {
    Tree host = treeNode(XTREE_HOST);
    for (int n = 0; n < 2; n++) {
        xtree* numa = addNode(host.get(), XTREE_NUMA, n);
        xtree* sock = addNode(numa, XTREE_SOCKET, n);
        for (int c = 0; c < 2; c++) {
            xtree* core = addNode(addNode(sock, XTREE_CACHE, c), XTREE_CORE, 2 * n + c);
            addNode(core, XTREE_PU, 4 * n + 2 * c);
            addNode(core, XTREE_PU, 4 * n + 2 * c + 1);
        }
    }
    EXPECT_EQ(xtree_getNodeAmt(host.get(), XTREE_PU), 8);
    EXPECT_EQ(xtree_getNodeAmt(host.get(), XTREE_CORE), 4);
    EXPECT_EQ(xtree_getNodeAmt(host.get(), XTREE_HOST), 0);
    EXPECT_EQ(xtree_getNodeAmt(nullptr, XTREE_PU), 0);

    // The position is the node's place among its siblings.
    xtree* numa1 = xtree_getSpecificNode(host.get(), 1, XTREE_NUMA);
    ASSERT_NE(numa1, nullptr);
    EXPECT_EQ(numa1->index, 1);
    xtree* sock = xtree_getSpecificNode(host.get(), 0, XTREE_SOCKET);
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->index, 0);  // found below the first NUMA node
    xtree* pu = xtree_getSpecificNode(numa1, 1, XTREE_PU);
    ASSERT_NE(pu, nullptr);
    EXPECT_EQ(pu->index, 5);
    EXPECT_EQ(xtree_getSpecificNode(host.get(), 2, XTREE_NUMA), nullptr);
    // A child of a greater type ends the search of a node.
    EXPECT_EQ(xtree_getSpecificNode(host.get(), 0, XTREE_HOST), nullptr);

    int visited = 0;
    static int* counter;
    counter = &visited;
    EXPECT_EQ(xtree_traverse(host.get(), [](xtree*) { (*counter)++; }), 0);
    EXPECT_EQ(visited, 1 + 2 * (2 + 2 * (2 + 2)));
    EXPECT_EQ(xtree_traverse(nullptr, nullptr), -1);
}

TEST(Topology, CompareWithMemoryTolerance) {
    struct Case {
        float a, b;
        int want;
    } cases[] = {
        {65536, 65536.5f, 0},
        {65536, 65537, 1},
        {0, 0, 0},
        {1, 0, 1},
    };
    for (const Case& c : cases) {
        Tree a = twoCoreHost(c.a), b = twoCoreHost(c.b);
        EXPECT_EQ(xtree_compare(a.get(), b.get()), c.want) << c.a << " vs " << c.b;
    }

    Tree a = twoCoreHost(8), b = twoCoreHost(8);
    EXPECT_EQ(xtree_compare(nullptr, nullptr), 0);
    EXPECT_EQ(xtree_compare(a.get(), nullptr), 1);
    xtree_nth_child(xtree_nth_child(b.get(), 1), 1)->index = 9;  // a PU renumbered
    EXPECT_EQ(xtree_compare(a.get(), b.get()), 1);
    Tree c = twoCoreHost(8);
    addNode(xtree_nth_child(c.get(), 0), XTREE_PU, 4);
    EXPECT_EQ(xtree_compare(a.get(), c.get()), 1);
    // Memory below the Host and NUMA levels does not count.
    Tree d = twoCoreHost(8);
    xtree_new_attr(xtree_nth_child(d.get(), 0), XATTR_NODE_MEMORY, XDATA_FLOAT, 99.0);
    EXPECT_EQ(xtree_compare(a.get(), d.get()), 0);
}

TEST(Topology, PrintedForms) {
    Tree host = twoCoreHost(2048);
    EXPECT_EQ(printed(host.get(), 0, {1, 0, 0, "hostA"}),
              "Host[2048M] hostA\n"
              "    core(0 1)\n"
              "    core(2 3)\n");
    // Without flag 1 no host name; indent adds to every line.
    EXPECT_EQ(printed(host.get(), 0, {0, 2, 0, "hostA"}),
              "  Host[2048M] \n"
              "      core(0 1)\n"
              "      core(2 3)\n");

    // Flag 4: indices after core names, a star before PUs in use.
    xtree_new_attr(xtree_nth_child(xtree_nth_child(host.get(), 1), 0), XATTR_NODE_INUSE, XDATA_INT, 1);
    xtree_new_attr(xtree_nth_child(xtree_nth_child(host.get(), 1), 1), XATTR_NODE_INUSE, XDATA_INT, 0);
    EXPECT_EQ(printed(host.get(), 0, {5, 0, 0, "hostA"}),
              "Host[2048M] hostA\n"
              "    core0(0 1)\n"
              "    core1(*2 3)\n");

    // NUMA, Socket and Cache levels; PUs straight under a Host or a NUMA node.
    Tree big = treeNode(XTREE_HOST);
    xtree_new_attr(big.get(), XATTR_NODE_MEMORY, XDATA_FLOAT, 3072.0);
    xtree* numa = addNode(big.get(), XTREE_NUMA, 1);
    xtree_new_attr(numa, XATTR_NODE_MEMORY, XDATA_FLOAT, 1536.0);
    xtree_new_attr(numa, XATTR_NODE_USED_MEMORY, XDATA_FLOAT, 512.0);
    xtree* sock = addNode(numa, XTREE_SOCKET, 3);
    xtree* l2 = addNode(addNode(sock, XTREE_CACHE, 0), XTREE_CACHE, 0);
    xtree* core = addNode(l2, XTREE_CORE, 4);
    addNode(core, XTREE_PU, 8);
    addNode(addNode(core, XTREE_CACHE, 9), XTREE_PU, 99);  // below a core: never printed
    EXPECT_EQ(printed(big.get(), 0, {0, 0, 0, nullptr}),
              "Host[3072M] \n"
              "    NUMA[1: 1536M]\n"
              "        Socket\n"
              "            core(8)\n");
    EXPECT_EQ(printed(big.get(), 1, {4, 0, 0, nullptr}),
              "    Host[3072M] \n"
              "        NUMA[1: 512M / 1536M]\n"
              "            Socket3\n"
              "                core4(8)\n");
    // Memory in a configured unit is scaled up the 1024 scale.
    EXPECT_EQ(printed(big.get(), 0, {4, 0, 2, nullptr}),
              "Host[3G] \n"
              "    NUMA[1: 512M / 1.5G]\n"
              "        Socket3\n"
              "            core4(8)\n");

    Tree flat = treeNode(XTREE_NUMA, 2);
    addNode(flat.get(), XTREE_PU, 0);
    addNode(flat.get(), XTREE_PU, 1);
    EXPECT_EQ(printed(flat.get(), 0, {0, 0, 0, nullptr}), "NUMA[2: -] (0 1)\n");
    EXPECT_EQ(printed(flat.get(), 0, {4, 0, 0, nullptr}), "NUMA[2: - / -] (0 1)\n");
    Tree lone = treeNode(XTREE_HOST);
    addNode(lone.get(), XTREE_PU, 3);
    xtree_new_attr(lone.get(), XATTR_NODE_MEMORY, XDATA_FLOAT, -1.0);
    EXPECT_EQ(printed(lone.get(), 0, {1, 0, -1, "h"}), "Host[0 ](3) h\n");
    Tree sockList = treeNode(XTREE_SOCKET, 1);
    addNode(sockList.get(), XTREE_PU, 6);
    EXPECT_EQ(printed(sockList.get(), 0, {4, 0, 0, nullptr}), "Socket1 (6)\n");

    EXPECT_EQ(printed(nullptr, 0, {0, 0, 0, nullptr}), "");
}

}  // namespace
