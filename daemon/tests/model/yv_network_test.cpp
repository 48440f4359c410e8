// Tests of the parallel environment's network resources: their rows only
// while QAL_YV_NETWORK_NUM is above 0, room for both rows in the table, one
// instance of each on every server, and maps of them refused on a master
// candidate.
#include "daemon/model/resource_section.h"
#include "daemon/model/yv_network.h"
#include "daemon/tests/map_fixture.h"

namespace daemontest {
namespace {

using Names = std::vector<std::string>;

// Runs on the map fixture's hosts h1, h2 and h3. The tests keep one order: set the parameters,
// call initallInfo4YVNetwork() for the rows in the resource table, then inithostRes4YVNetwork()
// for the instances of those resources.
class YvNetwork : public MapModel {};

TEST_F(YvNetwork, OffUnlessTheNetworkCountIsAboveZero) {
    const int rows = allInfo.nRes;
    // The cast is needed because the list's element type is deduced from its items: a bare nullptr
    // has a type of its own and would not agree with the string literals.
    for (const char* value : {static_cast<const char*>(nullptr), "0", "-1", "two"}) {
        setParam(DP_QAL_YV_NETWORK_NUM, value);
        // Being switched off is not an error: the call returns 0 and adds no row, also for a value
        // that is not a number.
        EXPECT_EQ(initallInfo4YVNetwork(), 0);
        inithostRes4YVNetwork();
        EXPECT_EQ(allInfo.nRes, rows);
        EXPECT_EQ(resNameDefined("orsk"), -1);
        EXPECT_EQ(numHostResources, 0);
    }
    // The Resource section refuses the name all the same.
    LevelLog log;
    EXPECT_EQ(readSection("RESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\norsk String - - (own)\nEnd Resource\n"), 1);
    EXPECT_EQ(resNameDefined("orsk"), -1);
    EXPECT_TRUE(log.has("can't be overrided with different type or increasing")) << log.all();
}

TEST_F(YvNetwork, TwoRowsWithTheUpdateInterval) {
    struct Case {
        const char* interval;
        int want;
    } cases[] = {{"20", 20}, {nullptr, 15}, {"0", 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval != nullptr ? c.interval : "unset");
        // Each case starts from a fresh table; otherwise the two rows of the case before would
        // still be there and the count of new rows would be off.
        initResTable();
        setParam(DP_QAL_YV_NETWORK_NUM, "2");
        setParam(DP_QAL_YV_NETWORK_UPDATE_INTERVAL, c.interval);
        const int rows = allInfo.nRes;
        ASSERT_EQ(initallInfo4YVNetwork(), 0);
        ASSERT_EQ(allInfo.nRes, rows + 2);
        const char* names[] = {"orsk", "yv_network"};
        const char* descriptions[] = {"DRUV YV Orsk", "YV Network Information"};
        for (int i = 0; i < 2; i++) {
            const resItem& r = allInfo.resItems[rows + i];
            EXPECT_STREQ(r.name, names[i]);
            EXPECT_STREQ(r.description, descriptions[i]);
            EXPECT_EQ(r.valueType, dok::VT_STRING);
            EXPECT_EQ(r.orderType, dok::ORDER_NONE);
            // Compared as a whole and not bit by bit, so an extra flag such as RSRC_BUILTIN would
            // fail here as well.
            EXPECT_EQ(r.flags, RSRC_GLOBAL | RSRC_DYNAMIC | RSRC_SHARED | RSRC_NOT_CONSUMABLE);
            EXPECT_EQ(r.interval, c.want);
        }
    }
}

TEST_F(YvNetwork, TheTableMakesRoomForBothRows) {
    setParam(DP_QAL_YV_NETWORK_NUM, "1");
    const int size = sizeOfResTable;
    // One free row is not enough for two.
    allInfo.nRes = size - 1;
    // With size - 1 rows in use, orsk takes the last free slot and yv_network needs one more. The
    // table doubles, the count becomes size + 1, and yv_network sits at index size, the first slot
    // of the added half.
    ASSERT_EQ(initallInfo4YVNetwork(), 0);
    EXPECT_EQ(sizeOfResTable, 2 * size);
    EXPECT_EQ(allInfo.nRes, size + 1);
    EXPECT_STREQ(allInfo.resItems[size].name, "yv_network");
}

TEST_F(YvNetwork, EveryServerGetsAnInstanceOfEach) {
    setParam(DP_QAL_YV_NETWORK_NUM, "8");
    ASSERT_EQ(initallInfo4YVNetwork(), 0);
    const int before = sharedInstanceCount;
    inithostRes4YVNetwork();
    // Two resources on three hosts make six instances, since each host gets its own instance
    // instead of sharing one.
    EXPECT_EQ(sharedInstanceCount, before + 6);
    for (const char* name : {"orsk", "yv_network"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(instances(name), 3);
        Names want[] = {{"h1"}, {"h2"}, {"h3"}};
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(hostsOf(instance(name, i)), want[i]);
            EXPECT_STREQ(instance(name, i)->value, "-");
        }
        rsrcmapEnt* e = dok::findRsrcmapEnt(name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, RSRCMAP_DEFAULT);
    }
    EXPECT_EQ(instancesOf(h2_), (Names{"orsk=-", "yv_network=-"}));
    EXPECT_EQ(dok_CheckError, 0);

    // A master candidate takes no map of them from the configuration.
    isMasterCandidate = 1;
    LevelLog log;
    // The return value is 1 although the line is refused. The refusal shows in the log, in
    // dok_CheckError going from 0 to -2, and in the three instances staying as they were.
    EXPECT_EQ(record("orsk", "[h1]"), 1);
    EXPECT_TRUE(log.has("addResourceMap: cluster.conf(9): Built-in resource orsk can't be redefined as shared "
                        "resource here. Ignoring line"))
        << log.all();
    EXPECT_EQ(instances("orsk"), 3);
    EXPECT_EQ(dok_CheckError, -2);
}

// The rows are in the table, so what fails is finding hosts for the default list. That is a
// warning and a flagged check, and no half-made shared resource may remain.
TEST_F(YvNetwork, WithoutServersTheInstancesAreReportedMissing) {
    setParam(DP_QAL_YV_NETWORK_NUM, "1");
    ASSERT_EQ(initallInfo4YVNetwork(), 0);
    myClusterPtr = nullptr;
    LevelLog log;
    inithostRes4YVNetwork();
    // Put back before the checks, so that whatever runs after this point, the fixture's teardown
    // included, finds its cluster again.
    myClusterPtr = local_;
    EXPECT_EQ(log.levelOf("inithostRes4YVNetwork: parseHostList4Resource(default) failed; ignoring the instance "
                          "<[default]>"),
              LOG_WARNING)
        << log.all();
    EXPECT_EQ(dok_CheckError, -2);
    EXPECT_EQ(numHostResources, 0);
}

}  // namespace
}  // namespace daemontest
