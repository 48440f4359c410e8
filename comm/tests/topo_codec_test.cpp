// Topology tree codecs: the wire form of nodes and of each value type, size
// estimates against the encoded sizes, round trips, and refusal of deep,
// malformed or truncated trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "comm/wire/topo_codec.h"
#include "comm/tests/xdr_testing.h"
#include "comm/wire/xdr_util.h"
#include "tests/support/topology.h"

namespace {

using namespace xdrtest;

using dok::test::addNode;
using dok::test::Tree;
using dok::test::treeNode;

// The 64 KiB buffer has room for 4096 bare nodes of 16 bytes. A tree that outgrows it also comes
// back as "<encode failed>", so a test that expects a refusal should use a tree that would fit.
std::string enc(xtree* t) {
    return encode([&](XDR* x) { return xtree_xdr(x, t); }, 1 << 16);
}

// Decodes into a fresh tree; null when the decode fails (the partial tree is
// released as a caller would).
Tree dec(const std::string& bytes) {
    // The placeholder type and index are overwritten by the first two words decoded.
    Tree t = treeNode(0, 0);
    if (!decode(bytes, [&](XDR* x) { return xtree_xdr(x, t.get()); }))
        return nullptr;
    return t;
}

// A node travels as type, index, attribute count, attributes, child count, children. The bare leaf
// is four words, which makes its 16 bytes.
TEST(TopoCodec, GoldenNodesAndAttributes) {
    Tree leaf = treeNode(XTREE_PU, 7);
    EXPECT_EQ(enc(leaf.get()), wire({7, 7, 0, 0}));
    EXPECT_EQ(xtree_xdrsize(leaf.get()), 16);

    // Host with one float attribute of key 4: 2, 0, 1, 3 << 20 | 4, the float, 0.
    Tree host = treeNode(XTREE_HOST, 0);
    xtree_new_attr(host.get(), XATTR_NODE_MEMORY, XDATA_FLOAT, 1.5);
    std::string e = enc(host.get());
    // An attribute starts with one tag word: the value type above bit 20, the key in the low 20
    // bits. Float is type 3, so key 4 gives (3 << 20) + 4.
    EXPECT_EQ(e, wire({2, 0, 1, (3u << 20) + 4}) + xfloat(1.5f) + wire({0}));
    EXPECT_EQ(e.size(), 24u);
    EXPECT_EQ(xtree_xdrsize(host.get()), 24);

    // Each row sets one attribute and gives its bytes and size, tag word included. "numa0" takes 4
    // for the tag, 4 for the length and 5 bytes padded to 8, hence 16.
    struct Case {
        const char* what;
        std::function<void(xtree*)> set;
        std::string wire;
        int size;
    } cases[] = {
        {"int key 3", [](xtree* t) { xtree_new_attr(t, XATTR_CACHE_SIZE, XDATA_INT, -9); },
         wire({(1u << 20) + 3, (uint32_t)-9}), 8},
        {"unsigned", [](xtree* t) { xtree_new_attr(t, XATTR_FLAGS, XDATA_UINT, (int)0xfffffffe); },
         wire({(2u << 20) + 2, 0xfffffffe}), 8},
        {"long64", [](xtree* t) { xtree_new_attr(t, 10, XDATA_LONG64, ((int64_t)3 << 32) + 5); },
         wire({(4u << 20) + 10, 3, 5}), 12},
        {"string of five", [](xtree* t) { xtree_new_attr(t, XATTR_NAME, XDATA_STRING, "numa0"); },
         wire({(5u << 20) + 1, 5}) + std::string("numa0\0\0\0", 8), 16},
        {"empty string", [](xtree* t) { xtree_new_attr(t, XATTR_NAME, XDATA_STRING, ""); },
         wire({(5u << 20) + 1, 0}), 8},
        {"key cut to 20 bits", [](xtree* t) { xtree_new_attr(t, 0x123456, XDATA_INT, 1); },
         wire({(1u << 20) + 0x23456, 1}), 8},
    };
    for (const Case& c : cases) {
        Tree t = treeNode(XTREE_CORE, 1);
        c.set(t.get());
        xattr* a = xtree_nth_attr(t.get(), 0);
        EXPECT_EQ(encode([&](XDR* x) { return xattr_xdr(x, a); }), c.wire) << c.what;
        EXPECT_EQ(xattr_xdrsize(a), c.size) << c.what;
        // The size is checked on the whole node too, so the estimate must add the node's own four
        // words to the attribute.
        std::string whole = enc(t.get());
        EXPECT_EQ((int)whole.size(), xtree_xdrsize(t.get())) << c.what;
    }
    xdata five{XDATA_STRING, {}};
    five.v.s = const_cast<char*>("abcde");
    // The string sizer leaves out the tag: 4 for the length and 8 for the padded text give 12,
    // where a whole attribute of five characters counts 16. An unset string counts its length word
    // alone, and a value of another type counts 0.
    EXPECT_EQ(xdata_xdrsize_string(&five), 12);
    xdata none{XDATA_STRING, {}};
    EXPECT_EQ(xdata_xdrsize_string(&none), 4);
    xdata num{XDATA_INT, {}};
    EXPECT_EQ(xdata_xdrsize_string(&num), 0);
    xattr unset{1, {XDATA_NONE, {}}};
    // An attribute without a value type counts nothing, not even its tag word.
    EXPECT_EQ(xattr_xdrsize(&unset), 0);
    EXPECT_EQ(xattr_xdrsize(nullptr), 0);
    EXPECT_EQ(xtree_xdrsize(nullptr), 0);
    // The table is indexed by the type number used in the tag, so reordering its entries would
    // change the wire form.
    EXPECT_STREQ(xdataTypes[4].name, "long64");
    EXPECT_EQ(xdataTypes[5].sizeFunc, xdata_xdrsize_string);
}

TEST(TopoCodec, SixtyFourBitValuesTravelAsPeersReadThem) {
    // A value is sent as a high and a low word, each without its bit 31; -2 therefore becomes
    // 0x7fffffff, 0x7ffffffe and comes back as a large positive number. -1 is the exception, sent
    // as 0, -1 and restored intact. The column back holds what the reader gets, which need not
    // equal value.
    struct Case {
        int64_t value;
        std::vector<int32_t> wire;
        int64_t back;
    } cases[] = {
        {-1, {0, -1}, -1},
        {((int64_t)1 << 31) + 1, {0, 1}, 1},  // bit 31 is not carried
        {((int64_t)7 << 32) + 9, {7, 9}, ((int64_t)7 << 32) + 9},
        {0x7fffffff, {0, 0x7fffffff}, 0x7fffffff},
        {-2, {0x7fffffff, 0x7ffffffe}, ((int64_t)0x7fffffff << 32) + 0x7ffffffe},
    };
    for (const Case& c : cases) {
        int64_t v = c.value;
        std::string e = encode([&](XDR* x) { return xdata_xdr_long64(x, &v); });
        EXPECT_EQ(words(e), c.wire) << c.value;
        int64_t back = 0;
        ASSERT_TRUE(decode(e, [&](XDR* x) { return xdata_xdr_long64(x, &back); }));
        EXPECT_EQ(back, c.back) << c.value;
    }
    // A negative low word is sign-extended.
    int64_t back = 0;
    // Adding the halves would give 4294967294. The expected -2 shows that the ones extended from
    // the low word cover the high word's 1.
    ASSERT_TRUE(decode(wire({1, 0xfffffffe}), [&](XDR* x) { return xdata_xdr_long64(x, &back); }));
    EXPECT_EQ(back, -2);
}

TEST(TopoCodec, TreesRoundTrip) {
    Tree host = treeNode(XTREE_HOST, 0);
    xtree_new_attr(host.get(), XATTR_NODE_MEMORY, XDATA_FLOAT, 65536.0);
    xtree_new_attr(host.get(), XATTR_BIND_ENABLE, XDATA_INT, 1);
    // Both halves stay below 2^31, so no bit is dropped and the value can be compared exactly
    // after the round trip.
    xtree_new_attr(host.get(), 10, XDATA_LONG64, ((int64_t)28 << 32) + 12345);
    for (int n = 0; n < 2; n++) {
        xtree* numa = addNode(host.get(), XTREE_NUMA, n);
        xtree_new_attr(numa, XATTR_NAME, XDATA_STRING, n == 0 ? "first node" : "second");
        xtree* sock = addNode(numa, XTREE_SOCKET, n);
        xtree* l3 = addNode(sock, XTREE_CACHE, n);
        xtree_new_attr(l3, XATTR_CACHE_LEVEL, XDATA_INT, 3);
        for (int c = 0; c < 6; c++) {  // more children than one growth step
            // Cores are numbered 0 to 5 under the first NUMA node and 6 to 11 under the second,
            // and the PUs 0 to 23, so a child decoded under the wrong parent shows up in its
            // index.
            xtree* core = addNode(l3, XTREE_CORE, 6 * n + c);
            addNode(core, XTREE_PU, 12 * n + 2 * c);
            xtree_new_attr(addNode(core, XTREE_PU, 12 * n + 2 * c + 1), XATTR_NODE_INUSE, XDATA_UINT, 1);
        }
    }
    std::string e = enc(host.get());
    EXPECT_EQ((int)e.size(), xtree_xdrsize(host.get()));
    Tree back = dec(e);
    ASSERT_TRUE(back);
    EXPECT_EQ(xtree_compare(host.get(), back.get()), 0);
    // The decoded tree encodes to the same bytes: children and attributes kept
    // their order, every value its type.
    EXPECT_EQ(enc(back.get()), e);
    // The path is second NUMA node, its socket, its cache, sixth core: 6 * 1 + 5 = 11.
    xtree* core11 = xtree_nth_child(xtree_nth_child(xtree_nth_child(xtree_nth_child(back.get(), 1), 0), 0), 5);
    EXPECT_EQ(core11->index, 11);
    EXPECT_STREQ(xtree_get_attr(xtree_nth_child(back.get(), 0), XATTR_NAME)->data.v.s, "first node");
    EXPECT_EQ(xtree_get_attr(back.get(), 10)->data.v.l, ((int64_t)28 << 32) + 12345);
}

TEST(TopoCodec, RefusesMalformedTrees) {
    const uint32_t host = 2;
    // In the rows for types 0 and 6, a zero word and a zero child count follow the bad tag. A
    // decoder that took the unknown type for a four-byte value would find a complete tree there,
    // so the refusal has to come from the type check.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"value type 0", wire({host, 0, 1, 4, 0, 0})},
        {"value type 6", wire({host, 0, 1, (6u << 20) + 4, 0, 0})},
        {"value type 4095", wire({host, 0, 1, 0xfff00004u, 0, 0, 0})},
        {"negative attribute count", wire({host, 0, 0xffffffffu, 0})},
        {"attribute count beyond the message", wire({host, 0, 1000, (1u << 20) + 1, 5, 0})},
        {"child count beyond the message", wire({host, 0, 0, 0x7fffffff, 7, 0, 0, 0})},
        {"negative child count", wire({host, 0, 0, 0x80000000u})},
        {"string longer than the message", wire({host, 0, 1, (5u << 20) + 1, 0x7ffffff0, 0})},
        {"negative string length", wire({host, 0, 1, (5u << 20) + 1, 0xfffffffcu, 0})},
        {"missing child", wire({host, 0, 0, 2, 7, 0, 0, 0})},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(dec(c.bytes)) << c.what;

    // A chain deeper than the limit is refused when decoding, and not sent.
    auto chain = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; i++)
            s += wire({8, (uint32_t)i, 0, 1});
        return s + wire({7, 0, 0, 0});
    };
    EXPECT_TRUE(dec(chain(XTREE_XDR_MAX_DEPTH)));
    EXPECT_FALSE(dec(chain(XTREE_XDR_MAX_DEPTH + 1)));
    EXPECT_FALSE(dec(chain(100000)));
    Tree deep = treeNode(XTREE_GROUP, 0);
    xtree* t = deep.get();
    // Adds one level more than the limit below the root, the same depth as the refused chain
    // above.
    for (int i = 0; i < XTREE_XDR_MAX_DEPTH + 1; i++)
        t = addNode(t, XTREE_GROUP, i);
    EXPECT_EQ(enc(deep.get()), "<encode failed>");

    // Values without a codec are not sent either.
    Tree bad = treeNode(XTREE_HOST, 0);
    xtree_new_attr(bad.get(), XATTR_NAME, 0);
    EXPECT_EQ(enc(bad.get()), "<encode failed>");
}

