// Tests of the tables cut to a requester's version and of the reply size
// estimates: the cuts over a table of versions, the architecture text, and
// generated records whose encoded size each estimate must cover.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "comm/wire/cinfo_msg.h"
#include "comm/wire/hinfo_msg.h"
#include "daemon/master/info_tables.h"
#include "daemon/model/resource_table.h"

namespace daemontest {
namespace {

// Tables of 40 resources, 40 types and 200 models, named by position, in place
// of the daemon's for the test's length.
class VersionCuts : public testing::Test {
protected:
    void SetUp() override {
        // Both tables are globals, copied whole before the first change so that TearDown can put
        // them back.
        savedAll_ = std::make_unique<kxInfo>(allInfo);
        savedShort_ = std::make_unique<shortKxInfo>(shortInfo);
        // Both vectors get their final size before an address is taken: allInfo and shortInfo keep
        // pointers into them, and a later resize could leave those dangling.
        rows_.resize(40);
        names_.resize(40 + 40 + 200);
        for (int i = 0; i < 40; i++) {
            snprintf(rows_[(size_t)i].name, sizeof rows_[(size_t)i].name, "r%d", i);
            names_[(size_t)i] = rows_[(size_t)i].name;
        }
        allInfo.nRes = shortInfo.nRes = 40;
        allInfo.resItems = rows_.data();
        shortInfo.resName = names_.data();
        allInfo.nTypes = shortInfo.nTypes = 40;
        for (int i = 0; i < 40; i++) {
            snprintf(allInfo.hostTypes[i], sizeof allInfo.hostTypes[i], "t%d", i);
            // The short table holds no type text of its own, only the address of the full table's
            // entry; the address checks in the cut test rest on this.
            shortInfo.hostTypes[i] = allInfo.hostTypes[i];
        }
        allInfo.nModels = shortInfo.nModels = 200;
        for (int i = 0; i < 200; i++) {
            snprintf(allInfo.hostModels[i], sizeof allInfo.hostModels[i], "m%d", i);
            snprintf(allInfo.hostArchs[i], sizeof allInfo.hostArchs[i], "arch%d", i);
            // Each value follows from its position, so an entry that moved would show. A half is
            // exact in a float, which lets the test compare factors with plain equality.
            allInfo.cpuFactor[i] = shortInfo.cpuFactor[i] = (float)i + 0.5f;
            allInfo.modelCounts[i] = i + 7;
            shortInfo.hostModels[i] = allInfo.hostModels[i];
        }
        allInfo.numIndx = 13;
        allInfo.numUsrIndx = 2;
    }
    void TearDown() override {
        allInfo = *savedAll_;
        shortInfo = *savedShort_;
    }

