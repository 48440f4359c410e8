// Tests of the resource table: the built-in rows, look-ups by name and type
// name, a new row's defaults, and growth.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/tests/model_fixture.h"

namespace {

using daemontest::FreshModel;

class ResourceTable : public FreshModel {};

TEST_F(ResourceTable, TheBuiltInRows) {
    struct Row {
        const char* name;
        const char* description;
        int valueType;
        int orderType;
        int flags;
        int interval;
    } rows[] = {
        {"r15s", "15-second CPU run queue length", 1, 0, 0x47, 15},
        {"r1m", "1-minute CPU run queue length (alias: cpu)", 1, 0, 0x47, 15},
        {"r15m", "15-minute CPU run queue length", 1, 0, 0x47, 15},
        {"ut", "1-minute CPU utilization (0.0 to 1.0)", 1, 0, 0x7, 15},
        {"pg", "Paging rate (pages/second)", 1, 0, 0x7, 15},
        {"io", "Disk IO rate (Kbytes/second)", 1, 0, 0x7, 15},
        {"ls", "Number of login sessions (alias: login)", 1, 0, 0x7, 30},
        {"it", "Idle time (minutes) (alias: idle)", 1, 1, 0x7, 30},
        {"tmp", "Disk space in /tmp (Mbytes)", 1, 1, 0x7, 120},
        {"swp", "Available swap space (Mbytes) (alias: swap)", 1, 1, 0x7, 15},
        {"mem", "Available memory (Mbytes)", 1, 1, 0x7, 15},
        {"ncpus", "Number of CPUs", 1, 1, 0x105, 0},
        {"ndisks", "Number of local disks", 1, 1, 0x105, 0},
        {"maxmem", "Maximum memory (Mbytes)", 1, 1, 0x105, 0},
        {"maxswp", "Maximum swap space (Mbytes)", 1, 1, 0x105, 0},
        {"maxtmp", "Maximum /tmp space (Mbytes)", 1, 1, 0x105, 0},
        {"cpuf", "CPU factor", 1, 1, 0x105, 0},
        {"type", "Host type", 2, 2, 0x105, 0},
        {"model", "Host model", 2, 2, 0x105, 0},
        {"status", "Host status", 2, 2, 0x105, 0},
        {"rexpri", "Remote execution priority", 1, 2, 0x105, 0},
        {"server", "QAL server host", 0, 2, 0x105, 0},
        {"hname", "Host name", 2, 2, 0x105, 0},
    };
    EXPECT_EQ(sizeOfResTable, 300);
    ASSERT_EQ(allInfo.nRes, 23);
    EXPECT_EQ(allInfo.numIndx, 11);
    EXPECT_EQ(allInfo.numUsrIndx, 0);
    for (int i = 0; i < 23; i++) {
        const resItem& r = allInfo.resItems[i];
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(r.name, rows[i].name);
        EXPECT_STREQ(r.description, rows[i].description);
        EXPECT_EQ(r.valueType, rows[i].valueType);
        EXPECT_EQ(r.orderType, rows[i].orderType);
        EXPECT_EQ(r.flags, rows[i].flags);
        EXPECT_EQ(r.interval, rows[i].interval);
        EXPECT_EQ(resNameDefined(rows[i].name), i);
    }
}

TEST_F(ResourceTable, LookUpsByNameAndTypeName) {
    EXPECT_EQ(resNameDefined("R15S"), -1);
    EXPECT_EQ(resNameDefined("mem "), -1);
    EXPECT_EQ(resNameDefined(nullptr), -1);
    struct Case {
        const char* text;
        int type;
    } cases[] = {{"Boolean", 0}, {"NUMERIC", 1}, {"string", 2}, {"Strings", -1}, {"", -1}, {nullptr, -1}};
    for (auto& c : cases)
        EXPECT_EQ(resTypeByName(c.text), c.type) << (c.text != nullptr ? c.text : "null");
}

TEST_F(ResourceTable, ANewRowsDefaults) {
    resItem r;
    memset(&r, 0x5a, sizeof r);
    initResItem(&r);
    EXPECT_STREQ(r.name, "");
    EXPECT_STREQ(r.description, "");
    EXPECT_EQ(r.valueType, -1);
    EXPECT_EQ(r.orderType, 2);
    EXPECT_EQ(r.flags, RSRC_GLOBAL);
    EXPECT_EQ(r.interval, 0);
}

TEST_F(ResourceTable, DoublingKeepsTheRowsAndRebuildingStartsOver) {
    ASSERT_EQ(doubleResTable("shared", 1), 0);
    EXPECT_EQ(sizeOfResTable, 600);
    EXPECT_STREQ(allInfo.resItems[22].name, "hname");
    EXPECT_STREQ(allInfo.resItems[599].name, "");
    ASSERT_EQ(doubleResTable("shared", 1), 0);
    EXPECT_EQ(sizeOfResTable, 1200);
    allInfo.numUsrIndx = 4;
    allInfo.numIndx = 15;
    initResTable();
    EXPECT_EQ(sizeOfResTable, 300);
    EXPECT_EQ(allInfo.nRes, 23);
    EXPECT_EQ(allInfo.numIndx, 11);
    EXPECT_EQ(allInfo.numUsrIndx, 0);
    dok::freeResTable();
    EXPECT_EQ(doubleResTable("shared", 1), -1);
}

}  // namespace
