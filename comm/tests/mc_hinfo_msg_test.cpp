// Tests of the multi-cluster host records: the fields each peer version
// carries, addresses as a number and as text, topology trees, size estimates
// and the release of what a decode allocated.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "comm/wire/mc_hinfo_msg.h"
#include "comm/net/sockaddr.h"
#include "comm/tests/wire_samples.h"
#include "comm/tests/xdr_testing_extra.h"

using namespace xdrtest;

namespace {

using wiresample::Hosts;
using wiresample::newTree;

std::string text(const sockaddr_storage& a) {
    char buf[64] = "";
    sockaddr_ntop_address(&a, buf, sizeof buf, 0);
    return buf;
}

struct Decoded {
    jxHostInfoArray array{};
    ~Decoded() { freeJxHostInfoArray(&array, 1); }
};

TEST(MultiClusterHosts, EachVersionCarriesItsFields) {
    Hosts in;
    struct Case {
        int version;
        int pct0, pct1, pct2, pct3;
        const char* addr0;       // decoded address of the first host
        bool tree;
    } cases[] = {
        {14, 2, 1, 1, -1, "", false},
        {15, 2, 8, 8, -1, "", false},
        {16, 2, 8, 8, -1, "10.1.2.3", false},
        {17, 2, 8, 8, -1, "10.1.2.3", false},
        {18, 2, 8, 16, 32, "10.1.2.3", false},
        {25, 2, 8, 16, 32, "10.1.2.3", false},
        {26, 2, 8, 16, 32, "10.1.2.3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        NUVHeader h = headerOf(c.version);
        std::string e = encode([&](XDR* x) { return xdr_jxHostInfoArray(x, &in.array, &h); });
        ASSERT_NE(e, ENCODE_FAILED);
        Decoded out;
        u_int used = 0;
        ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_jxHostInfoArray(x, &out.array, &h); }, &used));
        EXPECT_EQ(used, e.size());
        ASSERT_EQ(out.array.count, 2);
        const jxHostInfo& a = out.array.hosts[0];
        const jxHostInfo& b = out.array.hosts[1];
        EXPECT_STREQ(b.hostName, "host1.example");
        EXPECT_EQ(b.hostNo, 41);
        EXPECT_EQ(b.flags, 8);
        EXPECT_EQ(b.maxMem, 128000);
        EXPECT_EQ(a.pct0, c.pct0);
        EXPECT_EQ(a.pct1, c.pct1);
        EXPECT_EQ(a.pct2, c.pct2);
        EXPECT_EQ(a.pct3, c.pct3);
        EXPECT_EQ(text(a.addr), c.addr0);
        if (*c.addr0) {
            EXPECT_EQ(text(b.addr), "198.18.0.250");
        }
        // Every decoded record has a tree; only a version 26 one is filled.
        ASSERT_NE(a.tree, nullptr);
        EXPECT_EQ(xtree_compare(a.tree, in.hosts[0].tree) == 0, c.tree);
        ASSERT_NE(b.tree, nullptr);
        EXPECT_EQ(b.tree->children.count, 0);
    }
}

// Records from a peer older than version 16 carry no address: the decoded
// address is of no family, and whoever reads it looks before trusting it.
TEST(MultiClusterHosts, RecordsWithoutAnAddressCanBeUsed) {
    Hosts in;
    NUVHeader h15 = headerOf(15);
    std::string e = encode([&](XDR* x) { return xdr_jxHostInfoArray(x, &in.array, &h15); });
    Decoded out;
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_jxHostInfoArray(x, &out.array, &h15); }));
    ASSERT_EQ(out.array.count, 2);
    EXPECT_EQ(out.array.hosts[0].addr.ss_family, AF_UNSPEC);
    char buf[64] = "";
    EXPECT_EQ(sockaddr_ntop_address(&out.array.hosts[0].addr, buf, sizeof buf, 0), nullptr);
    EXPECT_EQ(xdrsize_jxHostInfoArray(&out.array), 16 + 2 * (176 + 4));
    struct Case {
        int version;
        bool sent;
    } cases[] = {{13, true}, {15, true}, {16, true}, {17, false}, {26, false}};
    for (const Case& c : cases) {
        NUVHeader h = headerOf(c.version);
        std::string again = encode([&](XDR* x) { return xdr_jxHostInfoArray(x, &out.array, &h); });
        EXPECT_EQ(again != ENCODE_FAILED, c.sent) << c.version;
        if (c.version == 16) {
            EXPECT_EQ(words(again)[12], 0) << "no address goes out as the number 0";
        }
    }
}

