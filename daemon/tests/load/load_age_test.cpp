// Tests of the "tlu" index: the age of each host's last load update as the
// master and as any other host publish it, and nothing while "tlu" is not an
// enabled built-in external resource.
#include <cstdlib>

#include "daemon/load/load_age.h"
#include "daemon/tests/shared_fixture.h"

namespace daemontest {
namespace {

constexpr time_t kNow = 1700000000;
constexpr int kIndices = 13;

// The fields of a host node the publication reads and writes.
struct Node {
    Node* next = nullptr;
    time_t lastUpdateTime = 0;
    float load[kIndices];
    float rawLoad[kIndices];
    explicit Node(time_t last) : lastUpdateTime(last) {
        for (int i = 0; i < kIndices; i++)
            load[i] = rawLoad[i] = -1.0f;
    }
};

class LoadAge : public SharedModel {
protected:
    void SetUp() override {
        SharedModel::SetUp();
        dok::resetTluIndex();
        flagLLU = 0;
    }
    void TearDown() override {
        flagLLU = 0;
        SharedModel::TearDown();
    }
    // The local cluster, named after the load-index table as it stands.
    void localCluster() {
        clusterNode* c = addCluster("local", nullptr, "f", 1);
        ASSERT_NE(c, nullptr);
        myClusterPtr = c;
        c->numIndx = allInfo.numIndx;
        c->loadIndexNames = static_cast<char**>(calloc((size_t)allInfo.numIndx, sizeof(char*)));
        for (int i = 0; i < allInfo.numIndx; i++)
            c->loadIndexNames[i] = putstr_(li[i].name);
    }
    // "tlu" enabled as NUV_PREDEFINED_RESOURCES enables it; its index.
    int enableTlu() {
        setParam(DP_NUV_PREDEFINED_RESOURCES, "tlu");
        markPredefinedResources();
        EXPECT_EQ(addBuiltInExtRes(), 1);
        localCluster();
        return dok::tluIndex();
    }
};

TEST_F(LoadAge, TheMasterPublishesTheAgeOfEveryServersLastUpdate) {
    int tlu = enableTlu();
    ASSERT_EQ(tlu, 11);
    Node never(0), recent(kNow - 12), now(kNow), future(kNow + 5), self(kNow - 30);
    never.next = &recent;
    recent.next = &now;
    now.next = &future;
    future.next = &self;
    flagLLU = 1;
    dok::publishLoadAges(&never, &self, true, kNow);
    struct Case {
        const char* name;
        const Node& node;
        float age;
    } cases[] = {
        {"never sent", never, INFINIT_LOAD}, {"12 seconds ago", recent, 12.0f}, {"just now", now, 0.0f},
        {"clock went back", future, INFINIT_LOAD}, {"this host", self, 30.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.node.load[tlu], c.age) << c.name;
        EXPECT_EQ(c.node.rawLoad[tlu], c.age) << c.name;
        EXPECT_EQ(c.node.load[tlu - 1], -1.0f) << c.name << ": another index was written";
    }
}

TEST_F(LoadAge, AnotherHostPublishesItsOwnAgeOnceItsLoadWasRead) {
    int tlu = enableTlu();
    ASSERT_GE(tlu, 0);
    Node other(kNow - 3), self(kNow - 7);
    other.next = &self;
    // Before its own load was read once, this host's update counts as none.
    dok::publishLoadAges(&other, &self, false, kNow);
    EXPECT_EQ(self.lastUpdateTime, 0);
    EXPECT_EQ(self.load[tlu], INFINIT_LOAD);
    EXPECT_EQ(other.load[tlu], -1.0f) << "only this host is published off the master";

    flagLLU = 1;
    self.lastUpdateTime = kNow - 7;
    dok::publishLoadAges(&other, &self, false, kNow);
    EXPECT_EQ(self.load[tlu], 7.0f);
    EXPECT_EQ(self.rawLoad[tlu], 7.0f);
    EXPECT_EQ(other.load[tlu], -1.0f);
}

TEST_F(LoadAge, NothingIsPublishedWhileTluIsNotEnabled) {
    // The site's own index of that name is not the built-in one.
    ASSERT_EQ(readSharedText(validSections() +
                             section("NewIndex", "NAME INTERVAL INCREASING DESCRIPTION\ntlu 30 y (site's own)\n")),
              0);
    localCluster();
    ASSERT_EQ(getLoadIndexByName("tlu"), 11);
    Node self(kNow - 7);
    flagLLU = 1;
    dok::publishLoadAges(&self, &self, true, kNow);
    EXPECT_EQ(self.load[11], -1.0f);
    EXPECT_EQ(self.lastUpdateTime, kNow - 7);
    // The answer of the first call stands for the life of the process.
    EXPECT_EQ(dok::tluIndex(), -1);
}

}  // namespace
}  // namespace daemontest
