// Tests of the announcement, minimal configuration, static information and
// cluster registration messages: layouts, version gates, ownership of decoded
// memory and hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "comm/wire/announce_msg.h"
#include "comm/tests/xdr_testing_extra.h"

using namespace xdrtest;

namespace {

// Encodes four message types to XDR bytes, checks chosen 32-bit words of the result, and decodes
// the bytes into records seeded with stale or empty data. Calls go through encode, decode and
// release, which run an xdr_ function in one of its three directions, and the header's version
// decides which fields a decoder expects. Sizes and word positions follow from the sample values,
// so changing a sample string shifts the indexes that the layout checks and patched() use. Memory
// that a decoder allocates belongs to the decoded record until the same xdr_ function releases it.
masterReg sampleReg() {
    masterReg r{};
    strcpy(r.clusterName, "clusterA");
    strcpy(r.masterName, "master.example.org");
    r.flags = MASTER_REG_ANN_CONF | MASTER_REG_MASK_VALID;
    // Above 2147483647, the largest signed 32-bit value, so the number survives only if it is
    // treated as unsigned.
    r.seqNo = 3000000000u;
    r.checkSum = 0xbeef;
    r.portno = htons(6879);
    r.reserved = -7;
    return r;
}

// The three parts carry no tags on the wire, so encoding, decoding and the shared header must
// agree on the order: body, block, tail. The masks and the stamp of r are locals and r is never
// released, while the arrays in back come from the decoder and have to be.
TEST(Announcement, BodyBlockAndTailRoundTrip) {
    masterReg r = sampleReg();
    int masks[3] = {1, -1, 0x55aa};
    r.numMaskWords = 3;
    r.maskWords = masks;
    char stamp[] = "1700000000.123456";
    r.lastConfUpdate = stamp;
    masterAnnSDOKConf block{SDOK_CONF_FOLLOWS | SDOK_CONF_MULTI_CLUSTER, 17};
    NUVHeader h = headerOf(26);

    std::string e = encode([&](XDR* x) {
        return xdr_masterReg(x, &r, &h) && xdr_masterAnnSDOKConf(x, &block, &h) &&
               xdr_masterRegExt(x, &r, &h);
    });
    std::vector<int32_t> w = words(e);
    // Two names (length and padded text), then flags, seqNo, checkSum.
    EXPECT_EQ(w[0], 8);
    // "clusterA" fills words 1 and 2 after its length in word 0, so the second length is word 3.
    // The 18 characters of the master name are padded to 20 bytes, words 4 to 8, which puts the
    // flags in word 9.
    EXPECT_EQ(w[3], 18);
    EXPECT_EQ(w[9], r.flags);
    EXPECT_EQ((uint32_t)w[10], 3000000000u);
    EXPECT_EQ(w[11], 0xbeef);
    EXPECT_EQ(w[12], 2);            // the port as 2 opaque bytes
    EXPECT_EQ(w[14], -7);
    // The mask count sits in word 15, with the masks themselves behind it. The refusal test below
    // patches this same word.
    EXPECT_EQ(w[15], 3);

    masterReg back{};
    // Longer than "clusterA", so leftover characters would show if the decoder did not end the new
    // name.
    strcpy(back.clusterName, "stale-and-long-name");
    masterAnnSDOKConf bb{};
    ASSERT_TRUE(decode(e, [&](XDR* x) {
        return xdr_masterReg(x, &back, &h) && xdr_masterAnnSDOKConf(x, &bb, &h) &&
               xdr_masterRegExt(x, &back, &h);
    }));
    EXPECT_STREQ(back.clusterName, "clusterA");
    EXPECT_STREQ(back.masterName, "master.example.org");
    EXPECT_EQ(back.portno, r.portno);
    EXPECT_EQ(back.reserved, -7);
    ASSERT_EQ(back.numMaskWords, 3);
    EXPECT_EQ(std::vector<int>(back.maskWords, back.maskWords + 3), std::vector<int>(masks, masks + 3));
    EXPECT_STREQ(back.lastConfUpdate, stamp);
    EXPECT_EQ(bb.flags, block.flags);
    EXPECT_EQ(bb.hostIndex, 17);
    // Two calls are needed because the body owns maskWords and the tail owns lastConfUpdate. The
    // && means the first release must return true for the second to run. Both must leave null
    // behind, so that releasing again finds nothing to free.
    release([&](XDR* x) { return xdr_masterReg(x, &back, &h) && xdr_masterRegExt(x, &back, &h); });
    EXPECT_EQ(back.maskWords, nullptr);
    EXPECT_EQ(back.lastConfUpdate, nullptr);
}

TEST(Announcement, BlockAndTailFollowThePeersVersion) {
    masterReg r = sampleReg();
    char stamp[] = "1.2";
    r.lastConfUpdate = stamp;
    masterAnnSDOKConf block{SDOK_CONF_FETCH, 3};
    struct Case {
        int version;
        size_t blockBytes, tailBytes;
    } cases[] = {{7, 0, 0}, {8, 8, 0}, {16, 8, 0}, {17, 8, 8}, {26, 8, 8}};
    // The block is two words and appears from version 8. The tail appears from version 17, where
    // "1.2" costs a length word and one padded word, 8 bytes. At version 7 both encodings are
    // empty, and decoding zero bytes must still succeed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        NUVHeader h = headerOf(c.version);
        std::string eb = encode([&](XDR* x) { return xdr_masterAnnSDOKConf(x, &block, &h); });
        std::string et = encode([&](XDR* x) { return xdr_masterRegExt(x, &r, &h); });
        EXPECT_EQ(eb.size(), c.blockBytes);
        EXPECT_EQ(et.size(), c.tailBytes);
        // The nines are neither a sent value nor a default, so they reveal a decoder that leaves
        // the block untouched for an old peer. It has to write flags 0 and hostIndex -1.
        masterAnnSDOKConf bb{9, 9};
        masterReg back{};
        ASSERT_TRUE(decode(eb + et, [&](XDR* x) {
            return xdr_masterAnnSDOKConf(x, &bb, &h) && xdr_masterRegExt(x, &back, &h);
        }));
        EXPECT_EQ(bb.flags, c.blockBytes ? SDOK_CONF_FETCH : 0);
        EXPECT_EQ(bb.hostIndex, c.blockBytes ? 3 : -1);
        // A peer too old to send the tail still yields an empty string, not null, so a reader can
        // use the pointer without asking for the version. That string is released like a received
        // one.
        ASSERT_NE(back.lastConfUpdate, nullptr);
        EXPECT_STREQ(back.lastConfUpdate, c.tailBytes ? "1.2" : "");
        release([&](XDR* x) { return xdr_masterRegExt(x, &back, &h); });
    }
}

