// Cluster information codecs: golden bytes of the request and a short
// description, the defaults of every older version, the full description's
// field order, the kept cluster array across failed decodes, and hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/wire/cinfo_msg.h"
#include "comm/tests/xdr_testing.h"

namespace {

using namespace xdrtest;

// The newest version used here. Headers with lower versions make the codecs leave out the fields
// that were added later.
NUVHeader v26 = headerOf(26);

std::string element(const std::string& body) {
    // The length prefix counts its own four bytes: a body of 12 bytes is announced as 16.
    return wire({(uint32_t)body.size() + 4}) + body;
}

// A short description with two administrators and 40 resources.
struct Short {
    // The arrays are members so that the pointers in c stay valid for as long as the object lives.
    // Copying c, as later tests do, shares these arrays and does not duplicate them.
    char a0[8] = "root", a1[8] = "admin2";
    char* admins[2] = {a0, a1};
    int ids[2] = {0, 501};
    // Bitmaps take one int for every 32 entries, so 40 resources need two words, while three types
    // or two models need one.
    int res[2] = {0x11, 0x22};
    int types[1] = {0x5};
    int models[1] = {0x3};
    shortCInfo c{};
    Short() {
        strcpy(c.clusterName, "clA");
        strcpy(c.masterName, "m1");
        strcpy(c.clusterLabel, "lbl");
        // The plain numbers differ from one another, so two fields swapped on the wire would show
        // in the golden bytes.
        c.status = 1;
        c.numServers = 3;
        c.numClients = 4;
        c.adminUid = 500;
        c.clusterWord2 = 6;
        c.typeClass = 7;
        c.modelClass = 8;
        c.clusterWord3 = 9;
        c.clusterWord4 = 10;
        c.clusterWord5 = 11;
        c.nAdmins = 2;
        c.adminIds = ids;
        c.admins = admins;
        c.nRes = 40;
        c.resBitMap = res;
        c.nTypes = 3;
        c.typeBitMap = types;
        c.nModels = 2;
        c.modelBitMap = models;
        c.clusterWord6 = 12;
        strcpy(c.clusterText, "text");
        strcpy(c.clusterLabel2, "l2");
        strcpy(c.clusterLabel3, "l3");
    }
};

std::string shortGolden() {
    // Each administrator's name is followed directly by its id, although the structure keeps names
    // and ids in separate arrays. clusterWord6 comes after the resource words and before the type
    // and model bitmaps.
    return xstr("clA") + xstr("m1") + xstr("lbl") + wire({1, 3, 4, 500, 6, 7, 8, 9, 10, 11}) + wire({2}) +
           xstr("root") + wire({0}) + xstr("admin2") + wire({501}) +
           wire({40, 0x11, 0x22}) +  // 40 resources: two words
           wire({12}) + wire({3, 0x5, 2, 0x3}) + xstr("text") + xstr("l2") + xstr("l3");
}

TEST(ClusterInfo, ShortDescriptionGoldenAndVersions) {
    Short s;
    std::string e = encode([&](XDR* x) { return xdr_shortCInfo(x, &s.c, &v26); });
    ASSERT_EQ(e, shortGolden());

    // The same version 26 bytes are read under older headers. Later fields lie further back, so an
    // older reader takes a shorter prefix and gives the rest defaults. Version 10 loses the two
    // extra labels, 8 the text, 7 the types, 5 clusterWord6, 3 the resources and 2 the
    // administrators.
    struct Case {
        int version;
        int nAdmins, nRes, nTypes, word6;
        const char *text, *label2;
    } cases[] = {
        {26, 2, 40, 3, 12, "text", "l2"}, {11, 2, 40, 3, 12, "text", "l2"}, {10, 2, 40, 3, 12, "text", ""},
        {8, 2, 40, 3, 12, "", ""},        {7, 2, 40, 0, 12, "", ""},         {5, 2, 40, 0, 0, "", ""},
        {3, 2, 0, 0, 0, "", ""},          {2, 0, 0, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        NUVHeader h = headerOf(c.version);
        shortCInfo d{};
        // The record starts with leftovers, because a field missing from the version must be set
        // to its default and not just skipped. Under version 2 the -5 must become 0 and both
        // strings must be empty.
        strcpy(d.clusterText, "stale");
        strcpy(d.clusterLabel3, "stale");
        d.clusterWord6 = -5;
        ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_shortCInfo(x, &d, &h); })) << c.version;
        EXPECT_STREQ(d.clusterName, "clA");
        EXPECT_EQ(d.clusterWord5, 11);
        EXPECT_EQ(d.nAdmins, c.nAdmins) << c.version;
        // A count of zero goes with a null array, so neither may be set without the other.
        EXPECT_EQ(d.admins == nullptr, c.nAdmins == 0) << c.version;
        EXPECT_EQ(d.nRes, c.nRes) << c.version;
        EXPECT_EQ(d.resBitMap == nullptr, c.nRes == 0) << c.version;
        EXPECT_EQ(d.nTypes, c.nTypes) << c.version;
        EXPECT_EQ(d.typeBitMap == nullptr, c.nTypes == 0) << c.version;
        EXPECT_EQ(d.clusterWord6, c.word6) << c.version;
        EXPECT_STREQ(d.clusterText, c.text) << c.version;
        EXPECT_STREQ(d.clusterLabel2, c.label2) << c.version;
        // In the short description the second and third labels arrive with the same version, so
        // one expected value decides both.
        EXPECT_STREQ(d.clusterLabel3, c.label2[0] != '\0' ? "l3" : "") << c.version;
        // The last entry is checked, since it is the one that goes wrong if names and ids fall out
        // of step.
        if (c.nAdmins > 0) {
            EXPECT_STREQ(d.admins[1], "admin2");
            EXPECT_EQ(d.adminIds[1], 501);
        }
        if (c.nRes > 0) {
            EXPECT_EQ(d.resBitMap[1], 0x22);
        }
        // The release runs under the same version as the decode and must null the pointers, so
        // that the record does not keep addresses of freed memory.
        xdr_qalfree((xdrproc_t)xdr_shortCInfo, &d, &h);
        EXPECT_EQ(d.admins, nullptr);
        EXPECT_EQ(d.resBitMap, nullptr);
    }

    // No resources: the count and no words.
    s.c.nRes = 0;
    s.c.resBitMap = nullptr;
    std::string none = encode([&](XDR* x) { return xdr_shortCInfo(x, &s.c, &v26); });
    // Only the two resource words of four bytes disappear; the count itself is still sent as 0.
    EXPECT_EQ(none.size() + 8, e.size());
}

