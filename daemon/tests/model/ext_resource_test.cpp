// Tests of external resource definitions: the accessors on a platform without
// the external resource object, a Resource line of TYPE "!", and how a
// definition is applied to a row.
#include <gtest/gtest.h>

#include <string>

#include "daemon/model/ext_resource.h"
#include "daemon/tests/model_fixture.h"

namespace {

using daemontest::FreshModel;
using daemontest::LevelLog;

// The common tail of the accessor messages. The tests put the function name in front of it, and
// for the definition lookup also the path and line they passed in.
const char kNotSupported[] = "external resource object is current not support in this platform";
// RSRC_DYNAMIC belongs here because the default interval is 60; a definition applied with interval
// 0 goes without that flag.
const int kDefaultFlags = RSRC_GLOBAL | RSRC_EXTERNAL | RSRC_DYNAMIC;

// Gives the tests a pending row to apply a definition to, and one description of what a row looks
// like when the definition is refused and the default takes its place.
class ExtResource : public FreshModel {
protected:
    // Starts a new row the way the Resource section does.
    resItem& newRow(const char* name) {
        // The row just past the counted ones. nRes is not advanced here, so repeated calls hand
        // out the same row until something counts it.
        resItem& r = allInfo.resItems[allInfo.nRes];
        initResItem(&r);
        mystrncpy(r.name, name, sizeof r.name);
        return r;
    }
    // The flags are masked, so this only demands that the three default bits are present; a test
    // that wants no other bit set compares the whole field itself.
    static void expectDefault(const resItem& r) {
        EXPECT_EQ(r.valueType, 2);
        EXPECT_EQ(r.flags & kDefaultFlags, kDefaultFlags);
        EXPECT_EQ(r.interval, 60);
        EXPECT_STREQ(r.description, "Fail to get external defined value, set to default");
    }
};

TEST_F(ExtResource, TheAccessorsSayTheObjectIsNotSupported) {
    LevelLog log;
    EXPECT_EQ(openExtResourcesObject(), -1);
    EXPECT_EQ(getExtResourcesVer(), -1);
    // Closing reports success with 0 although it logs at LOG_ERR, while opening and asking the
    // version return -1 and only warn.
    EXPECT_EQ(closeExtResourcesObject(), 0);
    EXPECT_EQ(getExtResourcesLoc("ext"), nullptr);
    EXPECT_STREQ(getExtResourcesVal("ext"), "-");
    // Checked before the definition lookup on purpose: the five accessors above leave the flag at
    // 0, and getExtResourcesDef is the one that turns it to -2.
    EXPECT_EQ(dok_CheckError, 0);
    EXPECT_EQ(getExtResourcesDef("ext", "/conf/shared", 7), nullptr);
    EXPECT_EQ(dok_CheckError, -2);
    struct Case {
        std::string line;
        int level;
    } cases[] = {
        {"openExtResourcesObject: " + std::string(kNotSupported), LOG_WARNING},
        {"getExtResourcesVer: " + std::string(kNotSupported), LOG_WARNING},
        {"closeExtResourcesObject: " + std::string(kNotSupported), LOG_ERR},
        {"getExtResourcesLoc: " + std::string(kNotSupported), LOG_ERR},
        {"getExtResourcesVal: " + std::string(kNotSupported), LOG_ERR},
        {"getExtResourcesDef: /conf/shared around line 7: " + std::string(kNotSupported), LOG_ERR},
    };
    for (auto& c : cases)
        EXPECT_EQ(log.levelOf(c.line), c.level) << c.line << "\n" << log.all();
}

// The line's own interval 5, its Y and its text do not survive: the row ends with interval 60 and
// the default description. The section still returns 1 and goes on to the next row.
TEST_F(ExtResource, AResourceLineOfTypeBangGetsTheDefaultDefinition) {
    LevelLog log;
    EXPECT_EQ(readSection("RESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                          "ext ! 5 Y (ignored)\n"
                          "after String - - (text)\n"
                          "End Resource\n"),
              1);
    ASSERT_NE(row("ext"), nullptr);
    const resItem& r = *row("ext");
    expectDefault(r);
    EXPECT_EQ(r.flags, kDefaultFlags);
    EXPECT_NE(row("after"), nullptr);
    // The default is a string, so no load index is added. User indices start at slot 11, as li[11]
    // in the next test shows, and a count of 11 means none has been taken.
    EXPECT_EQ(allInfo.numIndx, 11);
    EXPECT_EQ(log.levelOf("getExtResourcesDef: " + lastPath_ + " around line 2: " + kNotSupported), LOG_ERR)
        << log.all();
    EXPECT_EQ(log.levelOf("setExtResourcesDefDefault: " + lastPath_ +
                          " around line 2: Fail to get external resource ext definition, set to default"),
              LOG_INFO)
        << log.all();
    // The failed lookup stays recorded here even though the section itself was read successfully.
    EXPECT_EQ(dok_CheckError, -2);
    EXPECT_STREQ(getExtResourcesVal("ext"), "-");
}

TEST_F(ExtResource, ADefinitionIsCheckedBeforeItIsApplied) {
    struct Case {
        const char* name;
        dok::ExtResourceDef def;
        bool byDefault;
        int valueType;
        int orderType;
        int interval;
        bool index;
        const char* message;  // after "setExtResourcesDef: /conf/shared around line 4: ", or null
        // True where dok_CheckError must become -2; among these cases only the bad interval of e6
        // does that.
        bool checkError;
    } cases[] = {
        {"e1", {"numeric", "30", "y", "an index"}, false, 1, 0, 30, true, nullptr, false},
        {"e2", {"Numeric", "", "N", "a count"}, false, 1, 1, 0, false, nullptr, false},
        {"e3", {"String", "20", nullptr, "a text"}, false, 2, 2, 20, false, nullptr, false},
        {"e4", {"Boolean", nullptr, "Y", "a flag"}, false, 0, 2, 0, false,
         "increasing <Y> is not used by the resource <e4> with type <BOOLEAN>; ignoring INCREASING", false},
        {"e5", {"Float", "30", "Y", "x"}, true, 2, 2, 60, false, "type <Float> for external resource <e5> is not valid",
         false},
        {"e6", {"Numeric", "-3", "Y", "x"}, true, 2, 2, 60, false,
         "interval <-3> for external resource <e6> should be a integer greater than 0", true},
        {"e7", {"Numeric", "30", nullptr, "x"}, true, 2, 2, 60, false,
         "No increasing specified for a numeric resource <e7>", false},
        {"e8", {"Numeric", "30", "up", "x"}, true, 2, 2, 60, false, "increasing <up> for resource <e8> is not valid",
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LevelLog log;
        // Cleared for each case, since e6 leaves -2 behind and e7 expects 0.
        dok_CheckError = 0;
        resItem& r = newRow(c.name);
        // A refused definition also returns 0, because the row is then filled with the default;
        // the outcome has to be read from the row and the log.
        EXPECT_EQ(dok::applyExtResourceDef(&c.def, c.name, "/conf/shared", 4), 0);
        if (c.byDefault) {
            expectDefault(r);
            EXPECT_TRUE(log.has("Fail to get external resource " + std::string(c.name) + " definition"));
        } else {
            EXPECT_EQ(r.valueType, c.valueType);
            EXPECT_EQ(r.orderType, c.orderType);
            EXPECT_EQ(r.interval, c.interval);
            // The dynamic flag follows the interval: e1 with 30 has it, e2 with an empty interval
            // gets 0 and does not.
            EXPECT_EQ(r.flags, RSRC_GLOBAL | RSRC_EXTERNAL | (c.interval > 0 ? RSRC_DYNAMIC : 0));
            EXPECT_STREQ(r.description, c.def.description);
        }
        // A message does not imply the default: e4 keeps its Boolean type and merely has its
        // INCREASING ignored.
        if (c.message != nullptr) {
            EXPECT_EQ(log.levelOf(std::string("setExtResourcesDef: /conf/shared around line 4: ") + c.message),
                      LOG_ERR)
                << log.all();
        }
        EXPECT_EQ(dok_CheckError, c.checkError ? -2 : 0);
        // An index needs both a numeric type and an interval above 0. e1 has both; e2 is numeric
        // with interval 0, and e3 has interval 20 but is a string.
        EXPECT_EQ(allInfo.numUsrIndx, c.index ? 1 : 0);
        if (c.index) {
            EXPECT_STREQ(li[11].name, c.name);
            EXPECT_EQ(li[11].increasing, 1);
        }
        // The caller counts the row; here it is undone for the next case.
        dok::freeLoadIndexTable();
        // Set up again after the table is freed, so that an index added by the next case lands in
        // slot 11 once more.
        initLiStruct();
        initResTable();
    }
}

}  // namespace
