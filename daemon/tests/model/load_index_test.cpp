// Tests of the load-index table: the built-in rows, rebuilding them, and the
// sizing once the configuration is complete.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/tests/model_fixture.h"

namespace {

using daemontest::FreshModel;

// The tests compare the global table li, row by row, with a copy of the expected built-in values,
// after the first build, after a second initLiStruct and after initMiscLiStruct. Rows 0 to 10 are
// built in and user indices follow from row 11. Until initMiscLiStruct runs, li_len is a capacity
// that may exceed the rows in use; afterwards it is the exact number of rows.
struct BuiltIn {
    const char* name;
    int increasing;
    float tuning[7];  // replaceMargin[2], jobLoad[2], lastSent, sendThreshold, orderTolerance
};

// The order matters: row i is compared with li[i].
const BuiltIn kBuiltIn[11] = {
    {"R15S", 1, {0.3f, 0.1f, 0.2f, 0.4f, 0.0f, 0.25f, 0.1f}},
    {"R1M", 1, {0.15f, 0.1f, 0.2f, 0.4f, 0.0f, 0.25f, 0.1f}},
    {"R15M", 1, {0.15f, 0.1f, 0.2f, 0.4f, 0.0f, 0.25f, 0.1f}},
    {"UT", 1, {1.0f, 1.0f, 0.1f, 0.2f, 0.0f, 0.15f, 0.1f}},
    {"PG", 1, {2.5f, 1.5f, 0.8f, 1.5f, 0.0f, 1.0f, 5.0f}},
    {"IO", 1, {80.0f, 40.0f, 15.0f, 25.0f, 0.0f, 25.0f, 5.0f}},
    {"LS", 1, {3.0f, 3.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}},
    {"IT", 0, {6000.0f, 6000.0f, 0.0f, 0.0f, 0.0f, 1.0f, 5.0f}},
    {"TMP", 0, {2.0f, 2.0f, -0.2f, -0.5f, 0.0f, 1.0f, 2.0f}},
    {"SMP", 0, {10.0f, 10.0f, -0.5f, -1.5f, 0.0f, 1.0f, 2.0f}},
    {"MEM", 0, {9000.0f, 9000.0f, -0.5f, -1.0f, 0.0f, 1.0f, 3.0f}},
};

// The order of the seven values must stay that of BuiltIn::tuning, as the callers compare by
// position.
void tuningOf(const liStruct& r, float out[7]) {
    const float t[7] = {r.replaceMargin[0], r.replaceMargin[1], r.jobLoad[0], r.jobLoad[1],
                        r.lastSent,         r.sendThreshold,    r.orderTolerance};
    for (int i = 0; i < 7; i++)
        out[i] = t[i];
}

// Compares bit for bit: the values are the floats nearest to the decimals.
void expectBuiltInRows() {
    for (int i = 0; i < 11; i++) {
        SCOPED_TRACE(kBuiltIn[i].name);
        EXPECT_STREQ(li[i].name, kBuiltIn[i].name);
        EXPECT_EQ(li[i].increasing, kBuiltIn[i].increasing);
        float t[7];
        tuningOf(li[i], t);
        // memcmp also tells 0.0 from -0.0, which == would not.
        for (int k = 0; k < 7; k++)
            EXPECT_EQ(memcmp(&t[k], &kBuiltIn[i].tuning[k], sizeof(float)), 0) << "value " << k << ": " << t[k];
    }
}

// User indices share one set of values, whatever their direction.
void expectUserTuning(const liStruct& r) {
    float t[7];
    tuningOf(r, t);
    const float want[7] = {9000.0f, 9000.0f, 0.0f, 0.0f, 0.0f, 0.0001f, 0.0001f};
    for (int k = 0; k < 7; k++)
        EXPECT_EQ(t[k], want[k]) << "value " << k;
}

class LoadIndex : public FreshModel {};

TEST_F(LoadIndex, TheBuiltInRowsAndTheFirstCapacity) {
    EXPECT_EQ(li_len, 16);
    expectBuiltInRows();
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(li[i].busyThreshold, 0.0f);
        EXPECT_EQ(li[i].value, 0.0f);
    }
    EXPECT_EQ(li[11].name, nullptr);
}

TEST_F(LoadIndex, ASecondBuildRewritesOnlyTheBuiltInTuning) {
    ASSERT_EQ(dok::addUserLoadIndex("gpu", true, nullptr), 0);
    // Row 11 is gpu. All twelve rows are spoilt, and the second build must repair 0 to 10 and
    // leave gpu's 7 and -2.0 alone. The thresholds and values differ by row, such as 13.0 and 23.0
    // in row 3, so a reset or shifted row would show.
    for (int i = 0; i < 12; i++) {
        li[i].increasing = 7;
        li[i].replaceMargin[1] = -1.0f;
        li[i].orderTolerance = -2.0f;
        li[i].busyThreshold = 10.0f + (float)i;
        li[i].value = 20.0f + (float)i;
    }
    liStruct* before = li;
    initLiStruct();
    EXPECT_EQ(li, before);
    EXPECT_EQ(li_len, 16);
    expectBuiltInRows();
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(li[i].busyThreshold, 10.0f + (float)i);
        EXPECT_EQ(li[i].value, 20.0f + (float)i);
    }
    EXPECT_STREQ(li[11].name, "gpu");
    EXPECT_EQ(li[11].increasing, 7);
    EXPECT_EQ(li[11].orderTolerance, -2.0f);
}

TEST_F(LoadIndex, SizingOnceTheConfigurationIsComplete) {
    struct Case {
        // Four user indices make 15 rows and fit in 16; six make 17, so the capacity has already
        // doubled to 32 before the final sizing.
        int userIndices;
        int lenBefore;
    } cases[] = {{0, 16}, {2, 16}, {4, 16}, {6, 32}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.userIndices);
        // Each case starts from a new table, or the user indices of the case before would still be
        // counted.
        dok::freeLoadIndexTable();
        initLiStruct();
        initResTable();
        for (int i = 0; i < c.userIndices; i++)
            ASSERT_EQ(dok::addUserLoadIndex(("u" + std::to_string(i)).c_str(), i % 2 == 0, nullptr), 0);
        EXPECT_EQ(li_len, c.lenBefore);
        // These two marks must survive the resizing, which cuts 32 rows to 17 in the last case.
        li[0].busyThreshold = 3.5f;
        li[0].value = 1.25f;
        initMiscLiStruct();
        int n = 11 + c.userIndices;
        EXPECT_EQ(allInfo.numIndx, n);
        EXPECT_EQ(li_len, n);
        ASSERT_NE(extraload, nullptr);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(extraload[i], 0.0f);
        expectBuiltInRows();
        EXPECT_EQ(li[0].busyThreshold, 3.5f);
        EXPECT_EQ(li[0].value, 1.25f);
        for (int i = 11; i < n; i++) {
            EXPECT_EQ(std::string(li[i].name), "u" + std::to_string(i - 11));
            // u0, u2 and u4 were added as increasing, matching i % 2 == 0 in the loop above.
            EXPECT_EQ(li[i].increasing, (i - 11) % 2 == 0 ? 1 : 0);
            expectUserTuning(li[i]);
        }
    }
}

}  // namespace
