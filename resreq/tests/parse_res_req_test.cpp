// The requirement driver: defaults, the classic splitter, the driver's
// messages and consistency checks, the name tables, and every allocation
// failure of a full parse.
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "resreq/parse_res_req.h"
#include "resreq/resreq_internal.h"
#include "resreq/syntax_msg.h"
#include "resreq/tests/resreq_fixture.h"

using namespace dok::test;

namespace {

// Adds up 0x1, 0x2, 0x4, 0x40 and 0x8000. Cases below OR further bits into it, such as 0x10 or
// 0x2000, so a new test can vary one choice and keep the rest.
constexpr int kPlacement = 0x8047;

TEST(ResReqDefaults, EmptyTextGivesTheDefaults) {
    ResTable table;
    ScopedResVal v;
    ASSERT_EQ(parseResReq("", v.get(), table.info(), kPlacement), 0);
    EXPECT_STREQ(v->selectStr, "expr [type \"eq\" \"any\"]");
    EXPECT_GE(v->selectStrSize, 552);
    ASSERT_EQ(v->numOrder, 2);
    // Order entries hold the row number plus one: order[r1m] yields 2 in a later test although r1m
    // is row 1. The default order 1, 5 is therefore r15s (row 0) and then pg (row 4).
    EXPECT_EQ(v->order[0], 1);
    EXPECT_EQ(v->order[1], 5);
    // Rows 0 to 2 (r15s, r1m, r15m) get a default reservation of 1. Every other row keeps
    // 2147483648, the nearest float to INT_MAX, which marks a resource with nothing reserved.
    for (int r = 0; r < table.info()->nRes; r++)
        EXPECT_EQ(v->values[r], r < 3 ? 1.0f : 2147483648.0f) << r;
    // 7 is 1 + 2 + 4, the bits of rows 0, 1 and 2. The mask and the bitmap must agree with the
    // values checked above.
    EXPECT_EQ(v->rusageIndexMask, 7);
    EXPECT_EQ(v->rusageBitmap[0], 7);
    ASSERT_EQ(v->numIndices, 11);
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(v->indices[i], i);
    EXPECT_EQ(v->options, 0);
    // INT_MAX marks a limit that the text did not give, so code reading these fields must not take
    // it for a real duration or count.
    EXPECT_EQ(v->duration, INT_MAX);
    EXPECT_EQ(v->pTile, INT_MAX);
    EXPECT_EQ(v->numHosts, INT_MAX);
    EXPECT_EQ(v->numRes, table.info()->nRes);
}

// Flag 0x10 turns the default host type from any to local, 0x2000 writes the selection in the
// strict syntax instead of the Tcl one, and the two combine. Flag 0x20 drops the default
// reservation and leaves the selection alone.
TEST(ResReqDefaults, FlagsChooseTheDefaultSelectionAndReservation) {
    ResTable table;
    struct Case {
        int flags;
        const char* select;
        float r1m;
    } cases[] = {
        {kPlacement | 0x10, "expr [type \"eq\" \"local\"]", 1.0f},
        {kPlacement | 0x2000, "type == any", 1.0f},
        {kPlacement | 0x2010, "type == local", 1.0f},
        {kPlacement | 0x20, "expr [type \"eq\" \"any\"]", 2147483648.0f},
    };
    for (const Case& c : cases) {
        ScopedResVal v;
        ASSERT_EQ(parseResReq("", v.get(), table.info(), c.flags), 0) << c.flags;
        EXPECT_STREQ(v->selectStr, c.select);
        EXPECT_EQ(v->values[R_R1M], c.r1m);
        // r1m stands for all three default rows: at 1 the mask must be 7, and at the unset value
        // no row may be marked.
        EXPECT_EQ(v->rusageIndexMask, c.r1m == 1.0f ? 7 : 0);
    }
}

TEST(ResReqDefaults, SelectBufferGrowsWithTheText) {
    ResTable table;
    ScopedResVal v;
    std::string text(300, ' ');
    ASSERT_EQ(parseResReq(text.c_str(), v.get(), table.info(), 0x1), 0);
    // Empty text is only held to 552, so a buffer of that fixed size would pass there and fail
    // here: the size has to follow the length of the text, blanks included.
    EXPECT_GE(v->selectStrSize, 901);
}

// Text before the first named section is the selection, unless a select section is named, which
// then wins; text after a section is dropped. Of two select sections the first counts. A section
// name is found even at the end of a longer word, as in myselect[, and blanks may stand before its
// bracket, but without a bracket it is plain text, as in "order stuff".
TEST(ClassicSplitter, CutsSectionsAsWritten) {
    struct Case {
        const char* text;
        int rc;
        const char* select;
        const char* order;
        const char* rusage;
    } cases[] = {
        {"mem>100 order[r15m]", 0, "mem>100", "r15m", ""},
        {"order[r1m] mem>100", 0, "", "r1m", ""},
        {"mem>2 select[swp>1]", 0, "swp>1", "", ""},
        {"myselect[mem>1] order [ r1m ]", 0, "mem>1", " r1m", ""},
        {"select[a] select[b] rusage[mem=1]", 0, "a", "", "mem=1"},
        {"select[a]]", 0, "a", "", ""},
        {"select[\tx \t ]", 0, "\tx \t", "", ""},
        {"order stuff order[r1m]", 0, "order stuff", "r1m", ""},
        {"select[mem>1", -1, nullptr, nullptr, nullptr},
        {"select[a order[b]", -1, nullptr, nullptr, nullptr},
    };
    // Only trailing spaces are cut from a section: " r1m " becomes " r1m", and in "\tx \t " the
    // cut stops at the tab. A section without its closing bracket fails the whole split, even when
    // a later section is closed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char* s[SECT_COUNT];
        ASSERT_EQ(splitResReqSections(c.text, s), c.rc);
        // After a failed split the array may still be uninitialised, so its entries must not be
        // read.
        if (c.rc != 0)
            continue;
        EXPECT_STREQ(s[SECT_SELECT], c.select);
        EXPECT_STREQ(s[SECT_ORDER], c.order);
        EXPECT_STREQ(s[SECT_RUSAGE], c.rusage);
    }
    char* s[SECT_COUNT];
    EXPECT_EQ(splitResReqSections(nullptr, s), -1);
}