TEST(ClusterInfo, RequestAndListGolden) {
    char c0[] = "clA", c1[] = "clusterB", rr[] = "select[ok]";
    char* names[] = {c0, c1};
    clusterInfoReq req{rr, 2, 5, names};
    std::string e = encode([&](XDR* x) { return xdr_clusterInfoReq(x, &req, &v26); });
    // The name count and the options travel between the requirement and the names.
    EXPECT_EQ(e, xstr("select[ok]") + wire({2, 5}) + xstr("clA") + xstr("clusterB"));
    clusterInfoReq back{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_clusterInfoReq(x, &back, &v26); }));
    EXPECT_STREQ(back.resReq, "select[ok]");
    EXPECT_EQ(back.options, 5);
    EXPECT_STREQ(back.clusterNames[1], "clusterB");
    xdr_qalfree((xdrproc_t)xdr_clusterInfoReq, &back, &v26);
    // The nulled pointers matter below, where the same record is decoded into again.
    EXPECT_EQ(back.resReq, nullptr);
    EXPECT_EQ(back.clusterNames, nullptr);

    // A failed decode keeps nothing: a name over 40 characters.
    std::string bad = xstr("r") + wire({2, 0}) + xstr("ok") + xstr(std::string(41, 'n'));
    // The requirement and the name "ok" have been read by the time the 41-character name is
    // refused, so both must be released again.
    EXPECT_FALSE(decode(bad, [&](XDR* x) { return xdr_clusterInfoReq(x, &back, &v26); }));
    EXPECT_EQ(back.resReq, nullptr);
    EXPECT_EQ(back.clusterNames, nullptr);
    // A requirement over 512 characters is refused either way.
    EXPECT_FALSE(decode(xstr(std::string(513, 'r')) + wire({0, 0}),
                        [&](XDR* x) { return xdr_clusterInfoReq(x, &back, &v26); }));
    // The encoder applies the same limit of 512, so an oversized requirement is stopped before it
    // is sent.
    std::string longReq(513, 'r');
    clusterInfoReq tooLong{longReq.data(), 0, 0, nullptr};
    EXPECT_EQ(encode([&](XDR* x) { return xdr_clusterInfoReq(x, &tooLong, &v26); }), "<encode failed>");

    clusterList list{2, names};
    e = encode([&](XDR* x) { return xdr_clusterList(x, &list, &v26); });
    EXPECT_EQ(e, wire({2}) + xstr("clA") + xstr("clusterB"));
    clusterList lback{};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_clusterList(x, &lback, &v26); }));
    EXPECT_STREQ(lback.clusterNames[0], "clA");
    xdr_qalfree((xdrproc_t)xdr_clusterList, &lback, &v26);
    EXPECT_EQ(lback.clusterNames, nullptr);
}