TEST(Announcement, MaskCountsBeyondTheMessageAreRefused) {
    masterReg r = sampleReg();
    int masks[2] = {1, 2};
    r.numMaskWords = 2;
    r.maskWords = masks;
    NUVHeader h = headerOf(26);
    std::string e = encode([&](XDR* x) { return xdr_masterReg(x, &r, &h); });
    // The message holds two masks, so 3 is one word too many. 0x40000000 times 4 bytes is 2 to the
    // 32nd, which wraps to 0 in 32 bits and would pass a size check made after the multiplication.
    // The last value is -1 when read as signed.
    for (uint32_t bad : {3u, 0x40000000u, (uint32_t)-1}) {
        masterReg back{};
        EXPECT_FALSE(decode(patched(e, 15, bad), [&](XDR* x) { return xdr_masterReg(x, &back, &h); }));
        EXPECT_EQ(back.maskWords, nullptr);
    }
    expectHostileInputFailsCleanly("announcement", e, [&](const std::string& bytes) {
        masterReg back{};
        bool ok = decode(bytes, [&](XDR* x) { return xdr_masterReg(x, &back, &h); });
        // Release runs whether or not the decode succeeded, so a decode that stops halfway must
        // leave pointers that are either null or valid to free.
        release([&](XDR* x) { return xdr_masterReg(x, &back, &h); });
        return ok;
    }, 21);
}