TEST(ClassicSplitter, UnclosedSectionLeavesTheMessageStore) {
    ResTable table;
    // This must follow the construction of the table, whose initParse empties the message store.
    setResreqSynErrMsg("%s", "earlier");
    ScopedResVal v;
    EXPECT_EQ(parseResReq("select[mem>1", v.get(), table.info(), kPlacement), -1);
    EXPECT_STREQ(getResreqSynErrMsg(), "earlier");
}

// The code tells the kinds of failure apart, while the message names only the section. For span, a
// bad value (hosts=0) gives -3 and an unknown keyword (foo) gives -2. A ptile that does not fit
// the same section gives -1 and is reported against same, even when the text has no same section.
TEST(ResReqDriver, SectionFailuresCarryTheSectionMessage) {
    ResTable table;
    struct Case {
        const char* text;
        int flags;
        int rc;
        const char* message;
    } cases[] = {
        {"filter[ncpus]", 0x8, -4, "Error in filter section"},
        {"span[hosts=0]", 0x40, -3, "Error in span section"},
        {"span[foo=2]", 0x40, -2, "Error in span section"},
        {"same[mem]", 0x100, -2, "Error in same section"},
        {"order[type]", 0x2, -2, "Error in order section"},
        {"span[ptile='!'] same[type:model]", 0x140, -1, "Error in same section"},
        {"span[ptile='!']", 0x140, -1, "Error in same section"},
        {"span[ptile=linux:2]", 0x140, -1, "Error in same section"},
        {"span[ptile=PC200:2] same[type]", 0x140, -1, "Error in same section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Neighbouring cases expect the same message, so one left over from the case before would
        // hide a missing one.
        setResreqSynErrMsg("%s", "");
        ScopedResVal v;
        EXPECT_EQ(parseResReq(c.text, v.get(), table.info(), c.flags), c.rc);
        EXPECT_STREQ(getResreqSynErrMsg(), c.message);
    }
}

// A ptile of '!' needs same[type] or same[model] alone, a host type such as linux needs
// same[type], and a model such as PC200 needs same[model]. A plain number needs no same section.
TEST(ResReqDriver, PtileAgreesWithTheSameSection) {
    ResTable table;
    struct Case {
        const char* text;
        int options;
    } cases[] = {
        {"span[ptile='!'] same[type]", 0x40 | 0x100 | 0x200 | 0x800},
        {"span[ptile='!'] same[model]", 0x40 | 0x100 | 0x400 | 0x800},
        {"span[ptile=linux:2] same[type]", 0x40 | 0x100 | 0x200},
        {"span[ptile=PC200:2,3] same[model]", 0x40 | 0x100 | 0x400},
        {"span[ptile=4]", 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedResVal v;
        ASSERT_EQ(parseResReq(c.text, v.get(), table.info(), 0x140), 0) << getResreqSynErrMsg();
        // The options record what the text gave, not what the flags allowed: span[ptile=4] leaves
        // 0x100 unset although the flags contain it. 0x200 goes with same[type], 0x400 with
        // same[model] and 0x800 with '!'.
        EXPECT_EQ(v->options, c.options);
    }
}

TEST(ResReqDriver, NamedEmptyAffinitySectionIsRefused) {
    ResTable table;
    ScopedResVal v;
    kxerrno = 0;
    EXPECT_EQ(parseResReq("select[mem>1] affinity [ ]", v.get(), table.info(), 0x20001), -1);
    EXPECT_STREQ(getResreqSynErrMsg(), "Error in resource requirement parsing: affinity section cannot be empty");
    EXPECT_EQ(kxerrno, 136);
    // The same flags without an affinity section succeed, so it is the named but blank section
    // that is refused, not the missing one.
    ScopedResVal none;
    EXPECT_EQ(parseResReq("select[mem>1]", none.get(), table.info(), 0x20001), 0);
}

TEST(ResReqDriver, OrderGivenOnlyForText) {
    ResTable table;
    ScopedResVal blank;
    // An order section holding only blanks counts as absent: neither orderGiven nor the option bit
    // 0x2 is set.
    ASSERT_EQ(parseResReq("order[   ]", blank.get(), table.info(), 0x2), 0);
    EXPECT_EQ(blank->orderGiven, 0);
    EXPECT_EQ(blank->options & 0x2, 0);
    ScopedResVal given;
    ASSERT_EQ(parseResReq("order[ r1m ]", given.get(), table.info(), 0x2), 0);
    EXPECT_EQ(given->orderGiven, 1);
    EXPECT_EQ(given->order[0], 2);
}

// A section too long for the item reader is refused rather than read as an
// empty list.
TEST(ResReqDriver, OverlongItemListsAreRefused) {
    ResTable table;
    std::string list = "r1m";
    // Ends at 603 characters: 3 for the first name and 4 for each of 150 more. Every item is a
    // valid name, so only the length can cause the refusal.
    while (list.size() < 600)
        list += ":r1m";
    struct Case {
        std::string text;
        int flags;
        const char* message;
    } cases[] = {
        {"order[" + list + "]", 0x2, "Error in order section"},
        {"filter[" + list + "]", 0x8, "Error in filter section"},
        {"same[" + std::string(600, 'x') + "]", 0x100, "Error in same section"},
        {"span[hosts=1:" + std::string(600, 'x') + "]", 0x40, "Error in span section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScopedResVal v;
        // -1 sets excess length apart from a bad item, which gives -2 in order[type] and -4 in
        // filter[ncpus].
        EXPECT_EQ(parseResReq(c.text.c_str(), v.get(), table.info(), c.flags), -1);
        EXPECT_STREQ(getResreqSynErrMsg(), c.message);
    }
}

TEST(ResReqDriver, ReparsingOneRecordKeepsNothingStale) {
    ResTable table;
    ScopedResVal v;
    ASSERT_EQ(parseResReq("span[ptile=linux:2] same[type:model] order[!r1m]", v.get(), table.info(), 0x142), 0);
    // Checked first so that the zero below proves a reset. r1m is flagged dynamic in the table and
    // ncpus is not, which is why the second text must clear the field.
    ASSERT_EQ(v->orderBangDynamic, 1);
    ASSERT_EQ(parseResReq("span[ptile=4] same[type] order[!ncpus]", v.get(), table.info(), 0x142), 0);
    EXPECT_EQ(v->numPtileEntries, 1);
    EXPECT_EQ(v->numSame, 1);
    EXPECT_EQ(v->orderBangDynamic, 0);
}

TEST(NameTables, InitParseTwiceRebuildsTheResourceTable) {
    ResTable first;
    EXPECT_TRUE(first.initParsed());
    EXPECT_EQ(getResEntry("bigmem"), first.row("bigmem"));
    // The lookup takes no table argument, so the table built last answers for the whole process,
    // even while the first one is still alive.
    ResTable second({{"r15s", 1, 0, 3}, {"r1m", 1, 0, 3}, {"other", 0, 2, 0}});
    EXPECT_EQ(getResEntry("bigmem"), -1);
    EXPECT_EQ(getResEntry("other"), 2);
    // The aliases give fixed load index numbers: login, idle and swap answer 6, 7 and 9 although
    // this table has only three rows. Names are matched by case, aliases included.
    EXPECT_EQ(getResEntry("cpu"), 1);
    EXPECT_EQ(getResEntry("login"), 6);
    EXPECT_EQ(getResEntry("swap"), 9);
    EXPECT_EQ(getResEntry("idle"), 7);
    EXPECT_EQ(getResEntry("CPU"), -1);
    EXPECT_EQ(getResEntry("R1M"), -1);
    EXPECT_EQ(getResEntry(nullptr), -1);
    // Keywords have numberings of their own: entry 1 is duration here and numa in the affinity
    // table.
    EXPECT_EQ(getKeyEntry("duration"), 1);
    EXPECT_EQ(getKeyEntry("config"), 15);
    EXPECT_EQ(getKeyEntry("Duration"), -1);
    EXPECT_EQ(dok::getAffinityKeyEntry("numa"), 1);
    EXPECT_EQ(dok::getAffinityKeyEntry("pack"), 19);
}

TEST(NameTables, InitParseEmptiesTheMessageStore) {
    setResreqSynErrMsg("%s", "old");
    ResTable table;
    EXPECT_STREQ(getResreqSynErrMsg(), "");
}

TEST(ResValLifeCycle, ClearRusageRestoresTheDefaultReservation) {
    ResTable table;
    ScopedResVal v;
    ASSERT_EQ(parseResReq("", v.get(), table.info(), kPlacement), 0);
    // Dirties by hand each field that the call must restore; 0x400 is bit 10, the row of mem.
    v->values[R_MEM] = 100;
    dok::setBit(v->rusageBitmap, R_MEM);
    v->rusageIndexMask = 0x400;
    v->options |= 0x4;
    v->duration = 60;
    clearRusageReq(v.get(), table.info(), kPlacement);
    EXPECT_EQ(v->values[R_MEM], 2147483648.0f);
    EXPECT_EQ(v->values[R_R15S], 1.0f);
    EXPECT_EQ(v->rusageBitmap[0], 7);
    EXPECT_EQ(v->rusageIndexMask, 7);
    EXPECT_EQ(v->options & 0x4, 0);
    EXPECT_EQ(v->duration, INT_MAX);
    clearRusageReq(v.get(), table.info(), 0x20);
    EXPECT_EQ(v->rusageBitmap[0], 0);
    // A null record or a null table must be accepted without a crash.
    clearRusageReq(nullptr, table.info(), 0);
    clearRusageReq(v.get(), nullptr, 0);
}

TEST(ResValLifeCycle, FreeIsIdempotentAndDefaultsKeepTheRecord) {
    ResTable table;
    resVal v;
    // The record starts with indeterminate contents, so it has to be initialised before a parse or
    // a free looks at its pointers.
    initResVal(&v);
    ASSERT_EQ(parseResReq("span[ptile=4,linux:2] same[type]", &v, table.info(), 0x140), 0);
    // Freeing also nulls the pointers, which is what makes the second call harmless.
    freeResVal(&v);
    EXPECT_EQ(v.selectStr, nullptr);
    EXPECT_EQ(v.ptileEntries, nullptr);
    EXPECT_EQ(v.same, nullptr);
    EXPECT_EQ(v.siblings, nullptr);
    freeResVal(&v);
    freeResVal(nullptr);
    initResVal(nullptr);
    EXPECT_TRUE(checkMultiPhaseResReq("mem=(1 2)"));
    EXPECT_FALSE(checkMultiPhaseResReq("mem=1"));
    EXPECT_FALSE(checkMultiPhaseResReq(nullptr));
}

// Fails the n-th allocation of the library for n = 1, 2, ... until a parse
// no longer reaches it; each failure must be -5 with its message, and the
// record must free cleanly (the sanitizers see leaks and double frees).
TEST(ResValLifeCycle, EveryAllocationFailureIsReportedAndFreed) {
    ResTable table;
    const char* text = "select[mem>1] order[r1m:pg] span[ptile=4,linux:2] same[type:model] filter[r1m:mem] "
                       "rusage[mem=10,swp=1:duration=5||swp=20] cu[type=rack:maxcus=2]";
    int failures = 0;
    for (int failAt = 1; failAt < 100; failAt++) {
        CallocFailure failing(failAt);
        ScopedResVal v;
        int rc = parseResReq(text, v.get(), table.info(), 0x8147 | 0x8);
        // Fewer allocations than failAt means that the failure never struck. If a parse makes 12,
        // round 13 counts 12, expects success and ends the loop.
        if (failing.allocations() < failAt) {
            EXPECT_EQ(rc, 0);
            break;
        }
        failures++;
        EXPECT_EQ(rc, -5) << failAt;
        EXPECT_STREQ(getResreqSynErrMsg(), "Memory allocation fail") << failAt;
        EXPECT_EQ(kxerrno, KXE_NO_MEMORY);
    }
    // Guards against an empty pass: if the hook were never called, the first round would count 0
    // and leave the loop with no failure tested.
    EXPECT_GE(failures, 5);
}

}  // namespace
