// Host information reply: golden bytes, type and model caps per peer version,
// the defaults of older versions, the kept block across decodes, consistent
// records after failures, limits on a peer's counts, and hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_mask.h"
#include "comm/wire/hinfo_msg.h"
#include "comm/net/sockaddr.h"
#include "tests/support/config_file.h"
#include "tests/support/fresh_process.h"
#include "comm/tests/wire_samples.h"
#include "comm/tests/xdr_testing.h"
#include "comm/wire/topo_codec.h"

namespace {

using namespace xdrtest;

// Puts the length word in front of a record. It counts itself, so a 12-byte body is announced as
// 16.
std::string element(const std::string& body) {
    return wire({(uint32_t)body.size() + 4}) + body;
}

using wiresample::Host;
using wiresample::Table;

// The table part of a reply: the counts of resources, types and models, one of each, then the
// names in that order and the model's CPU factor.
std::string tableWire() {
    return wire({1, 1, 1}) + xstr("mem") + xstr("LINUX") + xstr("PC") + xfloat(2.0f);
}

// The golden reply of one host: table, the record as an element, then the
// per-host fields of versions 7 to 18. trailerMap is the second bit map copy.
std::string goldenReply(uint32_t trailerMap = 3) {
    // The second word packs two values: 0x1170 is 4464, the low 16 bits of 70000, and 4 is the CPU
    // count. The full 70000 follows only after the record. Near the end come the bit map count
    // with the first map, the second map (3), and the tree flag 1 with 16 bytes of tree.
    std::string record = xstr("hA") + wire({0, 0x11700004u, 1}) + xfloat(1.0f) + xfloat(2.5f) +
                         wire({4, 9, 0, 100, 200}) + wire({1, 1, 0}) + wire({3}) + wire({1, 2, 0, 0, 0});
    return wire({1, 2}) + tableWire() + element(record) + wire({70000, trailerMap, 4, 8}) + xstr("10.0.0.1") +
           wire({16, 8, 2});
}

// The reply points at the table in the same object, so a Decoded must stay where it was made: a
// copy would still fill the original's table. The host records belong to the decoder, which keeps
// one block for all replies.
struct Decoded {
    shortKxInfo table{};
    hostInfoReply reply{0, 0, &table, nullptr};
    bool run(const std::string& bytes, int version, u_int* used = nullptr) {
        // The version travels only in this header; the codec reads from it which fields the bytes
        // contain.
        NUVHeader h = headerOf(version);
        return decode(bytes, [&](XDR* x) { return xdr_hostInfoReply(x, &reply, &h); }, used);
    }
};

std::string encodeReply(Host& host, int version, Table& table) {
    hostInfoReply r{1, 2, &table.t, &host.h};
    NUVHeader h = headerOf(version);
    return encode([&](XDR* x) { return xdr_hostInfoReply(x, &r, &h); });
}

TEST(HostInfo, GoldenReplyRoundTrip) {
    Table table;
    Host host;
    host.withTree();
    // A global flag that encoding and decoding a reply with bit maps both set. It is cleared
    // before each of the two so that each is seen to do it.
    sharedResConfigured_ = 0;
    std::string e = encodeReply(host, 26, table);
    EXPECT_EQ(e, goldenReply());
    EXPECT_EQ(sharedResConfigured_, 1);

    Decoded d;
    sharedResConfigured_ = 0;
    ASSERT_TRUE(d.run(e, 26));
    EXPECT_EQ(sharedResConfigured_, 1);
    ASSERT_EQ(d.reply.nHost, 1);
    EXPECT_STREQ(d.table.resName[0], "mem");
    EXPECT_STREQ(d.table.hostModels[0], "PC");
    EXPECT_FLOAT_EQ(d.table.cpuFactor[0], 2.0f);
    const shortHInfo& h = d.reply.hostMatrix[0];
    EXPECT_STREQ(h.hostName, "hA");
    // The first word of the record announced no window text, and the decoder puts "-" in its
    // place.
    EXPECT_STREQ(h.windows, "-");
    // The record alone would give 4464; the full value comes from the field after it.
    EXPECT_EQ(h.maxMem, 70000);
    EXPECT_EQ(h.maxCpus, 4);
    EXPECT_FLOAT_EQ(h.thresholds[1], 2.5f);
    EXPECT_EQ(h.numResWords, 1);
    EXPECT_EQ(h.resBitMap[0], 1);
    EXPECT_EQ(h.resBitMap2[0], 3);
    EXPECT_EQ(h.pct1, 8);
    char text[64];
    EXPECT_STREQ(sockaddr_ntop_address(&h.addr, text, sizeof text, 0), "10.0.0.1");
    EXPECT_EQ(h.procs, 16);
    EXPECT_EQ(h.pct3, 2);
    EXPECT_EQ(h.tree->type, XTREE_HOST);

    // The bit map after the records is the one the decoder keeps.
    ASSERT_TRUE(d.run(goldenReply(5), 26));
    // The record still carries 3 for this map, so 5 can only have come from the later copy.
    EXPECT_EQ(d.reply.hostMatrix[0].resBitMap2[0], 5);
}

TEST(HostInfo, WindowsAndTrees) {
    Table table;
    Host host;
    strcpy(host.windows, "8:00-18:00");
    host.withTree();
    // A child and a float attribute make the tree more than a bare root, so nesting and attribute
    // values are carried through the round trip as well.
    xtree* core = nullptr;
    xtree_new_child(host.tree, &core);
    core->type = XTREE_CORE;
    xtree_new_attr(host.tree, XATTR_NODE_MEMORY, XDATA_FLOAT, 512.0);
    std::string e = encodeReply(host, 26, table);
    // Bit 31 of the first word announces the window text.
    EXPECT_EQ(words(e.substr(tableWire().size() + 8 + 4 + 8))[0], (int32_t)0x80000000);

    Decoded d;
    ASSERT_TRUE(d.run(e, 26));
    const shortHInfo& h = d.reply.hostMatrix[0];
    EXPECT_STREQ(h.windows, "8:00-18:00");
    EXPECT_EQ(xtree_compare(host.tree, h.tree), 0);
    EXPECT_EQ(h.tree->children.count, 1);

    // Without a tree the flag is 0 and the record's tree stays empty; a peer
    // before version 26 sees no flag at all.
    Host bare;
    std::string noTree = encodeReply(bare, 26, table);
    // Both replies carry the flag word, so they differ only by the 16 bytes of a bare root.
    EXPECT_EQ(noTree.size() + 16, goldenReply().size());
    ASSERT_TRUE(d.run(noTree, 26));
    EXPECT_EQ(d.reply.hostMatrix[0].tree->type, 0);
    std::string v25 = encodeReply(host, 25, table);
    // The older form lacks the flag word as well as the tree itself, hence the extra 4.
    EXPECT_EQ(v25.size() + 4 + xtree_xdrsize(host.tree), e.size());
    ASSERT_TRUE(d.run(v25, 25));
    // The same Decoded held a tree with one child two decodes ago; none of it may show up in this
    // record.
    EXPECT_EQ(d.reply.hostMatrix[0].tree->children.count, 0);
}

// A value at or above the cap, or a negative one, is sent as the cap itself. In the versions tried
// the type cap is 128 from version 6 and 25 at 5; the model cap is 1026 from 18, 128 at 6 and 17,
// and 30 at 5. 127 and 1025 lie just below and pass unchanged.
TEST(HostInfo, TypeAndModelCapsByPeerVersion) {
    struct Case {
        int type, model, version;
        int typeCode, modelCode;
    } cases[] = {
        {200, 1500, 26, 128, 1026}, {200, 1500, 18, 128, 1026}, {200, 1500, 17, 128, 128},
        {200, 1500, 6, 128, 128},   {200, 1500, 5, 25, 30},     {-1, -7, 26, 128, 1026},
        {-1, -7, 5, 25, 30},        {7, 9, 5, 7, 9},            {127, 1025, 26, 127, 1025},
    };
    for (const Case& c : cases) {
        Host host;
        host.h.hostType = c.type;
        host.h.hostModel = c.model;
        NUVHeader h = headerOf(c.version);
        // The number of load indices, handed to the record codec as its extra argument; it tells
        // how many thresholds to code.
        int n = 2;
        std::string e = encode([&](XDR* x) { return xdr_shortHInfo(x, &host.h, &h, &n); });
        // The name takes two words, its length and the padded "hA", so the packed word is the
        // third. Type is in the upper half and model in the lower: 200 and 1500 for version 26
        // give 0x00800402, which is 128 and 1026.
        uint32_t word1 = (uint32_t)words(e)[2];
        EXPECT_EQ((int)(word1 >> 16), c.typeCode) << c.type << " v" << c.version;
        EXPECT_EQ((int)(word1 & 0xffff), c.modelCode) << c.model << " v" << c.version;
    }
}

TEST(HostInfo, EncoderTraceLine) {
    // Log level, destination, sink and trace class are process-wide, so they are changed in a
    // process of their own.
    dok::test::inFreshProcess([&] {
        _kx_openlog("hinfo", nullptr, 0, "LOG_DEBUG2");
        setLog_dest(0);
        kxSyslogSink = [](int, const char* text) { fprintf(stderr, "[%s]\n", text); };
        logclass |= LC_TRACE;
        Host host;
        host.h.hostType = 300;
        host.h.hostModel = 3;
        int n = 2;
        // No header is passed, and the type is still capped: the trace line shows the 128 that is
        // sent, not the 300 the host holds.
        encode([&](XDR* x) { return xdr_shortHInfo(x, &host.h, nullptr, &n); });
    }, "xdr_shortHInfo: host <hA>  type = 128, model = 3");
}

// Reading down the table, each step back in version loses fields: below 18 procs and pct3 become
// -1, at 15 the address is gone, at 14 the percentages fall back to 2, 1 and 1, at 13 the second
// map is 0, and at 6 only the low 16 bits of the memory are left, 70000 - 65536 = 4464.
TEST(HostInfo, OlderPeersGetDefaults) {
    Table table;
    struct Case {
        int version;
        int maxMem;
        int map2;     // resBitMap2[0]
        int pct0, pct1;
        bool addr;
        int procs, pct2, pct3;
        int numResWords;
    } cases[] = {
        {26, 70000, 3, 4, 8, true, 16, 8, 2, 1},   {18, 70000, 3, 4, 8, true, 16, 8, 2, 1},
        {17, 70000, 3, 4, 8, true, -1, 8, -1, 1},  {15, 70000, 3, 4, 8, false, -1, 8, -1, 1},
        {14, 70000, 3, 2, 1, false, -1, 1, -1, 1}, {13, 70000, 0, 2, 1, false, -1, 1, -1, 1},
        {7, 70000, 0, 2, 1, false, -1, 1, -1, 1},  {6, 4464, 0, 2, 1, false, -1, 1, -1, 1},
        {3, 4464, 0, 2, 1, false, -1, 1, -1, 0},
    };
    for (const Case& c : cases) {
        Host host;
        std::string e = encodeReply(host, c.version, table);
        Decoded d;
        // Encoder and decoder are given the same version; they must agree on it, since the bytes
        // do not say which fields are present.
        ASSERT_TRUE(d.run(e, c.version)) << c.version;
        const shortHInfo& h = d.reply.hostMatrix[0];
        EXPECT_EQ(h.maxMem, c.maxMem) << c.version;
        EXPECT_EQ(h.numResWords, c.numResWords) << c.version;
        // A version 3 record has no bit maps at all, so there is no first word to look at and the
        // pointer itself is checked.
        if (c.numResWords > 0) {
            EXPECT_EQ(h.resBitMap2[0], c.map2) << c.version;
        } else {
            EXPECT_EQ(h.resBitMap, nullptr) << c.version;
        }
        EXPECT_EQ(h.pct0, c.pct0) << c.version;
        EXPECT_EQ(h.pct1, c.pct1) << c.version;
        EXPECT_EQ(h.addr.ss_family, c.addr ? AF_INET : 0) << c.version;
        EXPECT_EQ(h.procs, c.procs) << c.version;
        EXPECT_EQ(h.pct2, c.pct2) << c.version;
        EXPECT_EQ(h.pct3, c.pct3) << c.version;
    }
    // A version 3 record carries no bit maps and does not mark shared resources.
    Host host;
    sharedResConfigured_ = 0;
    std::string e = encodeReply(host, 3, table);
    Decoded d;
    ASSERT_TRUE(d.run(e, 3));
    EXPECT_EQ(sharedResConfigured_, 0);
}

TEST(HostInfo, KeptBlockAcrossDecodesAndFailures) {
    // Two receivers, but one block kept by the decoder: what a decode releases does not depend on
    // which reply struct it fills.
    Decoded first, second;
    ASSERT_TRUE(first.run(goldenReply(), 26));
    // The second decode releases the first's block and trees (the leak checker
    // sees any left behind); the first record must not be used any more.
    ASSERT_TRUE(second.run(goldenReply(), 26));
    EXPECT_EQ(second.reply.hostMatrix[0].tree->type, XTREE_HOST);

    // A failure anywhere after the table leaves no hosts; the next decode
    // releases nothing twice.
    std::string g = goldenReply();
    // Three places to break off: before the last word, just before the characters of the address
    // text, and right after the host name inside the record, which is 8 + 4 + 8 = 20 bytes besides
    // the table.
    for (size_t cut : {g.size() - 4, g.size() - 20, tableWire().size() + 20}) {
        EXPECT_FALSE(second.run(g.substr(0, cut), 26)) << cut;
        EXPECT_EQ(second.reply.nHost, 0);
        EXPECT_EQ(second.reply.hostMatrix, nullptr);
    }
    ASSERT_TRUE(second.run(g, 26));
    EXPECT_EQ(second.reply.nHost, 1);

    // An address text that does not parse fails the reply.
    std::string badAddr = g;
    size_t at = badAddr.find("10.0.0.1");
    // The replacement has the same length, so the message is still well formed and only the
    // parsing of the address can fail.
    badAddr.replace(at, 8, "10.0.0.x");
    EXPECT_FALSE(second.run(badAddr, 26));
    EXPECT_EQ(second.reply.hostMatrix, nullptr);
}

TEST(HostInfo, PeerCountsAreBounded) {
    Decoded d;
    // A record up to its bit maps, for two load indices and hence two thresholds. The cases add
    // the map count and what follows, so that the count is the only thing wrong.
    std::string record = xstr("hA") + wire({0, 0, 0}) + xfloat(0) + xfloat(0) + wire({0, 0, 0, 0, 0});
    // The five leading words are the counts of hosts, indices, resources, types and models. The
    // zero bytes after 129 types and 1027 models are room for that many entries, 4 and 8 bytes
    // each, so those replies are refused for the count, one above the cap, and not for being
    // short.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"129 types", wire({1, 0, 0, 129, 0}) + std::string(129 * 4, '\0')},
        {"1027 models", wire({1, 0, 0, 0, 1027}) + std::string(1027 * 8, '\0')},
        {"negative resources", wire({1, 0, 0xffffffffu, 0, 0})},
        {"resources beyond the message", wire({1, 0, 0x100000, 0, 0})},
        {"hosts beyond the message", wire({0x7fffffff, 2, 0, 0, 0})},
        {"negative index count", wire({1, 0xffffffffu, 0, 0, 0})},
        // Room for 0 / 32 + 2 / 32 + 2 = 2 words: three are refused.
        {"bit map beyond its room",
         wire({1, 2, 0, 0, 0}) + element(record + wire({3, 1, 2, 3, 0, 1, 2, 3, 0}))},
        {"huge bit map count", wire({1, 2, 0, 0, 0}) + element(record + wire({0x7fffffff, 0}))},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(d.run(c.bytes, 26)) << c.what;
        // The pointer must be empty after each refusal, so a caller cannot reach records of an
        // earlier reply.
        EXPECT_EQ(d.reply.hostMatrix, nullptr) << c.what;
    }
    // Two words fit.
    std::string ok = wire({1, 2, 0, 0, 0}) + element(record + wire({2, 1, 2, 0, 1, 2, 0})) +
                     wire({0, 1, 2, 2, 1}) + xstr("") + wire({0, 0, 0});
    ASSERT_TRUE(d.run(ok, 26));
    // With two words to a map, the copy after the record is two words long as well, 1 and 2, and
    // its second word is checked here.
    EXPECT_EQ(d.reply.hostMatrix[0].resBitMap2[1], 2);
    EXPECT_EQ(d.reply.hostMatrix[0].addr.ss_family, 0);
}

TEST(HostInfoFuzz, TruncatedAndHostileRepliesFailCleanly) {
    Table table;
    Host a, b;
    a.withTree();
    xtree* c = nullptr;
    xtree_new_child(a.tree, &c);
    xtree_new_attr(c, XATTR_NAME, XDATA_STRING, "core");
    strcpy(b.windows, "mon-fri");
    // The records are copied with the pointers they hold, so a and b must outlive the encoding.
    // Two hosts let damage strike after the first record is already built; one carries a nested
    // tree and the other a window text, so both optional parts are hit.
    shortHInfo hosts[2] = {a.h, b.h};
    hostInfoReply r{2, 2, &table.t, hosts};
    NUVHeader v26 = headerOf(26);
    std::string e = encode([&](XDR* x) { return xdr_hostInfoReply(x, &r, &v26); });
    Decoded d;
    // The same Decoded serves all the damaged inputs, so each decode also has to clear up after
    // whatever the one before it left.
    expectHostileInputFailsCleanly("hostInfoReply", e, [&](const std::string& s) { return d.run(s, 26); }, 2137);
}

}  // namespace