// A minimal configuration with something in every part, built on the heap as
// a decoder would leave it, so the free direction releases it.
struct MinConf {
    // Zeroed first, so that releasing a record that was never filled, or filled only in part,
    // meets null pointers and zero counts.
    minSDokConfData c{};
    // An empty record for a decode to fill, or one with every part set.
    explicit MinConf(bool filled = true) {
        if (!filled)
            return;
        c.defaultRunEdok = 1;
        c.nClusAdmins = 2;
        c.clusAdminIds = static_cast<int*>(calloc(2, sizeof(int)));
        c.clusAdminNames = static_cast<char**>(calloc(2, sizeof(char*)));
        c.clusAdminIds[0] = 0;
        c.clusAdminIds[1] = 501;
        c.clusAdminNames[0] = strdup("root");
        c.clusAdminNames[1] = strdup("qaladmin");
        c.exchIntvl = 15.0f;
        c.sampleIntvl = 5.0f;
        c.hostInactivityLimit = 5;
        c.masterInactivityLimit = 2;
        c.retryLimit = 3;
        c.keepTime = -1;
        // nRes counts the 11 built-in resources too, but resItems describes just the ones beyond
        // them: 13 - 11 = 2 entries.
        c.nRes = 13;
        c.resItems = static_cast<sdokResItem*>(calloc(2, sizeof(sdokResItem)));
        strcpy(c.resItems[0].name, "licenses");
        c.resItems[0].valueType = 1;
        c.resItems[0].interval = 60;
        strcpy(c.resItems[1].name, "scratch");
        c.resItems[1].orderType = 2;
        c.resItems[1].flags = 0x40;
        c.numIndx = 12;
        c.numUsrIndx = 1;
        c.clusterCheckSum = 0xfffe;
        c.clusterText = strdup("cluster text");
        c.windowText = strdup("8:00-17:00");
        c.windowTime = 1700000000;
        c.hostWord1 = 4;
        c.hostWord2 = -4;
        c.windowCounts[3] = 3;
        // tail points at the link to fill next, so the intervals stay in ascending order. calloc
        // leaves each next null, which ends the list. The bounds are exact in binary, for example
        // 8.5 and 10.75, so they can be compared with plain equality.
        windowInterval_t** tail = &c.windowLists[3];
        for (float b : {1.0f, 8.5f, 20.0f}) {
            auto* w = static_cast<windowInterval_t*>(calloc(1, sizeof(windowInterval_t)));
            w->begin = b;
            w->end = b + 2.25f;
            *tail = w;
            tail = &w->next;
        }
        c.windowCounts[7] = 1;
        c.windowLists[7] = static_cast<windowInterval_t*>(calloc(1, sizeof(windowInterval_t)));
        // Bounds of -1 and 25 must come back unchanged: the codec carries intervals without
        // limiting them to the hours of a day.
        c.windowLists[7]->begin = -1;
        c.windowLists[7]->end = 25;
        c.thresholds = static_cast<float*>(calloc(12, sizeof(float)));
        for (int i = 0; i < 12; i++)
            c.thresholds[i] = 0.25f * (float)i;
        c.numResInstances = 1;
        c.resInstances = static_cast<resPair*>(calloc(1, sizeof(resPair)));
        c.resInstances[0] = {strdup("licenses"), strdup("12")};
        for (const char* n : {"lic@hostb", "lic@hosta"}) {
            auto* l = static_cast<sdokNameLink*>(calloc(1, sizeof(sdokNameLink)));
            l->name = strdup(n);
            // Each name is put in front, so the list reads hosta, then hostb. The round trip
            // checks that the decoder does not reverse it.
            l->next = c.sharedResNames;
            c.sharedResNames = l;
        }
        c.EDOKrestarts = 4;
        c.EDOKdebug = 1;
        c.EDOKblocktime = 30;
    }
    // The free direction takes no header, so what is released cannot depend on a version. Since
    // the destructor frees everything c points to, a MinConf must not be copied.
    ~MinConf() { release([&](XDR* x) { return xdr_minSDokConfData(x, &c, nullptr); }); }
};