TEST(ClusterInfo, FullDescriptionOrder) {
    Short s;
    char res[] = "mem", type[] = "LINUX", model[] = "PC", i0[] = "r15s", i1[] = "ut";
    char* resNames[] = {res};
    char* indexNames[] = {i0, i1};
    cInfo c{};
    strcpy(c.clusterName, "clA");
    strcpy(c.masterName, "m1");
    strcpy(c.clusterLabel, "lbl");
    c.status = 1;
    // This count travels among the fixed numbers near the front, while the names themselves follow
    // the name table much later.
    c.numIndexNames = 2;
    c.nAdmins = 1;
    c.adminIds = s.ids;
    c.admins = s.admins;
    c.nRes = 1;
    c.resBitMap = s.res;
    c.indexNames = indexNames;
    c.shortKxInfo.nRes = 1;
    c.shortKxInfo.resName = resNames;
    c.shortKxInfo.nTypes = 1;
    c.shortKxInfo.hostTypes[0] = type;
    c.shortKxInfo.nModels = 1;
    c.shortKxInfo.hostModels[0] = model;
    c.shortKxInfo.cpuFactor[0] = 1.0f;
    // 66 appears nowhere else in the record, which makes its place in the encoded bytes
    // unmistakable.
    c.clusterWord6 = 66;
    c.nTypes = 0;
    c.nModels = 0;
    strcpy(c.clusterLabel2, "l2");
    strcpy(c.clusterLabel3, "l3");
    std::string e = encode([&](XDR* x) { return xdr_cInfo(x, &c, &v26); });
    // The table sends its three counts first, then the resource, type and model names, and last
    // one cpu factor for the single model.
    std::string table = wire({1, 1, 1}) + xstr("mem") + xstr("LINUX") + xstr("PC") + xfloat(1.0f);
    // clusterWord6 (version 6) travels before the name table (version 5).
    EXPECT_EQ(e, xstr("clA") + xstr("m1") + xstr("lbl") + wire({1, 0, 0, 0, 0, 0, 0, 2, 0, 0}) + wire({1}) +
                     xstr("root") + wire({0}) + wire({1, 0x11}) + wire({66}) + table + xstr("r15s") + xstr("ut") +
                     wire({0, 0}) + xstr("l2") + xstr("l3"));

    // Here the two labels belong to different versions: version 10 still reads the second but not
    // the third. The short description has neither at version 10.
    struct Case {
        int version;
        int word6;
        int kxRes;
        bool names;
        const char *label2, *label3;
    } cases[] = {{26, 66, 1, true, "l2", "l3"}, {10, 66, 1, true, "l2", ""}, {8, 66, 1, true, "", ""}};
    for (const Case& k : cases) {
        NUVHeader h = headerOf(k.version);
        cInfo d{};
        ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_cInfo(x, &d, &h); })) << k.version;
        EXPECT_EQ(d.clusterWord6, k.word6);
        EXPECT_EQ(d.shortKxInfo.nRes, k.kxRes);
        EXPECT_STREQ(d.shortKxInfo.hostModels[0], "PC");
        EXPECT_STREQ(d.indexNames[1], "ut");
        EXPECT_STREQ(d.clusterLabel2, k.label2) << k.version;
        EXPECT_STREQ(d.clusterLabel3, k.label3) << k.version;
        xdr_qalfree((xdrproc_t)xdr_cInfo, &d, &h);
        EXPECT_EQ(d.indexNames, nullptr);
    }
    // Before version 5 there is no table and no index names.
    std::string v4 = xstr("clA") + xstr("m1") + xstr("lbl") + wire({1, 0, 0, 0, 0, 0, 0, 2, 0, 0}) + wire({0}) +
                     wire({0});
    // The version 4 message ends after two zero counts, for administrators and resources, so
    // anything read beyond them would make the decode fail.
    NUVHeader h4 = headerOf(4);
    cInfo d{};
    // A leftover count of 9 would make later code walk models that are not there, so the decoder
    // has to clear the table although none was sent.
    d.shortKxInfo.nModels = 9;
    ASSERT_TRUE(decode(v4, [&](XDR* x) { return xdr_cInfo(x, &d, &h4); }));
    EXPECT_EQ(d.shortKxInfo.nModels, 0);
    EXPECT_EQ(d.indexNames, nullptr);
    // The count comes from the fixed numbers and stays 2, even though no names came with it. A
    // count above zero therefore does not prove that indexNames is set.
    EXPECT_EQ(d.numIndexNames, 2);
    // Its readers look for the names before they trust the count: passing the
    // record on to a current peer fails, releasing it frees no names.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_cInfo(x, &d, &v26); }), "<encode failed>");
    xdr_qalfree((xdrproc_t)xdr_cInfo, &d, &h4);
    EXPECT_EQ(d.numIndexNames, 0);
}