TEST(TopoCodec, FreeDirectionAndNullsFail) {
    Tree t = treeNode(XTREE_HOST, 3);
    addNode(t.get(), XTREE_CORE, 1);
    XDR fx;
    dok::xdr_createFreeStream(&fx);
    // The tree codec does not release trees: on a free stream it returns FALSE and leaves the node
    // and its child as they were. The tree's owner has to destroy it.
    EXPECT_FALSE(xtree_xdr(&fx, t.get()));
    EXPECT_EQ(t->children.count, 1);
    EXPECT_EQ(t->index, 3);
    EXPECT_EQ(enc(nullptr), "<encode failed>");
    xdata s{XDATA_STRING, {}};
    EXPECT_FALSE(xdata_xdr_string(&fx, &s));
    xdata zero{XDATA_NONE, {}};
    EXPECT_EQ(encode([&](XDR* x) { return xdata_xdr_number(x, &zero); }), "<encode failed>");
}

TEST(TopoCodec, TruncatedAndScrambledTreesFailCleanly) {
    Tree host = treeNode(XTREE_HOST, 0);
    xtree_new_attr(host.get(), XATTR_NAME, XDATA_STRING, "hostname");
    xtree* core = addNode(addNode(host.get(), XTREE_SOCKET, 0), XTREE_CORE, 0);
    xtree_new_attr(core, 10, XDATA_LONG64, (int64_t)5);
    addNode(core, XTREE_PU, 0);
    // The sample is 92 bytes and ends with the PU's child count, so cutting even one byte leaves
    // the tree incomplete. The lambda drops each decoded tree at once, and the fixed seed makes
    // the scrambled copies repeatable.
    expectHostileInputFailsCleanly("tree", enc(host.get()), [](const std::string& s) { return (bool)dec(s); },
                                   1113, 500);
}

}  // namespace