    std::unique_ptr<kxInfo> savedAll_;
    std::unique_ptr<shortKxInfo> savedShort_;
    std::vector<resItem> rows_;
    std::vector<char*> names_;
};

TEST_F(VersionCuts, EachVersionTakesTheFirstEntriesItsLimitsAllow) {
    // The versions stand in pairs on either side of each step: from 3 to 4 the resources go from
    // 32 to 40, from 5 to 6 the types go from 25 to 40 and the models from 30 to 128, and from 17
    // to 18 the models reach 200. From 18 on, the requester gets the daemon's own tables, not a
    // cut copy.
    struct Case {
        int version;
        int nRes, nTypes, nModels;
        bool current;
    } cases[] = {
        {0, 32, 25, 30, false},   {3, 32, 25, 30, false},    {4, 40, 25, 30, false},   {5, 40, 25, 30, false},
        {6, 40, 40, 128, false},  {17, 40, 40, 128, false},  {18, 40, 40, 200, true},  {255, 40, 40, 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        kxInfo* info = getKxInfo(c.version);
        shortKxInfo* brief = getCShortInfo(c.version);
        EXPECT_EQ(info == &allInfo, c.current);
        EXPECT_EQ(brief == &shortInfo, c.current);
        EXPECT_EQ(info->nRes, c.nRes);
        // Only the count is cut: for version 3 nRes is 32 while resItems still points to all 40
        // rows, so a reader must stop at nRes.
        EXPECT_EQ(info->resItems, rows_.data()) << "the rows are shared";
        EXPECT_EQ(info->nTypes, c.nTypes);
        EXPECT_EQ(info->nModels, c.nModels);
        EXPECT_EQ(brief->nRes, c.nRes);
        EXPECT_EQ(brief->resName, names_.data());
        EXPECT_EQ(brief->nTypes, c.nTypes);
        EXPECT_EQ(brief->nModels, c.nModels);
        // The order is kept: the first entries survive.
        EXPECT_STREQ(info->hostTypes[c.nTypes - 1], ("t" + std::to_string(c.nTypes - 1)).c_str());
        EXPECT_STREQ(info->hostModels[c.nModels - 1], ("m" + std::to_string(c.nModels - 1)).c_str());
        EXPECT_STREQ(info->hostArchs[c.nModels - 1], ("arch" + std::to_string(c.nModels - 1)).c_str());
        // The count at index i is i + 7, so the last of 30 models, at index 29, has 36, which is
        // nModels + 6.
        EXPECT_EQ(info->modelCounts[c.nModels - 1], c.nModels + 6);
        EXPECT_EQ(info->cpuFactor[c.nModels - 1], (float)(c.nModels - 1) + 0.5f);
        // On character pointers EXPECT_EQ compares addresses, not text, so a copied name would
        // fail here.
        EXPECT_EQ(brief->hostTypes[c.nTypes - 1], allInfo.hostTypes[c.nTypes - 1]) << "names are shared";
        EXPECT_EQ(brief->hostModels[c.nModels - 1], allInfo.hostModels[c.nModels - 1]);
        EXPECT_EQ(brief->cpuFactor[c.nModels - 1], (float)(c.nModels - 1) + 0.5f);
        EXPECT_EQ(info->numIndx, 13);
        EXPECT_EQ(info->numUsrIndx, 2);
    }
}

TEST_F(VersionCuts, ALongArchitectureReachesAnOlderRequesterAsItsFirst39Characters) {
    const std::string longArch(45, 'x');
    const std::string fits = std::string(40, 'y');
    snprintf(allInfo.hostArchs[0], sizeof allInfo.hostArchs[0], "%s", (longArch + "").c_str());
    allInfo.hostArchs[0][20] = 'A';
    snprintf(allInfo.hostArchs[1], sizeof allInfo.hostArchs[1], "%s", fits.c_str());
    kxInfo* old = getKxInfo(10);
    // The two lengths fare differently: 45 characters come back as the first 39, while 40 come
    // back unchanged.
    EXPECT_EQ(std::string(old->hostArchs[0]), std::string(allInfo.hostArchs[0], 39));
    EXPECT_EQ(old->hostArchs[1], fits) << "40 characters fit";
    EXPECT_EQ(std::string(allInfo.hostArchs[0]).size(), 45u) << "the daemon's own text is whole";
    EXPECT_EQ(std::string(getKxInfo(18)->hostArchs[0]).size(), 45u);
}

// ---- Size estimates over generated records -----------------------------------------

int encodedSize(xdrproc_t codec, void* record, std::vector<char>& room) {
    XDR xdrs;
    xdrmem_create(&xdrs, room.data(), (u_int)room.size(), XDR_ENCODE);
    // The codec is called with a null header and three arguments, so only codecs of that form may
    // be passed; xdr_shortHInfo, which takes a fourth, is called directly in the host test.
    bool ok = ((bool_t(*)(XDR*, void*, NUVHeader*))codec)(&xdrs, record, nullptr);
    // The position is the number of bytes written and must be read before the stream is destroyed.
    // A codec that fails, for instance for lack of room, gives -1, which the callers' ASSERT_GT
    // catches.
    int len = ok ? (int)xdr_getpos(&xdrs) : -1;
    xdr_destroy(&xdrs);
    return len;
}

class SizeEstimates : public testing::Test {
protected:
    std::string name(int maxLen) {
        std::uniform_int_distribution<int> len(0, maxLen);
        return std::string((size_t)len(rng_), 'n');
    }
    int upTo(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }

    // A table of random counts with names of random lengths, kept in texts_.
    void makeTable(shortKxInfo& t) {
        memset(&t, 0, sizeof t);
        t.nRes = upTo(300);
        t.nTypes = upTo(KX_MAXTYPES);
        t.nModels = upTo(KX_MAXMODELS);
        // The names of the table before are dropped, so only the latest table made has a valid
        // resName.
        resNames_.clear();
        for (int i = 0; i < t.nRes; i++)
            resNames_.push_back(keep(name(KX_NAMELEN)));
        t.resName = resNames_.data();
        for (int i = 0; i < t.nTypes; i++)
            t.hostTypes[i] = keep(name(KX_NAMELEN));
        for (int i = 0; i < t.nModels; i++)
            t.hostModels[i] = keep(name(KX_NAMELEN));
    }
    void makeCluster(shortCInfo& c) {
        memset(&c, 0, sizeof c);
        snprintf(c.clusterName, sizeof c.clusterName, "%s", name(KX_NAMELEN).c_str());
        snprintf(c.masterName, sizeof c.masterName, "%s", name(KX_HOSTNAMELEN).c_str());
        snprintf(c.clusterLabel, sizeof c.clusterLabel, "%s", name(KX_NAMELEN).c_str());
        snprintf(c.clusterText, sizeof c.clusterText, "%s", name(KX_RESREQLEN).c_str());
        snprintf(c.clusterLabel2, sizeof c.clusterLabel2, "%s", name(KX_NAMELEN).c_str());
        snprintf(c.clusterLabel3, sizeof c.clusterLabel3, "%s", name(KX_NAMELEN).c_str());
        c.nAdmins = upTo(20);
        // One element more than needed keeps data() usable when there are no administrators.
        // Growth of ids_ moves the inner vectors but not their heap arrays, so addresses given to
        // earlier clusters stay valid; the same goes for admins_.
        ids_.emplace_back((size_t)c.nAdmins + 1, 0);
        c.adminIds = ids_.back().data();
        admins_.emplace_back();
        for (int i = 0; i < c.nAdmins; i++)
            admins_.back().push_back(keep(name(KX_NAMELEN)));
        c.admins = admins_.back().data();
        c.nRes = upTo(2000);
        c.nTypes = upTo(KX_MAXTYPES);
        c.nModels = upTo(KX_MAXMODELS);
        // One zeroed array serves as all three maps of every cluster, as encoding only reads it.
        // For the largest nRes, 2000, it has 2000 / 32 + 1 = 63 words, and the last bit, 1999,
        // falls in word 62.
        c.resBitMap = c.typeBitMap = c.modelBitMap = zeros_.data();
    }
    char* keep(const std::string& s) {
        // Each string has an allocation of its own, so its characters stay in place when texts_
        // grows; a short string held directly in the vector would move with it.
        texts_.push_back(std::make_unique<std::string>(s));
        return texts_.back()->data();
    }

    std::mt19937 rng_{20261213};
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<char*> resNames_;
    std::vector<std::vector<int>> ids_;
    std::vector<std::vector<char*>> admins_;
    std::vector<int> zeros_ = std::vector<int>(2000 / 32 + 1, 0);
    std::vector<char> room_ = std::vector<char>(4 << 20);
};

TEST_F(SizeEstimates, EachEstimateCoversTheEncodedSizeOfGeneratedRecords) {
    EXPECT_EQ(xdrsize_shortKxInfo(nullptr), 0);
    EXPECT_EQ(xdrsize_shortCInfo(nullptr), 0);
    EXPECT_EQ(xdrsize_clusterInfoReply(nullptr), 0);
    EXPECT_EQ(xdrsize_shortHInfo(nullptr, 3), 0);
    EXPECT_EQ(xdrsize_hostInfoReply(nullptr), 0);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        shortKxInfo table;
        makeTable(table);
        int tableSize = encodedSize((xdrproc_t)xdr_shortKxInfo, &table, room_);
        ASSERT_GT(tableSize, 0);
        // The estimate rests on the counts alone, not on the names' lengths: 10 resources, 2 types
        // and 3 models give 13384 + 480 + 80 + 132 = 14076.
        EXPECT_EQ(xdrsize_shortKxInfo(&table), 13384 + 48 * table.nRes + 40 * table.nTypes + 44 * table.nModels);
        EXPECT_GE(xdrsize_shortKxInfo(&table), tableSize);

        std::vector<shortCInfo> clusters((size_t)upTo(12));
        for (shortCInfo& c : clusters) {
            makeCluster(c);
            int size = encodedSize((xdrproc_t)xdr_shortCInfo, &c, room_);
            ASSERT_GT(size, 0);
            EXPECT_GE(xdrsize_shortCInfo(&c), size);
        }
        // An empty vector goes in as a null pointer with a count of 0, so a reply without clusters
        // can occur too.
        clusterInfoReply reply = {(int)clusters.size(), &table, clusters.empty() ? nullptr : clusters.data()};
        int replySize = encodedSize((xdrproc_t)xdr_clusterInfoReply, &reply, room_);
        ASSERT_GT(replySize, 0);
        EXPECT_GE(xdrsize_clusterInfoReply(&reply), replySize);
    }
}

TEST_F(SizeEstimates, TheHostEstimatesCoverTheEncodedSizeOfGeneratedReplies) {
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        shortKxInfo table;
        makeTable(table);
        int nIndex = upTo(60);
        // One word more than the whole 32s, so never zero: 31 resources give 1 word, 64 give 3.
        int words = table.nRes / 32 + 1;
        std::vector<shortHInfo> hosts((size_t)upTo(25));
        std::vector<std::vector<float>> thresholds;
        std::vector<std::vector<int>> maps;
        for (shortHInfo& h : hosts) {
            memset(&h, 0, sizeof h);
            snprintf(h.hostName, sizeof h.hostName, "%s", name(KX_HOSTNAMELEN).c_str());
            h.windows = keep(name(KX_RESREQLEN));
            thresholds.emplace_back((size_t)nIndex + 1, 1.5f);
            h.thresholds = thresholds.back().data();
            maps.emplace_back((size_t)words, 0);
            h.resBitMap = maps.back().data();
            maps.emplace_back((size_t)words, 0);
            h.resBitMap2 = maps.back().data();
            h.numResWords = words;
            auto* in = reinterpret_cast<struct sockaddr_in*>(&h.addr);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(0xc6120000u + (uint32_t)upTo(65535));
        }
        hostInfoReply reply = {(int)hosts.size(), nIndex, &table, hosts.empty() ? nullptr : hosts.data()};
        int size = encodedSize((xdrproc_t)xdr_hostInfoReply, &reply, room_);
        ASSERT_GT(size, 0);
        EXPECT_GE(xdrsize_hostInfoReply(&reply), size);
        for (shortHInfo& h : hosts) {
            XDR xdrs;
            xdrmem_create(&xdrs, room_.data(), (u_int)room_.size(), XDR_ENCODE);
            // Each host is encoded again from the start of the room, this time alone, as its
            // estimate must hold outside a reply as well.
            ASSERT_TRUE(xdr_shortHInfo(&xdrs, &h, nullptr, &nIndex));
            EXPECT_GE(xdrsize_shortHInfo(&h, nIndex), (int)xdr_getpos(&xdrs));
            xdr_destroy(&xdrs);
        }
    }
}

TEST_F(SizeEstimates, TheClusterEstimateFollowsItsAdministratorsAndCounts) {
    shortCInfo c;
    memset(&c, 0, sizeof c);
    char a[] = "ab";        // 4 + 4
    char b[] = "abcde";     // 4 + 8
    char* names[] = {a, b};
    int ids[] = {1, 2};
    c.nAdmins = 2;
    c.admins = names;
    c.adminIds = ids;
    c.nRes = 10;
    c.nTypes = 3;
    c.nModels = 5;
    // A name counts 4 bytes of length plus its text rounded up to a multiple of 4: 8 for two
    // letters, 12 for five. The last term is 4 for each of the 10 + 3 + 5 = 18 resources, types
    // and models. The sum is 972.
    EXPECT_EQ(xdrsize_shortCInfo(&c), 856 + 24 + 8 + 12 + 4 * 18);
}

}  // namespace
}  // namespace daemontest
