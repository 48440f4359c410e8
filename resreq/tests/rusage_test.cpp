// The rusage section: single and item modes, multi-phase reservations, the
// consumability check, the driver's "||" alternatives, and the library
// operations over reservations.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/containers/link.h"
#include "base/errors.h"
#include "base/params.h"
#include "resreq/parse_res_req.h"
#include "resreq/res_terms.h"
#include "resreq/rusage.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"
#include "resreq/tests/resreq_fixture.h"
#include "tests/support/scoped_hook.h"

using namespace dok::test;

namespace {

// The value 2 to the power 31 marks a slot with no reservation. A float holds it exactly, so the
// tests can compare it with EXPECT_EQ.
const float NONE = 2147483648.0f;

// Parses "rusage[text]" with the flags; the record stays for inspection.
int rusage(ResTable& t, ScopedResVal& v, const std::string& text, int flags = 0x4) {
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid for the whole call. The default flags admit the rusage section alone; a
    // multi-phase list needs 0x10004.
    return parseResReq(("rusage[" + text + "]").c_str(), v.get(), t.info(), flags);
}

// A plain reservation or one with just a decay leaves the item count at 0. A duration, or a comma
// between reservations, makes the parser keep items, and the per-item arrays are then filled along
// with the record-wide fields.
TEST(RusageSection, SingleAndItemModes) {
    ResTable t;
    {
        ScopedResVal v;
        ASSERT_EQ(rusage(t, v, "mem=100"), 0);
        EXPECT_EQ(v->values[R_MEM], 100.0f);
        // The r1m slot holds its default of 1, since the text names just mem.
        EXPECT_EQ(v->values[R_R1M], 1.0f);
        // The bitmap adds the named resource to the three default bits: mem is index 10, so 0x400
        // joined with 0x7 gives 0x407. The index mask below drops the defaults once a resource is
        // named and holds 0x400 alone.
        EXPECT_EQ(v->rusageBitmap[0], 0x407);
        EXPECT_EQ(v->rusageIndexMask, 0x400);
        EXPECT_EQ(v->options, 0x4);
        EXPECT_EQ(v->numRusageItems, 0);
    }
    {
        ScopedResVal v;
        ASSERT_EQ(rusage(t, v, "mem=100:decay=0.5"), 0);
        EXPECT_EQ(v->decay, 0.5f);
        EXPECT_EQ(v->numRusageItems, 0);
    }
    // A duration without a unit counts minutes, so 10 gives 600 seconds and 1.5 gives 90. The
    // suffixes s and h switch to seconds and hours.
    struct Case {
        const char* text;
        int duration;
    } durations[] = {{"mem=100:duration=10", 600}, {"mem=100:duration=30s", 30}, {"mem=100:duration=1h", 3600},
                     {"mem=100:duration=1.5", 90}};
    for (const Case& c : durations) {
        ScopedResVal v;
        ASSERT_EQ(rusage(t, v, c.text), 0) << c.text;
        EXPECT_EQ(v->duration, c.duration) << c.text;
        // The count is asserted first because the item arrays are meaningful just for indices
        // below it.
        ASSERT_EQ(v->numRusageItems, 1);
        EXPECT_EQ(v->itemDuration[0], c.duration);
        EXPECT_EQ(v->itemOfRes[R_MEM], 0);
    }
    ScopedResVal v;
    // The comma starts a second item, and the duration and threshold after swp belong to that
    // item. Item 0 has no duration of its own and gets INT_MAX, which stands for no end; item 1
    // gets 2 times 3600, or 7200.
    ASSERT_EQ(rusage(t, v, "mem=100,swp=50:duration=2h:threshold=3"), 0);
    ASSERT_EQ(v->numRusageItems, 2);
    EXPECT_EQ(v->itemDuration[0], INT_MAX);
    EXPECT_EQ(v->itemDuration[1], 7200);
    EXPECT_EQ(v->itemThreshold[1], 3.0f);
    EXPECT_EQ(v->itemDecay[1], NONE);
    EXPECT_EQ(v->itemOfRes[R_MEM], 0);
    EXPECT_EQ(v->itemOfRes[R_SWP], 1);
    EXPECT_EQ(v->duration, 7200);
    // With two items the mask holds the bits of the last one, 0x200 for swp at index 9, and the
    // record-wide duration is likewise that item's. The bitmap gathers both items on top of the
    // defaults: 0x7, 0x200 and 0x400 make 0x607.
    EXPECT_EQ(v->rusageIndexMask, 0x200);
    EXPECT_EQ(v->rusageBitmap[0], 0x607);
}

// A parenthesized list gives one value per phase. There may be one duration fewer than values, and
// the last phase then runs without an end. The record-wide value and duration repeat the first
// phase, 500 and 10 minutes.
TEST(RusageSection, MultiPhase) {
    ResTable t;
    ScopedResVal v;
    ASSERT_EQ(rusage(t, v, "mem=(500 300 100):duration=(10 20)", 0x10004), 0);
    ASSERT_EQ(v->numPhases, 1);
    ASSERT_NE(v->phase, nullptr);
    EXPECT_EQ(v->phase->resIndex, R_MEM);
    // The three reads below go through raw pointers, so a shorter list has to stop the test here.
    ASSERT_EQ(v->phase->count, 3);
    EXPECT_EQ(std::vector<float>(v->phase->values, v->phase->values + 3), (std::vector<float>{500, 300, 100}));
    EXPECT_EQ(std::vector<int>(v->phase->durations, v->phase->durations + 3),
              (std::vector<int>{600, 1200, INT_MAX}));
    EXPECT_EQ(v->phase->decays[2], NONE);
    EXPECT_EQ(v->values[R_MEM], 500.0f);
    EXPECT_EQ(v->duration, 600);
    EXPECT_EQ(v->options & 0x10004, 0x10004);
    EXPECT_EQ(v->numRusageItems, 1);

    ScopedResVal decays;
    // The lists may come in any of these orders: duration and decay are read before the resource
    // they apply to. Here two durations meet two values, so the last phase has an end of its own,
    // 6 minutes or 360 seconds.
    ASSERT_EQ(rusage(t, decays, "duration=(5 6):decay=(0.5 0.25):mem=(4 2)", 0x10004), 0);
    EXPECT_EQ(decays->phase->durations[1], 360);
    EXPECT_EQ(decays->phase->decays[1], 0.25f);

    // Without a "(" the option is not set and no phase record is kept.
    ScopedResVal scalar;
    ASSERT_EQ(rusage(t, scalar, "mem=5", 0x10004), 0);
    EXPECT_EQ(scalar->phase, nullptr);
    EXPECT_EQ(scalar->options & 0x10000, 0);
}

TEST(RusageSection, Refusals) {
    ResTable t;
    // The first row fails with -3 although its lists pair up: its values rise from 100 to 200,
    // while the lists accepted in this file fall, as 500 300 100 does. A list for swp gives -2,
    // and a list without durations or without the 0x10000 flag gives -10. Names that cannot be
    // reserved give -2, and unreadable or negative values give -3.
    struct Case {
        const char* text;
        int flags;
        int rc;
    } cases[] = {
        {"mem=(100 200):duration=(5)", 0x10004, -3},
        {"mem=(100 200)", 0x10004, -10},
        {"swp=(10 5):duration=(1)", 0x10004, -2},
        {"mem=(10 5)", 0x4, -10},
        {"mem=10:swp=(5 2)", 0x10004, -10},
        {"hosts=2", 0x4, -2},
        {"foo=2", 0x4, -2},
        {"mem", 0x4, -3},
        {"mem=x", 0x4, -3},
        {"mem=-5", 0x4, -3},
        {"threshold=(1 2)", 0x4, -10},
        {"threshold=1:threshold=2:mem=1,swp=x", 0x4, -3},
        {"decay=-1", 0x4, -3},
        {"duration=(1.5)", 0x4, -3},
        {"duration=1.5h", 0x4, -3},
        {"duration=(99999999999999999999 1)", 0x4, -3},
        {"duration=(9999999999h)", 0x4, -3},
        {"mem=1:duration=-5", 0x4, -3},
        {"bigmem=-1", 0x4, -3},
        {":", 0x4, -10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedResVal v;
        EXPECT_EQ(rusage(t, v, c.text, c.flags), c.rc);
        // The message is the same for each row, so the return code is what tells the refusals
        // apart.
        EXPECT_STREQ(getResreqSynErrMsg(), "Error in rusage section");
    }
    // The loop adds 255 more reservations to the first, which makes 256 items, one too many.
    // Repeats of the same resource count as separate items.
    std::string many = "mem=1";
    for (int i = 1; i < 256; i++)
        many += ",mem=1";
    ScopedResVal v;
    EXPECT_EQ(rusage(t, v, many), -1);
    ScopedResVal ok;
    // The text ",mem=1" has 6 characters, so cutting 6 removes exactly one item and leaves the
    // largest accepted count, 255.
    EXPECT_EQ(rusage(t, ok, many.substr(0, many.size() - 6)), 0);
    EXPECT_EQ(ok->numRusageItems, 255);
}

// The name slots is refused with -2 whether or not the table has such a resource. With the row
// present the parser also sets kxerrno to 132, and clearing kxerrno beforehand proves that this
// parse set it.
TEST(RusageSection, Slots) {
    std::vector<ResRow> rows = standardRows();
    rows.push_back({"slots", 1, 1, 2});
    ResTable t(rows);
    ScopedResVal v;
    kxerrno = 0;
    EXPECT_EQ(rusage(t, v, "slots=1"), -2);
    EXPECT_EQ(kxerrno, 132);
    ResTable plain;
    ScopedResVal u;
    EXPECT_EQ(rusage(plain, u, "slots=1"), -2);
}

TEST(RusageSection, ConsumabilityCheck) {
    ResTable t;
    {
        ScopedResVal v;
        // Without the strict parameter a resource that cannot be consumed is accepted but not
        // recorded: its value stays unset and the bitmap keeps just the default bits.
        ASSERT_EQ(rusage(t, v, "ncpus=2:bigmem"), 0);
        EXPECT_EQ(v->values[R_NCPUS], NONE);
        EXPECT_EQ(v->rusageBitmap[0], 7);
    }
    char yes[] = "Y";
    // The hook covers the rest of the test. The array is declared before it and so outlives it,
    // because locals are destroyed in reverse order.
    ScopedHook strict(genParams_[GP_QAL_STRICT_RESREQ].value, yes);
    {
        // Before a mode is chosen the refusal gives just the code. The marker text shows that the
        // parser left the message alone.
        setResreqSynErrMsg("%s", "before");
        ScopedResVal v;
        EXPECT_EQ(rusage(t, v, "ncpus=2"), -6);
        EXPECT_STREQ(getResreqSynErrMsg(), "before");
    }
    // Mode 2 still refuses, but now names the resource in the message and sets kxerrno.
    set_rusage_mode(2);
    {
        ScopedResVal v;
        EXPECT_EQ(rusage(t, v, "ncpus=2"), -6);
        EXPECT_STREQ(getResreqSynErrMsg(), "Error in rusage section: \"ncpus\" is a non-consumable resource");
        EXPECT_EQ(kxerrno, 124);
    }
    // Mode 1 lets the parse succeed and keeps the error aside for get_rusage_err. The call returns
    // 1 although the mode was 2, so the result is not the previous mode.
    EXPECT_EQ(set_rusage_mode(1), 1);
    {
        ScopedResVal v;
        EXPECT_EQ(rusage(t, v, "ncpus=2"), 0);
        EXPECT_EQ(get_rusage_err(), 124);
        // Reading the error clears it, so the second read gives 0.
        EXPECT_EQ(get_rusage_err(), 0);
    }
    // The mode is not tied to a record or a scope and would carry over into later tests. After it
    // was first set the test uses EXPECT checks alone, which do not return early, so this reset is
    // reached.
    set_rusage_mode(0);
}

// Blanks count as no section at all: the option bit stays clear and the index mask keeps its
// default of 7.
TEST(RusageSection, EmptyKeepsTheDefault) {
    ResTable t;
    ScopedResVal v;
    ASSERT_EQ(rusage(t, v, "   "), 0);
    EXPECT_EQ(v->options & 0x4, 0);
    EXPECT_EQ(v->rusageIndexMask, 7);
}

// The first alternative is stored in the record itself and each later one in a record of its own
// on the siblings list. The alternatives share no values: swp is unset in the first and mem in the
// second, while the sibling starts from the full defaults, its own select text included.
TEST(RusageAlternatives, SiblingsAndSeparators) {
    ResTable t;
    ScopedResVal v;
    ASSERT_EQ(rusage(t, v, "mem=10||swp=20"), 0);
    EXPECT_EQ(v->values[R_MEM], 10.0f);
    EXPECT_EQ(v->values[R_SWP], NONE);
    ASSERT_NE(v->siblings, nullptr);
    // The list must hold an entry before visitLink is asked for one.
    ASSERT_EQ(v->siblings->count, 1);
    auto* sib = static_cast<resVal*>(visitLink(v->siblings));
    EXPECT_EQ(sib->values[R_SWP], 20.0f);
    EXPECT_EQ(sib->values[R_MEM], NONE);
    EXPECT_EQ(sib->values[R_R1M], 1.0f);
    EXPECT_EQ(sib->selectStrSize, 128);
    EXPECT_STREQ(sib->selectStr, "expr [type \"eq\" \"any\"]");

    // Neither one bar nor three bars are taken for the "||" separator.
    for (const char* bad : {"mem=10|swp=20", "mem=10|||swp=20"}) {
        ScopedResVal b;
        EXPECT_EQ(rusage(t, b, bad), -1) << bad;
        EXPECT_STREQ(getResreqSynErrMsg(), "Error in rusage section");
    }
    ScopedResVal compound;
    // The flag 0x4000 marks a compound requirement, which gets a message of its own rather than
    // the general one.
    EXPECT_EQ(rusage(t, compound, "mem=10||swp=20", 0x4004), -1);
    EXPECT_STREQ(getResreqSynErrMsg(),
                 "A compound resource requirement does not support \"||\" (or) in the rusage section");
    ScopedResVal phases;
    ASSERT_EQ(rusage(t, phases, "mem=1||mem=(3 2):duration=(1)", 0x10004), 0);
    auto* phaseSib = static_cast<resVal*>(visitLink(phases->siblings));
    // The multi-phase option is kept per alternative, so the list in the second one does not mark
    // the first.
    EXPECT_EQ(phases->options & 0x10000, 0);
    EXPECT_EQ(phaseSib->options & 0x10000, 0x10000);
    ScopedResVal failing;
    // An error in a later alternative fails the whole requirement with that alternative's own
    // code.
    EXPECT_EQ(rusage(t, failing, "mem=1||swp=x"), -3);
}

// Equality does not depend on the order in which resources were written. A resource reserved on
// one side alone makes the records differ.
TEST(RusageOperations, EqualRusageAndThresholds) {
    ResTable t;
    ScopedResVal a, b, c;
    ASSERT_EQ(rusage(t, a, "mem=10:swp=5"), 0);
    ASSERT_EQ(rusage(t, b, "swp=5:mem=10"), 0);
    ASSERT_EQ(rusage(t, c, "mem=10"), 0);
    EXPECT_TRUE(equalRusage(a.get(), b.get()));
    EXPECT_FALSE(equalRusage(a.get(), c.get()));
    // A NaN is unequal to everything, so a record holding one does not match even where the rest
    // agrees.
    b->values[R_SWP] = std::nanf("");
    EXPECT_FALSE(equalRusage(a.get(), b.get()));

    struct Case {
        const char* text;
        int match;
    } cases[] = {
        {"mem=10", 1},                      // no threshold
        {"mem=10:threshold=20", 1},         // decreasing and within
        {"mem=30:threshold=20", 0},         // decreasing and beyond
        {"mem=30,swp=5:threshold=20", 1},   // the item's own threshold
        {"r15s=3:threshold=1", 1},          // increasing passes at once
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        // The record goes into the box as its content and is not released separately;
        // freeNewResReq takes the box and sets the caller's pointer to null.
        kxResVal* box = newKxResVal();
        auto* v = static_cast<resVal*>(calloc(1, sizeof(resVal)));
        initResVal(v);
        ASSERT_EQ(parseResReq((std::string("rusage[") + k.text + "]").c_str(), v, t.info(), 0x24), 0);
        box->flags = 0x1;
        box->content = v;
        EXPECT_EQ(isThresholdMatchResourceValue4kxResVal(box, t.info()), k.match);
        freeNewResReq(&box);
        EXPECT_EQ(box, nullptr);
    }
    // A null box has no threshold to miss and counts as a match.
    EXPECT_EQ(isThresholdMatchResourceValue4kxResVal(nullptr, t.info()), 1);
}

TEST(RusageOperations, ValueAndTimeReaders) {
    struct Case {
        const char* text;
        int rc;
        int seconds;
    } cases[] = {{"=10", 0, 600}, {"=30s", 0, 30}, {"=2h", 0, 7200}, {"=1.5", 0, 90}, {"=1.5h", -1, 0}, {"=x", -1, 0}};
    for (const Case& c : cases) {
        std::string text = c.text;
        // The readers move the cursor through the text, so each gets a writable copy whose first
        // character is the "=".
        char* cursor = text.data();
        int out = -1;
        EXPECT_EQ(getDurationValue(&cursor, &out), c.rc) << c.text;
        // After a refusal the output is not part of what is checked; the seconds in those rows are
        // fillers.
        if (c.rc == 0) {
            EXPECT_EQ(out, c.seconds) << c.text;
        }
    }
    std::string list = "=(1 2.5 3)";
    char* cursor = list.data();
    int count = 0;
    float* values = nullptr;
    // This reader returns the number of values, whereas getDurationList returns 0 for success and
    // reports the count through its argument. Both hand over an array that the caller releases
    // with free.
    ASSERT_EQ(getValueList(&cursor, &count, &values), 3);
    EXPECT_EQ(values[1], 2.5f);
    free(values);
    std::string times = "=(1h 2s 3)";
    cursor = times.data();
    int* secs = nullptr;
    ASSERT_EQ(getDurationList(&cursor, &count, &secs), 0);
    EXPECT_EQ(std::vector<int>(secs, secs + count), (std::vector<int>{3600, 2, 180}));
    free(secs);
    // Text after a unit, as in 1h5, makes the whole list invalid.
    std::string bad = "=(1h5 2)";
    cursor = bad.data();
    EXPECT_EQ(getDurationList(&cursor, &count, &secs), -1);
}

}  // namespace