TEST(ClusterInfo, ReplyKeepsClustersAcrossDecodes) {
    // The two differ only in the cluster name, which is enough to tell the decoded entries apart.
    Short a, b;
    strcpy(b.c.clusterName, "clB");
    shortCInfo clusters[2] = {a.c, b.c};
    char res[] = "mem";
    char* resNames[] = {res};
    shortKxInfo table{};
    table.nRes = 1;
    table.resName = resNames;
    clusterInfoReply reply{2, &table, clusters};
    std::string e = encode([&](XDR* x) { return xdr_clusterInfoReply(x, &reply, &v26); });
    // The table holds one resource and no types or models, so its body is three counts and a
    // single name.
    std::string tableWire = wire({1, 0, 0}) + xstr("mem");
    // The table and each cluster travel as length-prefixed elements after the count. The bytes are
    // pinned up to the end of the first cluster; the remainder is taken from e itself, and the
    // second cluster is checked by decoding.
    EXPECT_EQ(e, wire({2}) + element(tableWire) + element(shortGolden()) + e.substr(4 + 4 + tableWire.size() +
                                                                                    4 + shortGolden().size()));

    // The caller provides the table and the reply only points to it, so the decoded resource names
    // are read from dt.
    shortKxInfo dt{};
    clusterInfoReply d{0, &dt, nullptr};
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_clusterInfoReply(x, &d, &v26); }));
    ASSERT_EQ(d.numClusters, 2);
    EXPECT_STREQ(d.clusterMatrix[1].clusterName, "clB");
    EXPECT_STREQ(d.clusterMatrix[0].admins[0], "root");
    EXPECT_STREQ(dt.resName[0], "mem");
    // The second decode releases the first's clusters (the leak checker sees any left).
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_clusterInfoReply(x, &d, &v26); }));

    // The second cluster fails mid-way: nothing kept, the first one freed too;
    // a decode after the failed one releases nothing twice.
    std::string cut = e.substr(0, e.size() - 6);
    // Six bytes are missing at the very end, so the second cluster fails in its last label, after
    // its administrators and bitmaps were read.
    EXPECT_FALSE(decode(cut, [&](XDR* x) { return xdr_clusterInfoReply(x, &d, &v26); }));
    EXPECT_EQ(d.numClusters, 0);
    EXPECT_EQ(d.clusterMatrix, nullptr);
    EXPECT_FALSE(decode(cut, [&](XDR* x) { return xdr_clusterInfoReply(x, &d, &v26); }));
    // A complete message still decodes after two failures in a row, so a failure leaves nothing
    // behind that spoils the next call.
    ASSERT_TRUE(decode(e, [&](XDR* x) { return xdr_clusterInfoReply(x, &d, &v26); }));
    EXPECT_EQ(d.numClusters, 2);

    // Counts beyond the message allocate nothing.
    EXPECT_FALSE(decode(wire({0x7fffffff}) + element(wire({0, 0, 0})),
                        [&](XDR* x) { return xdr_clusterInfoReply(x, &d, &v26); }));
    // The two clusters from the last good decode must not remain visible once this decode has
    // failed.
    EXPECT_EQ(d.clusterMatrix, nullptr);

    // A null array is accepted even with a count of 3.
    freeClusterEntries(nullptr, 3);
    // The entry comes from calloc because freeClusterEntries releases the array itself as well as
    // what its entries point to; an object on the stack could not be passed.
    auto* own = static_cast<shortCInfo*>(calloc(1, sizeof(shortCInfo)));
    ASSERT_TRUE(decode(shortGolden(), [&](XDR* x) { return xdr_shortCInfo(x, own, &v26); }));
    freeClusterEntries(own, 1);
}

