// The order, filter, span and same sections, each through its own parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "resreq/parse_res_req.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"
#include "resreq/tests/resreq_fixture.h"

using namespace dok::test;

namespace {

// A record with the defaults of a placement, ready for one section parser.
struct Defaulted : ScopedResVal {
    // The base class is complete before this body runs, so get() is usable here. EXPECT is needed
    // because the ASSERT macros return from the function and cannot be used in a constructor.
    explicit Defaulted(const ResTable& t, int flags = 0x8047) { EXPECT_EQ(parseResReq("", get(), t.info(), flags), 0); }
};

// Keys are stored as the table index plus one, with a minus sign for a reversed key. Starting at
// one lets index 0 carry a sign too: mem is index 10 and "-mem" becomes -11. The alias cpu gives
// the same key as r1m.
TEST(OrderSection, Keys) {
    ResTable table;
    struct Case {
        const char* text;
        int rc;
        std::vector<int> order;
        // The first flag says that the order began with "!". The second is set as well when the
        // order names a load index such as r1m, and stays 0 for ncpus.
        int bang;
        int bangDynamic;
    } cases[] = {
        {"r15m:-mem", 0, {3, -11}, 0, 0},
        {"!r1m:pg", 0, {2, 5}, 1, 1},
        {"!ncpus", 0, {12}, 1, 0},
        {"cpu", 0, {2}, 0, 0},
        {"-cpu:login", 0, {-2, 7}, 0, 0},
        {"   ", 0, {1, 5}, 0, 0},
        {"type", -2, {}, 0, 0},
        {"bigmem", -2, {}, 0, 0},
        {"foo", -2, {}, 0, 0},
        {"r1m:!pg", -11, {}, 0, 0},
        {"!!r1m", -11, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Defaulted v(table);
        // Both globals are cleared so that the checks below see what this call set and not a
        // leftover from the row before.
        setResreqSynErrMsg("%s", "");
        kxerrno = 0;
        ASSERT_EQ(parseOrder(c.text, v.get(), table.info()), c.rc);
        // A "!" that is repeated or stands later in the list has its own code, error number and
        // message.
        if (c.rc == -11) {
            EXPECT_EQ(kxerrno, 133);
            EXPECT_STREQ(getResreqSynErrMsg(),
                         "Specify \"!\" at the start of the order[] section for resource requirement");
            continue;
        }
        if (c.rc == -2) {
            EXPECT_STREQ(getResreqSynErrMsg(), "Error in order section");
            continue;
        }
        EXPECT_EQ(std::vector<int>(v->order, v->order + v->numOrder), c.order);
        EXPECT_EQ(v->orderBang, c.bang);
        EXPECT_EQ(v->orderBangDynamic, c.bangDynamic);
        // The keys 1 and 5 are the default order, r15s and pg, and the option bit tells a given
        // order from that default. The shortcut holds as long as no row spells out r15s:pg itself,
        // which would set the bit with the same keys.
        EXPECT_EQ(v->options & 0x2, (c.order == std::vector<int>{1, 5}) ? 0 : 0x2);
    }
}

// A record takes eleven keys. The twelfth name, ncpus, is dropped without an error, so the last
// key is mem, index 10 plus one.
TEST(OrderSection, TwelveNamesKeepTheFirstEleven) {
    ResTable table;
    Defaulted v(table);
    ASSERT_EQ(parseOrder("r15s:r1m:r15m:ut:pg:io:ls:it:tmp:swp:mem:ncpus", v.get(), table.info()), 0);
    EXPECT_EQ(v->numOrder, 11);
    EXPECT_EQ(v->order[10], 11);
    int bang = -1;
    // The function returns whether the "!" is well placed and writes through the pointer whether
    // there is one. The last call shows that a null pointer is accepted.
    EXPECT_TRUE(checkOrderBang("r1m", &bang));
    EXPECT_EQ(bang, 0);
    EXPECT_TRUE(checkOrderBang("!r1m", &bang));
    EXPECT_EQ(bang, 1);
    EXPECT_FALSE(checkOrderBang("r1m!", nullptr));
}

// A default order holding "!" must not leave its dynamic mark behind once the
// requirement's own order replaced it.
TEST(OrderSection, DefaultOrderBangIsResetByTheRequirementsOrder) {
    ResTable table;
    char order[] = "!r1m";
    default_resreq_order = order;
    ScopedResVal v;
    int rc = parseResReq("order[!ncpus]", v.get(), table.info(), 0x2);
    // The default order is a global that points at a local array. It is reset before the ASSERT,
    // which could return early and leave later tests with a dangling pointer.
    default_resreq_order = nullptr;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(v->orderBang, 1);
    // The default "!r1m" would set this mark, as r1m is a load index. The requirement's own key
    // ncpus is not one, so 0 shows that the mark was computed anew.
    EXPECT_EQ(v->orderBangDynamic, 0);
    EXPECT_EQ(v->order[0], 12);
}

// Unlike order keys, filter indices start at zero, so mem is 10 here. Just the eleven load indices
// can be filtered, and ncpus is refused with -4 although the table knows it. Repeated names are
// kept, and an empty text selects all eleven without setting the option.
TEST(FilterSection, Indices) {
    ResTable table;
    struct Case {
        const char* text;
        int rc;
        std::vector<int> indices;
    } cases[] = {
        {"r1m:mem", 0, {1, 10}},
        {"cpu:swap", 0, {1, 9}},
        {"r1m:r1m", 0, {1, 1}},
        {"ncpus", -4, {}},
        {"foo", -4, {}},
        {"lic", -4, {}},
        {"scratch", -4, {}},
        {"", 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Defaulted v(table);
        ASSERT_EQ(parseFilter(c.text, v.get(), table.info()), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(std::vector<int>(v->indices, v->indices + v->numIndices), c.indices);
        EXPECT_EQ(v->options & 0x8, *c.text ? 0x8 : 0);
    }
}

// Repeats are not merged, so the limit counts names and not different indices. Eleven times r1m
// fills the list, and a twelfth is refused with -4 even though each name is valid.
TEST(FilterSection, RepeatsBeyondTheIndexCountAreRefused) {
    ResTable table;
    std::string eleven = "r1m";
    for (int i = 1; i < 11; i++)
        eleven += ":r1m";
    Defaulted ok(table);
    EXPECT_EQ(parseFilter(eleven.c_str(), ok.get(), table.info()), 0);
    EXPECT_EQ(ok->numIndices, 11);
    ScopedResVal v;
    EXPECT_EQ(parseResReq(("filter[" + eleven + ":r1m]").c_str(), v.get(), table.info(), 0x8), -4);
    EXPECT_STREQ(getResreqSynErrMsg(), "Error in filter section");
}

TEST(SpanSection, HostsClustersAndPtile) {
    ResTable table;
    // INT_MAX stands for a limit that was not given.
    const int M = INT_MAX;
    // In rows with a return code of -2 or -3 the numbers are fillers, and in those with -1 just
    // pTile is compared. The options are sums of bits: 0x40 for the section, 0x200 for a host
    // type, 0x400 for a host model and 0x800 for '!'. A text with '!' and LINUX86 therefore gives
    // 0xA40.
    struct Case {
        const char* text;
        int rc;
        int numHosts, maxNumHosts, numClusters, pTile, options;
        // Entries are expected sorted by name in byte order, with capitals first:
        // linux:3,LINUX86:2 is stored with LINUX86 in front. A bare count is entered under its own
        // digits, as "4".
        std::vector<std::pair<std::string, int>> entries;
    } cases[] = {
        {"hosts=1", 0, 1, M, M, M, 0x40, {}},
        {"hosts=2,4", 0, 2, 4, M, M, 0x40, {}},
        {"hosts=2/4", 0, 2, 4, M, M, 0x40, {}},
        {"hosts=,4", 0, M, 4, M, M, 0x40, {}},
        {"hosts=-1", 0, -1, M, M, M, 0x40, {}},
        {"-hosts=4,2", 0, 4, 2, M, M, 0x40, {}},
        {"clusters=1", 0, M, M, 1, M, 0x40, {}},
        {"hosts=0", -3, 0, 0, 0, 0, 0, {}},
        {"hosts=2,0", -3, 0, 0, 0, 0, 0, {}},
        {"hosts=x", -3, 0, 0, 0, 0, 0, {}},
        {"foo=2", -2, 0, 0, 0, 0, 0, {}},
        {"duration=2", -2, 0, 0, 0, 0, 0, {}},
        {"ptile=4", 0, M, M, M, 4, 0x40, {{"4", 4}}},
        {"ptile=4,LINUX86:2", 0, M, M, M, 4, 0x240, {{"4", 4}, {"LINUX86", 2}}},
        {"ptile=LINUX86:2", 0, M, M, M, 0, 0x240, {{"LINUX86", 2}}},
        {"ptile=linux:3,LINUX86:2", 0, M, M, M, 0, 0x240, {{"LINUX86", 2}, {"linux", 3}}},
        {"ptile=PC200:2", 0, M, M, M, 0, 0x440, {{"PC200", 2}}},
        {"ptile='!'", 0, M, M, M, 1, 0x840, {}},
        {"ptile='!',LINUX86:2", 0, M, M, M, 0, 0xA40, {{"LINUX86", 2}}},
        {"hosts=2:ptile=3", 0, 2, M, M, 3, 0x40, {{"3", 3}}},
        {"ptile=0", -1, 0, 0, 0, M, 0, {}},
        {"ptile=2,4", -1, 0, 0, 0, M, 0, {}},
        {"ptile=LINUX86:2,LINUX86:3", -1, 0, 0, 0, M, 0, {}},
        {"ptile=LINUX86:2,PC200:3", -1, 0, 0, 0, M, 0, {}},
        {"ptile='!','!'", -1, 0, 0, 0, M, 0, {}},
        {"ptile=,4", -1, 0, 0, 0, M, 0, {}},
        {"ptile=4,", -1, 0, 0, 0, M, 0, {}},
        {"ptile=SOLARIS:2", -1, 0, 0, 0, M, 0, {}},
        {"ptile=4:hosts=2", -1, 0, 0, 0, M, 0, {}},
        {"ptile=", -1, 0, 0, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Defaulted v(table);
        ASSERT_EQ(parseSpan(c.text, v.get(), table.info()), c.rc);
        // A refused ptile leaves no partial entries behind. Its count is back at INT_MAX, except
        // after an empty value, where it is 0. The key also has to come last: hosts=2:ptile=3
        // passes and ptile=4:hosts=2 does not.
        if (c.rc == -1) {
            EXPECT_EQ(v->pTile, c.pTile);
            EXPECT_EQ(v->numPtileEntries, 0);
        }
        if (c.rc != 0)
            continue;
        EXPECT_EQ(v->numHosts, c.numHosts);
        EXPECT_EQ(v->maxNumHosts, c.maxNumHosts);
        EXPECT_EQ(v->numClusters, c.numClusters);
        EXPECT_EQ(v->pTile, c.pTile);
        // The options are compared whole and not through a mask, so the parse of the empty
        // requirement in Defaulted must leave them at 0.
        EXPECT_EQ(v->options, c.options);
        std::vector<std::pair<std::string, int>> got;
        for (int i = 0; i < v->numPtileEntries; i++)
            got.emplace_back(v->ptileEntries[i].name, v->ptileEntries[i].value);
        EXPECT_EQ(got, c.entries);
    }
}

// The first text has 26 parts and fails because '!' may stand just once. The second has 27, a bare
// count and 26 host types, and is refused with no entries kept.
TEST(SpanSection, PtilePartsBeyondTheWorkAreaAreRefused) {
    ResTable table;
    std::string parts = "'!'";
    for (int i = 0; i < 25; i++)
        parts += ",'!'";
    Defaulted twentySix(table);
    // parsePtile starts right after the key, so the text has to begin with the "=".
    EXPECT_EQ(parsePtile(("=" + parts).c_str(), twentySix.get(), table.info()), -1);  // two '!'
    std::string many = "4";
    for (int i = 0; i < 26; i++)
        many += ",LINUX86:2";
    ScopedResVal v;
    EXPECT_EQ(parseResReq(("span[ptile=" + many + "]").c_str(), v.get(), table.info(), 0x40), -1);
    EXPECT_STREQ(getResreqSynErrMsg(), "Error in span section");
    EXPECT_EQ(v->numPtileEntries, 0);
}

// The names come out in the order of the resource table and without repeats, however they were
// written: bigmem:ncpus gives ncpus first. Load indices such as mem are refused with -2. Blanks
// are accepted and leave the option bit clear.
TEST(SameSection, NamesInTableOrder) {
    ResTable table;
    struct Case {
        const char* text;
        int rc;
        std::vector<std::string> same;
    } cases[] = {
        {"type:model", 0, {"type", "model"}},
        {"model:type", 0, {"type", "model"}},
        {"type:type", 0, {"type"}},
        {"bigmem:ncpus", 0, {"ncpus", "bigmem"}},
        {"mem", -2, {}},
        {"cpu", -2, {}},
        {"foo", -2, {}},
        {"  ", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Defaulted v(table);
        ASSERT_EQ(parseSame(c.text, v.get(), table.info()), c.rc);
        if (c.rc != 0)
            continue;
        // Copying into strings makes the comparison one of texts and not of pointers.
        std::vector<std::string> got(v->same, v->same + v->numSame);
        EXPECT_EQ(got, c.same);
        EXPECT_EQ(v->options & 0x100, c.same.empty() ? 0 : 0x100);
    }
}

// The steps build on one record, so their order matters. With no ptile there is nothing to match
// and the answer is 1. A ptile by host type then gives 0 until the same section names type; naming
// model is not enough.
TEST(SpanSameMatch, Rules) {
    ResTable table;
    Defaulted v(table);
    EXPECT_EQ(pTileMatchEqual(v.get()), 1);
    ASSERT_EQ(parseSpan("ptile=4,LINUX86:2", v.get(), table.info()), 0);
    EXPECT_EQ(pTileMatchEqual(v.get()), 0);
    ASSERT_EQ(parseSame("model", v.get(), table.info()), 0);
    EXPECT_EQ(pTileMatchEqual(v.get()), 0);
    ASSERT_EQ(parseSame("type", v.get(), table.info()), 0);
    EXPECT_EQ(pTileMatchEqual(v.get()), 1);
    int out = -1;
    EXPECT_EQ(predefinedPtileMatchEqual(v.get(), &out), 1);
    EXPECT_EQ(out, 0);
    // Host type names are matched exactly, so the capital in Linux makes it unknown, and an empty
    // text is no type.
    EXPECT_EQ(isHostTypeName("linux", table.info()), 1);
    EXPECT_EQ(isHostTypeName("Linux", table.info()), 0);
    EXPECT_EQ(isHostTypeName("", table.info()), 0);
    EXPECT_EQ(isHostModelName("Opteron", table.info()), 1);
    // An entry without a name compares as equal instead of being read. The cast is needed because
    // the name field is not const; the literal must not be written through it.
    ptileEntry a{const_cast<char*>("a"), 1}, b{nullptr, 2};
    EXPECT_EQ(comparePtileFunc(&a, &b), 0);
    EXPECT_EQ(findPtileEntry(&a, 1, "a"), 1);
    EXPECT_EQ(findPtileEntry(&a, 1, "b"), 0);
}

}  // namespace