TEST(MultiClusterHosts, WireFormsOfAddressesAndTrees) {
    Hosts in;
    in.array.count = 1;
    auto recordWords = [&](int version) {
        NUVHeader h = headerOf(version);
        return words(encode([&](XDR* x) { return xdr_jxHostInfoArray(x, &in.array, &h); }));
    };
    // Count, element length, name "host0.example" (4 + 16), hostNo, flags,
    // maxMem, pct0, pct1: the address starts at word 12; pct2 and pct3
    // follow it (an encoder always sends them).
    EXPECT_EQ(recordWords(13).size(), 0u);
    EXPECT_EQ(recordWords(15).size(), 14u);
    std::vector<int32_t> v16 = recordWords(16);
    ASSERT_EQ(v16.size(), 15u);
    EXPECT_EQ((uint32_t)v16[12], 0x0a010203u);     // 10.1.2.3 in its natural order
    std::vector<int32_t> v25 = recordWords(25);
    EXPECT_EQ(v25[12], 8);                          // "10.1.2.3" as text
    EXPECT_EQ(v25.size(), 12u + 3 + 2);
    // A record without a tree carries only the flag 0 from version 26.
    freeJxHostInfo(&in.hosts[0]);
    std::vector<int32_t> v26 = recordWords(26);
    ASSERT_EQ(v26.size(), v25.size() + 1);
    EXPECT_EQ(v26.back(), 0);
    EXPECT_EQ(v26[1], (int32_t)(v26.size() - 1) * 4);   // the element's own length
}

TEST(MultiClusterHosts, SizeEstimates) {
    jxHostInfo h[2] = {};
    h[0].tree = newTree();
    h[1].tree = newTree();
    jxHostInfoArray a{2, h};
    EXPECT_EQ(xdrsize_jxHostInfoArray(&a), 376);
    EXPECT_EQ(xdrsize_jxHostInfo(&h[0]), 176);
    EXPECT_EQ(xdrsize_jxHostInfo(nullptr), 0);
    EXPECT_EQ(xdrsize_jxHostInfoArray(nullptr), 0);
    jxHostInfoArray none{3, nullptr};
    EXPECT_EQ(xdrsize_jxHostInfoArray(&none), 16);
    freeJxHostInfo(&h[0]);
    freeJxHostInfo(&h[1]);
    EXPECT_EQ(h[0].tree, nullptr);

    EXPECT_EQ(xdrsize_encodeHost_4LINFO(11), 376);
    EXPECT_EQ(xdrsize_encodeHost_4HINFO("hosta", nullptr, 11, 1), 370);
    EXPECT_EQ(xdrsize_encodeHost_4HINFO(nullptr, "abc", 0, 0), 296 + 8 + 14);

    // The estimate covers what is really sent.
    Hosts in;
    NUVHeader h26 = headerOf(26);
    std::string e = encode([&](XDR* x) { return xdr_jxHostInfoArray(x, &in.array, &h26); });
    EXPECT_LE(e.size(), (size_t)xdrsize_jxHostInfoArray(&in.array));
}

TEST(MultiClusterHosts, BadMessagesFailAndLeaveNothingBehind) {
    Hosts in;
    NUVHeader h = headerOf(26);
    std::string e = encode([&](XDR* x) { return xdr_jxHostInfoArray(x, &in.array, &h); });
    expectHostileInputFailsCleanly("multi-cluster hosts", e, [&](const std::string& bytes) {
        Decoded out;
        return decode(bytes, [&](XDR* x) { return xdr_jxHostInfoArray(x, &out.array, &h); });
    }, 31);
    for (uint32_t bad : {3u, 0x08000000u, (uint32_t)-1}) {
        Decoded out;
        EXPECT_FALSE(decode(patched(e, 0, bad), [&](XDR* x) { return xdr_jxHostInfoArray(x, &out.array, &h); }));
    }
    // An address text that is no address fails the record.
    std::vector<int32_t> w = words(e);
    ASSERT_EQ(w[12], 8);
    std::string notAddr = e.substr(0, 52) + "10.1.2.x" + e.substr(60);
    Decoded out;
    EXPECT_FALSE(decode(notAddr, [&](XDR* x) { return xdr_jxHostInfoArray(x, &out.array, &h); }));
    // Nor can a host without an address be sent from version 17 on.
    memset(&in.hosts[1].addr, 0, sizeof in.hosts[1].addr);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_jxHostInfoArray(x, &in.array, &h); }), ENCODE_FAILED);

    XDR x;
    dok::xdr_createFreeStream(&x);
    EXPECT_FALSE(xdr_jxHostInfoArray(&x, &in.array, &h));
    EXPECT_EQ(freeJxHostInfoArray(nullptr, 1), 0);
}

}  // namespace