std::vector<std::pair<float, float>> intervals(const windowInterval_t* w) {
    std::vector<std::pair<float, float>> v;
    for (; w != nullptr; w = w->next)
        v.emplace_back(w->begin, w->end);
    return v;
}

TEST(MinimalConfiguration, RoundTripKeepsEveryPartInOrder) {
    MinConf in;
    NUVHeader h = headerOf(26);
    std::string e = encode([&](XDR* x) { return xdr_minSDokConfData(x, &in.c, &h); });
    ASSERT_NE(e, ENCODE_FAILED);
    MinConf out(false);
    u_int used = 0;
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_minSDokConfData(x, &out.c, &h); }, &used));
    // Every byte must be consumed; a leftover would mean that encoder and decoder disagree on the
    // layout.
    EXPECT_EQ(used, e.size());
    const minSDokConfData& c = out.c;
    ASSERT_EQ(c.nClusAdmins, 2);
    EXPECT_EQ(c.clusAdminIds[1], 501);
    EXPECT_STREQ(c.clusAdminNames[1], "qaladmin");
    EXPECT_EQ(c.exchIntvl, 15.0f);
    EXPECT_EQ(c.keepTime, -1);
    ASSERT_EQ(c.nRes, 13);
    EXPECT_STREQ(c.resItems[1].name, "scratch");
    EXPECT_EQ(c.resItems[1].flags, 0x40);
    EXPECT_EQ(c.resItems[0].interval, 60);
    EXPECT_EQ(c.clusterCheckSum, 0xfffe);
    EXPECT_STREQ(c.clusterText, "cluster text");
    EXPECT_STREQ(c.windowText, "8:00-17:00");
    EXPECT_EQ(c.windowTime, 1700000000);
    EXPECT_EQ(c.hostWord2, -4);
    EXPECT_EQ(intervals(c.windowLists[3]), intervals(in.c.windowLists[3]));
    EXPECT_EQ(intervals(c.windowLists[7]), intervals(in.c.windowLists[7]));
    EXPECT_EQ(c.windowLists[0], nullptr);
    ASSERT_EQ(c.numIndx, 12);
    EXPECT_EQ(c.thresholds[11], 2.75f);
    ASSERT_EQ(c.numResInstances, 1);
    EXPECT_STREQ(c.resInstances[0].value, "12");
    ASSERT_NE(c.sharedResNames, nullptr);
    EXPECT_STREQ(c.sharedResNames->name, "lic@hosta");
    ASSERT_NE(c.sharedResNames->next, nullptr);
    EXPECT_STREQ(c.sharedResNames->next->name, "lic@hostb");
    EXPECT_EQ(c.sharedResNames->next->next, nullptr);
    EXPECT_EQ(c.EDOKrestarts, 4);
    EXPECT_EQ(c.EDOKblocktime, 30);
}

TEST(MinimalConfiguration, VersionFourteenFieldsAndBuiltInResources) {
    MinConf in;
    NUVHeader h13 = headerOf(13);
    NUVHeader h14 = headerOf(14);
    std::string e13 = encode([&](XDR* x) { return xdr_minSDokConfData(x, &in.c, &h13); });
    std::string e14 = encode([&](XDR* x) { return xdr_minSDokConfData(x, &in.c, &h14); });
    // Version 14 adds three words, EDOKrestarts, EDOKdebug and EDOKblocktime. A version 13 message
    // decodes them as -1, 0 and -1 instead.
    EXPECT_EQ(e14.size(), e13.size() + 12);
    MinConf out(false);
    ASSERT_TRUE(decode(e13, [&](XDR* x) { return xdr_minSDokConfData(x, &out.c, &h13); }));
    EXPECT_EQ(out.c.EDOKrestarts, -1);
    EXPECT_EQ(out.c.EDOKdebug, 0);
    EXPECT_EQ(out.c.EDOKblocktime, -1);

    // With only the built-in resources no description travels.
    MinConf builtIn;
    builtIn.c.nRes = 11;
    std::string e11 = encode([&](XDR* x) { return xdr_minSDokConfData(x, &builtIn.c, &h14); });
    // Each description takes a length word, 8 bytes of name ("scratch" is padded from 7) and four
    // numeric words, 28 bytes in all. Two of them make the message 56 bytes shorter.
    EXPECT_EQ(e11.size(), e14.size() - 2 * (4 + 8 + 16));
    MinConf out11(false);
    ASSERT_TRUE(decode(e11, [&](XDR* x) { return xdr_minSDokConfData(x, &out11.c, &h14); }));
    EXPECT_EQ(out11.c.resItems, nullptr);
    EXPECT_EQ(out11.c.nRes, 11);
}

