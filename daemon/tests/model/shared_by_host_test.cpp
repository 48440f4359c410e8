// Tests of shared resources changed one host at a time, of who owns resource
// instances when hosts and records go away, and of the resource bit arrays
// growing with the resource names.
#include "base/containers/bitset.h"
#include "daemon/model/shared_by_host.h"
#include "daemon/tests/map_fixture.h"

namespace daemontest {
namespace {

using Names = std::vector<std::string>;

class SharedByHost : public MapModel {};

TEST_F(SharedByHost, ANewValueLeavesTheHostInExactlyOneInstance) {
    ASSERT_EQ(readMap("snum (5@[h1 h2] 3@[h3])\ndstr ([h1 h2])\n"), 0);
    ASSERT_EQ(sharedInstanceCount, 1);
    for (const char* value : {"9", "10"}) {
        EXPECT_EQ(addHostNodeToSharedResourceByName(h1_, "snum", value), 0);
        EXPECT_EQ(instancesOf(h1_), (Names{"dstr=-", std::string("snum=") + value}));
        ASSERT_EQ(instances("snum"), 3);
        EXPECT_EQ(hostsOf(instance("snum", 0)), (Names{"h2"}));
        EXPECT_EQ(hostsOf(instance("snum", 2)), (Names{"h1"}));
    }
    // A dynamic resource: the host leaves the node it shared for one of its own.
    EXPECT_EQ(addHostNodeToSharedResourceByName(h1_, "dstr", "up"), 0);
    EXPECT_EQ(sharedNodes(), (Names{"dstr: h1", "dstr: h2"}));
    EXPECT_EQ(get_numSharedResInsts(), 2);
    EXPECT_EQ(instancesOf(h1_), (Names{"snum=10", "dstr=up"}));
    // A resource without a record yet gets one.
    EXPECT_EQ(addHostNodeToSharedResourceByName(h3_, "sstr", "x"), 0);
    EXPECT_EQ(hostsOf(instance("sstr", 0)), (Names{"h3"}));
}

TEST_F(SharedByHost, TheLastMemberTakesItsInstanceAndRecordWithIt) {
    ASSERT_EQ(readMap("dstr ([h1] [h2])\n"), 0);
    ASSERT_EQ(sharedNodes(), (Names{"dstr: h2", "dstr: h1"}));
    rsrcmapEnt* e = dok::findRsrcmapEnt("dstr");
    ASSERT_NE(e, nullptr);
    // h1's node is not the first of the name: the one that holds h1 goes.
    EXPECT_EQ(removeHostNodeFromSharedResourceByName(h1_, "dstr"), 0);
    EXPECT_EQ(sharedNodes(), (Names{"dstr: h2"}));
    EXPECT_EQ(sharedInstanceCount, 1);
    ASSERT_EQ(instances("dstr"), 1);
    EXPECT_EQ(hostsOf(instance("dstr", 0)), (Names{"h2"}));
    EXPECT_EQ(h1_->numInstances, 0);

    resourceInstance* last = instance("dstr", 0);
    ASSERT_EQ(e->instance, last);
    EXPECT_EQ(removeHostNodeFromSharedResourceByName(h2_, "dstr"), 0);
    EXPECT_EQ(inHostResourcs("dstr"), nullptr);
    EXPECT_EQ(numHostResources, 0);
    EXPECT_EQ(sharedResourceHead, nullptr);
    EXPECT_EQ(sharedInstanceCount, 0);
    EXPECT_EQ(e->instance, nullptr) << "the map list forgets a freed instance";
    EXPECT_EQ(e->sharedNode, nullptr);
}

TEST_F(SharedByHost, DetachingFromAResourceTheHostLacksChangesNothing) {
    ASSERT_EQ(readMap("dstr ([h1 h2])\nsnum (4@[h1])\n"), 0);
    const Names nodes = sharedNodes();
    EXPECT_EQ(removeHostNodeFromSharedResourceByName(h3_, "dstr"), 0);
    EXPECT_EQ(removeHostNodeFromSharedResourceByName(h1_, "nosuch"), 0);
    EXPECT_EQ(removeHostNodeFromSharedResourceByName(h3_, "sstr"), 0);
    EXPECT_EQ(sharedNodes(), nodes);
    EXPECT_EQ(hostsOf(instance("dstr", 0)), (Names{"h1", "h2"}));
    EXPECT_EQ(instancesOf(h1_), (Names{"dstr=-", "snum=4"}));
    EXPECT_EQ(numHostResources, 2);
}

TEST_F(SharedByHost, HostsAndRecordsGoInEitherOrderWithoutDanglingPointers) {
    ASSERT_EQ(readMap("dstr ([h1 h2] [h3])\nsnum (5@[h1] 6@[h2 h3])\n"), 0);
    // A host that goes leaves every instance and node.
    ASSERT_EQ(removeHost(local_, h2_), 1);
    freeHostNodes(h2_, 0);
    h2_ = nullptr;
    EXPECT_EQ(sharedNodes(), (Names{"dstr: h3", "dstr: h1"}));
    EXPECT_EQ(hostsOf(instance("dstr", 0)), (Names{"h1"}));
    EXPECT_EQ(hostsOf(instance("snum", 1)), (Names{"h3"}));
    // Records that go leave their hosts.
    dok::resetResourceMaps();
    EXPECT_EQ(h1_->numInstances, 0);
    EXPECT_EQ(h3_->numInstances, 0);
    // The building blocks leave nothing behind when a step fails.
    LevelLog log;
    EXPECT_EQ(addResource("nosuch", 1, &h1_, "1", -1, nullptr, 0), nullptr);
    EXPECT_TRUE(log.has("addHostInstance(): addSharedResourceInstance() failed.")) << log.all();
    EXPECT_EQ(numHostResources, 0);
    EXPECT_EQ(h1_->numInstances, 0);
}

TEST_F(SharedByHost, AHostEntryIsComparedWithItsNode) {
    hostNode* h4 = host("h4", "198.18.0.4", "SOL", "m2", {"!bigmem", "fast"});
    ASSERT_NE(h4, nullptr);
    struct Case {
        Names res;
        int different;
    } cases[] = {
        {{"!bigmem", "fast"}, 0},
        {{"fast", "!bigmem"}, 0},
        {{"bigmem", "fast"}, 1},
        {{"!bigmem"}, 1},
        {{"!bigmem", "fast", "!sstr"}, 1},
        {{"!bigmem", "fast", "nosuch"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.res));
        Entry e;
        e.name = "h4";
        e.res = c.res;
        LevelLog log;
        EXPECT_EQ(hasDifferentResourceInfo(&e.get(), h4), c.different);
        if (c.res.back() == "nosuch") {
            EXPECT_EQ(log.levelOf("hasDifferentResourceInfo: Invalid resource name nosuch for host h4, ignoring."),
                      LOG_WARNING)
                << log.all();
        }
    }
    Entry e;
    EXPECT_EQ(hasDifferentResourceInfo(nullptr, h4), 0);
    EXPECT_EQ(hasDifferentResourceInfo(&e.get(), nullptr), 0);
}

TEST_F(SharedByHost, NumericNamesAreAppendedAndTheBitArraysGrowWithThem) {
    const int first = shortInfo.nRes;
    const int words = dok::hostResWords();
    // Enough names to outgrow the words every array was made with.
    for (int i = 0; i < 70; i++)
        addNumericResIntoShortInfo(("prov" + std::to_string(i)).c_str());
    ASSERT_EQ(shortInfo.nRes, first + 70);
    ASSERT_GT(dok::hostResWords(), words);
    for (int i = 0; i < 70; i++) {
        int at = first + i;
        EXPECT_EQ(validResource(("prov" + std::to_string(i)).c_str()), at);
        EXPECT_TRUE(dok::wordBitIsSet(shortInfo.numericResBitMaps, at)) << at;
        EXPECT_FALSE(dok::wordBitIsSet(shortInfo.stringResBitMaps, at)) << at;
        for (hostNode* h : {h1_, h2_, h3_})
            EXPECT_FALSE(dok::wordBitIsSet(h->resBitMaps, at)) << h->name << " " << at;
    }
    EXPECT_TRUE(dok::wordBitIsSet(shortInfo.stringResBitMaps, validResource("sstr")));
    // An entry naming the new resources is compared over every bit.
    Entry e;
    e.name = "h1";
    e.res = {"prov69"};
    EXPECT_EQ(hasDifferentResourceInfo(&e.get(), h1_), 1);
    dok::setWordBit(h1_->resBitMaps, validResource("prov69"));
    EXPECT_EQ(hasDifferentResourceInfo(&e.get(), h1_), 0);
}

}  // namespace
}  // namespace daemontest
