// Tests of the shared file's Resource section: refused names, the columns and
// their defaults, new load indices, the title line and the section's result.
#include <gtest/gtest.h>

#include <string>

#include "daemon/model/yv_network.h"
#include "daemon/tests/model_fixture.h"

namespace {

using daemontest::FreshModel;
using daemontest::LevelLog;

const std::string kTitle = "RESOURCENAME TYPE INTERVAL INCREASING RELEASE CONSUMABLE DESCRIPTION\n";
const int kBuiltInResources = 23;

class ResourceSection : public FreshModel {
protected:
    // One data line under the full title, then End.
    int readLine(const std::string& line) { return readSection(kTitle + line + "\nEnd Resource\n"); }
    // "doresources(): <path>(<line>): " for the n-th line of the last file.
    std::string at(int n) const { return "doresources(): " + lastPath_ + "(" + std::to_string(n) + "): "; }
};

TEST_F(ResourceSection, RefusedNamesLeaveTheTableAsItWas) {
    const std::string n38(38, 'a');
    const std::string n39(39, 'b');
    struct Case {
        std::string name;
        std::string message;  // after "doresources(): <path>(2): "
        int level;
    } cases[] = {
        {n39, "Resource name " + n39 + " too long in section resource. Should be less than 39 characters. Ignoring line",
         LOG_ERR},
        {"nprocs", "Predefined external resource <nprocs> cannot be overridden. Ignoring line", LOG_WARNING},
        {"slots", "Batch built-in resource <slots> cannot be defined. Ignoring line", LOG_WARNING},
        {"maxslots", "Batch built-in resource <maxslots> cannot be defined. Ignoring line", LOG_WARNING},
        {"login", "Resource name login reserved or previously defined. Ignoring line", LOG_ERR},
        {"swap", "Resource name swap reserved or previously defined. Ignoring line", LOG_ERR},
        {"idle", "Resource name idle reserved or previously defined. Ignoring line", LOG_ERR},
        {"cpu", "Resource name cpu reserved or previously defined. Ignoring line", LOG_ERR},
        {"ncpus", "Resource name ncpus reserved or previously defined. Ignoring line", LOG_ERR},
        {"orsk", "Built-in resource orsk can't be overrided with different type or increasing. Ignoring line",
         LOG_ERR},
        {"yv_network",
         "Built-in resource yv_network can't be overrided with different type or increasing. Ignoring line", LOG_ERR},
        {"a.b", "illegal character (one of .!-=+*/[]@:&|{}'`\"): in resource name:a.b, section resource, ignoring line",
         LOG_ERR},
        {"a|b", "illegal character (one of .!-=+*/[]@:&|{}'`\"): in resource name:a|b, section resource, ignoring line",
         LOG_ERR},
        {"a`b", "illegal character (one of .!-=+*/[]@:&|{}'`\"): in resource name:a`b, section resource, ignoring line",
         LOG_ERR},
        {"9lives", "Resource name <9lives> begun with a digit is illegal; ignored", LOG_ERR},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LevelLog log;
        dok_CheckError = 0;
        EXPECT_EQ(readLine(c.name + " Numeric 30 Y - - (a resource)"), 1);
        EXPECT_EQ(log.levelOf(at(2) + c.message), c.level) << log.all();
        EXPECT_EQ(dok_CheckError, -2);
        EXPECT_EQ(allInfo.nRes, kBuiltInResources);
        EXPECT_EQ(allInfo.numIndx, 11);
    }

    // One character shorter is a good name.
    dok_CheckError = 0;
    EXPECT_EQ(readLine(n38 + " Numeric 30 Y - - (a resource)"), 1);
    ASSERT_NE(row(n38.c_str()), nullptr);
    EXPECT_EQ(dok_CheckError, 0);
    EXPECT_STREQ(li[11].name, n38.c_str());
}

TEST_F(ResourceSection, ABuiltInIndexGivenAgainWithItsOwnTypeAndDirectionOnlyStopsBeingBuiltIn) {
    struct Case {
        const char* line;
        bool kept;  // else refused as a changed built-in
    } cases[] = {
        {"r15s Numeric - Y - - (run queue)", true},
        {"r15s Numeric - y - - (run queue)", true},
        {"r15s Numeric - N - - (run queue)", false},
        {"r15s Numeric - - - - (run queue)", false},
        {"r15s - - Y - - (run queue)", false},
        {"r15s String - Y - - (run queue)", false},
        {"mem Numeric - n - - (memory)", true},
        {"mem Numeric - Y - - (memory)", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        initResTable();
        resItem before = *row(c.line[0] == 'r' ? "r15s" : "mem");
        LevelLog log;
        dok_CheckError = 0;
        EXPECT_EQ(readLine(c.line), 1);
        const resItem* after = row(before.name);
        EXPECT_EQ(after->flags, c.kept ? before.flags & ~RSRC_BUILTIN : before.flags);
        EXPECT_STREQ(after->description, before.description);
        EXPECT_EQ(after->interval, before.interval);
        EXPECT_EQ(allInfo.nRes, kBuiltInResources);
        EXPECT_EQ(allInfo.numIndx, 11);
        std::string refusal = at(2) + "Built-in resource " + before.name +
                              " can't be overrided with different type or increasing. Ignoring line";
        EXPECT_EQ(log.has(refusal), !c.kept) << log.all();
        EXPECT_EQ(dok_CheckError, c.kept ? 0 : -2);
    }
}

TEST_F(ResourceSection, ColumnsAndTheirDefaults) {
    const int base = RSRC_GLOBAL | RSRC_PER_HOST;
    struct Case {
        const char* line;
        int valueType;  // -1: the line is refused
        int orderType;
        int flags;
        int interval;
        std::string message;  // after "doresources(): <path>(2): ", or empty
    } cases[] = {
        {"b1 - - - - - (a flag)", 0, 2, base | RSRC_NOT_CONSUMABLE, 0, ""},
        {"b2 Boolean - Y - - (a flag)", 0, 2, base | RSRC_NOT_CONSUMABLE, 0,
         "INCREASING <Y> is not used by the resource <b2> with type <BOOLEAN>; ignoring INCREASING"},
        {"s1 String - - - - (a text)", 2, 2, base | RSRC_NOT_CONSUMABLE, 0, ""},
        {"s2 string - n - - (a text)", 2, 2, base | RSRC_NOT_CONSUMABLE, 0,
         "INCREASING <n> is not used by the resource <s2> with type <STRING>; ignoring INCREASING"},
        {"n1 Numeric - Y - - (a count)", 1, 0, base | RSRC_RELEASE, 0, ""},
        {"n2 NUMERIC - n N Y (a count)", 1, 1, base, 0, ""},
        {"n3 Numeric - y y N (a count)", 1, 0, base | RSRC_RELEASE | RSRC_NOT_CONSUMABLE, 0, ""},
        {"d1 Numeric 30 Y - - (an index)", 1, 0, base | RSRC_RELEASE | RSRC_DYNAMIC, 30, ""},
        {"d2 String 60 - - - (a dynamic text)", 2, 2, base | RSRC_DYNAMIC | RSRC_NOT_CONSUMABLE, 60, ""},
        {"x1 Numeric - - - - (a count)", -1, 0, 0, 0,
         "No INCREASING specified for a numeric resource <x1>; ignoring resource <x1> in section resource"},
        {"x2 Number - Y - - (a count)", -1, 0, 0, 0,
         "resource type <Number> for resource <x2> is not valid; ignoring resource <x2> in section resource"},
        {"x3 Numeric 0 Y - - (a count)", -1, 0, 0, 0,
         "INTERVAL <0> for resource <x3> should be a integer greater than 0; ignoring resource <x3> in section "
         "resource"},
        {"x4 Numeric 1s Y - - (a count)", -1, 0, 0, 0,
         "INTERVAL <1s> for resource <x4> should be a integer greater than 0; ignoring resource <x4> in section "
         "resource"},
        {"x5 Numeric - yes - - (a count)", -1, 0, 0, 0,
         "INCREASING <yes> for resource <x5> is not valid; ignoring resource <x5> in section resource"},
        {"x6 Boolean - - Y - (a flag)", -1, 0, 0, 0,
         "RELEASE cannot be defined for resource <x6> which isn't a numeric resource; ignoring resource <x6> in "
         "section resource"},
        {"x7 Numeric - Y maybe - (a count)", -1, 0, 0, 0,
         "RELEASE defined for resource <x7> should be 'Y', 'y', 'N' or 'n' not <maybe>; ignoring resource <x7> in "
         "section resource"},
        {"x8 String - - - N (a text)", -1, 0, 0, 0,
         "CONSUMABLE cannot be defined for resource <x8>. CONSUMABLE must be a numeric resource; ignoring resource "
         "<x8> in section Resource"},
        {"x9 Numeric - Y - 1 (a count)", -1, 0, 0, 0,
         "CONSUMABLE defined for resource <x9> should be 'Y', 'y', 'N' or 'n' not <1>; ignoring resource <x9> in "
         "section Resource"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        initResTable();
        LevelLog log;
        dok_CheckError = 0;
        EXPECT_EQ(readLine(c.line), 1);
        std::string name = std::string(c.line).substr(0, 2);
        if (!c.message.empty()) {
            // The RELEASE messages name no function and put no blank after it.
            std::string prefix = c.message.rfind("RELEASE", 0) == 0
                                     ? "doresources:" + lastPath_ + "(2): "
                                     : at(2);
            EXPECT_EQ(log.levelOf(prefix + c.message), LOG_ERR) << log.all();
        }
        EXPECT_EQ(dok_CheckError, c.message.empty() ? 0 : -2);
        if (c.valueType < 0) {
            EXPECT_EQ(allInfo.nRes, kBuiltInResources);
            EXPECT_EQ(allInfo.numIndx, 11);
            continue;
        }
        ASSERT_EQ(allInfo.nRes, kBuiltInResources + 1);
        const resItem& r = allInfo.resItems[kBuiltInResources];
        EXPECT_EQ(name, r.name);
        EXPECT_EQ(r.valueType, c.valueType);
        EXPECT_EQ(r.orderType, c.orderType);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.interval, c.interval);
        std::string line = c.line;
        size_t open = line.find('(');
        EXPECT_EQ(r.description, line.substr(open + 1, line.rfind(')') - open - 1));
        bool index = c.valueType == 1 && c.interval > 0;
        EXPECT_EQ(allInfo.numIndx, index ? 12 : 11);
        EXPECT_EQ(allInfo.numUsrIndx, index ? 1 : 0);
    }
}

TEST_F(ResourceSection, DynamicNumericResourcesBecomeUserIndicesInOrderAndGrowTheIndexTable) {
    std::string body = kTitle;
    // Six indices with a static numeric, a refused line and a Boolean between
    // them: the refused line leaves its row to the next resource.
    body += "u0 Numeric 30 Y - - (index 0)\n";
    body += "s0 Numeric - N - - (static)\n";
    body += "u1 Numeric 15 N - - (index 1)\n";
    body += "bad Numeric 15 - - - (refused)\n";
    body += "u2 Numeric 60 y - - (index 2)\n";
    body += "f0 Boolean - - - - (flag)\n";
    body += "u3 Numeric 30 Y - - (index 3)\n";
    body += "u4 Numeric 30 Y - - (index 4)\n";
    body += "u5 Numeric 30 n - - (index 5)\n";
    body += "End Resource\n";
    EXPECT_EQ(readSection(body), 1);
    EXPECT_EQ(allInfo.nRes, kBuiltInResources + 8);
    EXPECT_STREQ(allInfo.resItems[kBuiltInResources + 2].name, "u1");
    EXPECT_STREQ(allInfo.resItems[kBuiltInResources + 3].name, "u2");
    EXPECT_EQ(allInfo.numUsrIndx, 6);
    EXPECT_EQ(allInfo.numIndx, 17);
    const char* names[] = {"u0", "u1", "u2", "u3", "u4", "u5"};
    const int increasing[] = {1, 0, 1, 1, 1, 0};
    for (int i = 0; i < 6; i++) {
        EXPECT_STREQ(li[11 + i].name, names[i]);
        EXPECT_EQ(li[11 + i].increasing, increasing[i]) << names[i];
    }
    // Row 15 would have been the table's last slot: it doubled first.
    EXPECT_EQ(li_len, 32);
    // The built-in rows came along.
    EXPECT_STREQ(li[0].name, "R15S");
    EXPECT_STREQ(li[10].name, "MEM");
}

TEST_F(ResourceSection, TheIndexTableDoublesOnlyWhenTheNextRowWouldBeItsLastSlot) {
    std::string body = kTitle;
    for (int i = 0; i < 4; i++)
        body += "u" + std::to_string(i) + " Numeric 30 Y - - (index)\n";
    EXPECT_EQ(readSection(body + "End Resource\n"), 1);
    EXPECT_EQ(li_len, 16);
    EXPECT_EQ(readSection(kTitle + "u4 Numeric 30 Y - - (index)\nEnd Resource\n"), 1);
    EXPECT_EQ(li_len, 32);
    EXPECT_STREQ(li[15].name, "u4");
}

TEST_F(ResourceSection, TheThreeHundredAndFirstRowDoublesTheTable) {
    std::string body = kTitle;
    for (int i = 0; i < 300 - kBuiltInResources; i++)
        body += "r" + std::to_string(i) + " String - - - - (text)\n";
    EXPECT_EQ(readSection(body + "End Resource\n"), 1);
    EXPECT_EQ(allInfo.nRes, 300);
    EXPECT_EQ(sizeOfResTable, 300);
    EXPECT_EQ(readSection(kTitle + "last String - - - - (text)\nEnd Resource\n"), 1);
    EXPECT_EQ(allInfo.nRes, 301);
    EXPECT_EQ(sizeOfResTable, 600);
    EXPECT_STREQ(allInfo.resItems[300].name, "last");
    EXPECT_STREQ(allInfo.resItems[299].name, "r276");
    EXPECT_STREQ(allInfo.resItems[0].name, "r15s");
}

TEST_F(ResourceSection, DescriptionsAreCutTo255Characters) {
    std::string longText(300, 'd');
    EXPECT_EQ(readLine("t String - - - - " + longText), 1);
    ASSERT_NE(row("t"), nullptr);
    EXPECT_EQ(std::string(row("t")->description), longText.substr(0, 255));
}

TEST_F(ResourceSection, TheSectionsShapeDecidesItsResult) {
    struct Case {
        const char* name;
        std::string body;
        int rc;
        std::string message;  // "<n>: text": the line number and the text after "doresources(): <path>(<n>): "
        int endLine;          // line the reader stopped at
    } cases[] = {
        {"empty file", "", 0, "0: Premature EOF in section resource", 0},
        {"immediate End", "End Resource\nx\n", 0, "", 1},
        {"end of file in the data", kTitle + "a String - - - - (t)\n", 0, "2: Premature EOF in section resource", 2},
        {"horizontal title", "RESOURCENAME = a\nTYPE = String\nEnd Resource\n", 0,
         "1: horizontal resource section not implemented yet", 1},
        {"unknown column", "RESOURCENAME COLOUR DESCRIPTION\na red (t)\nEnd Resource\nafter\n", 0,
         "1: keyword line format error for section resource, ignoring section", 3},
        {"no DESCRIPTION", "RESOURCENAME TYPE\na String\nEnd Resource\nafter\n", 0,
         "1: keyword line without RESOURCENAME or DESCRIPTION in section resource, ignoring section", 3},
        {"no RESOURCENAME", "TYPE DESCRIPTION\nString (t)\nEnd Resource\nafter\n", 0,
         "1: keyword line without RESOURCENAME or DESCRIPTION in section resource, ignoring section", 3},
        {"values that do not match", kTitle + "a String - - -\nb String - - - - (t)\nEnd Resource\n", 1,
         "2: values do not match keys for section resource, ignoring line", 4},
        {"columns in another order", "DESCRIPTION RESOURCENAME TYPE\n(t) a String\nEnd Resource\n", 1, "", 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        initResTable();
        LevelLog log;
        dok_CheckError = 0;
        EXPECT_EQ(readSection(c.body), c.rc);
        EXPECT_EQ(lastLine_, c.endLine);
        if (c.message.empty()) {
            EXPECT_EQ(dok_CheckError, 0) << log.all();
            continue;
        }
        size_t colon = c.message.find(':');
        std::string want = at(std::stoi(c.message.substr(0, colon))) + c.message.substr(colon + 2);
        EXPECT_EQ(log.levelOf(want), LOG_ERR) << log.all();
        EXPECT_EQ(dok_CheckError, -2);
    }
    // The shape that reads its lines took the good ones.
    EXPECT_NE(row("a"), nullptr);
}

TEST_F(ResourceSection, AnIncludeLineInsideTheSectionIsACheckError) {
    LevelLog log;
    EXPECT_EQ(readSection(kTitle + "#include \"/x\"\na String - - - - (t)\nEnd Resource\n"), 1);
    EXPECT_NE(row("a"), nullptr);
    EXPECT_TRUE(log.has("#include line ignored.")) << log.all();
    EXPECT_EQ(dok_CheckError, -2);
}

TEST_F(ResourceSection, AnUntypedResourceIsTracedAsBoolean) {
    LevelLog log;
    logclass = LC_TRACE;
    EXPECT_EQ(readLine("flag - - - - - (t)"), 1);
    std::string trace = "doresources: " + lastPath_ +
                        "(2): Resource type is not defined for resource <flag>; The resource will be assigned type "
                        "<boolean>";
    EXPECT_EQ(log.levelOf(trace), LOG_DEBUG) << log.all();
    EXPECT_EQ(dok_CheckError, 0);
}

}  // namespace