TEST(MinimalConfiguration, BrokenRecordsAndMessages) {
    NUVHeader h = headerOf(26);
    // A day list shorter than its count cannot be sent.
    MinConf shortList;
    // Three intervals are linked but four are announced. The destructor still releases this
    // record, so the free direction has to cope with the mismatch.
    shortList.c.windowCounts[3] = 4;
    EXPECT_EQ(encode([&](XDR* x) { return xdr_minSDokConfData(x, &shortList.c, &h); }),
              ENCODE_FAILED);
    MinConf fewRes;
    // One less than the 11 built-in resources, which would make the number of descriptions
    // negative.
    fewRes.c.nRes = 10;
    EXPECT_EQ(encode([&](XDR* x) { return xdr_minSDokConfData(x, &fewRes.c, &h); }), ENCODE_FAILED);

    MinConf in;
    std::string e = encode([&](XDR* x) { return xdr_minSDokConfData(x, &in.c, &h); });
    // What a failed decode leaves is released by the free direction.
    expectHostileInputFailsCleanly("minimal configuration", e, [&](const std::string& bytes) {
        MinConf out(false);
        return decode(bytes, [&](XDR* x) { return xdr_minSDokConfData(x, &out.c, &h); });
    }, 22);
    // Counts from the wire never size more than the message holds.
    // administrators, nRes, numIndx, instances, Thursday's intervals
    size_t countWords[] = {1, 15, 16, 44, 48};
    std::vector<int32_t> w = words(e);
    // Guards the indexes above: if a sample string changes length, this fails before the loop can
    // patch the wrong word. The administrators' ids and names fill words 2 to 8 and six settings
    // words 9 to 14, so nRes is word 15.
    ASSERT_EQ((std::vector<int32_t>{w[1], w[15], w[16], w[44], w[48]}),
              (std::vector<int32_t>{2, 13, 12, 1, 3}));
    for (size_t word : countWords) {
        // The largest positive count, a count of 16777216 that is plausible as a number but far
        // beyond the message, and a negative one.
        for (uint32_t bad : {0x7fffffffu, 0x01000000u, (uint32_t)-5}) {
            MinConf out(false);
            EXPECT_FALSE(decode(patched(e, word, bad),
                                [&](XDR* x) { return xdr_minSDokConfData(x, &out.c, &h); }))
                << word << " " << bad;
        }
    }
}

