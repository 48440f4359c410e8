// The checks after the cluster file: shared numeric resources taken out of
// the load indices with every host's per-index arrays kept aligned, the
// clusters' counts and bit maps, and the exchange interval of large clusters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/containers/bitset.h"
#include "daemon/model/post_read.h"
#include "daemon/tests/cluster_section_fixture.h"
#include "daemon/model/cluster_params.h"

namespace {

using daemontest::LevelLog;

class PostRead : public daemontest::ClusterSections {
protected:
    // A host of the local cluster whose thresholds, loads and busy bits are
    // set per index; thresholds[i] is 100 + i, loads 10 + i, the busy bit
    // of every odd index set.
    hostNode* hostWithValues(const std::string& name, int server) {
        nstest::dns().add(name, {"198.18.1." + std::to_string(++hosts_)});
        daemontest::Entry e;
        e.name = name;
        e.server = server;
        for (int i = 0; i < allInfo.numIndx; i++)
            e.thresholds.push_back(100.0f + (float)i);
        hostNode* h = add(e);
        if (h == nullptr)
            return nullptr;
        for (int i = 0; i < allInfo.numIndx; i++) {
            h->load[i] = 10.0f + (float)i;
            h->rawLoad[i] = 20.0f + (float)i;
            if (i % 2 == 1)
                dok::setWordBit(h->status + 1, i);
        }
        return h;
    }
    // A ResourceMap row of the cluster file.
    static int map(std::string name, std::string location) {
        keyList keys[] = {{"RESOURCENAME", name.data(), 0}, {"LOCATION", location.data(), 1}, {nullptr, nullptr, -1}};
        int line = 1;
        return checkAndAddResourceMap(keys, "f", &line, 1);
    }
    int hosts_ = 0;
};

TEST_F(PostRead, ASharedLoadIndexLeavesEveryHostsArraysAligned) {
    // Indices 11 uidx and 12 didx; uidx becomes shared, didx moves to 11.
    ASSERT_EQ(allInfo.numIndx, 13);
    ASSERT_STREQ(li[11].name, "uidx");
    ASSERT_STREQ(li[12].name, "didx");
    std::vector<hostNode*> nodes = {hostWithValues("h1", HENTRY_STATIC_SERVER), hostWithValues("h2", HENTRY_STATIC_SERVER),
                                    hostWithValues("h3", HENTRY_CLIENT)};
    for (hostNode* h : nodes)
        ASSERT_NE(h, nullptr);
    ASSERT_EQ(map("mem2", "5@[h1 h2]"), 0);
    ASSERT_EQ(map("uidx", "[h1 h2]"), 0);
    const int rows = allInfo.nRes;
    const int names = shortInfo.nRes;

    adjIndx();

    EXPECT_EQ(allInfo.numIndx, 12);
    EXPECT_EQ(allInfo.numUsrIndx, 1);
    EXPECT_STREQ(li[11].name, "didx");
    EXPECT_EQ(li[11].increasing, 0);
    for (hostNode* h : nodes) {
        SCOPED_TRACE(h->name);
        // Index 11 is the old index 12: its threshold, loads and busy bit.
        EXPECT_EQ(h->busyThreshold[11], 112.0f);
        EXPECT_EQ(h->load[11], 22.0f);
        EXPECT_EQ(h->rawLoad[11], 32.0f);
        EXPECT_FALSE(dok::wordBitIsSet(h->status + 1, 11));
        EXPECT_FALSE(dok::wordBitIsSet(h->status + 1, 12));
        // The indices before it are as they were.
        EXPECT_EQ(h->busyThreshold[10], 110.0f);
        EXPECT_TRUE(dok::wordBitIsSet(h->status + 1, 9));
    }
    // Both shared rows moved to the end in the maps' order; the static one
    // was no load index.
    ASSERT_EQ(allInfo.nRes, rows);
    EXPECT_STREQ(allInfo.resItems[rows - 2].name, "mem2");
    EXPECT_STREQ(allInfo.resItems[rows - 1].name, "uidx");
    EXPECT_STREQ(allInfo.resItems[11].name, "didx");
    ASSERT_EQ(shortInfo.nRes, names + 2);
    EXPECT_STREQ(shortInfo.resName[names], "mem2");
    EXPECT_STREQ(shortInfo.resName[names + 1], "uidx");
    EXPECT_TRUE(dok::wordBitIsSet(shortInfo.numericResBitMaps, names));
    EXPECT_TRUE(dok::wordBitIsSet(shortInfo.numericResBitMaps, names + 1));
    EXPECT_FALSE(dok::wordBitIsSet(shortInfo.stringResBitMaps, names + 1));
}

TEST_F(PostRead, EveryClusterCountsItsHostsAndTheirBits) {
    daemontest::Entry server;
    server.name = "s1";
    server.model = "m1";
    server.type = "LINUX64";
    server.res = {"bigmem", "b3"};
    nstest::dns().add("s1", {"198.18.1.1"});
    ASSERT_NE(add(server), nullptr);
    daemontest::Entry client;
    client.name = "c1";
    client.server = HENTRY_CLIENT;
    client.res = {"b29", "bigmem"};
    nstest::dns().add("c1", {"198.18.1.2"});
    ASSERT_NE(add(client), nullptr);
    local_->numServers = 99;

    ASSERT_EQ(reCheckClass(), 0);

    EXPECT_EQ(local_->numServers, 1);
    EXPECT_EQ(local_->numClients, 1);
    EXPECT_EQ(local_->rmtNumRes, 3);
    for (const char* res : {"bigmem", "b3", "b29"})
        EXPECT_TRUE(dok::wordBitIsSet(local_->resBitMaps, validResource(res))) << res;
    EXPECT_EQ(local_->resClass, (1 << validResource("bigmem")) | (1 << validResource("b3")));
    int type = typeNameToNo("LINUX64");
    int model = modelNameToNo("m1");
    // The client's type and model are left to detection: slot 0.
    EXPECT_EQ(local_->typeClass, (1 << type) | 1);
    EXPECT_EQ(local_->modelClass, (1 << model) | 1);
    EXPECT_TRUE(dok::wordBitIsSet(local_->typeBitMaps, type));
    EXPECT_TRUE(dok::wordBitIsSet(local_->modelBitMaps, model));
    // The shared file's cluster has no hosts.
    clusterNode* other = dok::clusterByName("c1");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->numServers, 0);
    EXPECT_EQ(other->rmtNumRes, 0);
    ASSERT_NE(other->resBitMaps, nullptr);
}

TEST_F(PostRead, ALargeClusterExchangesLessOften) {
    struct Case {
        int servers;
        float interval;
        float expected;
    } cases[] = {{1000, 15.0f, 15.0f}, {1001, 15.0f, 30.0f}, {2500, 15.0f, 45.0f}, {2500, 20.0f, 20.0f}};
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.servers);
        for (; made < c.servers; made++) {
            hostNode* h = initHostNode();
            ASSERT_NE(h, nullptr);
            h->name = strdup(("n" + std::to_string(made)).c_str());
            ASSERT_EQ(insertHostAtTail(local_, h), 0);
        }
        exchIntvl = c.interval;
        LevelLog log;
        ASSERT_EQ(reCheckClass(), 0);
        EXPECT_EQ(exchIntvl, c.expected);
        char line[80];
        snprintf(line, sizeof line, "reCheckClass: numhosts %d so reset exchIntvl to %4.2f", c.servers,
                 (double)c.expected);
        EXPECT_EQ(log.has(line), c.interval == 15.0f) << log.all();
    }
}

}  // namespace