TEST(ClusterInfoFuzz, TruncatedAndHostileInputFailsCleanly) {
    Short a;
    shortCInfo clusters[1] = {a.c};
    char res[] = "mem";
    char* resNames[] = {res};
    shortKxInfo table{};
    table.nRes = 1;
    table.resName = resNames;
    clusterInfoReply reply{1, &table, clusters};
    char c0[] = "clA", rr[] = "r";
    char* names[] = {c0};
    clusterInfoReq req{rr, 1, 0, names};

    // A family joins a valid sample with a function that decodes any bytes and tells whether that
    // worked. The function has to leave nothing allocated in either case, since it runs on damaged
    // input many times.
    struct Family {
        const char* name;
        std::string sample;
        std::function<bool(const std::string&)> run;
    } families[] = {
        {"clusterInfoReply", encode([&](XDR* x) { return xdr_clusterInfoReply(x, &reply, &v26); }),
         [](const std::string& s) {
             // The static table stays reachable from one run to the next. There is no release here
             // because the reply codec frees the clusters of the previous decode itself, as the
             // test above relies on.
             static shortKxInfo dt{};
             clusterInfoReply d{0, &dt, nullptr};
             return decode(s, [&](XDR* x) { return xdr_clusterInfoReply(x, &d, &v26); });
         }},
        {"shortCInfo", shortGolden(),
         [](const std::string& s) {
             shortCInfo d{};
             bool ok = decode(s, [&](XDR* x) { return xdr_shortCInfo(x, &d, &v26); });
             // The release also follows a failed decode, so it must cope with a record that was
             // filled only in part. Starting from zero keeps unread pointers null.
             xdr_qalfree((xdrproc_t)xdr_shortCInfo, &d, &v26);
             return ok;
         }},
        {"clusterInfoReq", encode([&](XDR* x) { return xdr_clusterInfoReq(x, &req, &v26); }),
         [](const std::string& s) {
             // The same pattern as for the short description: start from zero, decode, then
             // release whatever the result was.
             clusterInfoReq d{};
             bool ok = decode(s, [&](XDR* x) { return xdr_clusterInfoReq(x, &d, &v26); });
             xdr_qalfree((xdrproc_t)xdr_clusterInfoReq, &d, &v26);
             return ok;
         }},
    };
    for (const Family& f : families)
        expectHostileInputFailsCleanly(f.name, f.sample, f.run, 2138);
}

}  // namespace