TEST(StaticInformation, OlderPeersGetDefaults) {
    statInfo in{};
    in.hostNo = 12;
    in.maxCpus = 64;
    in.maxMem = 512000;
    in.maxSwap = 1024;
    in.maxTmp = 2048;
    in.nDisks = 3;
    in.portno = htons(6879);
    in.factor = 2.5f;
    strcpy(in.hostType, "X86_64");
    strcpy(in.hostArch, "x6_4096_Intel_Xeon");
    in.pct0 = 2;
    in.pct1 = 16;
    in.pct2 = 32;
    in.pct3 = 64;
    std::string e = encode([&](XDR* x) { return xdr_statInfo(x, &in, nullptr); });
    std::vector<int32_t> w = words(e);
    EXPECT_EQ(w[0], 64);
    EXPECT_EQ(w[1], 512000);
    EXPECT_EQ(w[2], 3);
    EXPECT_EQ(w[5], 12);      // hostNo after the port
    struct Case {
        int version;
        float factor;
        const char* type;
        int pct0, pct1, pct2, pct3;
    } cases[] = {
        {2, 1.0f, "", -9, -9, -9, -9},
        {7, 2.5f, "", -9, -9, -9, -9},
        {14, 2.5f, "X86_64", 2, 1, 1, -1},
        {17, 2.5f, "X86_64", 2, 16, 16, -1},
        {18, 2.5f, "X86_64", 2, 16, 32, 64},
    };
    // All versions decode the same full message, so an older header must make the decoder stop
    // early and still succeed with bytes unread. At 17 pct1 is read as 16 and pct2 is expected to
    // equal it, not its own 32; pct3 becomes -1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        NUVHeader h = headerOf(c.version);
        statInfo back{};
        strcpy(back.hostType, "stale");
        strcpy(back.hostArch, "stale");
        // -9 shows which fields the decoder leaves alone: at versions 2 and 7 the four numbers
        // keep it, whereas the stale strings must be emptied.
        back.pct0 = back.pct1 = back.pct2 = back.pct3 = -9;
        // Old peers send only what they know: decode just that much.
        ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_statInfo(x, &back, &h); }));
        EXPECT_EQ(back.maxTmp, 2048);
        EXPECT_EQ(back.hostNo, 12);
        EXPECT_EQ(back.portno, in.portno);
        EXPECT_EQ(back.factor, c.factor);
        EXPECT_STREQ(back.hostType, c.type);
        EXPECT_STREQ(back.hostArch, *c.type ? in.hostArch : "");
        EXPECT_EQ(back.pct0, c.pct0);
        EXPECT_EQ(back.pct1, c.pct1);
        EXPECT_EQ(back.pct2, c.pct2);
        EXPECT_EQ(back.pct3, c.pct3);
    }
    NUVHeader h26 = headerOf(26);
    expectHostileInputFailsCleanly("static information", e, [&](const std::string& bytes) {
        // The strings live in fixed arrays inside statInfo, so a failed decode leaves nothing to
        // release.
        statInfo back{};
        return decode(bytes, [&](XDR* x) { return xdr_statInfo(x, &back, &h26); });
    }, 23);
    // An encoder sends everything whatever the header says.
    NUVHeader old = headerOf(2);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_statInfo(x, &in, &old); }), e);
}

TEST(ClusterRegistration, AddressAndPortAreShortOpaques) {
    clusterReg r{};
    strcpy(r.clusterName, "c1");
    strcpy(r.masterName, "m1");
    inet_pton(AF_INET, "198.18.0.7", &r.addr);
    r.port = htons(0x1234);
    std::string e = encode([&](XDR* x) { return xdr_clusterReg(x, &r, nullptr); });
    std::vector<int32_t> w = words(e);
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(w[4], 4);
    // The four address bytes 198, 18, 0, 7 are c6, 12, 00, 07 in hex, sent in network order. The
    // port's two bytes, 12 and 34, are padded with two zero bytes to fill word 7.
    EXPECT_EQ((uint32_t)w[5], 0xc6120007u);
    EXPECT_EQ(w[6], 2);
    EXPECT_EQ((uint32_t)w[7], 0x12340000u);
    clusterReg back{};
    // Fills the names with non-zero bytes, so the string checks pass only if the decoder writes
    // the terminators itself.
    memset(&back, 0x7f, sizeof back);
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_clusterReg(x, &back, nullptr); }));
    EXPECT_STREQ(back.clusterName, "c1");
    EXPECT_STREQ(back.masterName, "m1");
    EXPECT_EQ(back.addr.s_addr, r.addr.s_addr);
    EXPECT_EQ(back.port, r.port);
    // A five-byte address does not fit.
    EXPECT_FALSE(decode(patched(e, 4, 5) + wire({0}),
                        [&](XDR* x) { return xdr_clusterReg(x, &back, nullptr); }));
}

}  // namespace
